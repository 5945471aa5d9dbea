/*
 * Asks whether to reboot and, on a yes, tries a list of commands until one succeeds. The commands
 * run on a worker thread while the Tk thread waits in a nested event loop; the two share a result
 * guarded by a mutex, and the worker's last post wakes the waiting side. Only a command that exits
 * with code 0 makes the offer return true, and the other endings are logged and return false.
 */
#include "gui/tabs/programs/flows/reboot_offer.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/process/named_thread.h"
#include "gui/window.h"
#include "gui/tk/tk_bridge.h"
#include "core/text/strings.h"

namespace qvt {

namespace {

// Replaces the inherited PATH for the reboot commands, so the program's own environment does not
// decide which directories are searched.
constexpr const char* REBOOT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";


// For messages only: words are not quoted, so {"a", "b c"} reads as "a b c". The command itself is
// run from the separate words.
std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& word : argv) text += (text.empty() ? "" : " ") + word;
  return text;
}

// Falls back to the root window "." as the parent when the window has no path of its own.
void reboot_error_box(Window& window, const std::string& text) {
  tcl_call({"tk_messageBox", "-parent", window.main_window().empty() ? "." : window.main_window(), "-type", "ok",
            "-icon", "error", "-title", "Ошибка", "-message", text});
}

// What the chain ends with: the command that started the reboot, or the notes of every failure.
struct ChainOutcome {
  // Empty means that no command succeeded; offer_reboot tests it before the error and the notes.
  std::string started;
  std::vector<std::string> notes;
  std::string error;  // anything else that went wrong
};

// Tries the commands in table order and returns at the first exit code 0. Each failure adds one
// note, so the notes are empty only if the table was empty or the first command succeeded.
ChainOutcome run_chain(const RebootCommands& table, const std::function<bool(std::function<void()>)>& post) {
  ChainOutcome outcome;
  const std::vector<std::string> env = reboot_command_env();
  for (const auto& argv : table.commands) {
    const std::string command = joined(argv);
    post([command] { gui_line("Пробуем перезагрузку: " + command); });
    ChildStart request;
    request.argv = argv;
    request.env = env;
    ChildLimits limits;
    // The limit applies to each command, so a chain of three may take up to three times as long.
    limits.timeout = table.limit;
    const ChildRun run = ChildProcess::run(request, limits);
    if (run.exited() && run.exit_code == 0) {
      outcome.started = command;
      return outcome;
    }
    // A command that never started has no output or exit code to report, only the error of the
    // start.
    if (run.end == ChildRun::End::not_started) {
      outcome.notes.push_back(command + ": " + run.error);
      continue;
    }
    const std::string err = trim(run.err);
    // The command's own error text wins, then the timeout message, then the exit code. A silent
    // exit with 1 gives "код выхода 1" after the command.
    outcome.notes.push_back(command + ": " +
                            (!err.empty() ? err
                             : run.end == ChildRun::End::timed_out ? run.error
                                                                   : "код выхода " + std::to_string(run.exit_code)));
  }
  return outcome;
}

}  // namespace

std::string reboot_offer_message(const std::vector<std::pair<std::string, std::string>>& components) {
  std::string lines;
  // The pairs ("a", "Foo") and ("b", "") give the lines "• Foo" and "• b".
  for (const auto& [id, name] : components) lines += (lines.empty() ? "" : "\n") + std::string("• ") + (name.empty() ? id : name);
  return "Для применения следующих настроек требуется перезагрузка системы:\n\n" + lines + "\n\n" +
         "Конфигурация сохранена и будет применена после перезагрузки.\n" + "Хотите перезагрузить компьютер сейчас?";
}

// An unset locale variable becomes "C", while one set to an empty string stays empty.
std::vector<std::string> reboot_command_env() {
  auto value = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "C");
  };
  return {std::string("PATH=") + REBOOT_PATH, "LANG=" + value("LANG"), "LC_ALL=" + value("LC_ALL")};
}

bool offer_reboot(Window& window, const std::vector<std::pair<std::string, std::string>>& components,
                  const RebootCommands& commands) {
  const std::string message = reboot_offer_message(components);
  TclResult answer =
      tcl_call({"tk_messageBox", "-parent", window.main_window().empty() ? "." : window.main_window(), "-type", "yesno",
                "-icon", "warning", "-title", "Требуется перезагрузка системы", "-message", message});
  // A dialog that could not be shown counts as a no: the message goes to the log and no reboot is
  // attempted.
  if (!answer.ok) {
    gui_line("[WARNING] " + message, "WARNING");
    gui_line(" Ошибка при показе диалога перезагрузки: " + answer.value, "ERROR");
    return false;
  }
  if (answer.value != "yes") {
    gui_line("Пользователь отложил перезагрузку");
    return false;
  }
  gui_line("Пользователь согласился перезагрузить систему");
  // The commands run on a worker, so the window keeps handling its events
  // while one of them takes its time.
  struct Shared {
    // Guards both fields below, which the worker writes and the Tk thread reads.
    std::mutex mutex;
    bool done = false;
    ChainOutcome outcome;
  };
  // Shared ownership keeps the data alive until both the worker's closure and this function have
  // let go of it.
  auto shared = std::make_shared<Shared>();
  auto post = window.detached_poster();
  const bool started = start_daemon_thread(
      "RebootThread",
      [shared, commands, post] {
        ChainOutcome outcome;
        // A standard exception becomes part of the outcome, so `done` is still set and the wait
        // below can end.
        try {
          outcome = run_chain(commands, post);
        } catch (const std::exception& e) {
          outcome.error = e.what();
        }
        {
          std::lock_guard lock(shared->mutex);
          shared->outcome = std::move(outcome);
          // Set under the same lock as the outcome, so whoever sees `done` also sees the full
          // result. The wake-up post follows after the lock is released.
          shared->done = true;
        }
        post([] {});  // wakes the waiting Tk thread
      },
      "Перезагрузка");
  // Must return before the wait, since without a worker nothing would ever set `done`.
  if (!started) {
    gui_line(" Ошибка при попытке перезагрузки: не удалось запустить поток", "ERROR");
    reboot_error_box(
        window, "Не удалось перезагрузить систему:\nне удалось запустить поток\n\nВыполните перезагрузку вручную.");
    return false;
  }
  // Woken by the worker's own post after it has finished.
  ui_run_until([&] {
    std::lock_guard lock(shared->mutex);
    return shared->done;
  });
  ChainOutcome outcome;
  {
    std::lock_guard lock(shared->mutex);
    outcome = shared->outcome;
  }
  if (!outcome.started.empty()) {
    gui_line("Перезагрузка запущена командой: " + outcome.started);
    return true;
  }
  if (!outcome.error.empty()) {
    gui_line(" Ошибка при попытке перезагрузки: " + outcome.error, "ERROR");
    reboot_error_box(window,
                     "Не удалось перезагрузить систему:\n" + outcome.error + "\n\nВыполните перезагрузку вручную.");
    return false;
  }
  std::string notes;
  for (const auto& note : outcome.notes) notes += (notes.empty() ? "" : "; ") + note;
  // Reached with no notes when the command table is empty, so the box still names some reason.
  if (notes.empty()) notes = "неизвестная ошибка";
  gui_line(" Ошибка при попытке перезагрузки: " + notes, "ERROR");
  reboot_error_box(window,
                   "Не удалось перезагрузить систему.\n\nДетали:\n" + notes + "\n\nВыполните перезагрузку вручную.");
  return false;
}

}  // namespace qvt
