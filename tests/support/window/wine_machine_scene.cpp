/*
 * Sets up a machine with an application window on it and lets a test drive the Programs tab with
 * generated clicks and keys. on_machine() prepares the package repository, the refusing kernel
 * setting, the fake Wine and a loopback download server, then loads the catalog, opens the window
 * and swaps in an installer aimed at the scene's files. The test body works through SceneWindow,
 * while watch_window() records what the widgets show and the dialog helpers answer from Tk timers.
 * The checks come back as the machine's exit code.
 */
#include "support/window/wine_machine_scene.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "core/transfer/network_status.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "handlers/system/system_config_handler.h"
#include "managers/component_status_manager.h"
#include "managers/installer/component_installer.h"
#include "repos/repo_paths.h"
#include "support/window/app_window.h"
#include "support/machine/fake_tools.h"
#include "support/process/wait.h"
#include "utils/components/component_utils.h"
#include "utils/kits/archive_seams.h"

namespace qvt::test {

namespace fs = std::filesystem;

namespace {

// wineboot makes the prefix; wineserver has nothing to wait for or stop.
const char* const FAKE_WINEBOOT = R"SH(#!/bin/sh
mkdir -p "$WINEPREFIX/drive_c/windows" "$WINEPREFIX/dosdevices"
for f in system.reg user.reg userdef.reg; do echo "WINE REGISTRY" > "$WINEPREFIX/$f"; done
)SH";
const char* const FAKE_WINESERVER = "#!/bin/sh\nexit 0\n";

// The stream is a temporary, so the file is written and closed before its mode changes. An
// existing file is overwritten.
void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// The one file it installs is the path apt_component() checks: qvt-demo puts down
// usr/share/qvt-demo/qvt-demo, and the catalog looks for /usr/share/qvt-demo/qvt-demo.
DebSpec deb(const std::string& name) {
  DebSpec d;
  d.package = name;
  d.files["usr/share/" + name + "/" + name] = name;
  return d;
}

Json apt_component(const std::string& id, const std::string& name, const std::string& package) {
  return {{"id", id}, {"name", name}, {"category", "apt_packages"}, {"command_name", package},
          {"gui_selectable", true}, {"check_paths", {"/usr/share/" + package + "/" + package}}};
}

void load_catalog(const MachineScene& s) {
  Json addon = apt_component("addon", "Дополнение к префиксу", "qvt-addon");
  // Completes a chain: the addon needs the prefix, which in turn needs wine.
  addon["dependencies"] = {"prefix"};
  // The component "absent" names a package that the constructor leaves out of spec.packages, so
  // the scene's repository has nothing to install for it.
  Json components = Json::array({
      {{"id", "wine"}, {"name", "Wine"}, {"category", "wine_packages"},
       {"path", std::string(SCENE_FAKE_WINE) + "/bin/wine"},
       {"check_paths", {std::string(SCENE_FAKE_WINE) + "/bin/wine"}}},
      {{"id", "prefix"}, {"name", "Префикс"}, {"category", "wine_environment"}, {"check_method", "wineprefix"},
       {"wineprefix_path", "~/Wine test"}, {"wine_source", "kelmora"}, {"dependencies", {"wine"}},
       {"gui_selectable", true}},
      addon,
      apt_component("demo", "Демо-пакет", "qvt-demo"),
      apt_component("slow", "Долгий пакет", "qvt-slow"),
      apt_component("tail", "Последний пакет", "qvt-tail"),
      apt_component("absent", "Пакет, которого нет", "qvt-absent"),
      {{"id", "system_settings"}, {"name", "Системные настройки"}, {"category", "system_config"},
       {"check_paths", {"/proc/sys/kernel"}}},
      {{"id", "ptrace_scope"}, {"name", "Разрешение ptrace для Wine"}, {"category", "system_config"},
       {"dependencies", {"system_settings"}}, {"check_method", "system_config"},
       {"check_paths", {s.kernel_file().string()}}, {"check_value", "0"}, {"gui_selectable", true}},
  });
  Json archives = Json::array({{{"id", "a1"}, {"name", "Архив"}, {"display_name", "Архив a1"},
                                {"always_visible", true}, {"local_path", "Pkg/a1.tar.gz"}, {"folder_path", "pkg"},
                                {"file_name", "a1.tar.gz"}}});
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
  reset_dependency_graph();
}

// The ptrace setting as a locked kernel meets it: its value file refuses
// writes and sysctl is refused, so the setting is saved for the next boot.
bool lock_kernel_file(const MachineScene& s, std::string& why) {
  // The value starts at 3 while the catalog's check_value is 0, so the setting begins as not
  // applied. It has to be written before the mount below makes the file read-only.
  write_file(s.kernel_file(), "3\n");
  write_file(s.tmp / "default/grub", "GRUB_CMDLINE_LINUX_DEFAULT=\"quiet\"\n");
  fs::create_directories(s.tmp / "sysctl.d");
  const std::string file = s.kernel_file().string();
  // Linux does not apply MS_RDONLY in the call that creates a bind mount, so the file is first
  // bound onto itself and that mount is then remounted read-only. Plain permission bits would not
  // stop root; a read-only mount does.
  if (::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    why = "read-only kernel file";
    return false;
  }
  return true;
}

SystemConfigSettings settings_under(const MachineScene& s) {
  SystemConfigSettings c;
  c.paths.ptrace_scope = s.kernel_file().string();
  c.paths.sysctl_dir = (s.tmp / "sysctl.d").string();
  c.paths.default_grub = (s.tmp / "default/grub").string();
  c.sleep = [](std::chrono::milliseconds) {};
  return c;
}

// A recording stand-in for every reboot command; none may run in these tests.
RebootCommands recording_reboots(const MachineScene& s) {
  RebootCommands table;
  // Clearing first drops whatever commands a new table comes with, leaving the script as the one
  // entry.
  table.commands.clear();
  const fs::path script = s.tmp / "reboot-fake";
  write_file(script, "#!/bin/sh\necho \"$0 $*\" >> " + s.reboots().string() + "\nexit 0\n", fs::perms(0755));
  table.commands.push_back({script.string()});
  return table;
}

// Drops only consecutive repeats: a, a, b, a is kept as a, b, a, so a return to an earlier state
// stays visible.
void keep(std::vector<std::string>& seen, const std::string& now) {
  if (seen.empty() || seen.back() != now) seen.push_back(now);
}

// The n-th word of a Tcl list.
std::string word(const std::string& list, int n) { return tk_value({"lindex", list, std::to_string(n)}); }

}  // namespace

MachineScene::MachineScene() {
  // Both maintainer scripts write their process id and then loop while their gate file exists. A
  // test that creates the gate beforehand holds the package in the middle of its install or
  // removal; once the file is deleted, the script goes on within about 0.1 s.
  DebSpec slow = deb("qvt-slow");
  slow.preinst = "#!/bin/sh\necho $$ > " + slow_pid().string() + "\nwhile [ -e " + gate().string() +
                 " ]; do sleep 0.1; done\nexit 0\n";
  slow.prerm = "#!/bin/sh\necho $$ > " + slow_removal_pid().string() + "\nwhile [ -e " + removal_gate().string() +
               " ]; do sleep 0.1; done\nexit 0\n";
  spec.packages = {deb("qvt-demo"), slow, deb("qvt-tail"), deb("qvt-addon")};
}

// Tcl execution traces report widget commands as they run, so short-lived states are caught that
// sampling between events would miss. The callbacks share ownership of the watch, so it stays
// valid for them even if the caller lets go of it.
std::shared_ptr<SceneWatch> watch_window(Application& app, const std::vector<std::string>& items) {
  auto watch = std::make_shared<SceneWatch>();
  auto busy = std::make_shared<bool>(false);
  const std::string tree = app.wine_tab->tree;
  const std::string rows = app.add_callback([watch, busy, tree, items](const std::vector<std::string>&) {
    // Reading a status runs the tree command itself, and on_status may do so too; the flag turns
    // such nested calls away.
    if (*busy) return;
    *busy = true;
    for (const auto& item : items) {
      TclResult status = tcl_call({tree, "set", item, "status"});
      if (!status.ok) continue;
      auto& seen = watch->rows[item];
      // Compared before keep() appends, since afterwards the last value equals the new one either
      // way.
      const bool changed = seen.empty() || seen.back() != status.value;
      keep(seen, status.value);
      if (changed && watch->on_status) watch->on_status(item, status.value);
    }
    *busy = false;
  });
  // The tree is traced on leave, when a new status can already be read back. The label and the bar
  // are traced on enter, since their new values stand in the command's own words.
  tcl_call({"trace", "add", "execution", tree, "leave", rows});
  const std::string panel = app.add_callback([watch](const std::vector<std::string>& args) {
    if (args.empty() || word(args[0], 1) != "configure") return;
    // Options come in pairs from word 2: in "label configure -text Ready -foreground red", i is 2
    // for the text and 4 for the colour. lindex gives an empty word past the end, which stops the
    // loop.
    for (int i = 2; !word(args[0], i).empty(); i += 2) {
      const std::string option = word(args[0], i), value = word(args[0], i + 1);
      if (option == "-text") keep(watch->stages, value);
      if (option == "-foreground") keep(watch->colours, value);
    }
  });
  tcl_call({"trace", "add", "execution", app.panel.wine_stage_label, "enter", panel});
  const std::string bar = app.add_callback([watch](const std::vector<std::string>& args) {
    // Unlike the texts, repeated bar values are kept, and a configure counts only when -value is
    // its first option.
    if (args.empty() || word(args[0], 1) != "configure" || word(args[0], 2) != "-value") return;
    watch->bar.push_back(std::stod(word(args[0], 3)));
  });
  tcl_call({"trace", "add", "execution", app.panel.wine_progress, "enter", bar});
  return watch;
}

// Looks for the wanted values in sequence, with others allowed between. Stepping past a match
// means a value wanted twice must occur twice: a, b, a satisfies a, a but not b, b. An empty
// wanted list gives true.
bool in_order(const std::vector<std::string>& seen, const std::vector<std::string>& wanted) {
  auto at = seen.begin();
  for (const auto& w : wanted) {
    at = std::find(at, seen.end(), w);
    if (at == seen.end()) return false;
    ++at;
  }
  return true;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const auto& i : items) text += (text.empty() ? "" : " | ") + i;
  return text;
}

void click_at(const std::string& widget, int x, int y) {
  for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"})
    tcl_call({"event", "generate", widget, event, "-x", std::to_string(x), "-y", std::to_string(y)});
}

bool click_tick(Application& app, const std::string& item) {
  const std::string tree = app.wine_tab->tree;
  // A row scrolled out of view has no bounding box, so it is scrolled in and the tree gets to
  // redraw before the box is asked for.
  tcl_call({tree, "see", item});
  tcl_call({"update"});
  int x = 0, y = 0, w = 0, h = 0;
  // A row without a box gives text that does not parse as four numbers. A box of 10 40 30 20 is
  // clicked at its middle, 25, 50.
  if (std::sscanf(tk_value({tree, "bbox", item, "selected"}).c_str(), "%d %d %d %d", &x, &y, &w, &h) != 4 || h == 0)
    return false;
  click_at(tree, x + w / 2, y + h / 2);
  // This is the tick after the click, so unticking a row gives false as well.
  return app.wine_tab->wine_checkboxes[item];
}

// Folds other states, such as active, into normal, so callers compare against two values.
std::string state_of(const std::string& widget) {
  const std::string state = tk_value({widget, "cget", "-state"});
  return state == "disabled" ? "disabled" : "normal";
}

const DialogRow* Confirmation::row(const std::string& item) const {
  for (const auto& r : rows)
    if (r.item == item) return &r;
  return nullptr;
}

// Returns at once with the answer still unfilled; timers complete it when the dialog appears. Call
// it before the step that opens the dialog and waits there.
std::shared_ptr<Confirmation> confirm_with_return(bool yes) {
  auto answer = std::make_shared<Confirmation>();
  when_open(".wine_confirm", [answer, yes](const std::string& top) {
    answer->seen = true;
    answer->title = tk_value({"wm", "title", top});
    answer->summary = tk_value({top + ".buttons.summary", "cget", "-text"});
    const std::string tree = top + ".content.tree";
    // Records a row before its children, so the rows keep the tree's display order, with an empty
    // parent for those at the top. Capturing by reference works because the walk ends inside this
    // callback.
    std::function<void(const std::string&)> walk = [&](const std::string& parent) {
      TclResult children = tcl_call({tree, "children", parent});
      for (int i = 0;; ++i) {
        const std::string item = word(children.value, i);
        if (item.empty()) break;
        const std::string tags = tk_value({tree, "item", item, "-tags"});
        answer->rows.push_back({item, parent, tags});
        if (!tags.empty() && !answer->tag_colours.count(tags))
          answer->tag_colours[tags] = tk_value({tree, "tag", "configure", tags, "-foreground"});
        walk(item);
      }
    };
    walk("");
    const std::string ok = top + ".buttons.ok";
    // A key sent before the button has the focus could miss it, so the press waits. The captures
    // are copies, since these timers run after this callback has returned.
    when(
        [ok] {
          if (tk_value({"focus"}) == ok) return true;
          tcl_call({"focus", "-force", ok});
          return false;
        },
        [ok, yes] { press(ok, yes ? "Return" : "Escape"); });
  });
  return answer;
}

std::shared_ptr<std::vector<BoxSeen>> answer_boxes(const std::string& answer) {
  auto seen = std::make_shared<std::vector<BoxSeen>>();
  // The check returns false on both paths, so polling goes on and later boxes are answered too;
  // the empty action never runs.
  when(
      [seen, answer] {
        const std::string box = mapped_toplevel("__tk__messagebox");
        if (box.empty()) return false;
        seen->push_back({box, tk_value({"wm", "title", box}), tk_value({box + ".msg", "cget", "-text"})});
        // A box without the wanted button, such as a notice with just ok when the answer is yes,
        // is closed with ok so that it cannot hold up the flow.
        const bool has_it = tk_value({"winfo", "exists", box + "." + answer}) == "1";
        tcl_call({box + (has_it ? "." + answer : ".ok"), "invoke"});
        return false;
      },
      [] {});
  return seen;
}

// end-1c leaves out the newline that a Tk text widget keeps at its end.
std::string SceneWindow::gui_log() { return tk_value({app->os_update_tab->log_text, "get", "1.0", "end-1c"}); }

bool SceneWindow::logged(const std::string& part) {
  for (const auto& line : logger->get_analysis_buffer())
    if (line.find(part) != std::string::npos) return true;
  return false;
}

bool SceneWindow::press(ChildChecks& c, const std::string& button, const std::vector<std::string>& items) {
  // A click toggles, so just the rows that are on get one here; the requested items then start
  // from an unticked table.
  for (auto& [item, on] : app->wine_tab->wine_checkboxes)
    if (on) click_tick(*app, item);
  bool ticked = true;
  // The expectation stands before "&& ticked", so the remaining items are still clicked and
  // checked after one has failed.
  for (const auto& item : items) ticked = c.expect(click_tick(*app, item), "ticked " + item) && ticked;
  // A disabled button ignores clicks, so the press waits for the window to enable it.
  c.expect(pump_until([&] { return state_of(button) == "normal"; }), "button on: " + button);
  click_at(button, 4, 4);
  return ticked;
}

bool SceneWindow::completed_with(const std::vector<std::string>& lines) {
  return pump_until([&] {
    // A logged line alone is not enough: the process state must be idle as well. One of the given
    // lines suffices, which lets a caller accept alternative endings.
    if (get_process_state() != ProcessState::idle) return false;
    const std::string log = gui_log();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return log.find(line) != std::string::npos; });
  });
}

void on_machine(MachineScene& s, const std::string& display,
                const std::function<void(ChildChecks&, Machine&, SceneWindow&)>& body) {
  MachineOptions options;
  options.executable = "";
  // Local X11 clients reach the display through sockets in /tmp/.X11-unix, so that directory is
  // shared along with the scene's own.
  options.share = {s.tmp.path().string(), "/tmp/.X11-unix"};
  options.env["DISPLAY"] = display;
  options.env["QVT_UI_VARIANT"] = "full";
  options.timeout = std::chrono::minutes(20);
  auto result = run_on_machine(
      [&](Machine& m) -> int {
        ChildChecks c;
        std::string why;
        if (!c.expect(m.use_apt_repository(s.repo(), s.spec, true, &why), "repository: " + why)) return c.exit_code();
        if (!c.expect(lock_kernel_file(s, why), why)) return c.exit_code();
        FakeToolBehaviour refused;
        refused.exit_code = 255;
        refused.stderr_text = "sysctl: permission denied on key \"kernel.yama.ptrace_scope\"\n";
        refused.read_stdin = false;  // the runner keeps a child's stdin open
        m.add_tool("sysctl", refused);
        // The catalog checks for this path, so Wine counts as present from the start; the script
        // itself does nothing.
        write_file(fs::path(SCENE_FAKE_WINE) / "bin/wine", "#!/bin/sh\n", fs::perms(0755));
        write_file(fs::path(SCENE_FAKE_WINE) / "bin/wineboot", FAKE_WINEBOOT, fs::perms(0755));
        write_file(fs::path(SCENE_FAKE_WINE) / "bin/wineserver", FAKE_WINESERVER, fs::perms(0755));
        ::setenv("SUDO_USER", TEST_USER, 1);
        if (!c.expect(tcl_init(&why), "Tcl: " + why)) return c.exit_code();
        set_toolkit_loaded(true);

        SceneWindow w;
        const fs::path dir = s.window_dir();
        fs::create_directories(dir);
        w.logger = start_window_logger(dir);
        // Started inside the machine, so it listens on the machine's loopback.
        w.server = std::make_unique<HttpTestServer>();
        HttpRoute archive;
        // The body is ten times trickle_bytes, so at 20 ms a piece the download takes roughly 0.2
        // s and progress has time to show.
        archive.body = std::string(300000, 'a');
        archive.trickle_bytes = 30000;
        archive.trickle_interval = std::chrono::milliseconds(20);
        w.server->set_route("/files/pkg/a1.tar.gz", archive);
        w.net = std::make_unique<LoopbackDownloads>(dir);
        // The source needs the port of the running server, so the server comes first, and the list
        // is filled before settings() is asked for.
        w.net->globals = Json::array({LoopbackDownloads::http_source("web", 1, w.server->port())});
        archive_seams::set_script_dir_for_tests(dir.string());
        w.hooks.settings = w.net->settings();
        w.hooks.download = w.net->hooks();
        // Holding w by reference means w.hooks is read when a download starts, so a test body can
        // still change it after the window is open. The reinstall flow gets a copy of this
        // function and shares those hooks.
        w.seams.archives.download = [&w](const std::vector<std::string>& ids, const ArchiveStartCallback& on_start,
                                         const ArchiveDoneCallback& on_done) {
          return download_archives(ids, {}, EnabledSources{}, true, on_start, on_done, w.hooks);
        };
        w.reinstall_seams.archives.download = w.seams.archives.download;
        w.seams.reboot = recording_reboots(s);
        load_catalog(s);

        ApplicationOptions window = window_options_in(dir);
        window.hooks.tab_builders[TAB_WINE] = [&w](Application& app) {
          create_wine_tab(app);
          // Replaced after create_wine_tab(), which sets up the tab these flows are attached to.
          app.wine_tab->install_flow = [&w](WineTab& tab) { run_wine_install(tab, w.seams); };
          app.wine_tab->reinstall_flow = [&w](WineTab& tab) { run_wine_reinstall(tab, w.reinstall_seams); };
        };
        window.is_root = [] { return true; };
        // The repositories tab shows the machine's own lists, those readiness changes.
        window.repo_paths = system_repo_paths();
        SystemUpdaterSettings updater = test_updater_settings(dir / "locks", w.pauses);
        // The machine's own lists (a throwaway overlay); readiness reads them.
        updater.flow.repo_paths = system_repo_paths();
        updater.flow.network_status = [] { return NetworkStatus{false, "сеть отключена в тесте", false, false}; };
        window.system_updater_settings = updater;
        w.app = std::make_unique<Application>(std::move(window));
        Application& app = *w.app;

        // The installer with the scene's settings file (its OS-update marker
        // set, so no OS update runs) and the ptrace handler over the scene's files.
        write_file(dir / "installer-settings.json",
                   R"({"system_update_state": {"1-8": {"last_success_ts": 1, "last_success_time": "2026-01-01 00:00:00"}}})");
        InstallerSeams seams;
        seams.settings_path = (dir / "installer-settings.json").string();
        // Matches the "1-8" key in the settings file above, so the success marker is found for
        // this platform.
        seams.current_platform = [] { return std::string("1-8"); };
        seams.script_dir = [dir] { return dir.string(); };
        seams.kelmora_dir = [dir] { return (dir / "Kelmora").string(); };
        HandlerOptions handler_options;
        handler_options.kelmora_dir = (dir / "Kelmora").string();
        handler_options.callback = [&app](const std::string& message) { app._component_status_callback(message); };
        handler_options.status_manager = app.component_status_manager.get();
        // Reuses the window's handlers as they are, apart from system_config, whose replacement
        // works on the scene's kernel, sysctl.d and grub files.
        ComponentHandlerTable table;
        for (const auto& [category, handler] : app.component_handlers.entries())
          table.add(category, category == "system_config"
                                  ? std::make_shared<SystemConfigHandler>(handler_options, settings_under(s))
                                  : handler);
        // Takes the place of the window's installer, so it must come after the Application is
        // built and before the body starts a flow.
        app.component_installer = std::make_unique<ComponentInstaller>(
            table, app.component_status_manager, get_global_progress_manager(), nullptr, w.logger, seams);

        tcl_call({"wm", "deiconify", "."});
        tcl_call({"wm", "geometry", ".", "1200x800+0+0"});
        tcl_call({app.notebook, "select", app.frame_of(TAB_WINE)});
        _update_wine_status(*app.wine_tab);
        // A widget is viewable once it and its ancestors are mapped; clicks by coordinates need
        // that real layout.
        c.expect(pump_until([&] { return tk_value({"winfo", "viewable", app.wine_tab->tree}) == "1"; }), "tree shown");
        body(c, m, w);
        archive_seams::set_script_dir_for_tests("");
        // The window goes first, while the server, hooks and progress manager it may use still
        // exist; the global manager is cleared after it.
        w.app.reset();
        set_global_progress_manager(nullptr);
        return c.exit_code();
      },
      options);
  // Checks made inside the machine reach the test runner only through this exit code, so the
  // collected output is printed when it is not 0.
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace qvt::test
