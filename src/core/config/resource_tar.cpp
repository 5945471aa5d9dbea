#include "core/config/resource_tar.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qvt {
namespace {

constexpr size_t BLOCK = 512;

// Field offsets and sizes of a tar header.
struct Field {
  size_t offset, size;
};
constexpr Field NAME{0, 100}, MODE{100, 8}, SIZE{124, 12}, CHECKSUM{148, 8}, TYPE{156, 1}, MAGIC{257, 6},
    PREFIX{345, 155};

std::string_view field(std::string_view header, Field f) { return header.substr(f.offset, f.size); }

// A NUL-terminated (or full-width) text field.
std::string text(std::string_view header, Field f) {
  std::string_view v = field(header, f);
  size_t end = v.find('\0');
  return std::string(v.substr(0, end == std::string_view::npos ? v.size() : end));
}

// An octal number, spaces or NULs around it. Base-256 numbers (sizes beyond
// 8 GiB) never occur in resources and are refused.
std::optional<std::uint64_t> octal(std::string_view header, Field f) {
  std::string_view v = field(header, f);
  size_t i = 0;
  while (i < v.size() && v[i] == ' ') ++i;
  std::uint64_t value = 0;
  bool digits = false;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '7'; ++i) {
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(v[i] - '0');
    digits = true;
  }
  for (; i < v.size(); ++i)
    if (v[i] != ' ' && v[i] != '\0') return std::nullopt;
  if (!digits) return std::nullopt;
  return value;
}

// The checksum counts the header with its own field read as spaces; old
// writers summed signed bytes, so both sums are accepted.
bool checksum_ok(std::string_view header) {
  auto stored = octal(header, CHECKSUM);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (size_t i = 0; i < BLOCK; ++i) {
    const bool in_field = i >= CHECKSUM.offset && i < CHECKSUM.offset + CHECKSUM.size;
    const char c = in_field ? ' ' : header[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

bool all_zero(std::string_view block) { return block.find_first_not_of('\0') == std::string_view::npos; }

size_t padded(std::uint64_t size) { return static_cast<size_t>((size + BLOCK - 1) / BLOCK * BLOCK); }

}  // namespace

bool read_resource_tar(std::string_view blob, const std::function<bool(const ResourceTarMember&)>& on_member,
                       std::string& error) {
  std::optional<std::string> long_name;
  size_t at = 0;
  while (true) {
    if (blob.size() - at < BLOCK) {
      error = "архив ресурсов обрывается без конца";
      return false;
    }
    std::string_view header = blob.substr(at, BLOCK);
    if (all_zero(header)) return true;
    if (!checksum_ok(header)) {
      error = "архив ресурсов повреждён: неверная контрольная сумма заголовка";
      return false;
    }
    auto size = octal(header, SIZE);
    auto mode = octal(header, MODE);
    if (!size || !mode) {
      error = "архив ресурсов повреждён: нечитаемое число в заголовке";
      return false;
    }
    at += BLOCK;
    if (*size > blob.size() - at) {
      error = "архив ресурсов повреждён: член выходит за конец архива";
      return false;
    }
    std::string_view data = blob.substr(at, static_cast<size_t>(*size));
    at += std::min(padded(*size), blob.size() - at);

    const char type = header[TYPE.offset];
    if (type == 'L') {  // GNU: the next member's long name
      long_name = std::string(data.substr(0, data.find('\0')));
      continue;
    }
    if (type == 'K') continue;  // GNU: the next member's long link target (links are refused anyway)
    if (type == 'x' || type == 'g') {
      error = "архив ресурсов содержит расширенные заголовки pax, они не поддерживаются";
      return false;
    }

    ResourceTarMember member;
    if (long_name) {
      member.name = std::move(*long_name);
      long_name.reset();
    } else {
      member.name = text(header, NAME);
      // POSIX ustar keeps the front of a long name in the prefix field; GNU
      // headers use that space for other data.
      if (field(header, MAGIC) == std::string_view("ustar\0", 6)) {
        std::string prefix = text(header, PREFIX);
        if (!prefix.empty()) member.name = prefix + "/" + member.name;
      }
    }
    member.mode = static_cast<unsigned>(*mode & 07777);
    if (type == '0' || type == '\0') {
      member.type = ResourceTarMember::Type::File;
      member.data = data;
    } else if (type == '5') {
      member.type = ResourceTarMember::Type::Folder;
    }
    if (!on_member(member)) return false;
  }
}

}  // namespace qvt
