#include "core/config/resources.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/log/print.h"
#include "utils/base/strings.h"

// Start and end of the resource tar, defined by the object that
// cmake/Resources.cmake links into each executable. Weak, so a binary without
// resources (the test binary) links and sees null.
extern "C" {
extern const char qvt_resources_start[] __attribute__((weak));
extern const char qvt_resources_end[] __attribute__((weak));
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
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out.string();
}

// Unpacks regular files and folders of the tar into `dest` (which exists).
bool extract_tar(std::string_view blob, const fs::path& dest, std::string& error) {
  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_filter_none(a);
  bool ok = true;
  if (archive_read_open_memory(a, blob.data(), blob.size()) != ARCHIVE_OK) {
    error = archive_error_string(a) ? archive_error_string(a) : "archive open failed";
    archive_read_free(a);
    return false;
  }
  struct archive_entry* entry = nullptr;
  int r;
  while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    std::string name = safe_member_name(archive_entry_pathname(entry));
    mode_t type = archive_entry_filetype(entry);
    if (name.empty()) {
      if (type == AE_IFDIR) continue;  // "./"
      error = std::string("недопустимое имя в архиве ресурсов: ") + archive_entry_pathname(entry);
      ok = false;
      break;
    }
    fs::path target = dest / name;
    std::error_code ec;
    if (type == AE_IFDIR) {
      fs::create_directories(target, ec);
      if (ec) {
        error = ec.message();
        ok = false;
        break;
      }
      continue;
    }
    if (type != AE_IFREG) {
      error = "ресурс не является обычным файлом: " + name;
      ok = false;
      break;
    }
    fs::create_directories(target.parent_path(), ec);
    mode_t mode = (archive_entry_perm(entry) & 0111) ? 0755 : 0644;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      error = name + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    const void* buf;
    size_t size;
    la_int64_t offset;
    int rr;
    while ((rr = archive_read_data_block(a, &buf, &size, &offset)) == ARCHIVE_OK)
      if (!write_all(fd, std::string_view(static_cast<const char*>(buf), size))) {
        rr = ARCHIVE_FATAL;
        break;
      }
    if (::close(fd) != 0 || rr != ARCHIVE_EOF) {
      error = name + ": ошибка записи";
      ok = false;
      break;
    }
  }
  if (ok && r != ARCHIVE_EOF) {
    error = archive_error_string(a) ? archive_error_string(a) : "archive read failed";
    ok = false;
  }
  archive_read_free(a);
  return ok;
}

// A folder this account can trust: a real folder, owned by us, mode 0700.
bool is_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

fs::path make_private_temp(const fs::path& base, const std::string& prefix) {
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

std::string resource_content_hash(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < 8 && i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

fs::path unpack_resources(std::string_view blob, const fs::path& base) {
  if (blob.empty()) return {};
  const std::string name = "qvt-res-" + std::to_string(::geteuid()) + "-" + resource_content_hash(blob);
  const fs::path final_dir = base / name;
  if (is_private_dir(final_dir)) return final_dir;

  std::error_code ec;
  const bool taken = fs::symlink_status(final_dir, ec).type() != fs::file_type::not_found;
  fs::path work = make_private_temp(base, name + (taken ? ".own" : ".tmp"));
  if (work.empty()) {
    log_error("[ERROR] Ресурсы: не удалось создать папку в " + base.string() + ": " + std::strerror(errno));
    return {};
  }
  std::string error;
  if (!extract_tar(blob, work, error)) {
    log_error("[ERROR] Ресурсы: ошибка распаковки: " + error);
    fs::remove_all(work, ec);
    return {};
  }
  if (taken) {
    // Someone else holds the shared name: use a folder of our own for this run.
    log_warning("[WARNING] Ресурсы: папка " + final_dir.string() + " не принадлежит этой учётной записи, используется " +
                work.string());
    return work;
  }
  if (::rename(work.c_str(), final_dir.c_str()) == 0) return final_dir;
  // Another start finished first; use its folder when it can be trusted.
  fs::remove_all(work, ec);
  if (is_private_dir(final_dir)) return final_dir;
  log_error("[ERROR] Ресурсы: не удалось подготовить папку " + final_dir.string());
  return {};
}

fs::path get_resource_dir() {
  static std::once_flag once;
  static fs::path dir;
  std::call_once(once, [] { dir = unpack_resources(embedded_resources(), "/var/tmp"); });
  return dir;
}

}  // namespace qvt
