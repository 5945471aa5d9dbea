// The one main-window object of the GUI mode. Constructing it checks that a
// window can be shown, creates the hidden main window, builds the notebook of
// the build variant's tabs and the bottom progress panel "Прогресс установки",
// wires the back end the tabs drive (a process runner, the system updater,
// the progress manager, the nine component handlers) and publishes the object
// as the process-wide GUI instance, through which the back ends reach the
// window.
//
// Widgets are fields holding Tk paths; an empty path is a widget the window
// lacks (its tab is absent or not built), and every reader tests it first.
// The tabs are groups of functions over this object; their builders and the
// operations that later parts of the window provide are hooks (an empty hook
// does nothing).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/slots.h"
#include "core/base/variants.h"
#include "core/log/print.h"
#include "core/process/process_state.h"
#include "core/progress/progress_view.h"
#include "gui/managers/tab_update_manager.h"
#include "gui/tk/tk_event.h"
#include "gui/tk/tk_bridge.h"
#include "gui/execution_log.h"
#include "gui/tabs/os_update/tab.h"
#include "gui/window.h"
#include "handlers/archives/archive_lookup.h"
#include "managers/installer/component_installer.h"
#include "managers/installer/installer_gui_host.h"
#include "managers/os_update_tab_host.h"
#include "managers/os_update_window.h"
#include "managers/system_updater.h"
#include "repos/repo_paths.h"
#include "updater/self_update_window.h"
#include "updater/self_updater.h"
#include "utils/kits/archive_row_marks.h"
#include "utils/kits/component_availability.h"
#include "utils/credentials/smb_deps_installer.h"
#include "utils/credentials/smb_prompt.h"

namespace qvt {

class Application;
class ComponentHandler;
class ComponentStatusManager;
class SizeManager;
struct AvailabilitySources;
struct PackagesTab;
struct ReposTab;
struct SystemTab;
struct SystemTabSources;
struct TerminalTab;
struct TerminalTabSources;
struct WineTab;
class ToolTip;
class UniversalProcessRunner;
class UniversalProgressManager;

// Construction failed; the text is the message the GUI run mode reports.
class ApplicationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TabBuilder = std::function<void(Application&)>;

// What later parts of the window provide. Empty members do nothing, except
// where a default is named.
struct ApplicationHooks {
  // Tab key -> builder; a key without a builder leaves its page empty.
  std::map<std::string, TabBuilder> tab_builders;
  std::function<void(Application&)> register_reactive_buttons;
  // Showing the window on the event loop's first turn; default: a layout pass,
  // then de-iconified, raised and focused.
  std::function<void(Application&)> show_window_ready;
  // The window manager's close request; default: the window is destroyed.
  std::function<void(Application&)> on_closing;
  // The notebook's size changes.
  std::function<void(Application&)> limit_tab_height;
  // The start-up timers, armed at the end of construction outside console mode.
  std::function<void(Application&)> arm_startup_timers;
  // The system tab's resource refresh and its Wine process line.
  std::function<void(Application&)> start_background_resource_update;
  std::function<void(Application&)> update_wine_processes;
  // The Programs tab's one-row refresh (Tk thread).
  std::function<void(Application&, const std::string& component_id)> update_single_component_row;
  // The terminal view's redraw from the GUI pump (Tk thread).
  std::function<void(Application&, bool terminal_active, bool installation_active)> update_terminal_from_queue;
  // What the reactive-button pass gives back at idle (Tk thread): the Programs
  // tab's own buttons from its selection, its tree's clicks and the heading of
  // its `selected` column, and the repositories tree's right and double click.
  std::function<void(Application&)> update_wine_buttons;
  std::function<void(Application&, const TkEvent&)> on_wine_tree_click;
  std::function<void(Application&, const TkEvent&)> on_wine_tree_double_click;
  std::function<void(Application&)> toggle_all_wine_components;
  std::function<void(Application&, const TkEvent&)> show_repo_context_menu;
  std::function<void(Application&, const TkEvent&)> show_repo_details;
  // The OS-update tab's "Очистить систему!" (Tk thread).
  std::function<void(Application&)> cleanup_space_button_clicked;

  // ---- the start-up timeline and the close (application_lifecycle.cpp) ----
  // Timed start-up targets of the other tabs (Tk thread).
  std::function<void(Application&)> update_wine_status;       // the Programs tab's status refresh
  std::function<void(Application&)> check_updates_gui;        // the background update check
  std::function<void(Application&)> load_available_packages;  // the packages tab's list
  std::function<void(Application&)> auto_load_repositories;   // armed by the window show
  // The welcome check 1500 ms after construction; default: startup_welcome_and_check.
  std::function<void(Application&)> welcome_check;
  // The update dialogs (Tk thread). The source choice gives nothing when cancelled.
  std::function<std::optional<UpdateSourceInfo>(Application&, const std::string& parent,
                                                const std::vector<UpdateSourceInfo>& sources)>
      show_source_selection_dialog;
  std::function<void(Application&, const std::string& parent, std::shared_ptr<SelfUpdater> updater,
                     const std::string& version, const UpdateSourceInfo& source)>
      show_update_dialog;
  // The update-check window: opened or raised by the system tab's button, and
  // its path while open (Tk thread).
  std::function<void(Application&)> open_update_check_window;
  std::function<std::optional<std::string>(Window&)> update_check_window;
  // The SMB login dialog (Tk thread); empty parts mean a cancel.
  std::function<SmbAuthDialogResult(Window&, const std::string& parent, const std::string& source_name,
                                    int attempt, int max_attempts)>
      show_smb_auth_dialog;
};

// The hooks the program runs with: the builders and operations that exist.
ApplicationHooks default_application_hooks();

// Defaults of the lifecycle hooks (application_lifecycle.cpp): the start-up
// timers after construction, and the show (a layout pass, de-iconified,
// raised, focused; the repositories' automatic load 1.6 s after construction).
void arm_startup_timeline(Application& app);
// Records the selected tab, lets the scheduler take its new periods and
// takes down a posted context menu (Tk thread).
void on_tab_changed_func(Application& app);
// True when the index is set and equals the recorded selected tab (any thread).
bool is_tab_active_func(const Application& app, std::optional<int> tab_index);
void show_window_ready_default(Application& app);

// The Programs tab's builder: the tab, built into the wine frame, and its tick
// boxes saved at the close. `sources` replaces what its download settings
// read and probe.
void create_wine_tab(Application& app);
void create_wine_tab(Application& app, AvailabilitySources sources);

// Tab builders that tests hand their own sources: each makes the tab's struct,
// keeps it on the window and builds it; nothing while the variant lacks the tab.
void create_system_info_tab(Application& app, SystemTabSources sources);
void create_terminal_tab(Application& app, TerminalTabSources sources);

struct ApplicationOptions {
  bool console_mode = false;
  ApplicationHooks hooks = default_application_hooks();
  // APP_BUILD_TIME when unset.
  std::optional<std::string> app_build_time;
  // get_settings_file_path() when empty.
  std::string settings_file;
  // get_kelmora_dir() when unset.
  std::optional<std::string> kelmora_dir;
  // get_resource_dir() when unset (icons, README.md, HELPME.md).
  std::optional<std::filesystem::path> resource_dir;
  // The Tk thread's timers and posting; the bridge's when null.
  std::shared_ptr<UiScheduler> timers;
  // Replaces standard output and error outside console mode;
  // redirect_output_to_terminal when empty.
  std::function<void()> redirect_output;
  // The background SMB tools install: who counts as root (effective uid 0
  // when empty) and the installer's surroundings.
  std::function<bool()> is_root;
  SmbDepsEnvironment smb_deps;
  // The welcome check's offline test; check_offline_readiness when empty.
  std::function<OfflineReadiness()> offline_readiness;
  // The OS-update tab's worker steps, waits and time sync.
  OsUpdateTabSettings os_update;
  // The system updater's surroundings; the real ones when unset.
  std::optional<SystemUpdaterSettings> system_updater_settings;
  // The APT list files the repositories tab reads and rewrites; the system's
  // when unset. Window tests point them into a folder of their own.
  std::optional<RepoPaths> repo_paths;
};

class Application : public Window,
                    public GuiInstance,
                    public PrintGuiTarget,
                    public TabUpdateHost,
                    public OsUpdateTabHost,
                    public RepositoriesTabHost,
                    public OsUpdateAutomationHost,
                    public InstallationProcessHost,
                    public InstallerGuiHost,
                    public SelfUpdateWindow,
                    public SmbAuthPrompter,
                    public ArchiveRowMarkHost,
                    public EnabledSourcesHost {
 public:
  // Throws ApplicationError with the failure's message.
  explicit Application(ApplicationOptions options = {});
  ~Application() override;
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // ---- construction steps ----
  void create_widgets();
  void _register_component_handlers();
  // Any thread: a row refresh or a "[COMPONENT] ..." line, then one pump pass 1000 ms later.
  void _component_status_callback(const std::string& message);
  // One pass of the GUI pump (Tk thread).
  void process_terminal_queue();
  // The terminal view's redraw from the log buffers, when the variant has it (Tk thread).
  void update_terminal_display();
  void _show_window_ready();

  // ---- lifecycle (application_lifecycle.cpp) ----
  // The main loop until the window is destroyed, then the shutdown of file
  // logging; a second call returns at once. Main (Tk) thread.
  void run();
  // Posted by the background update check once its summary is ready (Tk thread).
  void on_update_check_finished() override;
  // `fn`'s result, computed on the Tk thread (see run_on_ui_thread in tk_bridge.h);
  // fails at once with UiUnavailableError once the window is gone.
  template <class Fn>
  auto run_on_ui_thread_result(Fn fn, double timeout_seconds = UI_CALL_TIMEOUT_DEFAULT) {
    if (!on_ui_thread() && !window_exists()) throw_ui_gone();
    return qvt::run_on_ui_thread(std::move(fn), timeout_seconds);
  }
  // The SMB login dialog over `parent` (the main window when empty), shown on
  // the Tk thread; (nothing, nothing) when cancelled. Any thread.
  SmbAuthDialogResult request_smb_credentials(const std::string& parent, const std::string& source_name = "SMB сервер",
                                              int attempt = 1, int max_attempts = 3) override;
  // The close request of the window manager (Tk thread).
  void _on_closing();
  // The notebook never takes the bottom panel's room.
  void _limit_tab_height();
  // The four repositories-tab buttons, each only when it exists.
  void _set_repos_controls_state(bool enabled);
  // Installs the SMB client tools in the background when start-up missed them (root only).
  void _start_background_smb_dependency_check();
  // The copy menu and keys of a read-only log view (log_copy_menu.cpp).
  void _add_copy_menu(const std::string& text_view);

  // ---- SmbAuthPrompter ----
  bool has_main_window() const override { return window_exists(); }
  SmbAuthDialogResult request_smb_credentials(const std::string& source_name, int attempt, int max_attempts) override {
    return request_smb_credentials(std::string(), source_name, attempt, max_attempts);
  }

  // ---- the process runner ----
  UniversalProcessRunner* universal_runner() const override { return universal_runner_.load(); }
  // The GUI run mode hands over the process-wide runner; the handlers keep theirs.
  void set_universal_runner(UniversalProcessRunner* runner);

  // ---- fields ----
  // Tk paths; empty = absent.
  std::string root;
  std::string notebook;
  // The open context menu; a tab change takes it down.
  std::string _current_context_menu;
  std::atomic<int> current_active_tab_index{0};
  std::thread::id _ui_thread_id;
  VariantUiRecord _ui_config;
  std::string title;

  std::map<std::string, std::string> frames;        // tab key -> frame path
  std::map<std::string, int> tab_indices;           // tab key -> notebook index
  // Frame and index of one tab; empty / nothing when the variant lacks it.
  std::string frame_of(const std::string& tab_key) const override;
  std::optional<int> tab_index_of(const std::string& tab_key) const override;
  std::optional<int> wine_tab_index() const { return tab_index_of(TAB_WINE); }
  std::optional<int> main_tab_index_field() const { return tab_index_of(TAB_MAIN); }
  std::optional<int> terminal_tab_index() const { return tab_index_of(TAB_TERMINAL); }
  std::optional<int> system_info_tab_index() const { return tab_index_of(TAB_SYSTEM); }

  BottomPanel panel;
  // The Programs tab's tree; empty while the tab is absent.
  std::string wine_tree_path() const;

  // ---- reactive buttons ----
  // Built once after the widgets; nothing before.
  std::optional<ReactiveButtonRegistry> reactive_buttons;
  // Builds the registry and registers the window as the pass's host.
  void _register_reactive_buttons();
  // The Tk path of a button the registry names; empty when absent or unknown.
  std::string reactive_button_path(const std::string& name) const;
  // Binds (true) or unbinds the clicks of the Programs and repositories trees.
  void set_tree_clicks(bool enabled);
  void _update_wine_buttons();

  std::unique_ptr<SizeManager> size_manager;
  std::unique_ptr<TabUpdateManager> tab_update_manager;
  std::shared_ptr<ComponentStatusManager> component_status_manager;
  // Shared, so a worker that asked it a question never outlives it.
  std::shared_ptr<SystemUpdater> system_updater_;
  // Category key -> handler, in registration order.
  ComponentHandlerTable component_handlers;
  ComponentHandler* handler(const std::string& category) const override { return component_handlers.find(category); }
  std::unique_ptr<ComponentInstaller> component_installer;

  std::atomic<bool> _update_notification_shown{false};
  std::atomic<bool> _smb_deps_bg_in_progress{false};
  std::atomic<bool> _closing_in_progress{false};
  std::atomic<bool> _run_finally_executed{false};
  // Settings savers run when the window closes, in order (Tk thread).
  std::vector<std::function<void()>> _on_close_save_callbacks;
  std::atomic<bool> is_running_{false};
  // The system tab's widgets and sources; null while the variant lacks the tab.
  std::shared_ptr<SystemTab> system_tab;
  // The repositories tab's widgets, rows and list files; null while the variant lacks the tab.
  std::shared_ptr<ReposTab> repos_tab;
  // The Programs tab's widgets, row maps and availability state; null until
  // its builder has run (create_wine_tab).
  std::shared_ptr<WineTab> wine_tab;
  // The terminal tab's view and replay bar; null while the variant lacks the tab.
  std::shared_ptr<TerminalTab> terminal_tab;
  // Open document viewers: base name -> window.
  std::map<std::string, std::string> markdown_windows;

  // ---- the OS-update tab (gui/tabs/os_update/) ----
  // Its widgets and state; made with the notebook, in every variant (paths
  // stay empty where the variant lacks the tab).
  std::shared_ptr<OsUpdateTab> os_update_tab;
  std::vector<std::shared_ptr<ToolTip>> tool_tips;
  // The OS-update view back to its start: RAW buffer, bars, update table, parser.
  void _reset_system_update_ui();
  // The panel and the progress manager back to "Подготовка...".
  void reset_progress_bars() override;

  // ---- the packages tab (gui/tabs/packages/) ----
  // Its widgets and state; made with the notebook, in every variant.
  std::shared_ptr<PackagesTab> packages_tab;
  std::optional<int> packages_tab_index() const { return tab_index_of(TAB_PACKAGES); }

  // A Tcl command running `fn` (with the command's arguments) until the window
  // is destroyed. Tk thread.
  std::string add_callback(std::function<void(const std::vector<std::string>&)> fn) override;

  GuiLogSink& gui_log_sink() override { return gui_log_sink_; }
  UiScheduler& timers() override { return *timers_; }
  const ApplicationHooks& hooks() const { return options_.hooks; }
  const ApplicationOptions& options() const { return options_; }
  const std::filesystem::path& resource_dir() const override { return resource_dir_; }
  bool console_mode() const override { return options_.console_mode; }
  // False once the main window is gone; posted work checks it.
  bool window_exists() const override;
  // Runs `fn` on the Tk thread with zero delay while the window exists.
  bool post(std::function<void()> fn) override;
  // The same, as a value a worker may keep beyond the window's life: once the
  // window is gone, posting fails and calls already queued are dropped.
  std::function<bool(std::function<void()>)> detached_poster() const override;

  // ---- PrintGuiTarget ----
  std::shared_ptr<DualStreamLogger> dual_logger() override;
  void gui_log(std::string_view message) override;

  // ---- TabUpdateHost ----
  bool has_root() const override { return window_exists(); }
  bool is_tab_active(std::optional<int> tab_index) const override;

  // ---- OsUpdateTabHost / RepositoriesTabHost / OsUpdateAutomationHost ----
  bool post_to_tk(std::function<void()> fn) override { return post(std::move(fn)); }
  int main_tab_index() const override;
  bool is_tab_active(int tab_index) override { return is_tab_active(std::optional<int>(tab_index)); }
  bool has_detail_label() const override;
  void set_detail_text(const std::string& text) override;
  bool has_repos_tree() const override;
  void load_repositories() override;
  std::atomic<bool>& is_running() override { return is_running_; }
  void restore_update_buttons() override;
  void update_status(const std::string& status, const std::string& detail) override;
  SystemUpdater* system_updater() override { return system_updater_.get(); }
  void tab_start_automation() override;
  void tab_stop_automation() override;

  // ---- Window ----
  const std::string& main_window() const override { return root; }
  const std::string& notebook_path() const override { return notebook; }
  const BottomPanel& bottom_panel() const override { return panel; }
  SizeManager* sizes() override { return size_manager.get(); }
  ComponentInstaller* installer() override { return component_installer.get(); }
  ComponentStatusManager* component_statuses() override { return component_status_manager.get(); }
  TabUpdateManager* tab_updates() override { return tab_update_manager.get(); }
  void add_copy_menu(const std::string& text_view) override { _add_copy_menu(text_view); }
  void add_copy_paste_support(const std::string& widget) override { _add_copy_paste_support(widget); }
  void keep_tool_tip(std::shared_ptr<ToolTip> tip) override { tool_tips.push_back(std::move(tip)); }
  std::string kelmora_dir() const override { return _get_kelmora_dir(); }
  bool check_disk_space() const override;
  std::vector<std::function<void()>> settings_savers() const override { return _on_close_save_callbacks; }
  std::function<OfflineReadiness()> offline_readiness() const override { return options_.offline_readiness; }
  std::shared_ptr<SystemUpdater> shared_system_updater() override { return system_updater_; }
  GuiInstance* gui_instance() override { return this; }
  std::map<std::string, std::string>& open_documents() override { return markdown_windows; }

  // ---- what the shared dialogs ask of the tabs ----
  std::string execution_log_view() const override { return os_update_tab ? os_update_tab->log_text : std::string(); }
  std::string cleanup_space_button_path() const override {
    return os_update_tab ? os_update_tab->cleanup_space_button : std::string();
  }
  bool blocks_space_cleanup() const override;
  std::set<std::string>* preparing_archives() override;
  void clear_archive_marks() override;
  void redraw_programs_row(const std::string& cell_id) override;
  void refresh_programs_buttons() override;
  std::optional<int> ask_compression_level(int default_level) override;
  // Requests of the OS-update and packages tabs, handed on.
  void cleanup_space_button_clicked() override;
  void clear_update_table() override;
  bool show_update_detail_while_hidden(const std::string& text) override;
  // Asked by the Programs tab.
  bool running_as_root() const override;
  void prepare_task_log(const std::string& title, const std::string& prefix) override;
  bool has_space_cleanup() const override { return static_cast<bool>(options_.hooks.cleanup_space_button_clicked); }
  void start_space_cleanup() override;
  bool space_cleanup_running() const override;
  void prepare_offline_package(const std::vector<std::string>& companions) override;
  void prepare_monolith_archive(const std::vector<std::string>& companions) override;
  void prepare_wine_packages_archive(const std::string& archive_id,
                                     const std::vector<std::string>& companions) override;
  void show_system_setting_file(const std::string& component_id) override;

  // ---- forwarders ----
  void _on_tab_changed();
  std::string _get_kelmora_dir() const;
  void open_readme() override;
  void open_help() override;
  void _add_copy_paste_support(const std::string& widget);

  // ---- the process-monitor component is not part of this program: these
  // proxies know no installation process, end none and show nothing ----
  std::vector<int> _get_running_installation_processes() override { return {}; }
  void _kill_all_installation_processes(const std::vector<int>&) override {}
  void show_process_killer_dialog() {}

  // ---- InstallerGuiHost ----
  void run_on_ui_thread(std::function<void()> fn, std::optional<double> timeout_seconds) override;
  bool post_to_ui(std::function<void()> fn) override { return post(std::move(fn)); }
  std::vector<InstallationProcessInfo> running_installation_processes() override { return {}; }
  int kill_installation_processes(const std::vector<InstallationProcessInfo>&) override { return 0; }
  bool has_dialog_root() override { return window_exists(); }
  // No installation process is ever listed here, so the installer never asks;
  // an ask is declined.
  ConflictDialogAnswer show_conflicting_processes_dialog(const std::vector<InstallationProcessInfo>&) override {
    return {};
  }
  // The Programs tab's "Полный префикс"; off while the tab is absent.
  bool has_full_prefix_var() override { return true; }
  bool full_prefix_var_value() override;
  void apply_component_checkbox(const std::string& component_id, bool checked) override;
  void set_offline_repo_prepare_state(std::shared_ptr<OfflineRepoPrepareState> state) override;
  std::shared_ptr<OfflineRepoPrepareState> offline_repo_prepare_state() override;

  // ---- ArchiveRowMarkHost (the Programs tab's archive rows; gui/tabs/programs/archives/);
  // its post_to_tk is the one above ----
  ArchiveDownloadSets* archive_download_sets() override;
  void update_single_component_row(const std::string& cell_id) override;

  // ---- EnabledSourcesHost (the download-source tick boxes; gui/tabs/programs/download_settings.cpp) ----
  std::optional<EnabledSources> source_checkboxes() override;

  // ---- SelfUpdateWindow ----
  bool post_to_tk(std::function<void()> fn, int delay_ms) override;
  bool has_stage_label() const override;
  void set_stage_label(const std::string& text, const std::string& color) override;
  void close_root_window() override;

  // ---- requests of the tabs (window.h) ----
  void close_context_menu() override;
  void set_context_menu(const std::string& menu) override;
  void open_update_check_window() override;
  void reset_settings() override;
  std::string default_wineprefix() override;
  std::vector<std::string> wine_process_names() override;

 private:
  // Names the construction step in progress; a failure leaves the frames of
  // the steps it passed through in trace_ (its traceback lines).
  class Step {
   public:
    Step(Application& app, std::string name);
    ~Step();

   private:
    Application& app_;
    int exceptions_;
  };
  void build_notebook();
  void build_bottom_panel();
  void wire_back_end();
  void register_pump();
  void write_fatal(const std::string& message, bool with_trace);
  [[noreturn]] void fail_window(const std::string& error);
  void destroy_window();
  bool window_exists_now() const;
  [[noreturn]] static void throw_ui_gone();
  // Releases waiting file dialogs and destroys the main window, ending the loop.
  void close_main_window();
  void shut_down_logging();

  ApplicationOptions options_;
  std::filesystem::path resource_dir_;
  std::shared_ptr<UiScheduler> timers_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  GuiLogSink gui_log_sink_;
  std::unique_ptr<UniversalProcessRunner> own_runner_;
  std::atomic<UniversalProcessRunner*> universal_runner_{nullptr};
  std::shared_ptr<UniversalProgressManager> progress_manager_;
  std::vector<std::string> trace_;
  std::vector<std::string> callbacks_;
  bool published_ = false;
  std::mutex offline_repo_mutex_;
  std::shared_ptr<OfflineRepoPrepareState> offline_repo_prepare_state_;
  std::shared_ptr<ReactiveButtonHost> reactive_host_;
  // Binding scripts of the trees' clicks, made once by _register_reactive_buttons.
  std::map<std::string, std::string> tree_click_scripts_;
};

}  // namespace qvt
