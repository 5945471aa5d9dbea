// What the component installer asks of the window. The application object
// implements it beside GuiInstance (core/base/slots.h); the installer finds it
// through `dynamic_cast`, so console mode (no instance) and a window without
// these capabilities both read as none, and every step that would touch the
// window takes its path without it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

// One running apt or dpkg process as the window lists it.
struct InstallationProcessInfo {
  std::optional<long long> pid;  // nothing when the window does not know it
  std::string name;
  std::string info;
};

// The answer of the conflicting-process dialog.
struct ConflictDialogAnswer {
  bool confirmed = false;  // the user allowed the processes to be ended
  bool dont_ask = false;   // "Не переспрашивать в текущей сессии" was ticked
};

// A one-shot event: set once, waited for by anyone.
class OneShotEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  // True when the event is set within `seconds`.
  bool wait_for(double seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// The offline repository preparation of one install or reinstall. A fresh
// record is made by every prefetch plan, so a preparation thread left over
// from an earlier operation writes only its own record.
struct OfflineRepoPrepareState {
  std::atomic<bool> required{false};
  std::atomic<int> ok{-1};  // -1 unknown until the preparation ends, then 0 or 1
  std::atomic<bool> started{false};
  std::shared_ptr<OneShotEvent> event = std::make_shared<OneShotEvent>();
};

class InstallerGuiHost {
 public:
  virtual ~InstallerGuiHost() = default;

  // Runs `fn` on the Tk thread and waits for it at most `timeout_seconds`
  // (no limit when unset). Throws when `fn` cannot be posted or has not
  // finished in time, and passes on what `fn` throws. On the Tk thread `fn`
  // runs at once.
  virtual void run_on_ui_thread(std::function<void()> fn, std::optional<double> timeout_seconds) = 0;
  // Queues `fn` on the Tk thread (zero delay) without waiting; false when
  // there is no Tk root to post to.
  virtual bool post_to_ui(std::function<void()> fn) = 0;

  // ---- conflicting apt/dpkg processes ----
  // The running installation processes; may throw.
  virtual std::vector<InstallationProcessInfo> running_installation_processes() = 0;
  // Ends the given processes and returns how many were ended; may throw.
  virtual int kill_installation_processes(const std::vector<InstallationProcessInfo>& processes_to_kill) = 0;
  // Whether the window has its Tk root and toolkit, so a dialog can be built.
  virtual bool has_dialog_root() = 0;
  // Tk thread: shows the modal dialog "Обнаружены конфликтующие процессы"
  // and returns when it is answered (a closed window declines).
  virtual ConflictDialogAnswer show_conflicting_processes_dialog(
      const std::vector<InstallationProcessInfo>& processes) = 0;

  // ---- options of the Programs tab ----
  // Whether the "Полный префикс" option exists, and its value (Tk thread).
  virtual bool has_full_prefix_var() = 0;
  virtual bool full_prefix_var_value() = 0;

  // ---- Programs tree ----
  // Tk thread: the tick box of the component's row (`wine_checkboxes` and the
  // row's first value "☑"/"☐"); a component without a row is ignored.
  virtual void apply_component_checkbox(const std::string& component_id, bool checked) = 0;

  // ---- the offline repository preparation, mirrored for the wait ----
  virtual void set_offline_repo_prepare_state(std::shared_ptr<OfflineRepoPrepareState> state) = 0;
  virtual std::shared_ptr<OfflineRepoPrepareState> offline_repo_prepare_state() = 0;
};

}  // namespace qvt
