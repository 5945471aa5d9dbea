/*
 * A click disables the button and hands the work to a daemon thread, which runs ntpdate against
 * one NTP server after another and stops at the first that exits with 0. The marker file follows
 * the result: written with the local time after a success, removed otherwise. Each run ends in
 * finish(), which posts the caption and button changes to the window instead of making them on the
 * worker. `_time_sync_running` spans the whole run: the click sets it before the thread starts,
 * and the posted end clears it.
 */
#include "gui/tabs/os_update/time_sync.h"

#include <ctime>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include "core/base/error_text.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/process/named_thread.h"
#include "gui/tabs/os_update/tab.h"
#include "gui/tabs/post_later.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/button_state.h"
#include "managers/ntp_servers.h"
#include "core/platform/atomic_write.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

constexpr const char* CAPTION = "Синхронизировать время";

void sync_log_line(const std::string& text, const char* level = "INFO") { universal_print(text, {"analysis", level, false}); }

std::string local_time_now() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // The worker calls this, so the reentrant form is used: localtime() would share one static
  // buffer with other threads.
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

// A lookup that fails for another reason, such as a directory that may not be searched, also
// counts as absent. `ec` is tested last because the call on the left fills it.
bool flag_present(const std::filesystem::path& flag) {
  std::error_code ec;
  // A dangling link counts: it is the name that is removed.
  return std::filesystem::symlink_status(flag, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Three results, two messages: a removal is announced, a failure is logged with its reason, and a
// flag that was not there passes silently because `error` stays empty.
void remove_flag(const std::filesystem::path& flag, const std::string& removed) {
  std::string error;
  if (remove_time_sync_flag(flag, &error))
    gui_line(removed);
  else if (!error.empty())
    sync_log_line("[WARNING] Не удалось удалить флаг: " + error, "WARNING");
}

enum class Outcome { synced, all_failed, no_ntpdate, error };

// The posted end of a run: the caption, a timer back to the plain caption
// for the three results that have one, and the button enabled again.
void finish(OsUpdateTab& tab, Outcome outcome, const std::string& server) {
  // The name and the delay are copied because the posted code runs after this function has
  // returned. `tab` goes by reference and has to outlive the post.
  const std::string button = tab.sync_time_button;
  const int caption_ms = tab.settings.sync_caption_ms;
  tab.window.post([&tab, button, outcome, server, caption_ms] {
    std::string caption;
    switch (outcome) {
      case Outcome::synced: caption = "✓ Синхронизировано (" + server + ")"; break;
      case Outcome::all_failed: caption = "✗ Ошибка синхронизации"; break;
      case Outcome::no_ntpdate: caption = "Ошибка: ntpdate не найден"; break;
      case Outcome::error: caption = "✗ Ошибка"; break;
    }
    tcl_call({button, "configure", "-text", caption});
    if (outcome != Outcome::no_ntpdate) {
      // Only a caption this run set goes back; a newer click has its own.
      post_later(tab.window, caption_ms, [button, caption] {
        // If a second click has changed the text to "Синхронизация..." before the timer fires, the
        // comparison fails and that text stays. A failed cget also ends here.
        TclResult now = tcl_call({button, "cget", "-text"});
        if (now.ok && now.value == caption) tcl_call({button, "configure", "-text", CAPTION});
      });
    }
    set_button_state_with_color(button, "normal");
    tab._time_sync_running = false;
  });
}

void run_time_sync(OsUpdateTab& tab) {
  const OsUpdateTabSettings& settings = tab.settings;
  const std::filesystem::path flag = settings.time_sync_flag;
  try {
    if (find_program("ntpdate").empty()) {
      gui_line("[ERROR] ntpdate не найден. Установите пакет ntpdate", "ERROR");
      remove_flag(flag, "Флаг синхронизации удалён (ntpdate недоступен)");
      finish(tab, Outcome::no_ntpdate, {});
      return;
    }
    const std::vector<std::string> servers = settings.ntp_servers ? settings.ntp_servers() : _get_ntp_servers_list();
    sync_log_line("Список NTP серверов для синхронизации (" + std::to_string(servers.size()) + " серверов)");
    std::optional<std::string> synced;
    for (const auto& server : servers) {
      sync_log_line("Пробуем сервер: " + server);
      // The limit applies to one server, so three silent servers can take three times as long.
      // With -s ntpdate writes to syslog, which is why its output may well be empty.
      const ChildRun run = ChildProcess::run({"ntpdate", "-s", server}, settings.ntpdate_timeout);
      if (run.end == ChildRun::End::exited && run.exit_code == 0) {
        gui_line("[OK] Время синхронизировано через ntpdate (" + server + ")");
        const std::string out = trim(run.out);
        if (!out.empty()) sync_log_line(out);
        synced = server;
        break;
      }
      if (run.end == ChildRun::End::exited)
        sync_log_line("[WARNING] ntpdate " + server + " вернул код " + std::to_string(run.exit_code) + ": " + trim(run.err),
                 "WARNING");
      else if (run.end == ChildRun::End::timed_out)
        sync_log_line("[WARNING] Таймаут при синхронизации с " + server, "WARNING");
      else
        sync_log_line("[WARNING] Ошибка ntpdate " + server + ": " + run.error, "WARNING");
    }
    // The clock is already set here, so a marker that cannot be written gives a warning and the
    // outcome stays `synced`.
    if (synced) {
      std::string error;
      if (write_time_sync_flag(flag, local_time_now(), &error))
        sync_log_line("[OK] Флаг синхронизации создан");
      else
        sync_log_line("[WARNING] Не удалось создать флаг: " + error, "WARNING");
      finish(tab, Outcome::synced, *synced);
      return;
    }
    remove_flag(flag, "Флаг синхронизации удалён (синхронизация неуспешна)");
    gui_line("[ERROR] Не удалось синхронизировать время ни с одним из серверов", "ERROR");
    finish(tab, Outcome::all_failed, {});
  } catch (...) {
    gui_line(" Ошибка синхронизации времени: " + error_text(std::current_exception()), "ERROR");
    // A second exception must not skip finish(): without it the button would stay disabled and
    // `_time_sync_running` set, and later clicks would do nothing.
    try {
      remove_flag(flag, "Флаг синхронизации удалён (ошибка)");
    } catch (...) {
    }
    finish(tab, Outcome::error, {});
  }
}

}  // namespace

bool write_time_sync_flag(const std::filesystem::path& flag, const std::string& local_time, std::string* error) {
  AtomicWriteOptions options;
  options.mode = 0644;
  return write_file_atomic(flag, local_time, options, error);
}

bool remove_time_sync_flag(const std::filesystem::path& flag, std::string* error) {
  // Cleared first so that false with an empty text can mean "no flag"; remove_flag relies on that
  // to stay silent.
  if (error) error->clear();
  if (!flag_present(flag)) return false;
  std::error_code ec;
  std::filesystem::remove(flag, ec);
  if (ec) {
    if (error) *error = ec.message();
    return false;
  }
  return true;
}

void _sync_time_button_clicked_func(OsUpdateTab& tab) {
  if (tab.sync_time_button.empty() || tab._time_sync_running) return;
  tab._time_sync_running = true;
  set_button_state_with_color(tab.sync_time_button, "disabled");
  tcl_call({tab.sync_time_button, "configure", "-text", "Синхронизация..."});
  gui_line("Запуск синхронизации времени...");
  // With no thread there is no finish() to come, so the click's own changes are undone here.
  if (!start_daemon_thread("TimeSyncButton", [&tab] { run_time_sync(tab); })) {
    gui_line(" Ошибка синхронизации времени: не удалось запустить поток", "ERROR");
    tcl_call({tab.sync_time_button, "configure", "-text", CAPTION});
    set_button_state_with_color(tab.sync_time_button, "normal");
    tab._time_sync_running = false;
  }
}

}  // namespace qvt
