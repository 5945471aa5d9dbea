/*
 * Restarts the program as root when it runs as another user, and returns to the caller only if it
 * already is root. With --console the process is replaced by sudo, which may ask for the password
 * in the terminal. Otherwise sudo is tried without a password, then the program's own dialog, or
 * pkexec when Tk cannot be loaded. The dialog and pkexec routes start a separate process and end
 * this one. The restarted program gets the same arguments, and an error thrown on the way ends the
 * process with code 1.
 */
#include "runtime/elevation.h"

#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "core/base/identity.h"
#include "gui/tk/tk_bridge.h"
#include "core/process/child_process.h"
#include "runtime/command_line.h"
#include "runtime/startup_exit.h"
#include "runtime/sudo_password_dialog.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"

namespace qvt {
namespace {

constexpr int PASSWORD_ATTEMPTS = 3;

// Before the log exists, decisions are traced on standard error.
void trace(const std::string& text) { std::fprintf(stderr, "[DEBUG sudo init] %s\n", text.c_str()); }

// Throws when the path is unknown, so no command is ever built without it; elevate_if_needed turns
// the error into exit code 1.
std::string executable() {
  auto exe = get_linux_frozen_reloc_source_path();
  if (!exe) throw std::runtime_error("не удалось определить путь исполняемого файла (/proc/self/exe)");
  return *exe;
}

// The program's arguments go after the executable, so sudo hands them on instead of reading them
// as its own options: "sudo -n", the path, then "--console".
std::vector<std::string> with_args(std::vector<std::string> head) {
  for (const auto& a : command_line_args()) head.push_back(a);
  return head;
}

// Unset, empty and whitespace-only values all count as blank.
bool blank(const std::optional<std::string>& v) {
  if (!v) return true;
  for (char c : *v)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// Wipes a secret from memory once it is no longer needed.
void wipe(std::string& s) {
  // explicit_bzero is not optimised away as a plain memset could be. It has to come before
  // clear(), which sets the size to 0.
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// A successful exec discards whatever is still in the stdio buffers, so both streams are flushed
// first. The lines after exec_replace run only when it failed.
[[noreturn]] void replace_with(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::string error;
  exec_replace(argv, env, &error);
  throw std::runtime_error("не удалось запустить " + argv.front() + ": " + error);
}

// A short child in the program's session and process group of its own (sudo
// keeps its tickets per terminal), waited for up to `limit`.
ChildRun run_in_session(ChildStart start, std::chrono::milliseconds limit) {
  start.group = ChildGroup::process_group;
  ChildLimits limits;
  limits.timeout = limit;
  limits.poll_interval = std::chrono::milliseconds(10);
  return ChildProcess::run(start, limits);
}

// The probe uses -n, so it fails instead of asking for a password. Success means sudo needs none
// now, and the restart keeps -n; failure or a timeout leads to plain sudo, which can ask. Both
// ways end in replace_with.
[[noreturn]] void console_path(const std::string& exe) {
  ChildStart probe;
  probe.argv = {"sudo", "-n", "true"};
  ChildRun r = run_in_session(probe, std::chrono::seconds(5));
  trace("sudo -n true: код " + std::to_string(r.exit_code));
  if (r.exited() && r.exit_code == 0) {
    trace("перезапуск через sudo -n");
    replace_with(with_args({"sudo", "-n", exe}), std::nullopt);
  }
  trace("перезапуск через sudo (пароль запросит sudo в терминале)");
  replace_with(with_args({"sudo", exe}), std::nullopt);
}

// Tk can open a window on the GUI environment's display.
bool load_toolkit_with_window(const std::vector<std::string>& env) {
  ::setenv("DISPLAY", env_get(env, "DISPLAY").value_or(":0").c_str(), 1);
  std::string error;
  // Tcl has to be ready before Tk. The test stops at the first failure, so the traced error
  // belongs to the step that failed.
  if (!tcl_init(&error) || !tk_init(&error)) {
    trace("Tk недоступен: " + error);
    return false;
  }
  return true;
}

// -S makes sudo read the password from standard input, where the newline ends it, and -v checks it
// without running a command. No exit within 15 seconds counts as a refusal and uses up one of the
// attempts.
bool verify_password(const std::string& password, const std::vector<std::string>& env) {
  ChildStart spec;
  spec.argv = {"sudo", "-S", "-v"};
  spec.env = env;
  spec.stdin_text = password + "\n";
  spec.out = ChildOutput::discarded;
  ChildRun r = run_in_session(spec, std::chrono::seconds(15));
  wipe(*spec.stdin_text);
  trace("sudo -S -v: код " + std::to_string(r.exit_code) + (r.end == ChildRun::End::timed_out ? " (таймаут)" : ""));
  return r.exited() && r.exit_code == 0;
}

[[noreturn]] void pkexec_path(const std::string& exe, const std::vector<std::string>& env) {
  std::string pkexec = find_program("pkexec", env_get(env, "PATH").value_or(""));
  // The fixed path helps when the search path of the environment does not include /usr/bin.
  if (pkexec.empty() && ::access("/usr/bin/pkexec", X_OK) == 0) pkexec = "/usr/bin/pkexec";
  if (pkexec.empty()) {
    std::fprintf(stderr, "[ERROR] Не удалось показать диалог пароля (нет Tk и pkexec).\n");
    startup_exit(1);
  }
  trace("перезапуск через pkexec");
  ChildStart spec;
  spec.argv = with_args({pkexec, exe});
  spec.env = env;
  // This process ends about half a second later, while pkexec may still be waiting for the
  // operator, so the child must not end with it.
  spec.outlives_program = true;
  std::string error;
  if (ChildProcess::launch(spec, &error) < 0) throw std::runtime_error("не удалось запустить pkexec: " + error);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // _exit does not flush the stdio buffers, so this is done by hand.
  std::fflush(stderr);
  ::_exit(0);
}

[[noreturn]] void gui_path(const std::string& exe) {
  const std::vector<std::string> env = gui_environment(environment_entries());
  ChildStart check;
  // Runs the program itself rather than "true", so a sudo rule that frees only this executable
  // from the password is recognised too.
  check.argv = {"sudo", "-n", exe, "--check-sudo"};
  check.env = env;
  ChildRun r = run_in_session(check, std::chrono::seconds(10));
  trace("sudo -n " + exe + " --check-sudo: код " + std::to_string(r.exit_code) +
        (r.err.empty() ? "" : ", stderr: " + r.err));
  if (r.exited() && r.exit_code == 0) {
    trace("перезапуск через sudo -n");
    replace_with(with_args({"sudo", "-n", exe}), env);
  }

  std::fprintf(stderr, "[INFO] Требуются права администратора. Открывается диалог запроса пароля…\n");
  // pkexec_path does not return, so everything below can rely on Tk being ready for the dialog and
  // the message boxes.
  if (!load_toolkit_with_window(env)) pkexec_path(exe, env);

  std::string password;
  bool accepted = false;
  for (int attempt = 1; attempt <= PASSWORD_ATTEMPTS; ++attempt) {
    trace("показ диалога пароля, попытка " + std::to_string(attempt));
    std::optional<std::string> entered = show_sudo_password_dialog(APP_NAME, APP_VERSION);
    // No value means the dialog was cancelled; that is the operator's choice, hence code 0. An
    // entered value, even an empty one, goes to sudo as an attempt.
    if (!entered) {
      trace("ввод пароля отменён");
      startup_exit(0);
    }
    password = std::move(*entered);
    wipe(*entered);
    if (verify_password(password, env)) {
      accepted = true;
      break;
    }
    // The refused password is wiped before the message box, which may stay open for as long as the
    // operator likes.
    wipe(password);
    int left = PASSWORD_ATTEMPTS - attempt;
    // After the first and second wrong password the box shows 2 and 1 attempts left. After the
    // third, left is 0 and only the final message below appears.
    if (left > 0) show_error_box("Ошибка пароля", "Неверный пароль. Осталось попыток: " + std::to_string(left));
  }
  if (!accepted) {
    show_error_box("Ошибка", "Исчерпаны попытки ввода пароля.");
    std::fprintf(stderr, "[ERROR] Исчерпаны попытки ввода пароля.\n");
    startup_exit(1);
  }

  trace("пароль введён, запуск через sudo -S");
  // -k makes sudo read the password even with fresh cached credentials, so it
  // never stays unread in the root program's standard input.
  ChildStart start;
  start.argv = with_args({"sudo", "-S", "-k", exe});
  start.env = env;
  start.stdin_text = password + "\n";
  start.outlives_program = true;
  ChildProcess::launch(start);  // a failure to start is not reported
  wipe(*start.stdin_text);
  wipe(password);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace

// Fills in only what is missing: an unset or blank PATH gets the standard folders and an unset or
// empty DISPLAY becomes ":0", while a DISPLAY of ":1" is kept.
std::vector<std::string> gui_environment(std::vector<std::string> env) {
  if (blank(env_get(env, "PATH"))) env = env_set(std::move(env), "PATH", "/usr/bin:/bin:/usr/local/bin");
  auto display = env_get(env, "DISPLAY");
  if (!display || display->empty()) env = env_set(std::move(env), "DISPLAY", ":0");
  return env;
}

void elevate_if_needed() {
  if (::geteuid() == 0) return;
  try {
    std::string exe = executable();
    trace("euid=" + std::to_string(::geteuid()) + ", исполняемый файл: " + exe);
    // console_path does not return, so the GUI route is taken only without --console.
    if (has_command_line_flag("--console")) console_path(exe);
    gui_path(exe);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[ERROR] Не удалось получить права администратора: %s\n", e.what());
    startup_exit(1);
  }
}

}  // namespace qvt
