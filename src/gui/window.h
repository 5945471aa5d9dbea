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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qvt {

class ComponentHandler;
class ComponentInstaller;
class ComponentStatusManager;
class GuiInstance;
class GuiLogSink;
class SizeManager;
class SystemUpdater;
class TabUpdateManager;
class ToolTip;
class UiScheduler;
class UniversalProcessRunner;
struct OfflineReadiness;
struct SmbAuthDialogResult;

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
  // The Kelmora folder beside the program, where the kits are built.
  virtual std::string kelmora_dir() const = 0;
  // The free-space check before installs, as mirrored for workers (any thread).
  virtual bool check_disk_space() const = 0;
  // The settings savers the close runs, in order (Tk thread).
  virtual std::vector<std::function<void()>> settings_savers() const = 0;
  // The welcome check's offline test; empty: the real one.
  virtual std::function<OfflineReadiness()> offline_readiness() const = 0;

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
  // The same, shared, so a worker holds the updater and never the window.
  virtual std::shared_ptr<SystemUpdater> shared_system_updater() = 0;
  virtual ComponentInstaller* installer() = 0;
  virtual ComponentStatusManager* component_statuses() = 0;
  virtual ComponentHandler* handler(const std::string& category) const = 0;
  virtual TabUpdateManager* tab_updates() = 0;
  virtual GuiLogSink& gui_log_sink() = 0;
  // The flag set while an OS update or a component request runs.
  virtual std::atomic<bool>& is_running() = 0;
  // The window as the back ends reach it (the process-wide GUI instance).
  virtual GuiInstance* gui_instance() = 0;

  // ---- shared pieces of the window ----
  // The copy menu and keys of a read-only log view, and copy/paste of an entry.
  virtual void add_copy_menu(const std::string& text_view) = 0;
  virtual void add_copy_paste_support(const std::string& widget) = 0;
  // Keeps a tool tip alive as long as the window.
  virtual void keep_tool_tip(std::shared_ptr<ToolTip> tip) = 0;
  // The bottom panel and the progress manager back to "Подготовка...".
  virtual void reset_progress_bars() = 0;
  // The open document viewers: base name -> window.
  virtual std::map<std::string, std::string>& open_documents() = 0;
  // The SMB login dialog over `parent` (the main window when empty), shown on
  // the Tk thread; (nothing, nothing) when cancelled. Any thread.
  virtual SmbAuthDialogResult request_smb_credentials(const std::string& parent, const std::string& source_name,
                                                      int attempt, int max_attempts) = 0;

  // ---- requests one tab makes of another; the application hands them on ----
  // (each tab adds what it asks here, under its own heading)

  // Asked by the shared dialogs.
  // The update check's summary is ready: the application decides whether to
  // offer the update (Tk thread).
  virtual void on_update_check_finished() = 0;
  // The OS-update tab's execution log and its "Очистить систему!"; empty while absent.
  virtual std::string execution_log_view() const = 0;
  virtual std::string cleanup_space_button_path() const = 0;
  // A tab's operation runs that the space clean-up must not meet: the Programs
  // tab's Dunvale kit build, or a check, apt update or automatic check of the
  // repositories tab.
  virtual bool blocks_space_cleanup() const = 0;
  // The archive rows the Programs tab shows "[Подготовка]" while a kit is built
  // from them; null while the tab is absent.
  virtual std::set<std::string>* preparing_archives() = 0;
  // Every mark of the Programs tab's archive rows emptied (its Dunvale flag
  // stays); nothing while the tab is absent.
  virtual void clear_archive_marks() = 0;
  // One row of the Programs tab redrawn by its cell id; may throw.
  virtual void redraw_programs_row(const std::string& cell_id) = 0;
  // The Programs tab's action buttons and its create button, from its selection.
  virtual void refresh_programs_buttons() = 0;
  // The Programs tab's compression dialog; the chosen level, nothing when cancelled.
  virtual std::optional<int> ask_compression_level(int default_level) = 0;

  // Asked by the OS-update tab.
  // "Очистить систему!": the application's clean-up and health checks.
  virtual void cleanup_space_button_clicked() = 0;
  // The packages tab's update table emptied, rows and caches (Tk thread; throws on a Tk failure).
  virtual void clear_update_table() = 0;

  // Asked by the packages tab.
  // The OS-update tab's detail line takes `text` while that tab is hidden;
  // false when it is shown or absent (Tk thread; throws on a Tk failure).
  virtual bool show_update_detail_while_hidden(const std::string& text) = 0;

  // Asked by the Programs tab.
  // The flows' root check (the run mode's answer, else the effective uid).
  virtual bool running_as_root() const = 0;
  // Clears the execution log and prints a request's banner "[<prefix>] <title>".
  virtual void prepare_task_log(const std::string& title, const std::string& prefix) = 0;
  // The OS-update tab's clean-up "Очистить систему!", started as its button
  // starts it; whether the window has it, and whether one runs now.
  virtual bool has_space_cleanup() const = 0;
  virtual void start_space_cleanup() = 0;
  virtual bool space_cleanup_running() const = 0;
  // The kit builds a catalog archive row starts, locking `companions` meanwhile.
  virtual void prepare_offline_package(const std::vector<std::string>& companions) = 0;
  virtual void prepare_monolith_archive(const std::vector<std::string>& companions) = 0;
  virtual void prepare_wine_packages_archive(const std::string& archive_id,
                                             const std::vector<std::string>& companions) = 0;
  // The file behind a system setting of the catalog, in the system tab's
  // dialog, modal over the window (Tk thread; throws on a Tk failure).
  virtual void show_system_setting_file(const std::string& component_id) = 0;

  // Asked by the repositories tab.
  // The window's one open context menu, which a tab change also takes down.
  virtual void close_context_menu() = 0;
  virtual void set_context_menu(const std::string& menu) = 0;

  // Asked by the system tab.
  // Its about row: "О Программе", "Справка", "Проверка обновлений", "Сброс настроек".
  virtual void open_readme() = 0;
  virtual void open_help() = 0;
  virtual void open_update_check_window() = 0;
  virtual void reset_settings() = 0;
  // The Programs tab's default Wine prefix; throws std::runtime_error when the catalog names none.
  virtual std::string default_wineprefix() = 0;
  // The names of the Wine processes running now; takes a 0.1 s sample, so a
  // worker calls it. Any thread.
  virtual std::vector<std::string> wine_process_names() = 0;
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
