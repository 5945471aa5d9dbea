/*
 * Writes and finds the .smbcredentials file in a home directory, with a user name line and a
 * password line replaced together in one atomic write. _ensure_smb_credentials_file and
 * _find_smb_credentials_file take the home from the same settings lookup, so what one stores the
 * other finds.
 */
#include "core/transfer/smb/download_smb_credentials.h"

#include <sys/stat.h>

#include "core/log/print.h"
#include "core/platform/atomic_write.h"

namespace qvt {
bool write_smb_credentials_file(const std::filesystem::path& home, const std::string& username,
                                const std::string& password) {
  const auto path = home / ".smbcredentials";
  // Mode 0600 from the start; a file that exists keeps its owner.
  AtomicWriteOptions options;
  options.mode = 0600;
  options.keep_existing_owner = true;
  std::string error;
  if (!write_file_atomic(path, "username=" + username + "\npassword=" + password + "\n", options, &error)) {
    log_warning("Ошибка сохранения учетных данных SMB: " + error);
    return false;
  }
  log_debug("Учетные данные SMB сохранены в " + path.string());
  return true;
}

bool _ensure_smb_credentials_file(const DownloadSettings& settings, const std::string& username,
                                  const std::string& password) {
  try {
    // The home lookup sits inside the try, so a std::exception from it ends in false just as a
    // failed write does.
    return write_smb_credentials_file(download_real_user_home(settings), username, password);
  } catch (const std::exception& e) {
    log_warning(std::string("Ошибка сохранения учетных данных SMB: ") + e.what());
    return false;
  }
}

std::optional<std::filesystem::path> _find_smb_credentials_file(const DownloadSettings& settings) {
  const auto path = download_real_user_home(settings) / ".smbcredentials";
  struct stat st;
  // stat follows links, so a link to a regular file counts as found, while a directory or a
  // dangling link gives nullopt.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  return std::nullopt;
}

}  // namespace qvt
