// What the OS update and its automation worker need of the window, beside the
// OS-update tab's detail line (managers/os_update_tab_host.h): the three stage
// bars with their labels, the repositories tab's reload, and the automation's
// running flag and buttons. The application object implements these beside
// GuiInstance; console mode has none, and every step that would touch them is
// skipped. Widgets are touched on the Tk thread only.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace qvt {

class SystemUpdater;

// One determinate bar of the OS-update tab (0-100).
class DetailBar {
 public:
  virtual ~DetailBar() = default;
  virtual void set_value(double percent) = 0;
};

// The label beside a bar.
class DetailLabel {
 public:
  virtual ~DetailLabel() = default;
  virtual void set_text(const std::string& text) = 0;
};

// The bars and labels the window hands the system updater; null members are
// widgets the window does not show.
struct DetailWidgets {
  std::shared_ptr<DetailBar> download_progress;
  std::shared_ptr<DetailBar> unpack_progress;
  std::shared_ptr<DetailBar> config_progress;
  std::shared_ptr<DetailLabel> download_label;
  std::shared_ptr<DetailLabel> unpack_label;
  std::shared_ptr<DetailLabel> config_label;
};

// The repositories tab, as the update asks it to reload its table.
class RepositoriesTabHost {
 public:
  virtual ~RepositoriesTabHost() = default;
  // Queues `fn` on the Tk thread (delay 0); false when there is no Tk root.
  virtual bool post_to_tk(std::function<void()> fn) = 0;
  // Whether the repositories tab's table exists.
  virtual bool has_repos_tree() const = 0;
  // Reloads the table from the APT list files. Tk thread only.
  virtual void load_repositories() = 0;
};

// The OS-update tab's automation, as its worker sees it.
class OsUpdateAutomationHost {
 public:
  virtual ~OsUpdateAutomationHost() = default;
  virtual bool post_to_tk(std::function<void()> fn) = 0;
  // Set by the tab's start, cleared by its stop or by the worker's end;
  // whoever clears it (compare-exchange) restores the buttons.
  virtual std::atomic<bool>& is_running() = 0;
  // "Обновить OS" enabled, "Отменить" disabled. Tk thread only.
  virtual void restore_update_buttons() = 0;
  // A status for the bottom panel (stage text) and the OS-update tab's detail
  // line (`detail`), at the panel's current percentage. Any thread.
  virtual void update_status(const std::string& status, const std::string& detail) = 0;
  // The application's system updater; null before it is built.
  virtual SystemUpdater* system_updater() = 0;
  // The OS-update tab's start and stop. Tk thread only.
  virtual void tab_start_automation() = 0;
  virtual void tab_stop_automation() = 0;
};

}  // namespace qvt
