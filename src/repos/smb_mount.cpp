/*
 * Runs mount and umount for CIFS shares as child processes and turns each outcome into an (ok,
 * message) pair. Both operations normalise the mount point and look it up in the mount table
 * first, so repeating a finished operation succeeds without running a command. Mounting then
 * prepares the folder, finds the helper, checks the option values and settles the credentials, all
 * before pkexec starts, so a failure there costs the user no password prompt. Standard exceptions
 * come back as a failed pair too.
 */
#include "repos/smb_mount.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/process/child_process.h"
#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// Starts with a space because it is appended straight to the error text.
constexpr const char* PERMISSION_HINT =
    " Обычно это отказ доступа на SMB-сервере: укажите учётные данные (username/password) в настройках источника или "
    "проверьте права на шару.";

// Works on the text of the path and resolves no links: "/mnt//a/../b/" becomes "/mnt/b", while "/"
// keeps its slash. Both sides of the mount table comparison go through it.
std::string normalised_absolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::string text = abs.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Takes the first non-blank of stderr, stdout and the exit code, so the message has a reason even
// when the command printed nothing.
std::string error_text(const ChildRun& run) {
  std::string text = trim(run.err);
  if (text.empty()) text = trim(run.out);
  if (text.empty()) text = "Код " + std::to_string(run.exit_code);
  return text;
}

// The temporary credentials file: made 0600 by mkstemp, removed by the destructor.
class TemporaryCredentials {
 public:
  ~TemporaryCredentials() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool create(const std::string& dir, const std::string& username, const std::optional<std::string>& password,
              std::string& error) {
    std::string tmpl = (fs::path(dir) / "qvt-smbcred-XXXXXX").string();
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      error = std::strerror(errno);
      return false;
    }
    // Stored as soon as the file exists, so the destructor also removes it when writing the
    // content fails.
    path_ = tmpl;
    std::string content = "username=" + username + "\n";
    if (password) content += "password=" + *password + "\n";
    const bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, content);
    // errno is read before close, which may overwrite it.
    if (!ok) error = std::strerror(errno);
    ::close(fd);
    return ok;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

bool is_mount_point_mounted(const std::string& mount_point, const std::string& proc_mounts) {
  if (mount_point.empty()) return false;
  std::error_code ec;
  if (!fs::exists(mount_point, ec)) return false;
  const std::string wanted = normalised_absolute(mount_point);
  std::ifstream table(proc_mounts);
  if (!table) return false;
  std::string line;
  while (std::getline(table, line)) {
    // The second field of a table line is the mount point: "//srv/share /mnt/share cifs rw 0 0"
    // gives "/mnt/share". Shorter lines are skipped.
    const auto fields = split_words(line);
    if (fields.size() >= 2 && normalised_absolute(fields[1]) == wanted) return true;
  }
  return false;
}

std::pair<bool, std::string> mount_smb(const SmbMountRequest& request, const SmbMountPaths& paths) {
  try {
    const std::string mount_point = normalised_absolute(request.mount_point);
    if (is_mount_point_mounted(mount_point, paths.proc_mounts)) return {true, "Уже смонтировано"};
    std::error_code ec;
    if (!fs::is_directory(mount_point, ec)) {
      fs::create_directories(mount_point, ec);
      // Sets the mode regardless of the umask, on the last folder of the path only; a folder that
      // already existed keeps its mode.
      if (!ec) ::chmod(mount_point.c_str(), 0755);
      if (ec) return {false, "Не удалось создать " + mount_point + ": " + ec.message()};
    }
    const std::string mount_cifs =
        paths.search_path ? find_program("mount.cifs", *paths.search_path) : find_program("mount.cifs");
    if (mount_cifs.empty()) return {false, "mount.cifs не найден. Установите пакет cifs-utils."};

    // Option values are split at "," and credentials files read by lines:
    // such characters would smuggle in options or lines of their own.
    const bool file_given = request.credentials_file && !request.credentials_file->empty();
    if (file_given && request.credentials_file->find_first_of(",\n") != std::string::npos)
      return {false, "Недопустимый путь файла учётных данных (запятая или перевод строки): " +
                         *request.credentials_file};
    if ((request.username && request.username->find_first_of("\r\n") != std::string::npos) ||
        (request.password && request.password->find_first_of("\r\n") != std::string::npos))
      return {false, "Имя пользователя или пароль SMB содержат перевод строки"};

    std::string options = "uid=0,gid=0,_netdev,";
    // Declared outside the branches so that the file outlives the mount command and goes when the
    // function returns.
    TemporaryCredentials temporary;
    // A given path that is not a regular file falls through to the username, and without a
    // username to guest access. A password without a username is not used.
    if (file_given && fs::is_regular_file(*request.credentials_file, ec)) {
      options += "credentials=" + *request.credentials_file;
    } else if (request.username) {
      std::string error;
      if (!temporary.create(paths.temp_dir, *request.username, request.password, error))
        return {false, "Не удалось создать файл учётных данных: " + error};
      options += "credentials=" + temporary.path();
    } else {
      options += "guest";
    }
    const ChildRun run =
        ChildProcess::run({"pkexec", "mount", "-t", "cifs", "//" + request.server + "/" + request.share, mount_point,
                           "-o", options},
                          std::chrono::seconds(request.subprocess_timeout));
    // Tested before exited(), so a timeout gets its own message instead of the general run error.
    if (run.end == ChildRun::End::timed_out) return {false, "Таймаут монтирования (сеть недоступна?)"};
    if (!run.exited()) return {false, run.error};
    if (run.exit_code == 0) return {true, "Смонтировано успешно"};
    if (run.exit_code == 126) return {false, "Отменено пользователем (не введён пароль)"};
    if (run.exit_code == 127) return {false, "pkexec не найден. Установите polkit."};
    std::string text = error_text(run);
    // Either spelling is enough: the number in "error(13)" still matches when the words around it
    // differ.
    if (text.find("Permission denied") != std::string::npos || text.find("error(13)") != std::string::npos)
      text += PERMISSION_HINT;
    return {false, "Ошибка монтирования: " + text};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

std::pair<bool, std::string> unmount_smb(const std::string& mount_point_in, const SmbMountPaths& paths) {
  try {
    const std::string mount_point = normalised_absolute(mount_point_in);
    // A mount point that does not exist also counts as not mounted, so it ends here with success
    // and no prompt.
    if (!is_mount_point_mounted(mount_point, paths.proc_mounts)) return {true, "Не смонтировано"};
    const ChildRun run = ChildProcess::run({"pkexec", "umount", mount_point}, std::chrono::seconds(15));
    if (run.end == ChildRun::End::timed_out) return {false, "Таймаут отмонтирования"};
    if (!run.exited()) return {false, run.error};
    if (run.exit_code == 0) return {true, "Отмонтировано успешно"};
    if (run.exit_code == 126) return {false, "Отменено пользователем (не введён пароль)"};
    if (run.exit_code == 127) return {false, "pkexec не найден. Установите polkit."};
    return {false, "Ошибка отмонтирования: " + error_text(run)};
  } catch (const std::exception& e) {
    return {false, e.what()};
  }
}

}  // namespace qvt
