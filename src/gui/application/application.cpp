/*
 * Builds the main Tk window and connects the notebook tabs, the progress panel, the process
 * runner, the system updater and the component installer. The constructor checks the toolkit and
 * the display, creates the hidden window, fills it through create_widgets, and then schedules its
 * first showing and the periodic pump. Many actions go through options_.hooks, so they can be
 * replaced without touching this class. Delayed and cross-thread work shares the alive_ flag,
 * which teardown clears first so that late callbacks do nothing. Teardown then follows a fixed
 * order, because several parts hold raw pointers to others.
 */
#include "gui/application/application.h"
#include "gui/tabs/system/tab.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include <unistd.h>

#include "core/base/identity.h"
#include "core/config/catalog.h"
#include "core/config/settings_store.h"
#include "core/config/resources.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_runner.h"
#include "core/progress/progress_manager.h"
#include "gui/update/background_update_check.h"
#include "gui/gui_log.h"
#include "gui/space_cleanup_action.h"
#include "gui/update/update_check_window.h"
#include "gui/update/update_dialogs.h"
#include "gui/gui_utils.h"
#include "gui/tabs/os_update/reset.h"
#include "gui/tabs/packages/lists_tab.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tabs/repos/menu.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tabs/terminal/tab.h"
#include "gui/tabs/system/threads.h"
#include "gui/kit_builds.h"
#include "gui/tabs/programs/component_path.h"
#include "gui/tabs/programs/queries.h"
#include "gui/tabs/programs/selection.h"
#include "gui/tabs/programs/archives/compression_dialog.h"
#include "gui/tabs/programs/archives/create_button.h"
#include "gui/tabs/programs/tab.h"
#include "gui/widgets/tool_tip.h"
#include "gui/tk/tk_bridge.h"
#include "gui/settings_reset.h"
#include "gui/welcome_check.h"
#include "gui/widgets/button_state.h"
#include "gui/widgets/progress_panel_view.h"
#include "gui/widgets/size_manager.h"
#include "gui/widgets/terminal_redirector.h"
#include "managers/component_status_manager.h"
#include "managers/installer/component_installer.h"
#include "managers/installer/handler_table.h"
#include "managers/parser_catch_up.h"
#include "core/platform/paths.h"
#include "core/text/text_format.h"
#include "core/base/ui_variant.h"
#include "core/text/strings.h"
#include "core/base/error_text.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

constexpr const char* RULE = "=================================================================";  // 65
// Marks a status message that asks for a row redraw; the text after the colon is the component id.
constexpr const char* STATUS_PREFIX = "UPDATE_COMPONENT:";

// Frame and index fields of each tab key, in the notebook's table order.
struct TabEntry {
  const char* key;
  const char* frame;  // last element of the frame's path
};
// Serves as a lookup from key to frame name. The pages themselves are added in the order of
// _ui_config.tabs, so reordering this table does not move a tab.
constexpr TabEntry TAB_TABLE[] = {
    {TAB_WINE, "wine_frame"},         {TAB_MAIN, "main_frame"},
    {TAB_PROCESSES, "processes_monitor_frame"}, {TAB_PACKAGES, "packages_frame"},
    {TAB_REPOS, "repos_frame"},       {TAB_FILESYSTEM, "filesystem_monitor_frame"},
    {TAB_TERMINAL, "terminal_frame"}, {TAB_SYSTEM, "system_info_frame"},
};

// Gives nullptr for an unknown key, which build_notebook answers with a warning and a skipped
// page.
const TabEntry* tab_entry(const std::string& key) {
  for (const auto& entry : TAB_TABLE)
    if (key == entry.key) return &entry;
  return nullptr;
}

// Turns 12:30 into ` (12:30)`, with the leading space included. An empty time gives an empty
// string, so the title and the welcome line show no empty brackets.
std::string build_time_part(const std::string& build_time) {
  return build_time.empty() ? std::string() : " (" + build_time + ")";
}

std::string display_message() {
  return "X11 дисплей недоступен (переменная DISPLAY не установлена).\n"
         "GUI режим требует активного X11 дисплея.\n"
         "Проверьте:\n"
         "  - Запущен ли X сервер (startx, gdm, lightdm и т.д.)\n"
         "  - Установлена ли переменная DISPLAY (обычно :0 или :0.0)\n"
         "  - Если запускаете через SSH, используйте X11 forwarding: ssh -X";
}

std::string toolkit_message(const std::filesystem::path& resource_dir) {
  return "Библиотека Tcl/Tk недоступна: GUI режим требует Tcl/Tk.\n"
         "Бинарник: проверьте включение библиотек Tcl/Tk в сборку.\n"
         "Каталог ресурсов: " +
         (resource_dir.empty() ? std::string("N/A") : resource_dir.string());
}

}  // namespace

// Fills the hooks with the application's own behaviour. The lambdas look up the tab when they are
// called, not when they are made, because the hooks exist before the window does and a UI variant
// may lack a tab.
ApplicationHooks default_application_hooks() {
  ApplicationHooks hooks;
  // Needs no null check: build_notebook creates os_update_tab and packages_tab before it runs the
  // builders.
  hooks.tab_builders[TAB_MAIN] = [](Application& app) { app.os_update_tab->build(); };
  hooks.tab_builders[TAB_SYSTEM] = [](Application& app) { create_system_info_tab(app, {}); };
  hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  hooks.start_background_resource_update = [](Application& app) {
    if (app.system_tab) start_background_resource_update(*app.system_tab);
  };
  hooks.update_wine_processes = [](Application& app) {
    if (app.system_tab) update_wine_processes(*app.system_tab);
  };
  hooks.tab_builders[TAB_PACKAGES] = [](Application& app) { app.packages_tab->build(); };
  hooks.load_available_packages = [](Application& app) { load_available_packages(*app.packages_tab); };
  hooks.tab_builders[TAB_REPOS] = [](Application& app) {
    if (app.frame_of(TAB_REPOS).empty()) return;
    // The list files: the window's repo_paths option, else the system's.
    app.repos_tab =
        std::make_shared<ReposTab>(app, app.options().repo_paths ? *app.options().repo_paths : system_repo_paths());
    // The tab is stored in the application before build() runs, so code reached during the build
    // can already find it there.
    app.repos_tab->build();
  };
  hooks.tab_builders[TAB_TERMINAL] = [](Application& app) { create_terminal_tab(app, {}); };
  hooks.update_terminal_from_queue = [](Application& app, bool terminal_active, bool installation_active) {
    if (app.terminal_tab) update_terminal_from_queue(*app.terminal_tab, terminal_active, installation_active);
  };
  // The Programs tab's rows, buttons and clicks; each does nothing while the tab is absent.
  hooks.update_single_component_row = [](Application& app, const std::string& cell_id) {
    if (app.wine_tab) update_single_component_row(*app.wine_tab, cell_id);
  };
  hooks.update_wine_buttons = [](Application& app) {
    if (app.wine_tab) _update_wine_buttons(*app.wine_tab);
  };
  hooks.on_wine_tree_click = [](Application& app, const TkEvent& event) {
    if (app.wine_tab) on_wine_tree_click(*app.wine_tab, event);
  };
  hooks.toggle_all_wine_components = [](Application& app) {
    if (app.wine_tab) toggle_all_wine_components(*app.wine_tab);
  };
  hooks.update_wine_status = [](Application& app) {
    if (app.wine_tab) _update_wine_status(*app.wine_tab);
  };
  hooks.cleanup_space_button_clicked = [](Application& app) { _cleanup_space_button_clicked(app); };
  hooks.on_wine_tree_double_click = [](Application& app, const TkEvent& event) {
    if (app.wine_tab) on_wine_tree_double_click(*app.wine_tab, event);
  };
  hooks.auto_load_repositories = [](Application& app) {
    if (app.repos_tab) _auto_load_repositories(*app.repos_tab);
  };
  hooks.show_repo_context_menu = [](Application& app, const TkEvent& event) {
    if (app.repos_tab) show_repo_context_menu(*app.repos_tab, event);
  };
  hooks.show_repo_details = [](Application& app, const TkEvent& event) {
    if (app.repos_tab) show_repo_details(*app.repos_tab, event);
  };
  hooks.register_reactive_buttons = [](Application& app) { app._register_reactive_buttons(); };
  hooks.show_window_ready = show_window_ready_default;
  hooks.on_closing = [](Application& app) { app._on_closing(); };
  hooks.limit_tab_height = [](Application& app) { app._limit_tab_height(); };
  hooks.arm_startup_timers = arm_startup_timeline;
  hooks.welcome_check = startup_welcome_and_check;
  // Detached, so the hook returns at once and does not wait for the check to end.
  hooks.check_updates_gui = [](Application& app) { check_updates_gui(&app, 0).detach(); };
  hooks.show_smb_auth_dialog = [](Window& window, const std::string& parent, const std::string& source_name,
                                  int attempt, int max_attempts) {
    return show_smb_auth_dialog_func(window, parent, source_name, attempt, max_attempts);
  };
  hooks.show_source_selection_dialog = [](Application& app, const std::string& parent,
                                          const std::vector<UpdateSourceInfo>& sources) {
    return show_source_selection_dialog_func(app, parent, sources);
  };
  hooks.show_update_dialog = [](Application& app, const std::string& parent, std::shared_ptr<SelfUpdater> updater,
                                const std::string& version, const UpdateSourceInfo& source) {
    show_update_dialog_func(app, parent, std::move(updater), version, source);
  };
  hooks.open_update_check_window = [](Application& app) { open_update_check_window_func(app); };
  // The window argument is not needed, as the path comes from the update check window's own
  // function.
  hooks.update_check_window = [](Window&) { return open_update_check_window_path(); };
  return hooks;
}

// Does nothing in a variant without this page, which leaves system_tab null; the hooks that use
// the tab test for that.
void create_system_info_tab(Application& app, SystemTabSources sources) {
  if (app.frame_of(TAB_SYSTEM).empty()) return;
  app.system_tab = std::make_shared<SystemTab>(app, std::move(sources));
  app.system_tab->build();
}

// Follows the same rule as create_system_info_tab: without a frame there is no tab object, and
// update_terminal_from_queue then has nothing to do.
void create_terminal_tab(Application& app, TerminalTabSources sources) {
  if (app.frame_of(TAB_TERMINAL).empty()) return;
  app.terminal_tab = std::make_shared<TerminalTab>(app, std::move(sources));
  app.terminal_tab->build();
}

// Records a named step in trace_ for error reports and remembers how many exceptions are in
// flight. If that number is 0 here and 1 in the destructor, the step is being left by an exception
// and its name stays. Nested steps all stay this way, so a failing tab builder leaves the trace
// from the outermost step to the tab.
Application::Step::Step(Application& app, std::string name) : app_(app), exceptions_(std::uncaught_exceptions()) {
  app_.trace_.push_back(std::move(name));
}

Application::Step::~Step() {
  // A failing step keeps its frame for the trace.
  if (std::uncaught_exceptions() == exceptions_ && !app_.trace_.empty()) app_.trace_.pop_back();
}

// Either finishes with a window ready to be shown or throws ApplicationError. The order matters:
// the checks come before the first Tk call, and the timers and managers come before the widgets
// that use them.
Application::Application(ApplicationOptions options) : options_(std::move(options)) {
  resource_dir_ = options_.resource_dir ? *options_.resource_dir : get_resource_dir();
  // The toolkit must be up.
  if (!tcl_loaded() || !is_toolkit_loaded()) {
    const std::string message = toolkit_message(resource_dir_);
    universal_print(" " + message, {"analysis", "ERROR", false});
    throw ApplicationError(message);
  }
  // A display to open the window on.
  if (is_linux()) {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY is treated like a missing one, since neither names a display to open.
    if (display == nullptr || *display == '\0') {
      const std::string message = display_message();
      universal_print(" " + message, {"analysis", "ERROR", false});
      // Written without a trace because no step has been recorded yet.
      write_fatal(message, false);
      throw ApplicationError(message);
    }
  }
  // The main window, hidden until shown.
  const std::string build_time = options_.app_build_time ? *options_.app_build_time : std::string(APP_BUILD_TIME);
  _ui_config = get_variant_ui_config();
  title = std::string(APP_NAME) + " " + APP_VERSION + build_time_part(build_time) + _ui_config.title_suffix;
  try {
    std::string error;
    // A false return is turned into an exception, so that it and a failing tk_checked below end in
    // the same fail_window call.
    if (!tk_init(&error)) throw std::runtime_error(error);
    keep_treeview_tag_colours();
    root = ".";
    tk_checked({"wm", "title", root, title});
  } catch (const std::exception& e) {
    fail_window(e.what());
  }
  // This thread is the Tk thread from here on.
  _ui_thread_id = std::this_thread::get_id();
  // A scheduler passed in the options replaces the Tk one, so the delayed work started from this
  // class runs on whatever timing that scheduler provides.
  timers_ = options_.timers ? options_.timers : std::make_shared<TkUiScheduler>();
  // The icon; any failure keeps the toolkit's own.
  if (!resource_dir_.empty()) {
    for (const auto& candidate : {resource_dir_ / "Icons" / "ruv-odede-vevizo.png", resource_dir_ / "ruv-odede-vevizo.png",
                                  resource_dir_.parent_path() / "Icons" / "ruv-odede-vevizo.png"}) {
      std::error_code ec;
      // The error_code overload reports an unreadable path as "not a file" instead of throwing,
      // and the next candidate is tried.
      if (!std::filesystem::is_regular_file(candidate, ec)) continue;
      TclResult image = tcl_call({"image", "create", "photo", "-file", candidate.string()});
      if (image.ok) tcl_call({"wm", "iconphoto", root, "-default", image.value});
      // The search ends at the first file that exists, even if Tk could not load it.
      break;
    }
  }
  // Size manager, hidden and top-most for the first 2 s, close request, resizable.
  size_manager = std::make_unique<SizeManager>(
      options_.settings_file.empty() ? get_settings_file_path() : options_.settings_file, root);
  tcl_call({"wm", "withdraw", root});
  tcl_call({"wm", "attributes", root, "-topmost", "1"});
  // The guard used by delayed work in this class. A timer's lambda holds a raw `this` and may fire
  // after the object is gone, so it first locks this weak pointer: lock() fails once the flag is
  // destroyed, and the flag reads false once teardown has begun. `this` may be touched after both
  // tests pass and not before.
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  timers_->schedule_after(2000, [this, alive] {
    auto flag = alive.lock();
    if (flag && *flag && window_exists()) tcl_call({"wm", "attributes", root, "-topmost", "0"});
  });
  const std::string close = tcl_register_callback([this](const std::vector<std::string>&) {
    if (options_.hooks.on_closing) options_.hooks.on_closing(*this);
  });
  // Names kept in callbacks_ are unregistered by the destructor; one left out would stay
  // registered with a lambda pointing at a dead window.
  callbacks_.push_back(close);
  // With this handler Tk no longer destroys the window by itself on a close request, so the
  // on_closing hook decides what happens.
  tcl_call({"wm", "protocol", root, "WM_DELETE_WINDOW", close});
  tcl_call({"wm", "resizable", root, "1", "1"});
  // The status manager, the published instance and the tab update manager.
  component_status_manager =
      std::make_shared<ComponentStatusManager>([this](const std::string& message) { _component_status_callback(message); });
  set_gui_instance(this);
  // Tells teardown that the global instance was set here and may have to be withdrawn.
  published_ = true;
  // Must exist before create_widgets, because wire_back_end starts the periodic updates through
  // it.
  tab_update_manager = std::make_unique<TabUpdateManager>(this, timers_);
  // The widgets and the button registry.
  try {
    Step step(*this, "Application.__init__");
    create_widgets();
    if (options_.hooks.register_reactive_buttons) {
      Step registry(*this, "_register_reactive_buttons");
      options_.hooks.register_reactive_buttons(*this);
    }
  } catch (...) {
    // Builds the message from whatever was thrown, then reports it with the steps still in trace_,
    // outermost first.
    const std::string message = "Ошибка при создании виджетов GUI: " + error_text(std::current_exception());
    universal_print(" " + message, {"analysis", "ERROR", false});
    for (const auto& frame : trace_) universal_print("  " + frame, {"analysis", "ERROR", false});
    write_fatal(message, true);
    // A constructor that throws gets no destructor call, so the window, the published instance and
    // the panel link have to be taken down here.
    destroy_window();
    throw ApplicationError(message);
  }
  // Minimum size and the saved or default geometry.
  tcl_call({"update", "idletasks"});
  // Comes after the idle tasks have run, so Tk has already worked out the sizes the widgets ask
  // for.
  size_manager->setup_window(root, "main_window", std::nullopt, true, true, true, "full");
  // Lets Tk apply the new geometry while the window is still withdrawn.
  tcl_call({"update", "idletasks"});
  // Shown on the event loop's first turn; nothing else needs to come
  // before the first draw.
  timers_->schedule_after(0, [this, alive] {
    auto flag = alive.lock();
    if (flag && *flag && window_exists()) _show_window_ready();
  });
  // What the process writes to its standard streams lands in RAW.
  if (!options_.console_mode) {
    if (options_.redirect_output)
      options_.redirect_output();
    else
      redirect_output_to_terminal();
  }
  // The welcome lines.
  universal_print(RULE, {"analysis", "INFO", true});
  universal_print("Добро пожаловать в " + std::string(APP_NAME) + " " + APP_VERSION + build_time_part(build_time) + "!",
                  {"analysis", "INFO", true});
  universal_print(RULE, {"analysis", "INFO", true});
  // The GUI pump.
  register_pump();
  // The start-up timers.
  if (!options_.console_mode && options_.hooks.arm_startup_timers) options_.hooks.arm_startup_timers(*this);
}

Application::~Application() {
  // Cleared before anything else is taken apart, so a timer or posted function that runs from now
  // on stops at its guard.
  alive_->store(false);
  if (reactive_host_) set_reactive_button_host(nullptr, nullptr);
  // The window goes first, so none of its bindings can reach this object again.
  if (on_ui_thread() && window_exists_now()) tcl_call({"destroy", root});
  for (const auto& name : callbacks_) tcl_unregister_callback(name);
  // The progress manager is global and outlives this window, so it must drop the panel, whose
  // callback holds a raw pointer to system_updater_.
  if (progress_manager_) progress_manager_->detach_window();
  // Withdraws the global instance only while it is still this one, so another window that has
  // published itself in the meantime stays in place.
  if (published_ && get_gui_instance() == this) set_gui_instance(nullptr);
  // The scheduler's and the size manager's timers go before the objects they
  // touch, and the handlers and the updater before the runner they were given.
  tab_update_manager.reset();
  size_manager.reset();
  component_installer.reset();
  component_handlers = ComponentHandlerTable();
  system_updater_.reset();
}

namespace {

// One pass of the apt output parser may take this long; a longer backlog is
// read on the next passes.
constexpr auto PARSE_SLICE = std::chrono::milliseconds(30);

// Feeds pending apt output to the parser for at most one slice, so a backlog needing 90 ms takes
// at least three passes and the window keeps responding between them. It does nothing before the
// updater exists, and an exception becomes a log line so that the next pass still runs.
void parse_apt_output(SystemUpdater* updater) {
  if (!updater) return;
  try {
    parse_pending_output(updater->system_update_parser(), PARSE_SLICE);
  } catch (const std::exception& e) {
    universal_print(std::string("Ошибка parse_from_buffer: ") + e.what(), {"analysis", "ERROR", false});
  }
}

}  // namespace

// Registers two periodic updates that both move the apt parser. The first also serves the terminal
// and slows from 200 ms to 2000 ms when its tab is hidden; the second keeps one pace. A failure to
// register is logged as a warning and the window stays up.
void Application::register_pump() {
  try {
    // A variant without the terminal tab still runs the pump, at its active
    // period, so the apt output parser (and the OS-update progress) moves.
    tab_update_manager->register_update(
        "terminal", [this] { process_terminal_queue(); }, 200, 2000, terminal_tab_index());
    // The parser follows apt at 200 ms whichever tab is shown: the pump slows
    // down with its hidden tab, the progress it feeds must not. While nothing
    // runs it looks every 5 s.
    tab_update_manager->register_update(
        "apt_progress", [this] { parse_apt_output(system_updater_.get()); }, 200, 200, std::nullopt, true);
  } catch (const std::exception& e) {
    universal_print(std::string("[WARNING] Не удалось зарегистрировать обновление терминала: ") + e.what(),
                    {"analysis", "WARNING", false});
  }
}

// The order is fixed: the bottom panel is packed relative to the notebook, and wire_back_end needs
// the widget paths that both earlier steps produce.
void Application::create_widgets() {
  build_notebook();
  {
    Step step(*this, "create_widgets: нижняя панель");
    build_bottom_panel();
  }
  wire_back_end();
}

// Creates the notebook and one page for each known key in _ui_config.tabs, then lets the matching
// hook fill the page.
void Application::build_notebook() {
  Step step(*this, "create_widgets: вкладки");
  notebook = ".notebook";
  tk_checked({"ttk::notebook", notebook});
  tk_checked({"pack", notebook, "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "5"});
  const std::string resized = tcl_register_callback([this](const std::vector<std::string>&) {
    if (options_.hooks.limit_tab_height) options_.hooks.limit_tab_height(*this);
  });
  const std::string changed = tcl_register_callback([this](const std::vector<std::string>&) { _on_tab_changed(); });
  callbacks_.push_back(resized);
  callbacks_.push_back(changed);
  tk_checked({"bind", notebook, "<Configure>", resized});
  tk_checked({"bind", notebook, "<<NotebookTabChanged>>", changed});
  _current_context_menu.clear();
  // Starts at the first page; _on_tab_changed replaces the value as soon as Tk reports a
  // selection.
  current_active_tab_index = 0;
  // These two exist in every variant: the pump, the automation's host and the
  // button registry read them, and a variant without the tab leaves them empty.
  os_update_tab = std::make_shared<OsUpdateTab>(*this, *this, *this, options_.os_update);
  packages_tab = std::make_shared<PackagesTab>(*this);

  for (const auto& key : _ui_config.tabs) {
    const TabEntry* entry = tab_entry(key);
    if (entry == nullptr) {
      universal_print("[WARNING] Неизвестный ключ вкладки в UI-конфиге: '" + key + "'", {"analysis", "WARNING", false});
      continue;
    }
    // Gives a path such as .notebook.main_frame, which makes the page a child of the notebook.
    const std::string frame = notebook + "." + entry->frame;
    tk_checked({"ttk::frame", frame});
    // The page is added before its index is read, so `index end` already counts it: after the
    // third page it returns 3 and the stored index is 2.
    tk_checked({notebook, "add", frame, "-text", TAB_NOTEBOOK_TEXT.at(key)});
    // Recorded before the builder runs, because builders ask frame_of() whether their page exists.
    frames[key] = frame;
    // The page's own notebook index, which stays right even after a skipped key.
    tab_indices[key] = std::stoi(tk_checked({notebook, "index", "end"})) - 1;
    // A key without a builder keeps an empty page and is not an error.
    auto builder = options_.hooks.tab_builders.find(key);
    if (builder != options_.hooks.tab_builders.end() && builder->second) {
      Step tab(*this, "вкладка '" + key + "'");
      builder->second(*this);
    }
  }
}

// Lays out the overall progress bar and, under it, a row of captions, values and small bars. The
// paths are kept in panel, from which wire_back_end hands them to the progress manager and
// set_stage_label reaches the stage text.
void Application::build_bottom_panel() {
  panel.frame = ".progress_panel";
  tk_checked({"ttk::labelframe", panel.frame, "-text", "Прогресс установки"});
  // Packed ahead of the notebook, so a small window shrinks the notebook, never the panel.
  tk_checked({"pack", panel.frame, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "3", "-anchor", "s",
              "-before", notebook});
  panel.wine_progress = panel.frame + ".wine_progress";
  tk_checked({"ttk::progressbar", panel.wine_progress, "-mode", "determinate", "-maximum", "100", "-value", "0"});
  tk_checked({"pack", panel.wine_progress, "-fill", "x", "-padx", "10", "-pady", "3"});
  const std::string info = panel.frame + ".info";
  tk_checked({"ttk::frame", info});
  tk_checked({"pack", info, "-fill", "x", "-padx", "10", "-pady", "3"});

  // Tk paths must be unique, so captions are numbered from .caption1 on; nothing needs to address
  // them later.
  int caption_number = 0;
  auto caption = [&](const std::string& text) {
    const std::string path = info + ".caption" + std::to_string(++caption_number);
    tk_checked({"ttk::label", path, "-text", text, "-font", "Arial 9 bold"});
    tk_checked({"pack", path, "-side", "left"});
  };
  // Creates a label whose text will change and returns its path for panel. The extra words are
  // appended as further Tk options, as the grey stage label does.
  auto value = [&](const std::string& name, const std::string& text, const std::string& font,
                   const std::vector<std::string>& extra = {}) {
    const std::string path = info + "." + name;
    std::vector<std::string> words = {"ttk::label", path, "-text", text, "-font", font};
    words.insert(words.end(), extra.begin(), extra.end());
    tk_checked(words);
    tk_checked({"pack", path, "-side", "left", "-padx", "0 15"});
    return path;
  };
  auto bar = [&](const std::string& name, const char* style) {
    const std::string path = info + "." + name;
    tk_checked({"ttk::progressbar", path, "-mode", "determinate", "-maximum", "100", "-length", "60", "-style", style});
    tk_checked({"pack", path, "-side", "left", "-padx", "5"});
    return path;
  };
  caption("Время:");
  panel.wine_time_label = value("wine_time_label", format_duration(0.0, "ru", 2, true), "Arial 9");
  caption("Диск:");
  panel.wine_size_label = value("wine_size_label", "0 MB", "Arial 9");
  caption("CPU:");
  panel.wine_cpu_progress = bar("wine_cpu_progress", CPU_PROGRESS_STYLE);
  panel.wine_cpu_label = value("wine_cpu_label", "0%", "Arial 8");
  caption("Сеть:");
  panel.wine_net_progress = bar("wine_net_progress", NET_PROGRESS_STYLE);
  panel.wine_net_label = value("wine_net_label", "0.0 MB/s", "Arial 8");
  caption("Этап:");
  panel.wine_stage_label = value("wine_stage_label", "Ожидание...", "Arial 9", {"-foreground", "grey"});
}

// Connects the finished widgets to the code that does the work. The runner comes first because the
// updater and the handlers receive it, and the periodic updates start last, when what they read is
// in place.
void Application::wire_back_end() {
  {
    Step step(*this, "create_widgets: процессы и обновление системы");
    own_runner_ = std::make_unique<UniversalProcessRunner>([this](std::string_view line) { add_gui_log_output(*this, line); });
    // own_runner_ keeps ownership, while this atomic pointer can be swapped by
    // set_universal_runner. The updater is given own_runner_ directly, so a later swap does not
    // reach it.
    universal_runner_.store(own_runner_.get());
    system_updater_ = options_.system_updater_settings
                          ? std::make_unique<SystemUpdater>(own_runner_.get(), *options_.system_updater_settings)
                          : std::make_unique<SystemUpdater>(own_runner_.get());
    system_updater_->set_gui_instance(this);
    // Without the main tab there are no detail widgets to connect, and the updater keeps running
    // without them.
    if (!frame_of(TAB_MAIN).empty()) {
      DetailWidgets widgets;
      // Wraps a Tk widget path as the interface the updater expects, so the updater needs no
      // knowledge of Tk. An empty path gives nullptr, meaning that the widget does not exist.
      auto make_bar = [](const std::string& path) -> std::shared_ptr<DetailBar> {
        struct TkBar : DetailBar {
          std::string path;
          void set_value(double percent) override { tcl_call({path, "configure", "-value", std::to_string(percent)}); }
        };
        if (path.empty()) return nullptr;
        auto bar = std::make_shared<TkBar>();
        bar->path = path;
        return bar;
      };
      auto make_label = [](const std::string& path) -> std::shared_ptr<DetailLabel> {
        struct TkLabel : DetailLabel {
          std::string path;
          void set_text(const std::string& text) override { tcl_call({path, "configure", "-text", text}); }
        };
        if (path.empty()) return nullptr;
        auto label = std::make_shared<TkLabel>();
        label->path = path;
        return label;
      };
      // These paths are filled when the tab is built, which build_notebook has already done.
      const OsUpdateTab& tab = *os_update_tab;
      widgets.download_progress = make_bar(tab.download_progress);
      widgets.unpack_progress = make_bar(tab.unpack_progress);
      widgets.config_progress = make_bar(tab.config_progress);
      widgets.download_label = make_label(tab.download_label);
      widgets.unpack_label = make_label(tab.unpack_label);
      widgets.config_label = make_label(tab.config_label);
      system_updater_->set_detail_widgets(std::move(widgets));
    }
  }
  {
    Step step(*this, "create_widgets: менеджер прогресса");
    progress_manager_ = get_global_progress_manager();
    set_global_progress_manager(progress_manager_);
    // The initialisers are matched by position, so their order has to follow the fields of
    // ProgressPanelWidgets. main_tab_index() is -1 when the variant has no main tab.
    ProgressPanelWidgets widgets{panel.wine_progress,   panel.wine_stage_label, panel.wine_time_label,
                                 panel.wine_size_label, panel.wine_cpu_progress, panel.wine_net_progress,
                                 panel.wine_cpu_label,  panel.wine_net_label,   os_update_tab->detail_label,
                                 notebook,              main_tab_index()};
    // The panel's callback keeps this raw pointer, so the destructor detaches the panel before it
    // resets system_updater_.
    SystemUpdater* updater = system_updater_.get();
    progress_manager_->attach_window(
        std::make_shared<TkProgressPanel>(std::move(widgets),
                                          [updater](const DetailedBars& bars) {
                                            updater->update_detailed_bars(DetailedBarsUpdate::from(bars));
                                          }),
        timers_);
  }
  {
    Step step(*this, "_register_component_handlers");
    _register_component_handlers();
  }
  if (options_.hooks.start_background_resource_update) options_.hooks.start_background_resource_update(*this);
  try {
    tab_update_manager->start_all_updates();
    if (!frame_of(TAB_PROCESSES).empty()) {
      std::weak_ptr<std::atomic<bool>> alive = alive_;
      // The process list joins the periodic updates 1.5 seconds later. The alive check is enough
      // here because the destructor clears the flag before it resets tab_update_manager.
      timers_->schedule_after(1500, [this, alive] {
        auto flag = alive.lock();
        if (!flag || !*flag) return;
        tab_update_manager->register_update(
            "wine_processes",
            [this] {
              if (options_.hooks.update_wine_processes) options_.hooks.update_wine_processes(*this);
            },
            1000, 30000, system_info_tab_index());
      });
    }
  } catch (const std::exception& e) {
    // A failure to start the updates is logged, and the window is still created.
    universal_print(std::string("[ERROR] Ошибка при запуске планирования обновлений: ") + e.what(),
                    {"analysis", "ERROR", false});
  }
}

// Builds the handler table and then the installer that uses it. Both receive the runner that is
// current at this moment, and the handlers hold a raw pointer to the status manager, which this
// class keeps alive.
void Application::_register_component_handlers() {
  HandlerOptions handler_options;
  handler_options.kelmora_dir = options_.kelmora_dir ? *options_.kelmora_dir : get_kelmora_dir();
  handler_options.callback = [this](const std::string& message) { _component_status_callback(message); };
  // The runner of this moment: the handlers keep it when the GUI run mode swaps universal_runner.
  handler_options.universal_runner = universal_runner();
  handler_options.status_manager = component_status_manager.get();
  component_handlers = make_component_handler_table(handler_options);
  component_installer = std::make_unique<ComponentInstaller>(component_handlers, component_status_manager,
                                                             get_global_progress_manager(), universal_runner(),
                                                             get_global_dual_logger());
}

// Stores the pointer without taking ownership, so the runner must live for as long as it is set
// here.
void Application::set_universal_runner(UniversalProcessRunner* runner) { universal_runner_.store(runner); }

// Receives messages from the status manager and the component handlers. UPDATE_COMPONENT:wine
// redraws the row wine, and other text goes to the log. Either way the output queue is read again
// one second later, which picks up lines that arrive shortly after the message.
void Application::_component_status_callback(const std::string& message) {
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  if (message.starts_with(STATUS_PREFIX)) {
    const std::string component_id = message.substr(std::string_view(STATUS_PREFIX).size());
    // Sent through post() and not called directly, so the row is redrawn by the scheduler after a
    // fresh check that the window still exists.
    post([this, component_id] {
      if (options_.hooks.update_single_component_row) options_.hooks.update_single_component_row(*this, component_id);
    });
  } else {
    universal_print("[COMPONENT] " + message);
  }
  timers_->schedule_after(1000, [this, alive] {
    auto flag = alive.lock();
    if (flag && *flag && window_exists()) process_terminal_queue();
  });
}

// The body of the "terminal" update. Apt parsing and the progress messages are handled on each
// pass, with or without a terminal page; the terminal hook runs only when the page exists.
// Exceptions stop here as a log line, so one bad pass does not end the pump.
void Application::process_terminal_queue() {
  try {
    const bool has_terminal = !frame_of(TAB_TERMINAL).empty();
    const bool terminal_active = has_terminal && is_tab_active(terminal_tab_index());
    // The parser never finishes, so an updater with a parser means an installation may be running.
    const bool installation_active = system_updater_ != nullptr && !system_updater_->system_update_parser().is_finished();
    parse_apt_output(system_updater_.get());
    drain_progress_messages(*os_update_tab);
    if (has_terminal && options_.hooks.update_terminal_from_queue)
      options_.hooks.update_terminal_from_queue(*this, terminal_active, installation_active);
  } catch (const std::exception& e) {
    universal_print(std::string("Ошибка process_terminal_queue: ") + e.what(), {"analysis", "ERROR", false});
  }
}

void Application::update_terminal_display() {
  if (!frame_of(TAB_TERMINAL).empty() && terminal_tab) _update_terminal_display(*terminal_tab);
}

void Application::_show_window_ready() {
  if (options_.hooks.show_window_ready) options_.hooks.show_window_ready(*this);
}

// An empty string means that the variant has no such page, and callers use that as their test.
// find() is used because operator[] would add the missing key.
std::string Application::frame_of(const std::string& tab_key) const {
  auto it = frames.find(tab_key);
  return it == frames.end() ? std::string() : it->second;
}

// Returns nullopt for a missing page, since 0 is the valid index of the first one.
std::optional<int> Application::tab_index_of(const std::string& tab_key) const {
  auto it = tab_indices.find(tab_key);
  if (it == tab_indices.end()) return std::nullopt;
  return it->second;
}

// Asks Tk directly and ignores alive_. The destructor depends on this: it has already cleared the
// flag, so window_exists() would say no and the window would be left open.
bool Application::window_exists_now() const {
  if (root.empty() || !tk_loaded()) return false;
  return widget_exists(root);
}

// Off the Tk thread the widget cannot be queried, so the answer rests on the flag and the path
// alone. post() therefore repeats the check when its function runs.
bool Application::window_exists() const {
  if (!alive_->load() || root.empty()) return false;
  if (!on_ui_thread()) return true;
  return widget_exists(root);
}

// Queues fn for the Tk thread. The window can disappear between queuing and running, so the state
// is tested at both ends; a true result means that the function was queued, not that it ran or
// will run.
bool Application::post(std::function<void()> fn) {
  if (!alive_->load()) return false;
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  return timers_->post([this, alive, fn = std::move(fn)] {
    auto flag = alive.lock();
    if (flag && *flag && window_exists()) fn();
  });
}

std::shared_ptr<DualStreamLogger> Application::dual_logger() {
  UniversalProcessRunner* runner = universal_runner();
  return runner ? runner->dual_logger() : nullptr;
}

// Sends the line to the current runner's log callback and drops it when there is no runner or no
// callback.
void Application::gui_log(std::string_view message) {
  UniversalProcessRunner* runner = universal_runner();
  if (!runner) return;
  if (auto callback = runner->gui_log_callback()) callback(message);
}

// Updates the stored index before telling the update manager, which then sees the new tab as
// active. The context menu is closed outside the try block, so it goes away even when Tk gives no
// usable index.
void on_tab_changed_func(Application& app) {
  try {
    TclResult r = tcl_call({app.notebook, "index", "current"});
    if (r.ok) app.current_active_tab_index = std::stoi(r.value);
    if (app.tab_update_manager) app.tab_update_manager->on_tab_changed();
  } catch (...) {
  }
  app.close_context_menu();
}

// A missing page has no index and so never counts as active. The index is atomic, which lets other
// threads read it.
bool is_tab_active_func(const Application& app, std::optional<int> tab_index) {
  return tab_index.has_value() && *tab_index == app.current_active_tab_index.load();
}

bool Application::is_tab_active(std::optional<int> tab_index) const { return is_tab_active_func(*this, tab_index); }

// -1 matches no notebook page, so comparisons with the current index fail when the main tab is
// absent.
int Application::main_tab_index() const { return tab_index_of(TAB_MAIN).value_or(-1); }

bool Application::has_detail_label() const { return !os_update_tab->detail_label.empty() && !root.empty(); }

void Application::set_detail_text(const std::string& text) {
  if (!os_update_tab->detail_label.empty()) tcl_call({os_update_tab->detail_label, "configure", "-text", text});
}

bool Application::has_repos_tree() const { return repos_tab && !repos_tab->tree.empty(); }

void Application::load_repositories() {
  // The qvt:: prefix selects the free function; without it the name would resolve to this method,
  // which takes no argument.
  if (repos_tab) qvt::load_repositories(*repos_tab);
}

void Application::restore_update_buttons() { os_update_tab->restore_update_buttons(); }

void Application::update_status(const std::string& status, const std::string& detail) {
  qvt::update_status(this, status, detail);
  // The tab's own "Детальный прогресс" lines follow the automation too, so
  // they never keep "Готов к запуску" or an earlier step once a pass has run.
  os_update_tab->show_status(status, detail);
}

void Application::_reset_system_update_ui() { _reset_system_update_ui_func(*os_update_tab); }

void Application::reset_progress_bars() { reset_progress_bars_func(*os_update_tab); }

void Application::cleanup_space_button_clicked() {
  if (options_.hooks.cleanup_space_button_clicked) options_.hooks.cleanup_space_button_clicked(*this);
}

void Application::clear_update_table() { packages_tab->clear_update_table(); }

bool Application::show_update_detail_while_hidden(const std::string& text) {
  return os_update_tab->show_detail_while_hidden(text);
}

// For callbacks bound by tabs and dialogs. They stay registered until the application is
// destroyed, even if their widget goes earlier, so code that rebuilds widgets often adds a name
// each time.
std::string Application::add_callback(std::function<void(const std::vector<std::string>&)> fn) {
  const std::string name = tcl_register_callback(std::move(fn));
  callbacks_.push_back(name);
  return name;
}

void Application::tab_start_automation() { start_automation_func(*os_update_tab); }

void Application::tab_stop_automation() { stop_automation_func(*os_update_tab); }

void Application::_on_tab_changed() { on_tab_changed_func(*this); }

// Follows the same choice as _register_component_handlers, so both work in the same directory.
std::string Application::_get_kelmora_dir() const {
  return options_.kelmora_dir ? *options_.kelmora_dir : get_kelmora_dir();
}

void Application::open_readme() { open_readme_func(*this); }

void Application::open_help() { open_help_func(*this); }

void Application::_add_copy_paste_support(const std::string& widget) { add_copy_paste_support_func(*this, widget); }

// ---- what the shared dialogs ask of the tabs ----------------------------------

bool Application::blocks_space_cleanup() const {
  // A running monolith build blocks the cleanup, and so does any of the three repository
  // activities. A tab that does not exist cannot block it.
  if (wine_tab && wine_tab->archive_rows._monolith_building_dunvale) return true;
  return repos_tab && (repos_tab->check_running || repos_tab->apt_update_running || repos_tab->auto_check_running);
}

// Points into the tab's own state, so callers change the live set and must not keep the pointer
// beyond the tab's life.
std::set<std::string>* Application::preparing_archives() {
  return wine_tab ? &wine_tab->archive_rows.preparing_archives : nullptr;
}

// Forgets the download, removal and preparation marks in all seven sets. It loops over pointers so
// that the originals are emptied and not copies; the rows themselves are not redrawn here.
void Application::clear_archive_marks() {
  if (!wine_tab) return;
  ArchiveRowState& rows = wine_tab->archive_rows;
  for (auto* set : {&rows.pending_download_archives, &rows.downloading_archives, &rows.download_error_archives,
                    &rows.pending_remove_archives, &rows.removing_archives, &rows.remove_error_archives,
                    &rows.preparing_archives})
    set->clear();
}

void Application::redraw_programs_row(const std::string& cell_id) {
  if (wine_tab) qvt::update_single_component_row(*wine_tab, cell_id);
}

void Application::refresh_programs_buttons() {
  if (!wine_tab) return;
  qvt::_update_wine_buttons(*wine_tab);
  qvt::_update_create_template_button_state(*wine_tab);
}

std::optional<int> Application::ask_compression_level(int default_level) {
  const CompressionDialogResult choice = _show_component_archive_compression_dialog(*this, default_level);
  // Cancelling is reported as nullopt, so it cannot be confused with a confirmed level.
  if (!choice.confirmed) return std::nullopt;
  return choice.compression_level;
}

// ---- what the repositories and system tabs ask of the window ----------------

void Application::close_context_menu() {
  // The path is cleared after the menu is taken down, so a second call has no effect.
  if (_current_context_menu.empty()) return;
  tcl_call({_current_context_menu, "unpost"});
  _current_context_menu.clear();
}

// Only remembers the path; a caller that replaces an open menu has to call close_context_menu()
// first.
void Application::set_context_menu(const std::string& menu) { _current_context_menu = menu; }

void Application::open_update_check_window() {
  if (options_.hooks.open_update_check_window) options_.hooks.open_update_check_window(*this);
}

namespace {

// The settings reset over the window's parts.
class WindowResetHost : public SettingsResetHost {
 public:
  // Holds a reference, so the host must not outlive the application; reset_settings() creates it
  // on the stack for a single call.
  explicit WindowResetHost(Application& app) : app_(app) {}
  SizeManager* size_manager() override { return app_.size_manager.get(); }
  std::string main_window() override { return app_.root; }
  std::optional<std::string> update_check_window() override {
    if (!app_.hooks().update_check_window) return std::nullopt;
    return app_.hooks().update_check_window(app_);
  }
  // Maps a settings key to a live tree widget. An unknown key and a tab that was never built both
  // give nullopt, so the caller sees no difference between them.
  std::optional<std::string> tree_widget(const std::string& key) override {
    std::string path;
    if (key == "wine_tree") path = app_.wine_tree_path();
    if (key == "repos_tree" && app_.repos_tab) path = app_.repos_tab->tree;
    if (path.empty()) return std::nullopt;
    return path;
  }
  // Applies the same rule as the constructor, so the reset works on the file that the size manager
  // was given.
  std::string settings_file_path() override {
    return app_.options().settings_file.empty() ? SettingsResetHost::settings_file_path()
                                                : app_.options().settings_file;
  }

 private:
  Application& app_;
};

}  // namespace

void Application::reset_settings() {
  WindowResetHost host(*this);
  reset_all_settings(host);
}

void Application::show_system_setting_file(const std::string& component_id) {
  // An id that find_component() does not know is ignored without a message.
  if (const Json* record = find_component(component_id)) _show_system_config_content(*this, component_id, *record);
}

std::string Application::default_wineprefix() { return _get_wineprefix(*this); }

// Returns one name per process, so two processes with the same name appear twice.
std::vector<std::string> Application::wine_process_names() {
  std::vector<std::string> names;
  for (const auto& process : _get_wine_processes(*this)) names.push_back(process.name);
  return names;
}

void Application::apply_component_checkbox(const std::string& component_id, bool checked) {
  if (wine_tab) _set_component_checkbox(*wine_tab, component_id, checked);
}

// Empty while the Programs tab is absent, which WindowResetHost::tree_widget turns into nullopt.
std::string Application::wine_tree_path() const { return wine_tab ? wine_tab->tree : std::string(); }

bool Application::full_prefix_var_value() { return wine_tab && mirrored_full_prefix(*wine_tab); }

// ---- the Programs tab ----

void create_wine_tab(Application& app) { create_wine_tab(app, default_availability_sources()); }

// The sources are a parameter so that availability data can come from somewhere other than the
// defaults used by the overload above.
void create_wine_tab(Application& app, AvailabilitySources sources) {
  if (app.frame_of(TAB_WINE).empty()) return;
  app.wine_tab = std::make_shared<WineTab>(app, std::move(sources));
  app.wine_tab->build();
  Application* window = &app;
  // Saves the tab's settings when the close callbacks run. The lambda reads wine_tab at that
  // moment without testing it, so the tab must still exist then.
  app._on_close_save_callbacks.push_back([window] { window->wine_tab->save_settings(); });
}

// Null without the Programs tab; otherwise a view of the same archive_rows that
// clear_archive_marks() empties.
ArchiveDownloadSets* Application::archive_download_sets() { return wine_tab ? &wine_tab->archive_rows : nullptr; }

void Application::update_single_component_row(const std::string& cell_id) {
  if (wine_tab) qvt::update_single_component_row(*wine_tab, cell_id);
}

// nullopt says that no tick boxes exist, which differs from boxes that are all cleared.
std::optional<EnabledSources> Application::source_checkboxes() {
  return wine_tab ? mirrored_source_ticks(*wine_tab) : std::nullopt;
}

// The disk space check stays on when there is no Programs tab to switch it off.
bool Application::check_disk_space() const { return !wine_tab || wine_tab->check_disk_space_var.load(); }

// Looks at the effective user id, so a process raised to root counts as root; the is_root option
// replaces the test when it is set.
bool Application::running_as_root() const { return options_.is_root ? options_.is_root() : ::geteuid() == 0; }

void Application::prepare_task_log(const std::string& title, const std::string& prefix) {
  prepare_gui_task_log(this, title, prefix, true);
}

// Runs the same hook as the cleanup button, so both ways of starting behave alike.
void Application::start_space_cleanup() {
  if (options_.hooks.cleanup_space_button_clicked) options_.hooks.cleanup_space_button_clicked(*this);
}

// The qualified name calls the free function; an unqualified call would come back to this method
// without end.
bool Application::space_cleanup_running() const { return qvt::space_cleanup_running(); }

void Application::prepare_offline_package(const std::vector<std::string>& companions) {
  _prepare_offline_package_clicked(*this, companions);
}

void Application::prepare_monolith_archive(const std::vector<std::string>& companions) {
  _prepare_monolith_archive_clicked(*this, companions);
}

void Application::prepare_wine_packages_archive(const std::string& archive_id,
                                                const std::vector<std::string>& companions) {
  _prepare_wine_packages_archive_clicked(*this, archive_id, companions);
}

// Setter and getter share one mutex because a shared_ptr object may not be written and read at
// once. The getter returns a copy, so a reader's state stays alive even if it is replaced right
// afterwards.
void Application::set_offline_repo_prepare_state(std::shared_ptr<OfflineRepoPrepareState> state) {
  std::lock_guard lock(offline_repo_mutex_);
  offline_repo_prepare_state_ = std::move(state);
}

std::shared_ptr<OfflineRepoPrepareState> Application::offline_repo_prepare_state() {
  std::lock_guard lock(offline_repo_mutex_);
  return offline_repo_prepare_state_;
}

// A delay of 0 or less goes through post(). A positive delay uses a timer, where an id of 0 is
// returned as false and any other id as true, and the window is checked again before fn runs.
bool Application::post_to_tk(std::function<void()> fn, int delay_ms) {
  if (delay_ms <= 0) return post(std::move(fn));
  if (!alive_->load()) return false;
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  return timers_->schedule_after(delay_ms, [this, alive, fn = std::move(fn)] {
           auto flag = alive.lock();
           if (flag && *flag && window_exists()) fn();
         }) != 0;
}

bool Application::has_stage_label() const { return alive_->load() && !panel.wine_stage_label.empty(); }

void Application::set_stage_label(const std::string& text, const std::string& color) {
  // Makes late status updates harmless: once teardown has cleared alive_, nothing is sent to the
  // label.
  if (!has_stage_label()) return;
  tcl_call({panel.wine_stage_label, "configure", "-text", text, "-foreground", color});
}

// The restart's close: dialogs and viewers first, then the main window, whose
// end also ends the event loop that waits on it.
void Application::close_root_window() {
  if (!window_exists_now()) return;
  // Tcl's catch lets the loop continue when one child cannot be destroyed, for example because
  // destroying an earlier one has already removed it.
  tcl_call({"apply", "r {foreach w [winfo children $r] {catch {destroy $w}}}", root});
  destroy_window();
}

// Records a fatal error through the global logger, with the remaining steps as a traceback when
// asked. Exceptions are swallowed because callers are about to throw ApplicationError, which a
// logging failure must not replace.
void Application::write_fatal(const std::string& message, bool with_trace) {
  try {
    auto logger = get_global_dual_logger();
    if (!logger) return;
    std::vector<std::string> lines = {message};
    if (with_trace) {
      lines.emplace_back("Traceback:");
      for (const auto& frame : trace_) lines.push_back("  " + frame);
    }
    logger->write_analysis_file_now("ERROR", lines);
  } catch (...) {
  }
}

void Application::fail_window(const std::string& error) {
  // Set by hand, because the window is created before the first Step begins.
  trace_ = {"Application.__init__", "создание главного окна"};
  universal_print("[ERROR] Ошибка при создании окна: " + error, {"analysis", "ERROR", false});
  for (const auto& frame : trace_) universal_print("  " + frame, {"analysis", "ERROR", false});
  std::string message = "Не удалось создать главное окно: " + error + "\n";
  if (is_linux()) {
    const char* display = std::getenv("DISPLAY");
    // getenv may return null, and building a std::string from a null pointer is undefined, so an
    // empty string is used instead.
    message += "DISPLAY=" + std::string(display ? display : "") +
               "\nВозможные причины:\n"
               "  - X сервер не запущен или недоступен\n"
               "  - Неправильная настройка DISPLAY\n"
               "  - Проблемы с правами доступа к X серверу (xhost +)";
  } else {
    message +=
        "Возможные причины:\n"
        "  - Проблемы с библиотеками Tcl/Tk на macOS\n"
        "  - Недостаточно прав для создания окна";
  }
  universal_print(" " + message, {"analysis", "ERROR", false});
  write_fatal(message, true);
  // Always leaves by throwing, so the constructor never goes on without a window.
  throw ApplicationError(message);
}

// Serves both a failed construction and close_root_window(). The flag is cleared first to stop
// pending work, and clearing published_ keeps the destructor from withdrawing the instance a
// second time.
void Application::destroy_window() {
  alive_->store(false);
  if (reactive_host_) set_reactive_button_host(nullptr, nullptr);
  if (progress_manager_) progress_manager_->detach_window();
  if (published_ && get_gui_instance() == this) set_gui_instance(nullptr);
  published_ = false;
  if (!root.empty() && tk_loaded()) tcl_call({"destroy", root});
}

}  // namespace qvt
