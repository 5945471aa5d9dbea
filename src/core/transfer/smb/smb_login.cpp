/*
 * Chooses how smbclient logs in and turns the choice into arguments: a stored credentials file, a
 * temporary one written from the given login, or no password. The object owns just the temporary
 * file, named in auth_file_, and unlinks it on destruction. It must therefore outlive the
 * smbclient run, because smbclient_base_command copies the path and not the file.
 */
#include "core/transfer/smb/smb_login.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log/print.h"
#include "core/transfer/smb/download_smb_credentials.h"
#include "core/text/strings.h"

namespace qvt {

std::optional<SmbLogin> SmbLogin::build(const DownloadSettings& settings, const DownloadAuth* auth,
                                        std::string* error) {
  SmbLogin login;
  if (auto creds = _find_smb_credentials_file(settings)) {
    log_debug("Используется файл с учетными данными: " + creds->string());
    login.args_ = {"-A", creds->string()};
    return login;
  }
  const std::string password = auth && auth->password ? *auth->password : "";
  if (password.empty()) {
    login.args_ = {"-N"};
    return login;
  }
  // auth is not null here: a null one would have given an empty password and returned above.
  const std::string user = auth->username && !auth->username->empty() ? *auth->username : "guest";
  const std::string domain = auth->domain.value_or("");
  std::string tmpl = (settings.secret_temp_dir / "qvt-smbauth-XXXXXX").string();
  // mkostemp creates the file with mode 0600, so the password is never readable by others.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  }
  // mkostemp has replaced the X characters, so tmpl now holds the real name. It is recorded before
  // the write, since otherwise a failed write would leave the file behind.
  login.auth_file_ = tmpl;
  std::string text = "username=" + user + "\npassword=" + password + "\n";
  if (!domain.empty()) text += "domain=" + domain + "\n";
  const bool written = write_all(fd, text);
  ::close(fd);
  if (!written) {
    if (error) *error = "ошибка записи файла учетных данных";
    return std::nullopt;  // the destructor removes the file
  }
  login.args_ = {"-A", login.auth_file_};
  return login;
}

SmbLogin::SmbLogin(SmbLogin&& other) noexcept
    : args_(std::move(other.args_)), auth_file_(std::move(other.auth_file_)) {
  // A moved-from string has an unspecified value. Clearing it keeps the destructor of the source
  // from unlinking a file that the new owner still uses.
  other.auth_file_.clear();
}

SmbLogin::~SmbLogin() {
  if (!auth_file_.empty()) ::unlink(auth_file_.c_str());
}

std::vector<std::string> smbclient_base_command(const DownloadSettings& settings, const std::string& server,
                                                const std::string& share, const SmbLogin& login) {
  // Each entry is one argument, so the spaces inside the --option text need no quotes.
  std::vector<std::string> argv = {settings.smbclient_program, "//" + server + "/" + share,
                                   "--option=name resolve order=bcast"};
  argv.insert(argv.end(), login.args().begin(), login.args().end());
  return argv;
}

}  // namespace qvt
