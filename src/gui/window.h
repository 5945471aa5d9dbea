// What a tab and the shared dialogs may ask of the main window, and what the
// window asks of a tab. The application implements Window; a tab never sees
// the application itself, nor another tab: whatever one tab needs of another
// goes through a request here, which the application hands on.
//
// Everything here is for the Tk thread unless said otherwise.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

class ComponentHandler;
class ComponentInstaller;
class ComponentStatusManager;
class GuiLogSink;
class SizeManager;
class SystemUpdater;
class TabUpdateManager;
class ToolTip;
class UiScheduler;
class UniversalProcessRunner;

// The eight bottom-panel widgets.
struct BottomPanel {
  std::string frame;
  std::string wine_progress, wine_time_label, wine_size_label, wine_cpu_progress, wine_cpu_label,
      wine_net_progress, wine_net_label, wine_stage_label;
};

class Window {
 public:
  virtual ~Window() = default;

  // ---- the window's own widgets and state ----
  // Tk paths of the main window and of the tabs' notebook.
  virtual const std::string& main_window() const = 0;
  virtual const std::string& notebook_path() const = 0;
  // Frame and notebook index of a tab; empty / nothing when the variant lacks it.
  virtual std::string frame_of(const std::string& tab_key) const = 0;
  virtual std::optional<int> tab_index_of(const std::string& tab_key) const = 0;
  // Whether the notebook shows that index now; false for nothing.
  virtual bool is_tab_active(std::optional<int> tab_index) const = 0;
  virtual const BottomPanel& bottom_panel() const = 0;
  // Null before the window is built.
  virtual SizeManager* sizes() = 0;
  virtual bool console_mode() const = 0;
  virtual const std::filesystem::path& resource_dir() const = 0;

  // ---- the Tk thread: posting, timers, callbacks (any thread unless said) ----
  // False once the main window is gone; posted work checks it.
  virtual bool window_exists() const = 0;
  // Runs `fn` on the Tk thread with zero delay while the window exists.
  virtual bool post(std::function<void()> fn) = 0;
  // The same, as a value a worker may keep beyond the window's life.
  virtual std::function<bool(std::function<void()>)> detached_poster() const = 0;
  // Runs `fn` on the Tk thread and waits for it (at most the time-out, when given).
  virtual void run_on_ui_thread(std::function<void()> fn, std::optional<double> timeout_seconds) = 0;
  virtual UiScheduler& timers() = 0;
  // A Tcl command running `fn` until the window is destroyed (Tk thread).
  virtual std::string add_callback(std::function<void(const std::vector<std::string>&)> fn) = 0;

  // ---- the back end the tabs drive ----
  virtual UniversalProcessRunner* universal_runner() const = 0;
  virtual SystemUpdater* system_updater() = 0;
  virtual ComponentInstaller* installer() = 0;
  virtual ComponentStatusManager* component_statuses() = 0;
  virtual ComponentHandler* handler(const std::string& category) const = 0;
  virtual TabUpdateManager* tab_updates() = 0;
  virtual GuiLogSink& gui_log_sink() = 0;
  // The flag set while an OS update or a component request runs.
  virtual std::atomic<bool>& is_running() = 0;

  // ---- shared pieces of the window ----
  // The copy menu and keys of a read-only log view, and copy/paste of an entry.
  virtual void add_copy_menu(const std::string& text_view) = 0;
  virtual void add_copy_paste_support(const std::string& widget) = 0;
  // Keeps a tool tip alive as long as the window.
  virtual void keep_tool_tip(std::shared_ptr<ToolTip> tip) = 0;
  // The bottom panel and the progress manager back to "Подготовка...".
  virtual void reset_progress_bars() = 0;

  // ---- requests one tab makes of another; the application hands them on ----
  // (each tab adds what it asks here, under its own heading)
};

// What the application drives in a tab. Defaults do nothing.
class Tab {
 public:
  virtual ~Tab() = default;
  // Builds the tab's widgets into its frame.
  virtual void build() = 0;
  // The notebook has just shown this tab.
  virtual void shown() {}
  // The window is closing: timers and workers of the tab end here.
  virtual void closing() {}
  // The tab's settings are written (at the close, before `closing`).
  virtual void save_settings() {}
};

}  // namespace qvt
