/*
 * Stores an SMB login in .smbcredentials under the real user's home and looks that file up again.
 * The writer fills a temporary file and renames it into place, so a reader sees either the old
 * login or the complete new one. Failures are logged and returned as false.
 */
#include "core/transfer/download_smb_credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log/print.h"
#include "utils/base/strings.h"

namespace qvt {
bool write_smb_credentials_file(const std::filesystem::path& home, const std::string& username,
                                const std::string& password) {
  const auto path = home / ".smbcredentials";
  // The temporary file sits beside its target because rename works only within one filesystem.
  std::string tmp_template = (home / ".smbcredentials.qvt-XXXXXX").string();
  // mkstemp: O_CREAT|O_EXCL with mode 0600, so the secret is never readable by others.
  int fd = ::mkostemp(tmp_template.data(), O_CLOEXEC);
  if (fd < 0) {
    log_warning(std::string("Ошибка сохранения учетных данных SMB: ") + std::strerror(errno));
    return false;
  }
  std::string error;
  struct stat existing;
  bool ok = write_all(fd, "username=" + username + "\npassword=" + password + "\n") && ::fchmod(fd, 0600) == 0;
  // An existing regular file passes its owner and group on to the replacement. lstat does not
  // follow a symlink, so a link is replaced without copying any owner.
  if (ok && ::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    ok = ::fchown(fd, existing.st_uid, existing.st_gid) == 0;
  ok = ok && ::fsync(fd) == 0;
  // The error text is taken before close and unlink, which may overwrite errno.
  if (!ok) error = std::strerror(errno);
  ::close(fd);
  if (ok && ::rename(tmp_template.c_str(), path.c_str()) != 0) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok) {
    ::unlink(tmp_template.c_str());
    log_warning("Ошибка сохранения учетных данных SMB: " + error);
    return false;
  }
  log_debug("Учетные данные SMB сохранены в " + path.string());
  return true;
}

bool _ensure_smb_credentials_file(const DownloadSettings& settings, const std::string& username,
                                  const std::string& password) {
  try {
    return write_smb_credentials_file(download_real_user_home(settings), username, password);
  } catch (const std::exception& e) {
    log_warning(std::string("Ошибка сохранения учетных данных SMB: ") + e.what());
    return false;
  }
}

std::optional<std::filesystem::path> _find_smb_credentials_file(const DownloadSettings& settings) {
  const auto path = download_real_user_home(settings) / ".smbcredentials";
  struct stat st;
  // stat follows symlinks, so a link to a regular file is accepted here.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  return std::nullopt;
}

}  // namespace qvt
