/*
 * Unpacks the linked tar into a private folder that later starts find again by user id and content
 * hash. unpack_resources returns a matching folder at once; otherwise it extracts into a temporary
 * sibling and renames that into place, so a partly written tree never gets the final name.
 * get_resource_dir and resource_unpack_failure read one shared result, made on the first call of
 * either. System error codes travel up from extract_tar into ResourceUnpackFailure, which
 * describe_resource_unpack_failure puts into words.
 */
#include "core/config/resources.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/config/resource_tar.h"
#include "core/log/print.h"
#include "core/platform/crypto_library.h"
#include "core/text/strings.h"

// Start and end of the resource tar, defined by the object that
// cmake/Resources.cmake links into each executable. Weak, so a binary without
// resources (the test binary) links and sees null.
extern "C" {
extern const char qvt_resources_start[] __attribute__((weak));
extern const char qvt_resources_end[] __attribute__((weak));
extern const char qvt_resources_hash[] __attribute__((weak));
}

namespace qvt {
namespace fs = std::filesystem;
namespace {

// Relative member name without "..", or empty when refused.
std::string safe_member_name(const char* raw) {
  if (!raw || !*raw || raw[0] == '/') return {};
  fs::path p(raw);
  fs::path out;
  for (const auto& part : p) {
    if (part == "..") return {};
    // Drops "." and the empty part after a trailing slash: "./Icons/" becomes "Icons", while "./"
    // alone becomes empty.
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.string();
}

// Unpacks regular files and folders of the tar into `dest` (which exists).
// `error_code` is the system error of a failed write, 0 for a refused member.
bool extract_tar(std::string_view blob, const fs::path& dest, std::string& error, int& error_code) {
  // Stays 0 for a damaged tar or a refused member, so the caller shows the text instead of a
  // system error.
  error_code = 0;
  return read_resource_tar(
      blob,
      [&](const ResourceTarMember& member) {
        using Type = ResourceTarMember::Type;
        std::string name = safe_member_name(member.name.c_str());
        if (name.empty()) {
          if (member.type == Type::Folder) return true;  // "./"
          error = "недопустимое имя в архиве ресурсов: " + member.name;
          return false;
        }
        fs::path target = dest / name;
        std::error_code ec;
        if (member.type == Type::Folder) {
          fs::create_directories(target, ec);
          if (ec) error = ec.message(), error_code = ec.value();
          return !ec;
        }
        if (member.type != Type::File) {
          error = "ресурс не является обычным файлом: " + name;
          return false;
        }
        // The tar may list a file without its folder. An error here is not read: the open below
        // then fails and reports it.
        fs::create_directories(target.parent_path(), ec);
        // Only the execute bits count: 0750 becomes 0755 and 0600 becomes 0644, before the umask
        // applies.
        mode_t mode = (member.mode & 0111) ? 0755 : 0644;
        // O_EXCL makes a file name that occurs twice in the tar fail with EEXIST instead of
        // overwriting the first copy.
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
          error_code = errno;
          error = name + ": " + std::strerror(errno);
          return false;
        }
        bool written = write_all(fd, member.data);
        // Saved before close(), which can change errno. close() is checked as well because it can
        // report a write error late.
        const int write_errno = written ? 0 : errno;
        const bool closed = ::close(fd) == 0;
        if (!closed || !written) {
          error_code = written ? errno : write_errno;
          error = name + ": ошибка записи";
          return false;
        }
        return true;
      },
      error);
}

// A folder this account can trust: a real folder, owned by us, mode 0700.
bool is_private_dir(const fs::path& dir) {
  // lstat, so a link to a folder of ours does not pass. The mask includes the setuid, setgid and
  // sticky bits: 02700 fails too.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

fs::path make_private_temp(const fs::path& base, const std::string& prefix) {
  // mkdtemp replaces the X's in place, so the string must be writable and then holds the result.
  std::string tmpl = (base / (prefix + ".XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};  // mkdtemp creates it with mode 0700
  return tmpl;
}

}  // namespace

std::string_view embedded_resources() {
  const char* start = qvt_resources_start;
  const char* end = qvt_resources_end;
  if (!start || !end || end <= start) return {};
  return std::string_view(start, static_cast<size_t>(end - start));
}

std::string_view embedded_resources_hash() {
  const char* hash = qvt_resources_hash;
  if (!hash || embedded_resources().empty()) return {};
  // Needs a terminating NUL in the linked symbol, since the view's length is found by scanning for
  // it.
  return hash;
}

std::string resource_content_hash(std::string_view data) {
  const CryptoFunctions* crypto = load_crypto_library();
  if (!crypto) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  crypto->EVP_Digest(data.data(), data.size(), md, &len, crypto->EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Eight bytes give 16 digits; a byte 0x3F adds "3", then "f".
  for (unsigned i = 0; i < 8 && i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

fs::path unpack_resources(std::string_view blob, const fs::path& base, std::string_view content_hash,
                          ResourceUnpackFailure* failure) {
  // Told to the caller when it asks, else logged.
  auto fail = [&](const std::string& log_text, int code, std::string detail) {
    if (failure)
      *failure = {base, code, std::move(detail)};
    else
      log_error(log_text);
    return fs::path();
  };
  // Leaves `failure` untouched: having nothing to unpack is not an error, though the result is
  // empty as well.
  if (blob.empty()) return {};
  const std::string hash = content_hash.empty() ? resource_content_hash(blob) : std::string(content_hash);
  if (hash.empty())
    return fail("[ERROR] Ресурсы: не удалось вычислить хеш содержимого (нет libcrypto)", 0,
                "не удалось вычислить хеш содержимого (нет libcrypto)");
  const std::string name = "qvt-res-" + std::to_string(::geteuid()) + "-" + hash;
  const fs::path final_dir = base / name;
  // The contents are not compared again; the name carries the hash and is given only by the rename
  // below, after extraction has succeeded.
  if (is_private_dir(final_dir)) return final_dir;

  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as taken, as does a name whose
  // status cannot be read.
  const bool taken = fs::symlink_status(final_dir, ec).type() != fs::file_type::not_found;
  // Made under the same base because rename() cannot cross file systems.
  fs::path work = make_private_temp(base, name + (taken ? ".own" : ".tmp"));
  if (work.empty()) {
    // Copied first, as building the message may change errno.
    const int code = errno;
    return fail("[ERROR] Ресурсы: не удалось создать папку в " + base.string() + ": " + std::strerror(code), code, "");
  }
  std::string error;
  int error_code = 0;
  if (!extract_tar(blob, work, error, error_code)) {
    fs::remove_all(work, ec);
    return fail("[ERROR] Ресурсы: ошибка распаковки: " + error, error_code, error);
  }
  if (taken) {
    // Someone else holds the shared name: use a folder of our own for this run.
    log_warning("[WARNING] Ресурсы: папка " + final_dir.string() + " не принадлежит этой учётной записи, используется " +
                work.string());
    // The random suffix keeps later starts from finding this folder, so they unpack again while
    // the name is taken.
    return work;
  }
  // Fails when the target is a folder with files in it, so the tree of a start that finished first
  // is not replaced.
  if (::rename(work.c_str(), final_dir.c_str()) == 0) return final_dir;
  // Another start finished first; use its folder when it can be trusted.
  fs::remove_all(work, ec);
  if (is_private_dir(final_dir)) return final_dir;
  return fail("[ERROR] Ресурсы: не удалось подготовить папку " + final_dir.string(), 0,
              "не удалось подготовить папку " + final_dir.string());
}

fs::path unpack_embedded_resources(const fs::path& base, ResourceUnpackFailure* failure) {
  return unpack_resources(embedded_resources(), base, embedded_resources_hash(), failure);
}

std::string describe_resource_unpack_failure(const ResourceUnpackFailure& failure) {
  std::string cause;
  switch (failure.error_code) {
    case ENOSPC:
    case EDQUOT:
      cause = "нет места на диске";
      break;
    case EACCES:
    case EPERM:
      cause = "нет прав на запись";
      break;
    case EROFS:
      cause = "нет прав на запись (файловая система только для чтения)";
      break;
    // Code 0 relies on `detail`; with a code `detail` may be empty, as after a failed mkdtemp.
    case 0:
      cause = failure.detail;
      break;
    default:
      cause = std::strerror(failure.error_code);
  }
  return "Не удалось распаковать ресурсы программы в " + failure.folder.string() + ": " + cause;
}

namespace {

struct ResourceDirState {
  fs::path dir;
  std::optional<ResourceUnpackFailure> failure;
};

const ResourceDirState& resource_dir_state() {
  // A static local is initialised once, with other threads waiting for it. A failure is kept too,
  // so the process does not try again.
  static const ResourceDirState state = [] {
    ResourceDirState s;
    ResourceUnpackFailure failure;
    s.dir = unpack_embedded_resources("/var/tmp", &failure);
    // The blob is checked because an empty path alone also means that there was nothing to unpack.
    if (s.dir.empty() && !embedded_resources().empty()) s.failure = failure;
    return s;
  }();
  return state;
}

}  // namespace

fs::path get_resource_dir() { return resource_dir_state().dir; }

std::optional<ResourceUnpackFailure> resource_unpack_failure() { return resource_dir_state().failure; }

}  // namespace qvt
