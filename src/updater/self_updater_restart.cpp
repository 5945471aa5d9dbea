// The start of the new version: the rename onto the canonical name, then in
// console mode the replacement of this process, in GUI mode the new process
// for the real user through sudo and the end of this one.
#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <typeinfo>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "core/base/slots.h"
#include "core/base/variants.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "updater/self_update_window.h"
#include "updater/self_updater.h"
#include "core/platform/real_user.h"
#include "core/text/strings.h"

// Puts the new executable under its canonical name and hands control to it in one of two ways.
// With --console among the arguments, launch_new_version replaces the process image, so success
// never returns and failure throws. Otherwise it posts close_and_exit to the window's thread and
// returns, and that callback starts the new version with what restart_environment built, then ends
// this process. Both ways write out the log queue before the process goes. The console prompt for
// credentials stands apart: it fills smb_user and smb_password under mutex_ and has them saved to
// a file.
extern char** environ;

namespace qvt {
namespace fs = std::filesystem;

namespace {

// The variables the new process may see of this one's environment.
constexpr const char* PASSED_VARIABLES[] = {
    "DISPLAY", "XAUTHORITY", "HOME",     "USER",         "USERNAME", "LOGNAME", "UID",   "GID",   "PWD",
    "SUDO_USER", "SUDO_UID", "SUDO_GID", "SUDO_COMMAND", "PATH",     "LANG",    "LC_ALL", "SHELL", "TERM"};

// Stops file logging after the queue has been written: the restart ends this
// process without its shut-down, which would otherwise lose the last lines.
void drain_file_logging() {
  std::shared_ptr<DualStreamLogger> loggers[2] = {get_global_dual_logger(), nullptr};
  // The cast gives null when there is no GUI or it is of another type; the loop skips empty slots.
  if (auto* target = dynamic_cast<PrintGuiTarget*>(get_gui_instance())) loggers[1] = target->dual_logger();
  for (auto& logger : loggers) {
    if (logger && logger->is_file_logging_running()) logger->stop_file_logging(true);
  }
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  // The array ends with a null pointer, and environ itself may be null once the environment has
  // been cleared.
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

// Close and exit on the Tk thread. Never returns.
[[noreturn]] void close_and_exit(const std::vector<std::string>& args, const fs::path& install_dir,
                                 SelfUpdateWindow* window) {
  try {
    log_debug("Запускаем обновлённый бинарник: " + join(args, " "));
    std::string user;
    const std::vector<std::string> env = restart_environment(current_environment(), ::geteuid() == 0, user);
    // This throw, like the one after a failed launch, ends in the catch below: it is logged, and
    // the process still exits.
    if (user.empty()) throw std::runtime_error("Не удалось определить реального пользователя для запуска нового процесса");
    ChildStart start;
    start.argv = {"sudo", "-E", "-u", user};
    start.argv.insert(start.argv.end(), args.begin(), args.end());
    start.env = env;
    start.working_dir = install_dir.string();
    // The child has to outlive the _exit below, so it gets its own session and no output tied to
    // this process.
    start.group = ChildGroup::new_session;
    start.out = ChildOutput::discarded;
    start.err = ChildOutput::discarded;
    start.outlives_program = true;
    std::string error;
    const pid_t pid = ChildProcess::launch(start, &error);
    if (pid < 0) throw std::runtime_error(error.empty() ? "sudo не запустился" : error);
    log_info("PID нового процесса: " + std::to_string(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (window) window->close_root_window();
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка при запуске нового бинарника: ") + e.what());
    log_error(std::string("Подробности: ") + typeid(e).name() + ": " + e.what());
  } catch (...) {
    log_error("Ошибка при запуске нового бинарника: неизвестная ошибка");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  drain_file_logging();
  // _exit runs no destructors or exit handlers and flushes no stdio buffers, so both are emptied
  // by hand, after the last log line.
  std::fflush(nullptr);
  ::_exit(0);
}

std::optional<std::string> env_value(const std::vector<std::string>& env, const std::string& name) {
  // The "=" belongs to the prefix so that a search for USER does not match "USERNAME=x". A
  // variable set to nothing yields an empty string, not nullopt.
  const std::string prefix = name + "=";
  for (const auto& e : env)
    if (e.rfind(prefix, 0) == 0) return e.substr(prefix.size());
  return std::nullopt;
}

void set_env_value(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  for (auto& e : env) {
    if (e.rfind(prefix, 0) == 0) {
      e = prefix + value;
      return;
    }
  }
  env.push_back(prefix + value);
}

}  // namespace

// Works on the list it is given and returns only the listed variables. The name to start as comes
// back through user, which stays empty when none was found; the caller treats that as a failure.
std::vector<std::string> restart_environment(const std::vector<std::string>& env, bool as_root, std::string& user,
                                             const std::string& runtime_dir) {
  std::vector<std::string> out;
  for (const char* name : PASSED_VARIABLES) {
    auto value = env_value(env, name);
    if (!value) continue;
    // Drops runtime_dir and everything below it. With "/tmp/r", the value
    // "/tmp/r/bin:/usr/bin:/tmp/r2" becomes "/usr/bin:/tmp/r2"; the added slash keeps "/tmp/r2"
    // from matching.
    if (std::string(name) == "PATH" && !runtime_dir.empty()) {
      std::vector<std::string> kept;
      for (const auto& entry : split(*value, ':'))
        if (entry != runtime_dir && entry.rfind(runtime_dir + "/", 0) != 0) kept.push_back(entry);
      value = join(kept, ":");
    }
    out.push_back(std::string(name) + "=" + *value);
  }
  const auto non_empty = [&](const char* name) -> std::optional<std::string> {
    auto v = env_value(env, name);
    return v && !v->empty() ? v : std::nullopt;
  };
  std::optional<std::string> found;
  // Under sudo USER may say root, so SUDO_USER goes first. A SUDO_USER of root counts as absent,
  // and the search moves on to USER, then USERNAME.
  if (as_root) {
    auto sudo_user = non_empty("SUDO_USER");
    found = sudo_user && *sudo_user != "root" ? sudo_user : std::nullopt;
  }
  if (!found) found = non_empty("USER");
  if (!found) found = non_empty("USERNAME");
  user = found.value_or("");
  // The passed HOME and names may still be root's, so they are overwritten from the account
  // record. For root or an unknown account the passed values stay.
  if (!user.empty() && user != "root") {
    if (const auto account = lookup_account(user)) {
      set_env_value(out, "HOME", account->home);
      for (const char* name : {"USER", "USERNAME", "LOGNAME"}) set_env_value(out, name, account->name);
    }
  }
  return out;
}

std::vector<std::string> SelfUpdater::own_arguments() const {
  if (options_.program_args) return *options_.program_args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // Each argument in cmdline ends with a zero byte, so "app\0--console\0" splits into "app",
  // "--console" and an empty piece. The empty piece and the program name are dropped, leaving
  // "--console".
  std::vector<std::string> args = split(text.str(), '\0');
  if (!args.empty() && args.back().empty()) args.pop_back();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void SelfUpdater::launch_new_version(const fs::path& new_path) {
  const std::string canonical = get_canonical_binary_name(variant_id);
  fs::path final_path = install_binary_dir / canonical;
  if (new_path.filename() != canonical) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing. The result
    // only decides the log line.
    const bool existed = fs::exists(fs::symlink_status(final_path, ec));
    // One rename replaces the existing file, so the canonical name is never missing.
    fs::rename(new_path, final_path, ec);
    // A failed rename does not stop the restart: the new version starts under the name it already
    // has.
    if (ec) {
      log_error("Не удалось переименовать файл: " + ec.message());
      final_path = new_path;
    } else {
      if (existed) log_debug("Удален существующий файл " + canonical);
      // The user chosen for sudo may not own the file, so others need the right to read and run
      // it.
      fs::permissions(final_path, static_cast<fs::perms>(0755), ec);
      log_debug("Файл переименован: " + new_path.filename().string() + " -> " + canonical);
    }
  }

  const std::vector<std::string> args = own_arguments();
  if (std::find(args.begin(), args.end(), "--console") != args.end()) {
    // The log has to be drained before the exec, which ends all threads of this process along with
    // their queued lines.
    drain_file_logging();
    if (::chdir(install_binary_dir.c_str()) != 0)
      throw std::runtime_error("не удалось перейти в " + install_binary_dir.string() + ": " + std::strerror(errno));
    std::vector<std::string> argv = {final_path.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    // Returns only on failure, so the throw below needs no condition; apply_locked catches it and
    // reports the reason.
    exec_replace(argv, std::nullopt, &error);
    throw std::runtime_error(error.empty() ? "не удалось запустить " + final_path.string() : error);
  }

  SelfUpdateWindow* window = self_update_window();
  if (!window) {
    log_error("GUI не найден, невозможно корректно завершить обновление");
    return;
  }
  const std::vector<std::string> restart_args = {final_path.string(), "--update-restart"};
  const fs::path folder = install_binary_dir;
  // The callback runs after this function has returned, so it holds copies of the arguments and
  // the folder. The window is a plain pointer and must still exist then.
  window->post_to_tk([restart_args, folder, window] { close_and_exit(restart_args, folder, window); }, 100);
}

// Makes one attempt and returns true only when both values were entered and the file was written.
// The counters serve the prompt alone; repeating is up to the caller.
bool SelfUpdater::_request_credentials_console(const std::string& source_name, int attempt, int max_attempts) {
  // The prompts go to the terminal itself: the standard stream feeds the log
  // line by line, so a prompt without a line end would not show until answered.
  auto say = [](const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  };
  try {
    say("\n[?] Источник: " + source_name + "\n[?] Попытка " + std::to_string(attempt) + " из " +
        std::to_string(max_attempts) + ": Введите учетные данные для SMB\n");
    say("Пользователь: ");
    std::string user;
    if (!std::getline(std::cin, user)) {
      say("\n[INFO] Ввод прерван пользователем\n");
      return false;
    }
    user = trim(user);
    if (user.empty()) {
      say("[WARNING] Имя пользователя не может быть пустым\n");
      return false;
    }
    say("Пароль: ");
    termios saved{};
    // With piped input there is no echo to switch off, so the terminal settings are left alone.
    const bool terminal = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string password;
    // The result is kept rather than tested at once, so that echo is restored before any return.
    const bool read = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
      // With echo off the Enter key printed no line end.
      say("\n");
    }
    if (!read) {
      say("\n[INFO] Ввод прерван пользователем\n");
      return false;
    }
    password = trim(password);
    if (password.empty()) {
      say("[WARNING] Пароль не может быть пустым\n");
      return false;
    }
    {
      // The lock ends with this block because _ensure_credentials_file locks mutex_ itself.
      std::lock_guard lock(mutex_);
      smb_user = user;
      smb_password = password;
    }
    if (_ensure_credentials_file()) {
      say("[OK] Учетные данные сохранены в " + _get_credentials_file_path() + "\n");
      return true;
    }
    say("[WARNING] Не удалось сохранить учетные данные\n");
    return false;
  } catch (const std::exception& e) {
    say(std::string(" Ошибка при запросе учетных данных: ") + e.what() + "\n");
    return false;
  }
}

}  // namespace qvt
