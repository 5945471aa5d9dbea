/*
 * Carries one apt or dpkg command from its label to a return code on the caller's thread,
 * reporting each stage through task markers. A run goes in a fixed order: START marker, check for
 * a pending stop, lock release for package-manager commands, heartbeat, process runner, wait for
 * the parser, closing marker. The two repairs come last, one for a dpkg cut off by a stop and one
 * for a segmentation fault. The heartbeat thread works on its own shared state block, never on the
 * updater. The flag last_refused_by_stop_ outlives the run, so a later step can ask whether the
 * command was started at all.
 */
#include "managers/system_updater.h"

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/log/task_marker.h"
#include "core/process/package_command.h"
#include "core/process/named_thread.h"
#include "core/process/package_command.h"
#include "core/process/process_runner.h"
#include "core/progress/progress_manager.h"
#include "managers/parser_catch_up.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"

namespace qvt {

// Each "-o" and the setting after it are separate arguments and must stay in pairs. Both settings
// are needed: confdef answers only where dpkg has a default action, and confold answers the
// remaining cases by keeping the installed file.
const std::vector<std::string> DPKG_CONFFILE_OPTIONS = {"-o", "Dpkg::Options::=--force-confdef", "-o",
                                                        "Dpkg::Options::=--force-confold"};
const std::vector<std::string> DPKG_CONFFILE_FLAGS = {"--force-confdef", "--force-confold"};

namespace {



// Nothing is quoted, so an argument with a space looks like two. The text serves logs and
// substring matching and is not run.
std::string joined(const std::vector<std::string>& cmd) { return join(cmd, " "); }

// The heartbeat of one command: a thread that wakes every period until the
// runner stops it. Its state is shared, so a thread the runner stopped
// waiting for ends on its own at its next wake-up, after the updater is gone.
class Heartbeat {
 public:
  Heartbeat(std::string label, std::chrono::milliseconds period, ChildClock clock)
      : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
    state_->period = period;
    state_->clock = clock ? std::move(clock) : ChildClock([] { return std::chrono::steady_clock::now(); });
    // Elapsed time counts from construction, not from the moment the thread gets going.
    state_->started = state_->clock();
  }

  void start() {
    // The thread gets its own shared_ptr copy and not `this`, so the state stays valid if the
    // Heartbeat is destroyed first.
    auto state = state_;
    const bool started = start_daemon_thread("CommandHeartbeat", [state] { run(*state); });
    // With no thread, nobody else would set `finished`, and stop() would sit out its full wait.
    if (!started) {
      std::lock_guard lock(state_->mutex);
      state_->finished = true;
    }
  }

  // Stops the thread and waits at most `wait` for it.
  void stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_all();
    // The wait releases the mutex, which run() needs to finish. A timeout is accepted: a thread
    // still busy printing sees `stop` when it next takes the lock.
    state_->wake.wait_for(lock, wait, [&] { return state_->finished; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool finished = false;
    std::string label;
    std::chrono::milliseconds period{0};
    ChildClock clock;
    std::chrono::steady_clock::time_point started;
  };

  static void run(State& state) {
    std::unique_lock lock(state.mutex);
    // A timeout with `stop` unset gives one beat; a set `stop` ends the loop. With a 30-second
    // period, a 95-second command gets beats at about 30, 60 and 90 seconds. The condition is
    // tested before sleeping, so a stop made during printing costs no further period.
    while (!state.wake.wait_for(lock, state.period, [&] { return state.stop; })) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(state.clock() - state.started).count();
      const std::string message = state.label + " — выполняется " + format_duration(static_cast<long long>(elapsed));
      // Printing happens unlocked; otherwise a slow print would block stop() on the mutex, outside
      // its time limit.
      lock.unlock();
      print_task_marker("HEARTBEAT", message);
      lock.lock();
    }
    state.finished = true;
    state.wake.notify_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

PackageLockSettings SystemUpdaterSettings::default_lock_settings() {
  PackageLockSettings settings;
  settings.holders = LockHolderPolicy::leave_alone;
  settings.not_root_warning = "[PKG_LOCK] Нет root-прав для очистки lock apt/dpkg — пропускаю";
  return settings;
}

ChildRun run_package_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ChildStart request;
  request.argv = argv;
  request.extra_env = {"DEBIAN_FRONTEND=noninteractive"};
  ChildLimits limits;
  limits.timeout = limit;
  return ChildProcess::run(request, limits);
}

// A non-zero exit status is a normal result here: a tool that ends with 100 is returned, not
// thrown. The caller checks exit_code itself. `argv` must not be empty, since its first element
// names the tool in the error.
ChildRun must_run_package_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ChildRun run = run_package_tool(argv, limit);
  if (!run.exited())
    throw DirectRunError(argv.front() + ": " + (run.error.empty() ? std::string("не запущен") : run.error),
                         run.end == ChildRun::End::timed_out);
  return run;
}

SystemUpdater::SystemUpdater(UniversalProcessRunner* universal_runner, SystemUpdaterSettings settings)
    : settings_(std::move(settings)) {
  // A runner passed in stays the caller's and must outlive the updater, which keeps a plain
  // pointer to it. One made here is owned by own_runner_.
  if (!universal_runner) {
    own_runner_ = std::make_unique<UniversalProcessRunner>();
    universal_runner = own_runner_.get();
  }
  universal_runner_ = universal_runner;
  system_update_parser_ = std::make_unique<SystemUpdateParser>(get_global_progress_manager(), this);
}

// Defined here because destroying own_runner_ needs the complete runner type, which the header
// only forward-declares.
SystemUpdater::~SystemUpdater() = default;

void SystemUpdater::pause(std::chrono::milliseconds wait) const {
  if (settings_.sleep)
    settings_.sleep(wait);
  else
    std::this_thread::sleep_for(wait);
}

std::string SystemUpdater::_build_command_stage_label(const std::vector<std::string>& cmd) {
  const std::string text = joined(cmd);
  // Words must be adjacent in the joined text: "apt-get upgrade -y" gets its own label, "apt-get
  // -y upgrade" the general one. "apt-get dist-upgrade" does not contain "apt-get upgrade", so
  // those two tests cannot be confused.
  auto has = [&](const char* part) { return text.find(part) != std::string::npos; };
  if (has("apt-get update")) return "Обновление списков пакетов (apt-get update)";
  if (has("apt-get dist-upgrade")) return "Обновление системы (apt-get dist-upgrade)";
  if (has("apt-get upgrade")) return "Безопасное обновление (apt-get upgrade)";
  if (has("apt-get autoremove")) return "Очистка системы (apt-get autoremove)";
  if (has("apt --fix-broken install") || has("apt-get --fix-broken install"))
    return "Исправление зависимостей (fix-broken)";
  if (has("dpkg --configure -a")) return "Восстановление конфигурации (dpkg --configure -a)";
  return "Выполнение системной команды";
}

void SystemUpdater::_ensure_package_manager_ready_before_run() {
  // The `qvt::` is required: inside the class the bare name finds this member, which takes no
  // argument.
  qvt::_ensure_package_manager_ready_before_run(settings_.package_locks);
}

int SystemUpdater::run_command_with_interactive_handling(const std::vector<std::string>& cmd, bool,
                                                         std::optional<double> timeout) {
  const std::string text = joined(cmd);
  log_info("[START] Выполнение команды с автоматическими ответами: " + text);
  const std::string label = _build_command_stage_label(cmd);
  print_task_marker("START", label);

  const bool parser_ready = system_update_parser_ && !system_update_parser_->is_finished();
  if (text.find("apt-get update") != std::string::npos) {
    universal_print("[INFO] Обновление списков пакетов...", GUI_INFO);
    if (parser_ready) log_info("[SYSTEM_UPDATER] Парсер готов к работе");
  } else if (text.find("apt-get dist-upgrade") != std::string::npos) {
    universal_print("[INFO] Обновление системы...", GUI_INFO);
    if (parser_ready) log_info("[SYSTEM_UPDATER] Парсер готов к работе");
  } else if (text.find("apt-get autoremove") != std::string::npos) {
    universal_print("[INFO] Очистка системы...", GUI_INFO);
  } else {
    log_info("[INFO] Начинаем выполнение команды: " + text);
  }

  // Rewritten by every command, so it describes the latest one only. The return below comes before
  // the lock release and the heartbeat, so a refused command leaves nothing to undo.
  last_refused_by_stop_ = get_cancel_operation();
  if (last_refused_by_stop_) {
    log_info("[STOP] Процесс остановлен пользователем");
    log_info("[INFO] Процесс остановлен пользователем");
    print_task_marker("CANCEL", label + " — остановлено пользователем до запуска");
    return -1;
  }

  if (_is_package_manager_command(cmd)) {
    // A failed lock check does not cancel the command; it is reported and the run goes on.
    try {
      _ensure_package_manager_ready_before_run();
    } catch (const std::exception& e) {
      universal_print(std::string("[WARNING] Предпроверка lock apt/dpkg завершилась с ошибкой: ") + e.what(),
                      GUI_WARNING);
    }
  }

  // Declared outside the try block so that the handler can still stop a running heartbeat.
  std::optional<Heartbeat> heartbeat;
  try {
    heartbeat.emplace(label, settings_.heartbeat_period, settings_.clock);
    heartbeat->start();
    RunOptions options;
    options.process_type = "update";
    options.channels = {"file", "terminal", "gui"};
    options.timeout = timeout.value_or(DEFAULT_COMMAND_TIMEOUT);
    const int code = universal_runner_->run_process(cmd, options);
    // Stopped before the closing marker, so that a beat does not normally follow DONE or ERROR.
    // The reset keeps the handler from stopping it again if a later step throws.
    heartbeat->stop(settings_.heartbeat_join);
    heartbeat.reset();
    wait_for_parser(*this, code);

    if (code == 0)
      print_task_marker("DONE", label + " — успешно");
    else if (code == -1)
      print_task_marker("CANCEL", label + " — остановлено пользователем");
    else
      print_task_marker("ERROR", label + " — код " + std::to_string(code), "ERROR");

    // A code of -1 also covers a busy runner or a timeout, so the cancel flag is asked as well
    // before dpkg is repaired.
    if (code == -1 && get_cancel_operation() && _is_package_manager_command(cmd)) leave_dpkg_consistent_after_stop();
    // A segmentation fault, signal 11, shows up as 139 (128 + 11) or as -11. Other codes, such as
    // 0 or 100, go back unchanged.
    if (code != 139 && code != -11) return code;
    log_error("   [CRITICAL] Обнаружена ошибка сегментации (SIGSEGV)!");
    log_error("[ERROR] Обнаружена ошибка сегментации (SIGSEGV)");
    log_info("   [TOOL] Пробуем восстановить систему...");
    if (_recover_from_segfault()) {
      log_info("   [OK] Система восстановлена после ошибки сегментации");
      log_info("[INFO] Система восстановлена после ошибки сегментации");
      // Still not 0 after a good recovery: the system was repaired, but the command did not
      // complete.
      return 139;
    }
    log_error("   [ERROR] Не удалось восстановить систему");
    log_error("[ERROR] Не удалось восстановить систему");
    return 1;
  } catch (const std::exception& e) {
    // An exception from stop() would otherwise leave the handler and the function; caught here,
    // the caller still gets 1.
    try {
      if (heartbeat) heartbeat->stop(settings_.heartbeat_join);
    } catch (const std::exception& stop_error) {
      log_warning(std::string("[SYSTEM_UPDATER] Ошибка остановки heartbeat после исключения: ") + stop_error.what());
    }
    print_task_marker("ERROR", label + " — исключение: " + e.what(), "ERROR");
    log_error(std::string("   [ERROR] Ошибка выполнения команды: ") + e.what());
    return 1;
  }
}

bool SystemUpdater::not_run_after_stop(int code, const std::string& what, bool gui) const {
  // Both tests are needed: a command cancelled midway also gives -1, but with the flag unset. Ask
  // before running another command, which overwrites the flag.
  if (code != -1 || !last_refused_by_stop_) return false;
  const std::string line = "[STOP] " + what + " не запущен: операция остановлена пользователем";
  if (gui)
    gui_line(line);
  else
    log_info(line);
  return true;
}

bool SystemUpdater::dpkg_audit_is_clean(std::string* findings) {
  return qvt::dpkg_audit_is_clean(settings_.limits.dpkg_audit, findings);
}

// The stop ended apt or dpkg with the rest of the command's process group:
// before the program goes on (or exits), dpkg is left consistent.
void SystemUpdater::leave_dpkg_consistent_after_stop() {
  // Runs on the caller's thread, so with the default limits a stop can hold the caller for
  // minutes.
  DpkgStopRepairSettings repair;
  repair.audit_limit = settings_.limits.dpkg_audit;
  repair.repair_limit = settings_.limits.dpkg_configure_after_stop;
  qvt::leave_dpkg_consistent_after_stop(repair);
}

}  // namespace qvt
