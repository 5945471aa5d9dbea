// The install flow on a whole test machine (support/machine.h), driven as an
// operator drives it: rows ticked and the button pressed by `event generate`,
// the confirmation answered with Return. Real apt and dpkg install a package
// from a local repository, the prefix handler makes a prefix with a fake Wine
// as the real user, an archive comes from the loopback HTTP server, and the
// ptrace setting ends waiting for a reboot (its kernel file read-only, sysctl
// refusing). The machine's network namespace rejects every outside address;
// the updater is also told the network is down, so repository readiness never
// looks beyond the machine.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "core/transfer/network_status.h"
#include "gui/application.h"
#include "gui/tabs/wine_install.h"
#include "gui/tabs/wine_tab.h"
#include "gui/tk_bridge.h"
#include "handlers/archive_download.h"
#include "handlers/system_config_handler.h"
#include "managers/component_status_manager.h"
#include "managers/installer/component_installer.h"
#include "repos/repo_paths.h"
#include "support/app_window.h"
#include "support/apt_kit.h"
#include "support/fake_tools.h"
#include "support/http_test_server.h"
#include "support/loopback_downloads.h"
#include "support/machine.h"
#include "support/subprocess.h"
#include "support/system_updater_fixture.h"
#include "support/temp_dir.h"
#include "support/tk_child.h"
#include "support/tk_dialogs.h"
#include "support/wait.h"
#include "support/xvfb.h"
#include "utils/components/component_utils.h"
#include "utils/kits/archive_seams.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

const char* const FAKE_WINE = "/opt/qvt-fakewine";

// wineboot makes the prefix; wineserver has nothing to wait for or stop.
const char* const FAKE_WINEBOOT = R"SH(#!/bin/sh
mkdir -p "$WINEPREFIX/drive_c/windows" "$WINEPREFIX/dosdevices"
for f in system.reg user.reg userdef.reg; do echo "WINE REGISTRY" > "$WINEPREFIX/$f"; done
)SH";
const char* const FAKE_WINESERVER = "#!/bin/sh\nexit 0\n";

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

std::string read_file(const fs::path& path) { return test::TempDir::read(path); }

// What the machine is furnished with, on the host side: the repository, the
// folders the machine shares, and where the window keeps its files.
struct Scene {
  Scene();
  test::TempDir tmp;
  fs::path repo() const { return tmp / "repo"; }
  fs::path kernel_file() const { return tmp / "proc/ptrace_scope"; }
  fs::path gate() const { return tmp / "gate"; }            // held while it exists
  fs::path slow_pid() const { return tmp / "slow.pid"; }    // the held maintainer script
  fs::path reboots() const { return tmp / "reboots"; }      // reboot commands that ran
  test::AptRepoSpec spec;
};

test::DebSpec deb(const std::string& name) {
  test::DebSpec d;
  d.package = name;
  d.files["usr/share/" + name + "/" + name] = name;
  return d;
}

// The repository the machine makes and lists: qvt-demo and qvt-tail install
// at once; qvt-slow's preinst says who it is and waits while the gate exists.
void plan_repository(Scene& s) {
  test::DebSpec slow = deb("qvt-slow");
  slow.preinst = "#!/bin/sh\necho $$ > " + s.slow_pid().string() + "\nwhile [ -e " + s.gate().string() +
                 " ]; do sleep 0.1; done\nexit 0\n";
  s.spec.packages = {deb("qvt-demo"), slow, deb("qvt-tail")};
}

Scene::Scene() { plan_repository(*this); }

Json apt_component(const std::string& id, const std::string& name, const std::string& package) {
  return {{"id", id}, {"name", name}, {"category", "apt_packages"}, {"command_name", package},
          {"gui_selectable", true}, {"check_paths", {"/usr/share/" + package + "/" + package}}};
}

void load_catalog(const Scene& s) {
  Json components = Json::array({
      {{"id", "wine"}, {"name", "Wine"}, {"category", "wine_packages"}, {"path", std::string(FAKE_WINE) + "/bin/wine"},
       {"check_paths", {std::string(FAKE_WINE) + "/bin/wine"}}},
      {{"id", "prefix"}, {"name", "Префикс"}, {"category", "wine_environment"}, {"check_method", "wineprefix"},
       {"wineprefix_path", "~/Wine test"}, {"wine_source", "kelmora"}, {"dependencies", {"wine"}},
       {"gui_selectable", true}},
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
  Json archives = Json::array({{{"id", "a1"}, {"name", "Архив"}, {"always_visible", true},
                                {"local_path", "Pkg/a1.tar.gz"}, {"folder_path", "pkg"}, {"file_name", "a1.tar.gz"}}});
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
  reset_dependency_graph();
}

// The ptrace setting as a locked kernel meets it: its value file refuses
// writes and sysctl is refused, so the setting is saved for the next boot.
bool lock_kernel_file(const Scene& s, std::string& why) {
  write_file(s.kernel_file(), "3\n");
  write_file(s.tmp / "default/grub", "GRUB_CMDLINE_LINUX_DEFAULT=\"quiet\"\n");
  fs::create_directories(s.tmp / "sysctl.d");
  const std::string file = s.kernel_file().string();
  if (::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    why = "read-only kernel file";
    return false;
  }
  return true;
}

SystemConfigSettings settings_under(const Scene& s) {
  SystemConfigSettings c;
  c.paths.ptrace_scope = s.kernel_file().string();
  c.paths.sysctl_dir = (s.tmp / "sysctl.d").string();
  c.paths.default_grub = (s.tmp / "default/grub").string();
  c.sleep = [](std::chrono::milliseconds) {};
  return c;
}

// A recording stand-in for every reboot command; none may run in these tests.
RebootCommands recording_reboots(const Scene& s) {
  RebootCommands table;
  table.commands.clear();
  const fs::path script = s.tmp / "reboot-fake";
  write_file(script, "#!/bin/sh\necho \"$0 $*\" >> " + s.reboots().string() + "\nexit 0\n", fs::perms(0755));
  table.commands.push_back({script.string()});
  return table;
}

// Where a window's statuses and panel went, caught as Tk runs the widget
// commands: a change between two looks is not missed.
struct Watch {
  std::map<std::string, std::vector<std::string>> rows;  // item -> statuses in order
  std::vector<std::string> stages, colours;
  std::vector<double> bar;
  std::function<void(const std::string& item, const std::string& status)> on_status;
};

void keep(std::vector<std::string>& seen, const std::string& now) {
  if (seen.empty() || seen.back() != now) seen.push_back(now);
}

// The n-th word of a Tcl list.
std::string word(const std::string& list, int n) { return tk_value({"lindex", list, std::to_string(n)}); }

std::shared_ptr<Watch> watch_window(Application& app, const std::vector<std::string>& items) {
  auto watch = std::make_shared<Watch>();
  auto busy = std::make_shared<bool>(false);
  const std::string tree = app.wine_tree;
  const std::string rows = app.add_callback([watch, busy, tree, items](const std::vector<std::string>&) {
    if (*busy) return;
    *busy = true;
    for (const auto& item : items) {
      TclResult status = tcl_call({tree, "set", item, "status"});
      if (!status.ok) continue;
      auto& seen = watch->rows[item];
      const bool changed = seen.empty() || seen.back() != status.value;
      keep(seen, status.value);
      if (changed && watch->on_status) watch->on_status(item, status.value);
    }
    *busy = false;
  });
  tcl_call({"trace", "add", "execution", tree, "leave", rows});
  const std::string panel = app.add_callback([watch](const std::vector<std::string>& args) {
    if (args.empty() || word(args[0], 1) != "configure") return;
    for (int i = 2; !word(args[0], i).empty(); i += 2) {
      const std::string option = word(args[0], i), value = word(args[0], i + 1);
      if (option == "-text") keep(watch->stages, value);
      if (option == "-foreground") keep(watch->colours, value);
    }
  });
  tcl_call({"trace", "add", "execution", app.panel.wine_stage_label, "enter", panel});
  const std::string bar = app.add_callback([watch](const std::vector<std::string>& args) {
    if (args.empty() || word(args[0], 1) != "configure" || word(args[0], 2) != "-value") return;
    watch->bar.push_back(std::stod(word(args[0], 3)));
  });
  tcl_call({"trace", "add", "execution", app.panel.wine_progress, "enter", bar});
  return watch;
}

// True when `seen` holds `wanted` in this order (other values between).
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

// A left click in the middle of a cell, the pointer entering first.
void click_at(const std::string& widget, int x, int y) {
  for (const char* event : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"})
    tcl_call({"event", "generate", widget, event, "-x", std::to_string(x), "-y", std::to_string(y)});
}

// Ticks a row of the Programs tree with a click on its tick box.
bool click_tick(Application& app, const std::string& item) {
  const std::string tree = app.wine_tree;
  tcl_call({tree, "see", item});
  tcl_call({"update"});
  int x = 0, y = 0, w = 0, h = 0;
  if (std::sscanf(tk_value({tree, "bbox", item, "selected"}).c_str(), "%d %d %d %d", &x, &y, &w, &h) != 4 || h == 0)
    return false;
  click_at(tree, x + w / 2, y + h / 2);
  return app.wine_tab->wine_checkboxes[item];
}

struct DialogRow {
  std::string item, parent, tags;
};

// Answers the next confirmation with Return once its OK button has the
// focus, keeping its rows and summary.
struct Confirmation {
  bool seen = false;
  std::string summary;
  std::vector<DialogRow> rows;
};
std::shared_ptr<Confirmation> confirm_with_return() {
  auto answer = std::make_shared<Confirmation>();
  test::when_open(".wine_confirm", [answer](const std::string& top) {
    answer->seen = true;
    answer->summary = tk_value({top + ".buttons.summary", "cget", "-text"});
    const std::string tree = top + ".content.tree";
    std::function<void(const std::string&)> walk = [&](const std::string& parent) {
      TclResult children = tcl_call({tree, "children", parent});
      for (int i = 0;; ++i) {
        const std::string item = word(children.value, i);
        if (item.empty()) break;
        answer->rows.push_back({item, parent, tk_value({tree, "item", item, "-tags"})});
        walk(item);
      }
    };
    walk("");
    const std::string ok = top + ".buttons.ok";
    test::when(
        [ok] {
          if (tk_value({"focus"}) == ok) return true;
          tcl_call({"focus", "-force", ok});
          return false;
        },
        [ok] { test::press(ok, "Return"); });
  });
  return answer;
}

// Answers every message box with `answer` ("yes", "no") where it has that
// button, else "OK", and keeps what they said.
std::shared_ptr<std::vector<test::BoxSeen>> answer_boxes(const std::string& answer) {
  auto seen = std::make_shared<std::vector<test::BoxSeen>>();
  test::when(
      [seen, answer] {
        const std::string box = test::mapped_toplevel("__tk__messagebox");
        if (box.empty()) return false;
        seen->push_back({box, tk_value({"wm", "title", box}), tk_value({box + ".msg", "cget", "-text"})});
        const bool has_it = tk_value({"winfo", "exists", box + "." + answer}) == "1";
        tcl_call({box + (has_it ? "." + answer : ".ok"), "invoke"});
        return false;
      },
      [] {});
  return seen;
}

std::string state_of(const std::string& widget) {
  const std::string state = tk_value({widget, "cget", "-state"});
  return state == "disabled" ? "disabled" : "normal";
}

// The window inside the machine, with everything a scene needs.
struct SceneWindow {
  std::shared_ptr<DualStreamLogger> logger;
  std::unique_ptr<test::HttpTestServer> server;
  std::unique_ptr<test::LoopbackDownloads> net;
  ArchiveDownloadHooks hooks;
  test::RecordedPauses pauses;
  std::unique_ptr<Application> app;
  WineInstallSeams seams;

  std::string gui_log() { return tk_value({app->log_text, "get", "1.0", "end-1c"}); }
  bool logged(const std::string& part) {
    for (const auto& line : logger->get_analysis_buffer())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  // Ticks `items` (and nothing else) with clicks, then presses the install button.
  bool install(ChildChecks& c, const std::vector<std::string>& items) {
    for (auto& [item, on] : app->wine_tab->wine_checkboxes)
      if (on) click_tick(*app, item);
    bool ticked = true;
    for (const auto& item : items) ticked = c.expect(click_tick(*app, item), "ticked " + item) && ticked;
    c.expect(test::pump_until([&] { return state_of(app->install_wine_button) == "normal"; }), "install button on");
    click_at(app->install_wine_button, 4, 4);
    return ticked;
  }
  bool completed() {
    return test::pump_until([&] {
      return get_process_state() == ProcessState::idle &&
             (gui_log().find("[ERROR] Ошибка установки компонентов") != std::string::npos ||
              gui_log().find("[OK] Установка компонентов завершена успешно") != std::string::npos);
    });
  }
};

// Runs `body` on a fresh machine with the window open over the scene.
void on_machine(Scene& s, const std::string& display,
                const std::function<void(ChildChecks&, test::Machine&, SceneWindow&)>& body) {
  test::MachineOptions options;
  options.executable = "";
  options.share = {s.tmp.path().string(), "/tmp/.X11-unix"};
  options.env["DISPLAY"] = display;
  options.env["QVT_UI_VARIANT"] = "full";
  options.timeout = std::chrono::minutes(20);
  auto result = test::run_on_machine(
      [&](test::Machine& m) -> int {
        ChildChecks c;
        std::string why;
        if (!c.expect(m.use_apt_repository(s.repo(), s.spec, true, &why), "repository: " + why)) return c.exit_code();
        if (!c.expect(lock_kernel_file(s, why), why)) return c.exit_code();
        test::FakeToolBehaviour refused;
        refused.exit_code = 255;
        refused.stderr_text = "sysctl: permission denied on key \"kernel.yama.ptrace_scope\"\n";
        refused.read_stdin = false;  // the runner keeps a child's stdin open
        m.add_tool("sysctl", refused);
        write_file(fs::path(FAKE_WINE) / "bin/wine", "#!/bin/sh\n", fs::perms(0755));
        write_file(fs::path(FAKE_WINE) / "bin/wineboot", FAKE_WINEBOOT, fs::perms(0755));
        write_file(fs::path(FAKE_WINE) / "bin/wineserver", FAKE_WINESERVER, fs::perms(0755));
        ::setenv("SUDO_USER", test::TEST_USER, 1);
        if (!c.expect(tcl_init(&why), "Tcl: " + why)) return c.exit_code();
        set_toolkit_loaded(true);

        SceneWindow w;
        const fs::path dir = s.tmp / "window";
        fs::create_directories(dir);
        w.logger = test::start_window_logger(dir);
        // Started inside the machine, so it listens on the machine's loopback.
        w.server = std::make_unique<test::HttpTestServer>();
        test::HttpRoute archive;
        archive.body = std::string(300000, 'a');
        archive.trickle_bytes = 30000;
        archive.trickle_interval = std::chrono::milliseconds(20);
        w.server->set_route("/files/pkg/a1.tar.gz", archive);
        w.net = std::make_unique<test::LoopbackDownloads>(dir);
        w.net->globals = Json::array({test::LoopbackDownloads::http_source("web", 1, w.server->port())});
        archive_seams::set_script_dir_for_tests(dir.string());
        w.hooks.settings = w.net->settings();
        w.hooks.download = w.net->hooks();
        w.seams.archives.download = [&w](const std::vector<std::string>& ids, const ArchiveStartCallback& on_start,
                                         const ArchiveDoneCallback& on_done) {
          return download_archives(ids, {}, EnabledSources{}, true, on_start, on_done, w.hooks);
        };
        w.seams.reboot = recording_reboots(s);
        load_catalog(s);

        ApplicationOptions window = test::window_options_in(dir);
        window.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
        window.hooks.wine_tab_actions["install_wine"] = [&w](Application& app) { run_wine_install(app, w.seams); };
        window.is_root = [] { return true; };
        SystemUpdaterSettings updater = test::test_updater_settings(dir / "locks", w.pauses);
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
        seams.current_platform = [] { return std::string("1-8"); };
        seams.script_dir = [dir] { return dir.string(); };
        seams.kelmora_dir = [dir] { return (dir / "Kelmora").string(); };
        HandlerOptions handler_options;
        handler_options.kelmora_dir = (dir / "Kelmora").string();
        handler_options.callback = [&app](const std::string& message) { app._component_status_callback(message); };
        handler_options.status_manager = app.component_status_manager.get();
        ComponentHandlerTable table;
        for (const auto& [category, handler] : app.component_handlers.entries())
          table.add(category, category == "system_config"
                                  ? std::make_shared<SystemConfigHandler>(handler_options, settings_under(s))
                                  : handler);
        app.component_installer = std::make_unique<ComponentInstaller>(
            table, app.component_status_manager, get_global_progress_manager(), nullptr, w.logger, seams);

        tcl_call({"wm", "deiconify", "."});
        tcl_call({"wm", "geometry", ".", "1200x800+0+0"});
        tcl_call({app.notebook, "select", app.frame_of(TAB_WINE)});
        _update_wine_status(app);
        c.expect(test::pump_until([&] { return tk_value({"winfo", "viewable", app.wine_tree}) == "1"; }), "tree shown");
        body(c, m, w);
        archive_seams::set_script_dir_for_tests("");
        w.app.reset();
        set_global_progress_manager(nullptr);
        return c.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The package, the prefix and the archive, as an operator installs them;
// then the setting that waits for a reboot beside a package that cannot be
// had, whose failed request still offers the reboot.
TEST(WineInstallSystem, OperatorInstallsPackagePrefixAndArchiveThenASettingForTheNextBoot) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  Scene s;
  on_machine(s, x.display(), [&](ChildChecks& c, test::Machine&, SceneWindow& w) {
    Application& app = *w.app;
    const std::vector<std::string> rows = {"demo", "prefix", "archive:a1"};
    auto watch = watch_window(app, rows);
    // While the archive downloads, the window is busy installing.
    struct During {
      bool seen = false;
      std::string state, install, uninstall, reinstall, check, cancel, click_binding;
    };
    auto during = std::make_shared<During>();
    watch->on_status = [&app, during](const std::string& item, const std::string& status) {
      if (during->seen || item != "archive:a1" || status != "[Загрузка]") return;
      during->seen = true;
      during->state = get_process_state() == ProcessState::installing ? "installing" : "not installing";
      during->install = state_of(app.install_wine_button);
      during->uninstall = state_of(app.uninstall_wine_button);
      during->reinstall = state_of(app.reinstall_wine_button);
      during->check = state_of(app.check_wine_button);
      during->cancel = state_of(app.cancel_operation_button);
      during->click_binding = tk_value({"bind", app.wine_tree, "<Button-1>"});
    };

    auto confirmation = confirm_with_return();
    w.install(c, rows);
    c.expect(confirmation->seen, "the confirmation was shown");
    c.expect(confirmation->summary == "Будет установлено: 3", "summary: " + confirmation->summary);
    std::map<std::string, DialogRow> listed;
    for (const auto& row : confirmation->rows) listed[row.item] = row;
    for (const auto& item : rows) {
      auto it = listed.find(item);
      if (!c.expect(it != listed.end(), item + " listed")) continue;
      c.expect(it->second.tags == "action_target_install", item + " in green: " + it->second.tags);
      // Under its ancestors, each shown grey.
      for (std::string parent = it->second.parent; !parent.empty(); parent = listed[parent].parent)
        c.expect(listed.count(parent) && listed[parent].tags == "action_other", item + ": grey ancestor " + parent);
    }
    c.expect(!listed.count("wine") || listed["wine"].tags == "action_other", "an installed member is no target");

    c.expect(w.completed(), "the install completed");
    test::drain_posted();
    // The archive row shows its placed file once a local pass has read it.
    c.expect(test::pump_until([&] { return tk_value({app.wine_tree, "set", "archive:a1", "status"}) == "[OK]"; }),
             "a1's file read: " + tk_value({app.wine_tree, "set", "archive:a1", "status"}));
    c.expect(during->seen, "the archive row showed the download");
    c.expect(during->state == "installing", "installing meanwhile");
    c.expect(during->cancel == "normal", "Cancel on meanwhile");
    c.expect(during->install == "disabled" && during->uninstall == "disabled" && during->reinstall == "disabled" &&
                 during->check == "disabled",
             "the other buttons grey: " + during->install + during->uninstall + during->reinstall + during->check);
    c.expect(during->click_binding.empty(), "tree clicks unbound: " + during->click_binding);

    c.expect(in_order(watch->rows["archive:a1"], {"[Ожидание]", "[Загрузка]", "[OK]"}),
             "archive row: " + joined(watch->rows["archive:a1"]));
    for (const char* item : {"demo", "prefix"})
      c.expect(in_order(watch->rows[item], {"[Ожидание]", "[OK]"}) && watch->rows[item].size() >= 3,
               std::string(item) + " row: " + joined(watch->rows[item]));
    bool between = false;
    for (double v : watch->bar) between = between || (v > 0 && v < 100);
    c.expect(between, "the bar moved through intermediate values");
    c.expect(watch->stages.size() >= 3, "the stage moved: " + joined(watch->stages));

    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-demo"}).out == "installed",
             "dpkg lists the package");
    c.expect(fs::exists(test::Machine::home() / "Wine test/system.reg"), "the prefix holds system.reg");
    for (const auto& item : rows) {
      c.expect(tk_value({app.wine_tree, "set", item, "status"}) == "[OK]", item + " shows [OK]");
      c.expect(!app.wine_tab->wine_checkboxes[item], item + " unticked");
    }
    c.expect(in_order(watch->stages, {"Установка завершена успешно"}) &&
                 std::find(watch->colours.begin(), watch->colours.end(), "green") != watch->colours.end(),
             "green success: " + joined(watch->stages));
    c.expect(get_global_progress_manager()->current_process() == "complete", "a complete report");
    c.expect(get_process_state() == ProcessState::idle, "idle");

    // The setting ends waiting for a reboot while the package beside it
    // fails: the reboot is offered all the same, by name; "Нет" postpones it.
    watch->stages.clear();
    auto boxes = answer_boxes("no");
    confirm_with_return();
    w.install(c, {"ptrace_scope", "absent"});
    c.expect(w.completed(), "the second install completed");
    test::drain_posted();
    std::string setting;
    for (const auto& [id, status] : app.component_status_manager->get_all_components_status())
      if (id == "ptrace_scope") setting = status.tag;
    c.expect(setting == "pending_reboot", "the setting waits for a reboot: " + setting);
    c.expect(in_order(watch->stages, {"Ошибка установки"}), "red failure: " + joined(watch->stages));
    std::size_t questions = 0;
    for (const auto& box : *boxes)
      if (box.title == "Требуется перезагрузка системы" && box.text.find("• Разрешение ptrace для Wine") != std::string::npos)
        ++questions;
    c.expect(questions == 1, "the question names the setting");
    c.expect(w.logged("Пользователь отложил перезагрузку"), "postponed");
    c.expect(!fs::exists(s.reboots()), "no reboot command ran");
    c.expect(get_global_progress_manager()->current_process() == "complete", "the completion went on");
    c.expect(get_process_state() == ProcessState::idle, "idle again");
  });
}

// With the only repository unreachable, the package is skipped and the
// request fails.
TEST(WineInstallSystem, UnreachableRepositorySkipsThePackage) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  Scene s;
  on_machine(s, x.display(), [&](ChildChecks& c, test::Machine& m, SceneWindow& w) {
    std::string error;
    c.expect(m.set_apt_sources({"deb [trusted=yes] http://127.0.0.1:9/repo stable main"}, &error), error);
    auto watch = watch_window(*w.app, {"demo"});
    confirm_with_return();
    w.install(c, {"demo"});
    c.expect(w.completed(), "completed");
    test::drain_posted();
    c.expect(w.logged("[SKIP] demo: APT недоступен"), "the package skipped");
    c.expect(w.logged("[SUMMARY] SKIP: 1"), "the summary counts it");
    c.expect(w.gui_log().find("[ERROR] Ошибка установки компонентов") != std::string::npos &&
                 in_order(watch->stages, {"Ошибка установки"}),
             "red failure: " + joined(watch->stages));
    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-demo"}).out != "installed",
             "nothing installed");
  });
}

// A Cancel while the second member's handler runs a real child: the child's
// process group ends, the third member never starts.
TEST(WineInstallSystem, CancelEndsTheRunningChildsGroup) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  Scene s;
  on_machine(s, x.display(), [&](ChildChecks& c, test::Machine&, SceneWindow& w) {
    Application& app = *w.app;
    write_file(s.gate(), "");
    auto watch = watch_window(app, {"demo", "slow", "tail"});
    confirm_with_return();
    // The operator's Cancel once the held script runs: the button, then "Да".
    auto boxes = answer_boxes("yes");
    test::when([&] { return fs::exists(s.slow_pid()) && !read_file(s.slow_pid()).empty(); },
               [&app] { click_at(app.cancel_operation_button, 4, 4); });
    w.install(c, {"demo", "slow", "tail"});
    c.expect(w.completed(), "completed after the cancel");
    test::drain_posted();
    const pid_t held = static_cast<pid_t>(std::atoi(read_file(s.slow_pid()).c_str()));
    c.expect(!boxes->empty(), "the Cancel asked first");
    c.expect(held > 0 && test::wait_for_process_end(held), "the held script ended with its group");
    fs::remove(s.gate());
    c.expect(in_order(watch->stages, {"Ошибка установки"}), "red failure: " + joined(watch->stages));
    c.expect(get_process_state() == ProcessState::idle, "idle");
    c.expect(tk_value({app.wine_tree, "set", "demo", "status"}) == "[OK]", "the first member [OK]");
    c.expect(tk_value({app.wine_tree, "set", "tail", "status"}) == "[Ожидание]",
             "the member never started stays pending: " + joined(watch->rows["tail"]));
    c.expect(std::find(watch->rows["tail"].begin(), watch->rows["tail"].end(), "[Установка]") ==
                 watch->rows["tail"].end(),
             "the last member never started");
    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-tail"}).out != "installed",
             "the last package not installed");
  });
}

}  // namespace
}  // namespace qvt
