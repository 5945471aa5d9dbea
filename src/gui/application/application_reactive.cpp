// The window's side of the reactive-button pass: the registry, the button
// paths the pass reaches through TkReactiveButtons, and the trees' clicks it
// takes away while an operation runs.
#include <optional>
#include <stdexcept>

#include "gui/application/application.h"
#include "gui/application/controller_facades.h"
#include "gui/tabs/os_update/tab.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tabs/system/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/progress_panel_view.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {

// Buttons that no operation may start while another runs, and the two that
// only the named operations enable.
ReactiveButtonRegistry window_registry() {
  // Each string must match an entry in one of the button tables below. A name that matches none
  // gets an empty path, and _register_reactive_buttons then leaves it out of the map it gives the
  // host. During offline_archive both special rules apply, so the cancel and the stop button are
  // enabled together.
  return {
      {"sync_time_button", "cleanup_space_button", "update_check_button", "start_button", "check_wine_button",
       "install_wine_button", "uninstall_wine_button", "reinstall_wine_button", "load_repos_button",
       "check_repos_button2", "auto_check_repos_button", "update_repos_button", "packages_install_selected_button",
       "packages_remove_selected_button", "packages_update_lists_button"},
      {{"cancel_operation_button",
        {{ProcessState::installing, ProcessState::uninstalling, ProcessState::reinstalling,
          ProcessState::offline_archive}}},
       {"stop_button", {{ProcessState::automation, ProcessState::updating, ProcessState::offline_archive}}}},
  };
}

// A button's field in the tab that owns it.
template <class Owner>
struct ButtonField {
  // Compared by content with the names in window_registry, so both spellings must change together.
  const char* name;
  // A pointer to member rather than a path: the tables can be constexpr, and the path is read from
  // the live tab at lookup time.
  std::string Owner::*field;
};
constexpr ButtonField<OsUpdateTab> OS_UPDATE_BUTTONS[] = {
    {"sync_time_button", &OsUpdateTab::sync_time_button},
    {"cleanup_space_button", &OsUpdateTab::cleanup_space_button},
    {"start_button", &OsUpdateTab::start_button},
    {"stop_button", &OsUpdateTab::stop_button},
};
constexpr ButtonField<SystemTab> SYSTEM_BUTTONS[] = {
    {"update_check_button", &SystemTab::update_check_button},
};
constexpr ButtonField<ReposTab> REPOS_BUTTONS[] = {
    {"load_repos_button", &ReposTab::load_repos_button},
    {"check_repos_button2", &ReposTab::check_repos_button2},
    {"auto_check_repos_button", &ReposTab::auto_check_repos_button},
    {"update_repos_button", &ReposTab::update_repos_button},
};
constexpr ButtonField<PackagesTab> PACKAGES_BUTTONS[] = {
    {"packages_install_selected_button", &PackagesTab::packages_install_selected_button},
    {"packages_remove_selected_button", &PackagesTab::packages_remove_selected_button},
    {"packages_update_lists_button", &PackagesTab::packages_update_lists_button},
};

// The path of `name` in `owner` (empty without an owner); nothing when the table lacks the name.
template <class Owner, std::size_t N>
std::optional<std::string> button_in(const ButtonField<Owner> (&table)[N], const Owner* owner,
                                     const std::string& name) {
  // The two kinds of "no path" differ. With no WineTab, "install_wine_button" gives an engaged but
  // empty string, which ends the caller's search, while "start_button" in the same table gives
  // nullopt and lets the caller try the next table.
  for (const auto& entry : table)
    if (name == entry.name) return owner ? owner->*entry.field : std::string();
  return std::nullopt;
}

constexpr ButtonField<WineTab> WINE_BUTTONS[] = {
    {"check_wine_button", &WineTab::check_wine_button},
    {"install_wine_button", &WineTab::install_wine_button},
    {"uninstall_wine_button", &WineTab::uninstall_wine_button},
    {"reinstall_wine_button", &WineTab::reinstall_wine_button},
    {"cancel_operation_button", &WineTab::cancel_operation_button},
};

}  // namespace

// Asks the tabs' tables in turn and stops at the first that knows the name, even if that tab is
// absent and the path is empty. An unknown name also ends as an empty string, so callers need only
// test for empty.
std::string Application::reactive_button_path(const std::string& name) const {
  if (auto path = button_in(OS_UPDATE_BUTTONS, os_update_tab.get(), name)) return *path;
  if (auto path = button_in(PACKAGES_BUTTONS, packages_tab.get(), name)) return *path;
  if (auto path = button_in(WINE_BUTTONS, wine_tab.get(), name)) return *path;
  if (auto path = button_in(SYSTEM_BUTTONS, system_tab.get(), name)) return *path;
  if (auto path = button_in(REPOS_BUTTONS, repos_tab.get(), name)) return *path;
  return {};
}

void Application::_register_reactive_buttons() {
  reactive_buttons = window_registry();

  // The paths are copied here once, so the tabs have to be built before this runs; a tab created
  // later would have no buttons in the map.
  std::map<std::string, std::string> paths;
  auto add = [&](const std::string& name) {
    std::string path = reactive_button_path(name);
    // A button whose tab or widget does not exist is left out, so the map holds no empty paths.
    if (!path.empty()) paths[name] = std::move(path);
  };
  for (const auto& name : reactive_buttons->blocked_on_any_process) add(name);
  for (const auto& [name, rule] : reactive_buttons->special_rules) add(name);

  // The scripts the trees' clicks are bound to at idle; the event's facts follow the command.
  auto bind_event = [this](auto handler) {
    // The handler is captured by value because the callback outlives this function. It also holds
    // `this`, so it may only run while the window lives.
    const std::string name = tcl_register_callback(
        [this, handler](const std::vector<std::string>& args) { handler(*this, tk_event_from_args(args)); });
    // The bare command name is kept here, without the event fields that the returned script
    // carries.
    callbacks_.push_back(name);
    return name + TK_EVENT_FIELDS;
  };
  // The hook is tested at click time, not here, so an unset hook makes the click do nothing.
  tree_click_scripts_["wine_click"] = bind_event([](Application& app, const TkEvent& event) {
    if (app.hooks().on_wine_tree_click) app.hooks().on_wine_tree_click(app, event);
  });
  tree_click_scripts_["wine_double_click"] = bind_event([](Application& app, const TkEvent& event) {
    if (app.hooks().on_wine_tree_double_click) app.hooks().on_wine_tree_double_click(app, event);
  });
  // The repository handlers need no test here, since the facade functions check their hooks
  // themselves.
  tree_click_scripts_["repo_menu"] =
      bind_event([](Application& app, const TkEvent& event) { repository_controller::show_repo_context_menu(app, event); });
  tree_click_scripts_["repo_details"] =
      bind_event([](Application& app, const TkEvent& event) { repository_controller::show_repo_details(app, event); });
  // A heading's -command receives no event, so this script is the bare command name, registered
  // without bind_event and its fields.
  const std::string toggle = tcl_register_callback([this](const std::vector<std::string>&) {
    if (options_.hooks.toggle_all_wine_components) options_.hooks.toggle_all_wine_components(*this);
  });
  callbacks_.push_back(toggle);
  tree_click_scripts_["wine_toggle"] = toggle;

  // Created after all five scripts are stored, because set_tree_clicks looks them up with at(),
  // which throws on a missing key. `paths` is moved from here and must not be used afterwards.
  reactive_host_ = std::make_shared<TkReactiveButtons>(
      std::move(paths), reactive_buttons,
      [this] {
        // The wine buttons are recomputed by the window's hook, as their state depends on more
        // than the registry's rules.
        _update_wine_buttons();
        // Every request ends in the idle state; a bar reset it made no longer prepares anything.
        if (os_update_tab) os_update_tab->end_preparation();
      },
      [this](bool enabled) { set_tree_clicks(enabled); });
  set_reactive_button_host(reactive_host_, timers_);
}

// Binds the stored scripts when enabled and empty ones when not. An empty script makes Tk's bind
// drop the binding, so clicks are really taken away rather than ignored in a handler. Calling it
// twice with the same value is harmless, as each bind replaces the one before.
void Application::set_tree_clicks(bool enabled) {
  auto script = [&](const char* key) { return enabled ? tree_click_scripts_.at(key) : std::string(); };
  const std::string wine_tree = wine_tab ? wine_tab->tree : std::string();
  if (widget_exists(wine_tree)) {
    // Tk runs the most specific binding for an event: the first press of a double click fires
    // <Button-1>, and the second fires <Double-1> instead of it. Both handlers therefore see a
    // part of each double click.
    tk_checked({"bind", wine_tree, "<Button-1>", script("wine_click")});
    tk_checked({"bind", wine_tree, "<Double-1>", script("wine_double_click")});
    // The toggle sits on the heading of the "selected" column, which is an option of the tree and
    // not an event binding, so it is cleared by setting an empty command.
    tk_checked({wine_tree, "heading", "selected", "-command", script("wine_toggle")});
  }
  // The two trees are handled independently, so a window with only one of the tabs still gets its
  // clicks switched.
  if (repos_tab && widget_exists(repos_tab->tree)) {
    tk_checked({"bind", repos_tab->tree, "<Button-3>", script("repo_menu")});
    tk_checked({"bind", repos_tab->tree, "<Double-1>", script("repo_details")});
  }
}

// Does nothing without the hook.
void Application::_update_wine_buttons() {
  if (options_.hooks.update_wine_buttons) options_.hooks.update_wine_buttons(*this);
}

}  // namespace qvt
