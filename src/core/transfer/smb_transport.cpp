/*
 * Downloads one file from an SMB share by running smbclient as a child process. download_smb
 * drives the flow: it drops an old PartFile, splits the URL, builds the arguments shared by its
 * smbclient runs, asks for the size with `ls`, then starts `get` and watches the PartFile grow.
 * The size serves progress reports, so failing to learn it does not stop the transfer. Ordinary
 * failures come back as a false result with a message, while cancellation and login errors leave
 * as exceptions.
 */
#include "core/transfer/smb_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/transfer/download_errors.h"
#include "core/transfer/download_smb_credentials.h"
#include "core/transfer/download_url.h"
#include "core/transfer/part_file.h"
#include "utils/base/strings.h"

namespace qvt {
namespace {

using Clock = std::chrono::steady_clock;

// Entries must be lower case: download_smb lowers smbclient's output before searching it, so
// NT_STATUS_LOGON_FAILURE is found as nt_status_logon_failure.
constexpr std::array<const char*, 7> SMB_LOGIN_PHRASES = {
    "nt_status_logon_failure", "nt_status_wrong_password", "authentication failed", "access denied",
    "login failed",            "session setup failed",     "nt_status_access_denied"};

// A 0600 authentication file for smbclient -A, removed when the transfer ends.
class SmbAuthFile {
 public:
  bool create(const std::filesystem::path& dir, const std::string& user, const std::string& password,
              const std::string& domain, std::string* error) {
    std::string tmpl = (dir / "qvt-smbauth-XXXXXX").string();
    // mkostemp puts the real name into tmpl in place. O_CLOEXEC keeps the descriptor out of child
    // processes, which get the path instead.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      if (error) *error = std::strerror(errno);
      return false;
    }
    // Stored before the write, so the destructor also unlinks a file whose write failed.
    path_ = tmpl;
    std::string text = "username=" + user + "\npassword=" + password + "\n";
    if (!domain.empty()) text += "domain=" + domain + "\n";
    // A short write counts as a failure too, since smbclient would read a cut-off login from it.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok && error) *error = "ошибка записи файла учетных данных";
    return ok;
  }
  ~SmbAuthFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Keeps the arguments together with the file they may name. The destructor of auth_file deletes
// that file, so the struct must outlive the smbclient runs made from base, and it is filled by
// reference instead of being copied.
struct SmbCommand {
  std::vector<std::string> base;
  SmbAuthFile auth_file;
};

// The base command: server, share and login (no -c).
bool build_base_command(const SmbTarget& target, const TransportContext& ctx, SmbCommand& cmd,
                        std::string* error) {
  cmd.base = {ctx.settings.smbclient_program, "//" + target.server + "/" + target.share,
              "--option=name resolve order=bcast"};
  // The login is chosen in a fixed order: a credentials file found under the user's home wins,
  // then a password from ctx.auth, written to a temporary file, and last an anonymous session.
  auto creds = find_smb_credentials_file(download_real_user_home(ctx.settings));
  if (creds) {
    log_debug("Используется файл с учетными данными: " + creds->string());
    cmd.base.insert(cmd.base.end(), {"-A", creds->string()});
    return true;
  }
  const DownloadAuth* auth = ctx.auth;
  if (auth && !auth->empty()) {
    std::string user = auth->username && !auth->username->empty() ? *auth->username : "guest";
    std::string domain = auth->domain.value_or("");
    std::string password = auth->password.value_or("");
    if (!password.empty()) {
      if (!cmd.auth_file.create(ctx.settings.secret_temp_dir, user, password, domain, error)) return false;
      cmd.base.insert(cmd.base.end(), {"-A", cmd.auth_file.path()});
      return true;
    }
  }
  // -N stops smbclient from prompting for a password, which a child process could not answer.
  cmd.base.push_back("-N");
  return true;
}

// Lists the file's folder and picks the size from the output. For docs/a/x.iso the command is `cd
// "docs/a"; ls` and the name looked for is x.iso; a path without a slash lists `.` instead. Every
// failure, thrown or not, ends as 0, which callers read as an unknown size.
std::uint64_t get_smb_file_size(const std::vector<std::string>& base, const std::string& file_path) {
  try {
    auto slash = file_path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : "\"" + file_path.substr(0, slash) + "\"";
    std::string name = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
    auto argv = base;
    argv.insert(argv.end(), {"-c", "cd " + folder + "; ls"});
    auto run = ChildProcess::run(argv, std::chrono::seconds(15));
    if (!run.exited()) throw std::runtime_error(run.error);
    if (run.exit_code != 0) return 0;
    std::string output = run.out + run.err;
    auto size = parse_smb_ls_size(output, name);
    if (size == 0 && !output.empty())
      log_debug("[DEBUG] SMB ls не распарсил размер, file='" + name + "', raw:\n" + output);
    return size;
  } catch (const std::exception& e) {
    log_debug(std::string("[DEBUG] SMB _get_smb_file_size: ") + e.what());
    return 0;
  }
}

}  // namespace

std::optional<SmbTarget> parse_smb_url(const std::string& url, std::string* error) {
  auto parsed = parse_download_url(url);
  std::string path = parsed ? parsed->path : "";
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!parsed || path.empty()) {
    if (error) *error = "Некорректный SMB путь: отсутствует share и путь к файлу";
    return std::nullopt;
  }
  auto slash = path.find('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) {
    if (error) *error = "Некорректный SMB путь: отсутствует путь к файлу";
    return std::nullopt;
  }
  return SmbTarget{parsed->host, path.substr(0, slash), path.substr(slash + 1)};
}

// A semicolon parts commands in smbclient's -c text and a quote would end the quoted name. So
// `a;b.zip` and `!x` are refused, while `a!b.zip` passes because its `!` is not in front.
std::optional<std::string> smb_command_value_error(const std::string& value) {
  if (value.find_first_of("\";\n\r") != std::string::npos || (!value.empty() && value.front() == '!'))
    return "Некорректный SMB путь: недопустимые символы (\", ;, перевод строки или ! в начале): " + value;
  return std::nullopt;
}

std::uint64_t parse_smb_ls_size(const std::string& output, const std::string& file_name) {
  static const std::regex SIZE_RE(R"(\s+(\d+)\s+\S+\s+\S+\s)");
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (file_name.empty() || line.find(file_name) == std::string::npos) continue;
    // Tries the fixed column first: the word found from offset 37 on must be all digits. Otherwise
    // the pattern looks for a number followed by two more words, as in ` 1048576 Mon Jan `, which
    // gives 1048576.
    if (line.size() >= 38) {
      std::istringstream rest(line.substr(37));
      std::string word;
      if (rest >> word && std::all_of(word.begin(), word.end(), ::isdigit)) return std::stoull(word);
    }
    std::smatch m;
    if (std::regex_search(line, m, SIZE_RE)) return std::stoull(m[1].str());
  }
  return 0;
}

DownloadResult download_smb(const std::string& url, const std::filesystem::path& part, const TransportContext& ctx) {
  const auto& s = ctx.settings;
  // Tests whether the file exists, not whether it has content, so an empty leftover is removed as
  // well. A failed removal is logged and the download goes on.
  if (part_file_size(part)) {
    std::string error;
    if (remove_part_file(part, &error))
      log_info("Удален существующий .part файл для SMB (дозагрузка не поддерживается): " + part.string());
    else
      log_warning("Не удалось удалить .part файл " + part.string() + ": " + error);
  }
  std::string error;
  auto target = parse_smb_url(url, &error);
  if (!target) return {false, error};
  // Both names are placed between quotes in the `get` command below, so both are checked before
  // smbclient runs.
  for (const std::string& value : {target->file_path, part.string()}) {
    if (auto refused = smb_command_value_error(value)) return {false, *refused};
  }

  try {
    SmbCommand cmd;
    if (!build_base_command(*target, ctx, cmd, &error)) return {false, "Ошибка SMB: " + error};
    const std::uint64_t total = get_smb_file_size(cmd.base, target->file_path);
    if (total == 0) log_debug("Не удалось получить размер файла SMB, прогресс будет без процента");

    auto argv = cmd.base;
    argv.insert(argv.end(), {"-c", "get \"" + target->file_path + "\" \"" + part.string() + "\""});
    log_info("Запуск smbclient: //" + target->server + "/" + target->share + "/" + target->file_path);
    // The size query may have taken a while, so cancellation is checked again here, before there
    // is a PartFile to clean up.
    if (get_cancel_operation()) throw DownloadCancelled();
    // The PartFile exists with mode 0600 before smbclient writes its first byte.
    if (!create_empty_part_file(part, &error)) return {false, "Ошибка SMB: " + error};

    auto child = ChildProcess::start(argv, {}, &error);
    if (!child) {
      remove_part_file(part);
      return {false, "Ошибка SMB: " + error};
    }
    auto last_progress = Clock::time_point{};
    auto report = [&](std::uint64_t size) {
      auto now = Clock::now();
      // Reports are at least 300 ms apart: with calls at 0, 200 and 350 ms, the second is dropped.
      // The time is stored before the callback runs, so a callback that throws is held to the same
      // pace, and its exception does not stop the transfer.
      if (ctx.progress && now - last_progress >= std::chrono::milliseconds(300) && (total > 0 || size > 0)) {
        last_progress = now;
        try {
          ctx.progress(size, total);
        } catch (...) {
        }
      }
    };
    switch (watch_child_transfer(*child, part, s.smb_idle_timeout, s.poll_interval, "SMB", report)) {
      case ChildTransferEnd::stalled:
        remove_part_file(part);
        return {false, "Таймаут скачивания SMB"};
      case ChildTransferEnd::cancelled:
        remove_part_file(part);
        throw DownloadCancelled();
      case ChildTransferEnd::exited:
        break;
    }
    std::uint64_t size = part_file_size(part).value_or(0);
    if (ctx.progress && size > 0) {
      try {
        // With an unknown total the final size stands in for it, so 500 bytes are reported as 500
        // of 500 and the progress ends complete.
        ctx.progress(size, total > 0 ? total : size);
      } catch (...) {
      }
    }
    // A cancellation that arrives while smbclient is finishing still wins over a completed file.
    if (get_cancel_operation()) {
      remove_part_file(part);
      throw DownloadCancelled();
    }
    if (child->exit_code() == 0) {
      if (size > 0) return finish_transport_success(ctx, part, "SMB");
      std::string err = utf8_lossy(child->err());
      remove_part_file(part);
      return {false, "smbclient завершился успешно, но файл не создан или пуст. Stderr: " +
                         (err.empty() ? std::string("Нет вывода") : err)};
    }
    std::string output = trim(utf8_lossy(child->err() + "\n" + child->out()), BLANKS_AND_LINE_ENDS);
    if (output.empty()) output = "Неизвестная ошибка";
    remove_part_file(part);
    std::string low = to_lower_ascii(output);
    // Login phrases are tested before the not-found code, so output holding both raises
    // SmbLoginError. The PartFile is already gone by then.
    for (const char* phrase : SMB_LOGIN_PHRASES)
      if (low.find(phrase) != std::string::npos) throw SmbLoginError();
    if (output.find("NT_STATUS_OBJECT_NAME_NOT_FOUND") != std::string::npos)
      return {false, "Файл не найден на SMB сервере"};
    return {false, "Ошибка smbclient (код " + std::to_string(child->exit_code()) + "): " + output};
  } catch (const DownloadCancelled&) {
    // Cancellation and login errors must reach the caller as exceptions and not turn into the
    // failed result built below.
    throw;
  } catch (const SmbLoginError&) {
    throw;
  } catch (const std::exception& e) {
    remove_part_file(part);
    return {false, std::string("Ошибка SMB: ") + e.what()};
  }
}

}  // namespace qvt
