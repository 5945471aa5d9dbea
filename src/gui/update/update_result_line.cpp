/*
 * Turns the outcome of a source check into one line of text, without touching widgets or stored
 * state. The line pairs the source's version and build with the local ones and ends in a verdict
 * drawn from the update reason. A source without a version can only be compared by file size.
 */
#include "gui/update/update_result_line.h"

#include "core/text/strings.h"
#include "core/text/text_format.h"

namespace qvt {
namespace {

// Trimming comes first so that the prefix is at the front: " v1.2.0 " becomes "1.2.0". A lone "v"
// becomes empty.
std::string normal_version(const std::optional<std::string>& text) {
  if (!text || text->empty()) return "";
  std::string v = to_upper_ascii(trim(*text));
  if (!v.empty() && v.front() == 'V') v.erase(0, 1);
  return v;
}

// The order matters: "older" is tested before the up-to-date case, so an older source that needs
// no update is not called current.
std::string verdict(const UpdateSourceInfo& info, const std::string& local_version) {
  const std::string& reason = info.update_reason;
  if (info.needs_update && reason == "new_version") return " -> ⚠ Доступна новая версия";
  if (info.needs_update && reason == "build_time_diff") return " -> ⚠ Сборка новее";
  // Older with equal versions means that only the build is behind.
  if (reason == "older" && _semver_strings_equal(info.version, local_version)) return " -> ⚠ Сборка старее";
  if (reason == "older") return " -> ⚠ Версия старее";
  if (!info.needs_update) return " -> ✓ Актуальна";
  if (reason == "forced") return " -> ⚠ Принудительное обновление";
  return " -> ⚠ Требуется обновление";
}

// The first "Источник " of `name` shortened to "Ист ".
std::string shortened(std::string name) {
  // Both the position and the length count bytes, so the multibyte text is replaced whole.
  static const std::string LONG = "Источник ";
  if (const auto at = name.find(LONG); at != std::string::npos) name.replace(at, LONG.size(), "Ист ");
  return name;
}

}  // namespace

std::string short_source_name(const std::string& name) {
  return shortened(name.empty() ? std::string("Неизвестный источник") : name);
}

bool _semver_strings_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  const std::string left = normal_version(a);
  // Two missing versions are not equal; testing one side suffices, since an empty right side
  // cannot match a filled left.
  return !left.empty() && left == normal_version(b);
}

std::string _format_source_result_line(const std::string& source_name, const UpdateSourceInfo& info,
                                       const std::string& local_version, const std::string& local_build_time,
                                       std::uint64_t local_size) {
  if (!info.available) return "";
  const std::string tag = shortened(source_name);
  const std::string size =
      info.file_size ? format_size(static_cast<long long>(*info.file_size), "en", true) : std::string("0 B");
  const std::string version = trim(local_version).empty() ? std::string("неизвестно") : trim(local_version);
  const std::string build = trim(local_build_time);
  const std::string local = "Лок " + version + (build.empty() ? "" : " (" + build + ")");

  if (info.version && !info.version->empty()) {
    std::string line = tag + ": " + *info.version;
    if (info.build_time && !info.build_time->empty()) line += " (" + *info.build_time + ")";
    return line + " | " + local + " | " + size + verdict(info, local_version);
  }
  // Without a version, a size difference is shown only when both sizes are known and unequal.
  if (info.file_size && local_size > 0 && *info.file_size != local_size) {
    const long long diff = static_cast<long long>(*info.file_size) - static_cast<long long>(local_size);
    return tag + ": версия недоступна | " + size + " -> ℹ Размер " + format_size_diff(diff, 4, "en");
  }
  return tag + ": версия недоступна";
}

}  // namespace qvt
