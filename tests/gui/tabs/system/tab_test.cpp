// The system tab on a real window: its widgets, the gauges, the facts applied
// from a worker, the refresh timers, the system monitor button and the
// file-content dialog.
#include "gui/tabs/system/tab.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/config/catalog.h"
#include "core/process/child_process.h"
#include "core/process/proc_info.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/machine/fake_tools.h"
#include "support/window/layout_judge.h"
#include "support/fakes/progress_fakes.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::colour_of;
using test::text_of;
using test::tk_value;

constexpr std::uint64_t GIB = 1024ULL * 1024 * 1024;

void write_machine_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A window whose system tab reads fixture folders and a disk the test sets.
struct SystemWindow {
  fs::path root;
  std::optional<DiskUsage> disk{DiskUsage{100 * GIB, 98 * GIB, 2 * GIB}};
  // What the monitor button ran and started: written by the tab's worker
  // while the test's pump reads them, so under the lock.
  std::mutex lists_mutex;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::vector<std::string>> launched;
  bool ran(const std::string& program) {
    std::lock_guard lock(lists_mutex);
    return std::any_of(commands.begin(), commands.end(), [&](const auto& argv) { return argv[0] == program; });
  }
  std::vector<std::vector<std::string>> launched_now() {
    std::lock_guard lock(lists_mutex);
    return launched;
  }
  std::function<int(const std::vector<std::string>&)> command_exit = [](const std::vector<std::string>&) { return 1; };

  explicit SystemWindow(fs::path r) : root(std::move(r)) {
    write_machine_file(root / "etc/os-release", "PRETTY_NAME=\"Astra Linux 1.8\"\nVERSION_ID=1.8.1\n");
    write_machine_file(root / "etc/astra-release", "Уровень защищенности: усиленный\nИсполнение: Desktop\n");
    write_machine_file(root / "proc/meminfo", "MemTotal: 4194304 kB\nMemAvailable: 1048576 kB\n");
    write_machine_file(root / "proc/cpuinfo", "processor : 0\nmodel name : Test CPU\nprocessor : 1\n");
  }
  ApplicationOptions options(const fs::path& dir) {
    ApplicationOptions options = test::window_options_in(dir);
    options.hooks.start_background_resource_update = nullptr;  // the test drives the refreshes
    options.hooks.tab_builders[TAB_SYSTEM] = [this](Application& app) {
      SystemTabSources sources;
      sources.facts.etc = root / "etc";
      sources.facts.proc = root / "proc";
      sources.facts.sys = root / "sys";
      sources.facts.hostname = [] { return std::string("ws01"); };
      sources.disk_usage = [this] { return disk; };
      sources.run_command = [this](const std::vector<std::string>& argv, std::chrono::milliseconds, std::string*) {
        {
          std::lock_guard lock(lists_mutex);
          commands.push_back(argv);
        }
        return command_exit(argv);
      };
      sources.launch_detached = [this](const std::vector<std::string>& argv) {
        std::lock_guard lock(lists_mutex);
        launched.push_back(argv);
        return true;
      };
      sources.sleep = [](std::chrono::milliseconds) {};
      create_system_info_tab(app, std::move(sources));
    };
    return options;
  }
};

// The CPU gauge shows the bottom panel's reading of /proc/stat: one truth in
// both places, the same figure and colour.
TEST(SystemTab, GaugesFollowTheThresholdsAndRestWhileHidden) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("auto", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    SystemWindow machine(dir.path() / "machine");
    // user nice system idle iowait irq softirq steal
    write_machine_file(machine.root / "proc/stat", "cpu 1000 0 1000 8000 0 0 0 0\n");
    ProgressManagerOptions progress;
    progress.proc_root = machine.root / "proc";
    auto manager = std::make_shared<UniversalProgressManager>(progress);
    set_global_progress_manager(manager);
    Application app(machine.options(dir.path()));
    auto tab = app.system_tab;
    checks.expect(tab != nullptr, "the tab is built");
    if (!tab) return;
    tcl_call({app.notebook, "select", app.frame_of(TAB_SYSTEM)});
    checks.expect(test::pump_until([&] { return tk_value({"winfo", "viewable", tab->disk_space_label}) == "1"; }),
                  "tab shown");
    checks.expect(text_of(tab->app_cpu_label) == "0.0%", "CPU starts at 0.0%");
    checks.expect(app.system_tab->update_check_button == tab->frame + ".about.r2.update_check",
                  "update check button is the field");

    update_resources_info(*app.system_tab);
    const std::string disk = text_of(tab->disk_space_label);
    checks.expect(disk.find(" свободно из ") != std::string::npos && disk.ends_with(" [WARNING]"),
                  "exactly 2.0 GiB free is a warning: " + disk);
    checks.expect(colour_of(tab->disk_space_label) == "orange", "disk orange");
    checks.expect(tk_value({tab->disk_progress, "cget", "-value"}).rfind("98", 0) == 0, "disk bar 98");
    checks.expect(text_of(tab->memory_label).ends_with(" [OK]"), "exactly 1.0 GiB available is OK");
    checks.expect(colour_of(tab->memory_label) == "green", "memory green");
    // 75 of the next 100 ticks busy, read by the panel's one-second tick.
    manager->tick_now();
    write_machine_file(machine.root / "proc/stat", "cpu 1050 0 1025 8025 0 0 0 0\n");
    manager->tick_now();
    update_resources_info(*app.system_tab);
    checks.expect(text_of(app.panel.wine_cpu_label) == "75%", "panel: " + text_of(app.panel.wine_cpu_label));
    checks.expect(text_of(tab->app_cpu_label) == text_of(app.panel.wine_cpu_label),
                  "the tab shows the panel's reading: " + text_of(tab->app_cpu_label));
    checks.expect(colour_of(tab->app_cpu_label) == "#F44336", "red as the panel's bar: " + colour_of(tab->app_cpu_label));
    checks.expect(tk_value({tab->app_cpu_progress, "cget", "-value"}).rfind("75", 0) == 0, "CPU bar 75");

    // Without MemAvailable: unavailable, bar at 0.
    write_machine_file(machine.root / "proc/meminfo", "MemTotal: 4194304 kB\n");
    update_resources_info(*app.system_tab);
    checks.expect(text_of(tab->memory_label) == "Информация недоступна" && colour_of(tab->memory_label) == "grey",
                  "no MemAvailable");
    checks.expect(tk_value({tab->memory_progress, "cget", "-value"}) == "0" ||
                      tk_value({tab->memory_progress, "cget", "-value"}).rfind("0.0", 0) == 0,
                  "memory bar 0");

    // A failing file-system query: both labels red.
    machine.disk.reset();
    update_resources_info(*app.system_tab);
    checks.expect(text_of(tab->disk_space_label) == "Ошибка проверки" && colour_of(tab->disk_space_label) == "red",
                  "disk error");
    checks.expect(text_of(tab->memory_label) == "Ошибка проверки", "memory error too");

    // Hidden: nothing is measured, the labels keep their values.
    machine.disk = DiskUsage{100 * GIB, 10 * GIB, 90 * GIB};
    tcl_call({app.notebook, "select", app.frame_of(TAB_MAIN)});
    test::pump_until([&] { return tk_value({app.notebook, "select"}) == app.frame_of(TAB_MAIN); });
    update_resources_info(*app.system_tab);
    checks.expect(text_of(tab->disk_space_label) == "Ошибка проверки", "hidden tab keeps its values");
  });
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(SystemTab, FactsAreGatheredOnAWorkerAndApplied) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  test::FakeTools tools;  // an empty search path: no Wine, no Astra tools
  auto result = test::with_window("auto", [&](ChildChecks& checks) {
    test::ScopedEnv path("PATH", tools.bin_dir().string());
    test::start_window_logger(dir.path());
    SystemWindow machine(dir.path() / "machine");
    Application app(machine.options(dir.path()));
    auto tab = app.system_tab;
    if (!tab) {
      checks.expect(false, "no tab");
      return;
    }
    const auto& labels = tab->labels;
    checks.expect(text_of(labels.at("distro_label")) == "Определение...", "waiting text");
    bool applied = false;
    update_system_info(*app.system_tab, [&] { applied = true; });
    checks.expect(test::pump_until([&] { return applied; }), "facts applied");
    const std::pair<const char*, const char*> expected[] = {
        {"distro_label", "Astra Linux 1.8"},   {"distro_version_label", "1.8.1"},
        {"hostname_label", "ws01"},            {"security_level_label", "усиленный"},
        {"execution_label", "Desktop"},        {"cpu_info_label", "2 × Test CPU"},
        {"total_memory_label", "4.0 ГБ ОЗУ"},  {"manufacturer_label", "Неизвестно"},
        {"wine_version_label", "Не установлен"}, {"wine_path_label", "Не установлен"},
        {"wineprefix_label", "Не установлен"}, {"wine_proc_label", "неактивны"},
    };
    for (const auto& [label, text] : expected)
      checks.expect(text_of(labels.at(label)) == text, std::string(label) + ": " + text_of(labels.at(label)));
    checks.expect(colour_of(labels.at("wine_version_label")) == "grey", "no wine: grey");
  });
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(SystemTab, RefreshTimersThroughTheTimerSeam) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("auto", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    SystemWindow machine(dir.path() / "machine");
    test::ManualClock clock(0.0);
    auto timers = std::make_shared<test::FakeScheduler>(clock);
    ApplicationOptions options = machine.options(dir.path());
    options.timers = timers;
    Application app(std::move(options));
    auto before = timers->pending_delays();
    start_background_resource_update(*app.system_tab);
    auto armed = timers->pending_delays();
    for (auto d : before) armed.erase(std::find(armed.begin(), armed.end(), d));
    std::sort(armed.begin(), armed.end());
    checks.expect(armed == std::vector<int>({1000, 2000}), "gauges at 1000 ms, facts at 2000 ms");

    // The gauge pass re-arms by the selected tab.
    tcl_call({app.notebook, "select", app.frame_of(TAB_SYSTEM)});
    checks.expect(next_gauge_delay_ms(app) == 500, "shown: 500 ms");
    tcl_call({app.notebook, "select", app.frame_of(TAB_MAIN)});
    checks.expect(next_gauge_delay_ms(app) == 5000, "hidden: 5000 ms");

    // The facts re-arm 30 s after their labels are applied.
    timers->advance(2.0);
    checks.expect(test::pump_until([&] {
                    timers->run_posted();
                    auto pending = timers->pending_delays();
                    return std::count(pending.begin(), pending.end(), 30000) == 1;
                  }),
                  "facts re-armed at 30000 ms");
    checks.expect(text_of(app.system_tab->labels.at("distro_label")) == "Astra Linux 1.8", "applied first");
  });
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

TEST(SystemTab, SystemMonitorButton) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  struct Case {
    const char* what;
    const char* running;   // monitor pgrep finds, or null
    const char* installed; // program on the search path, or null
    const char* stage;
    const char* colour;
  };
  const Case cases[] = {
      {"one runs: raised, nothing started", "lxtask", nullptr, "Ожидание...", nullptr},
      {"none runs, one installed: started by sudo", nullptr, "xfce4-taskmanager", "Системный монитор запущен", "green"},
      {"only htop: not offered", nullptr, "htop", "Системный монитор не найден", "orange"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeTools tools;
    if (c.installed) tools.add(c.installed);
    auto result = test::with_window("auto", [&](ChildChecks& checks) {
      test::ScopedEnv path("PATH", tools.bin_dir().string());
      test::start_window_logger(dir.path());
      SystemWindow machine(dir.path() / "machine");
      machine.command_exit = [&](const std::vector<std::string>& argv) {
        if (argv[0] == "pgrep") return c.running && argv.back() == c.running ? 0 : 1;
        if (argv[0] == "xdotool" && argv[1] == "search") return 0;
        return 1;
      };
      Application app(machine.options(dir.path()));
      open_system_monitor(*app.system_tab);
      if (c.colour) {
        checks.expect(test::pump_until([&] { return text_of(app.panel.wine_stage_label) == c.stage; }),
                      std::string("stage: ") + text_of(app.panel.wine_stage_label));
        checks.expect(colour_of(app.panel.wine_stage_label) == c.colour, "stage colour");
      } else {
        checks.expect(test::pump_until([&] { return machine.ran("xdotool"); }), "the window tools were asked");
        checks.expect(text_of(app.panel.wine_stage_label) == c.stage, "stage unchanged");
      }
      const bool started = std::string(c.stage) == "Системный монитор запущен";
      const auto launched = machine.launched_now();
      checks.expect(started == (launched.size() == 1), "started only when none ran");
      if (started) checks.expect(launched[0] == std::vector<std::string>{"sudo", c.installed}, "as sudo <name>");
    });
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }
}

// The real pgrep and xdotool: a small wish window titled as a monitor and
// running under its name is raised above a window that covered it, and
// nothing is started. (The window's heartbeat during the press is measured by
// the system tab benchmark.)
TEST(SystemTab, RunningMonitorIsRaisedByTheRealWindowTools) {
  QVT_XVFB_OR_SKIP(display);
  if (find_program("xdotool").empty() || find_program("wish").empty()) GTEST_SKIP() << "xdotool or wish missing";
  test::TempDir dir;
  // Its command line holds the name, so pgrep -f finds it.
  const fs::path script = dir.path() / "lxtask";
  const fs::path ready = dir.path() / "ready";
  write_machine_file(script, "wm title . lxtask\nwm geometry . 300x200+0+0\n. configure -background #ff00ff\n"
                     "update\nclose [open " + ready.string() + " w]\n");
  const pid_t monitor = test::fork_child([&] {
    ::execlp("wish", "wish", script.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  ASSERT_GT(monitor, 0);
  test::FakeTools tools;  // a monitor that must not be started
  tools.add("gnome-system-monitor");
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::ScopedEnv path("PATH", tools.path_env());
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    checks.expect(test::pump_until([&] { return fs::exists(ready); }), "the monitor's window is up");
    auto colour_at = [&](int x, int y) {
      auto shot = test::ScreenShot::take(display.display(), "system_monitor_raise", nullptr);
      return shot ? shot->colour_at(x, y) : std::string();
    };
    tcl_call({"toplevel", ".cover", "-background", "#00ff00"});
    tcl_call({"wm", "geometry", ".cover", "300x200+0+0"});
    checks.expect(test::pump_until([&] { return colour_at(150, 100) == "#00ff00"; }), "covered");
    // The tools run as the tab runs them, with their 1 s limits; the test only
    // sees when a press has run its last tool. A press is repeated when one of
    // its tools ran out of time (a loaded machine) or when pgrep -f found
    // another monitor's name first (any process on the machine that names one,
    // such as another test's pgrep): neither press could raise this window. A
    // press that looked for lxtask and whose tools all answered must raise it.
    struct Press {
      std::mutex mutex;
      bool done = false, unsure = false;
    };
    auto press = std::make_shared<Press>();
    app.system_tab->sources.run_command = [press](const std::vector<std::string>& argv,
                                                  std::chrono::milliseconds timeout, std::string* out) {
      ChildRun run = ChildProcess::run(argv, timeout);
      if (out) *out = run.out;
      const bool failed = !run.exited() || run.exit_code != 0;
      const bool tool = argv.size() > 1 && (argv[0] == "wmctrl" || argv[0] == "xdotool");
      const bool search = tool && argv[1] == "search";
      const bool last = tool && (argv[1] == "-i" || argv[1] == "windowraise" || (search && (failed || run.out.empty())));
      std::lock_guard lock(press->mutex);
      press->unsure |= (tool && run.end == ChildRun::End::timed_out) || (search && argv.back() != "lxtask");
      press->done |= last;
      return run.exited() ? run.exit_code : -1;
    };
    auto pressed = [press](bool* unsure) {
      std::lock_guard lock(press->mutex);
      if (unsure) *unsure = press->unsure;
      return press->done;
    };
    bool raised = false;
    for (int attempt = 0; attempt < 10 && !raised; ++attempt) {
      {
        std::lock_guard lock(press->mutex);
        press->done = press->unsure = false;
      }
      open_system_monitor(*app.system_tab);
      if (!checks.expect(test::pump_until([&] { return pressed(nullptr); }), "the press ran its tools")) break;
      bool unsure = false;
      pressed(&unsure);
      if (unsure) {
        raised = colour_at(150, 100) == "#ff00ff";
        continue;
      }
      raised = test::pump_until([&] { return colour_at(150, 100) == "#ff00ff"; });
      break;
    }
    checks.expect(raised, "the monitor's window on top");
    checks.expect(tools.calls().empty(), "nothing started");
    checks.expect(text_of(app.panel.wine_stage_label) == "Ожидание...", "stage unchanged");
  });
  ::kill(monitor, SIGTERM);
  test::wait_exit_code(monitor);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

// In the sandbox, with no monitor running: only htop in /usr/local/bin is
// not offered; a recording xfce4-taskmanager there is started by the real
// sudo as root and the stage line says so.
TEST(SystemTab, MonitorStartedByTheRealSudoInTheSandbox) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir tmp;
  const fs::path started = tmp / "started";
  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "light";
  options.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  options.timeout = std::chrono::minutes(10);
  auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        auto recorder = [&](const std::string& name) {
          const fs::path program = fs::path("/usr/local/bin") / name;
          write_machine_file(program, "#!/bin/sh\necho \"" + name + " $(id -u) $SUDO_COMMAND\" >> " + started.string() + "\n");
          fs::permissions(program, fs::perms(0755));
        };
        std::string why;
        if (!checks.expect(tcl_init(&why), "Tcl: " + why)) return checks.exit_code();
        set_toolkit_loaded(true);
        test::start_window_logger(tmp.path());
        Application app(test::window_options_in(tmp.path()));

        recorder("htop");
        open_system_monitor(*app.system_tab);
        checks.expect(test::pump_until([&] { return text_of(app.panel.wine_stage_label) == "Системный монитор не найден"; }),
                      "only htop: " + text_of(app.panel.wine_stage_label));
        checks.expect(colour_of(app.panel.wine_stage_label) == "orange", "orange");

        recorder("xfce4-taskmanager");
        open_system_monitor(*app.system_tab);
        // The shell creates the record before its echo writes the line: wait
        // for the whole line, not for the file.
        const auto record = [&] {
          std::ifstream in(started);
          std::stringstream text;
          text << in.rdbuf();
          return text.str();
        };
        checks.expect(test::pump_until([&] { return record().ends_with("\n"); }), "a monitor was started");
        checks.expect(test::pump_until([&] { return text_of(app.panel.wine_stage_label) == "Системный монитор запущен"; }),
                      "stage: " + text_of(app.panel.wine_stage_label));
        checks.expect(colour_of(app.panel.wine_stage_label) == "green", "green");
        checks.expect(record() == "xfce4-taskmanager 0 /usr/local/bin/xfce4-taskmanager\n",
                      "started once, as root by sudo: " + record());
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(SystemTab, FileContentDialog) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  write_machine_file(dir.path() / "ptrace_scope", "0\n");
  struct Case {
    const char* what;
    Json config;
    std::string current;  // the "Текущее значение" line
    const char* colour;
  };
  const Case cases[] = {
      {"equal after the trailing newline", Json{{"check_paths", {(dir.path() / "ptrace_scope").string()}}, {"check_value", "0"}},
       "Текущее значение: 0", "#00aa00"},
      {"another value", Json{{"path", (dir.path() / "ptrace_scope").string()}, {"check_value", "1"}}, "Текущее значение: 0",
       "#ff4444"},
      {"missing file", Json{{"path", (dir.path() / "none").string()}, {"check_value", "1"}},
       "Текущее значение: Файл не существует: " + (dir.path() / "none").string(), "#ff4444"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = test::with_window("auto", [&](ChildChecks& checks) {
      test::start_window_logger(dir.path());
      SystemWindow machine(dir.path() / "machine");
      Application app(machine.options(dir.path()));
      tcl_call({"wm", "deiconify", app.root});
      _show_system_config_content(app, "ptrace", c.config);
      const std::string dialog = ".file_content1";
      checks.expect(tk_value({"winfo", "exists", dialog}) == "1", "dialog open");
      checks.expect(tk_value({"wm", "title", dialog}) == "Содержимое файла: ptrace", "title");
      checks.expect(text_of(dialog + ".current") == c.current, "current: " + text_of(dialog + ".current"));
      checks.expect(colour_of(dialog + ".current") == c.colour, "colour");
      checks.expect(test::pump_until([&] { return tk_value({"winfo", "ismapped", dialog}) == "1"; }), "shown");
      tcl_call({dialog + ".close", "invoke"});
      checks.expect(tk_value({"winfo", "exists", dialog}) == "0", "Закрыть closes it");
    });
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }
  // A component without any path opens nothing.
  auto result = test::with_window("auto", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    SystemWindow machine(dir.path() / "machine");
    Application app(machine.options(dir.path()));
    _show_system_config_content(app, "nothing", Json::object());
    checks.expect(tk_value({"winfo", "children", app.root}).find("file_content") == std::string::npos, "no dialog");
  });
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

// At 1024x768 with the window at its minimum, real-length values (an Astra
// release name, a 40-character processor model, a long graphics line, vendor
// strings and a prefix path without spaces) wrap inside their fact columns
// and the gauges keep room for their longest labels: nothing on the tab is
// clipped. The file-content dialog over a long path fits too.
TEST(SystemTab, LongValuesFitAt1024x768) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  // The prefix and Wine paths below live in the test's folder; under /tmp
  // they have a set length wherever TMPDIR points (a longer one wraps the
  // prefix to one more line than the values this test is about).
  test::ScopedEnv tmp("TMPDIR", "/tmp");
  test::TempDir dir;
  test::FakeTools tools;
  auto prints = [](std::string text, int exit_code = 0) {
    test::FakeToolBehaviour fake;
    fake.exit_code = exit_code;
    fake.stdout_text = std::move(text);
    return fake;
  };
  tools.add("lspci", prints("00:02.0 VGA compatible controller: Intel Corporation CometLake-S GT2 [UHD Graphics 630] "
                            "(rev 05)\n"));
  tools.add("wine", prints("wine-9.0 (Staging)\n"));
  tools.add("hostnamectl", prints("", 1));
  const fs::path prefix = dir.path() / "home/operator/.wine-tovrix";
  fs::create_directories(prefix);
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::ScopedEnv path("PATH", tools.path_env());
    test::start_window_logger(dir.path());
    build_catalog_tables(Json{{"components", Json::array({{{"id", "tovrix_wineprefix"},
                                                          {"category", "wine_environment"},
                                                          {"wineprefix_path", prefix.string()}}})},
                              {"archives", Json::array()}},
                         std::nullopt);
    SystemWindow machine(dir.path() / "machine");
    write_machine_file(machine.root / "etc/os-release",
               "PRETTY_NAME=\"Astra Linux Special Edition 1.8.1.16 (Воронеж)\"\nVERSION=\"1.8.1.16 (Воронеж)\"\n");
    std::string cpuinfo;
    for (int i = 0; i < 8; ++i)
      cpuinfo += "processor : " + std::to_string(i) + "\nmodel name : Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz\n\n";
    write_machine_file(machine.root / "proc/cpuinfo", cpuinfo);
    write_machine_file(machine.root / "proc/meminfo", "MemTotal: 16318464 kB\nMemAvailable: 987654 kB\n");
    write_machine_file(machine.root / "sys/class/dmi/id/sys_vendor", "Gigabyte Technology Co., Ltd.\n");
    write_machine_file(machine.root / "sys/class/dmi/id/product_name", "B460M DS3H V2 (To Be Filled By O.E.M.)\n");
    write_machine_file(machine.root / "sys/class/dmi/id/product_version", "Default string Default string\n");
    machine.disk = DiskUsage{467 * GIB + GIB / 3, 452 * GIB, 15 * GIB + GIB / 5};
    Application app(machine.options(dir.path()));
    tcl_call({"wm", "geometry", ".", "1000x600+0+0"});
    tcl_call({"wm", "deiconify", "."});
    auto tab = app.system_tab;
    checks.expect(tab != nullptr, "the tab is built");
    if (!tab) return;
    tcl_call({app.notebook, "select", app.frame_of(TAB_SYSTEM)});
    checks.expect(test::pump_until([&] { return tk_value({"winfo", "viewable", tab->disk_space_label}) == "1"; }),
                  "tab shown");
    bool applied = false;
    update_system_info(*app.system_tab, [&] { applied = true; });
    checks.expect(test::pump_until([&] { return applied; }), "facts applied");
    update_resources_info(*app.system_tab);
    const std::pair<const char*, std::string> long_values[] = {
        {"distro_label", "Astra Linux Special Edition 1.8.1.16 (Воронеж)"},
        {"cpu_info_label", "8 × Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz"},
        {"gpu_label", "Intel Corporation CometLake-S GT2 [UHD Graphics..."},
        {"manufacturer_label", "Gigabyte Technology Co., Ltd."},
        {"wineprefix_label", prefix.string()},
    };
    for (const auto& [label, text] : long_values)
      checks.expect(text_of(tab->labels.at(label)) == text, std::string(label) + ": " + text_of(tab->labels.at(label)));
    // The wraps follow the cells' sizes, which settle over a few passes.
    checks.expect(test::pump_until([&] { return test::judge_layout(".").empty(); }), "layout settles");
    for (const auto& problem : test::judge_layout(".")) checks.expect(false, problem);
    // The groups are stacked in the tab: a value pushed below its bottom edge
    // would be cut off though wide enough.
    const auto frame = test::screen_rect(tab->frame);
    for (const auto& [attribute, label] : tab->labels) {
      const auto r = test::screen_rect(label);
      checks.expect(r.y >= frame.y && r.y + r.height <= frame.y + frame.height,
                    attribute + " inside the tab: " + std::to_string(r.y + r.height) + " > " +
                        std::to_string(frame.y + frame.height));
    }
    tcl_call({"update"});
    std::string error;
    checks.expect(test::ScreenShot::take(display.display(), "system_tab_1000x600", &error).has_value(), error);

    write_machine_file(prefix / "ptrace_scope", "0\n");
    _show_system_config_content(app, "ptrace", Json{{"path", (prefix / "ptrace_scope").string()},
                                                    {"check_value", "1"},
                                                    {"name", "Ограничение трассировки процессов (ptrace_scope)"}});
    const std::string dialog = ".file_content1";
    checks.expect(test::pump_until([&] { return tk_value({"winfo", "viewable", dialog}) == "1"; }), "dialog shown");
    tcl_call({"update"});
    for (const auto& problem : test::judge_layout(dialog)) checks.expect(false, "dialog: " + problem);
  });
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

// "Проверка обновлений" hands over to the update-check window's opener and
// is one of the buttons that rest while an operation runs.
TEST(SystemTab, UpdateCheckButtonOpensTheWindowOnlyWhileIdle) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    SystemWindow machine(dir.path() / "machine");
    ApplicationOptions options = machine.options(dir.path());
    int opened = 0;
    options.hooks.open_update_check_window = [&opened](Application&) { ++opened; };
    Application app(std::move(options));
    checks.expect(tk_value({app.system_tab->update_check_button, "cget", "-text"}) == "Проверка обновлений", "caption");
    tcl_call({app.system_tab->update_check_button, "invoke"});
    checks.expect(opened == 1, "the opener ran");

    set_process_state(ProcessState::installing);
    checks.expect(tk_value({app.system_tab->update_check_button, "cget", "-state"}) == "disabled",
                  "resting during an install");
    tcl_call({app.system_tab->update_check_button, "invoke"});
    checks.expect(opened == 1, "a disabled button opens nothing");
    set_process_state(ProcessState::idle);
    checks.expect(tk_value({app.system_tab->update_check_button, "cget", "-state"}) == "normal", "back at idle");
  });
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
}

// The Wine process line is kept current by a periodic task that only `full`
// registers. In the sandbox's own PID namespace, with programs named wine
// and wineserver running, `full` lists both in orange; `light` lets the time
// of that registration pass and keeps "неактивны".
TEST(SystemTab, ProcessLineFollowsRunningProgramsOnlyInFull) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  for (const std::string variant : {"full", "light"}) {
    SCOPED_TRACE(variant);
    test::TempDir tmp;
    test::SandboxOptions options;
    options.share = {tmp.path().string()};
    options.env["DISPLAY"] = display.display();
    options.env["QVT_UI_VARIANT"] = variant;
    options.timeout = std::chrono::minutes(10);
    auto result = test::run_in_sandbox(
        [&]() -> int {
          ChildChecks checks;
          std::vector<ChildProcess> programs;
          for (const char* name : {"wine", "wineserver"}) {
            fs::copy_file("/bin/sleep", tmp / name, fs::copy_options::overwrite_existing);
            ChildStart start;
            start.argv = {(tmp / name).string(), "300"};
            std::string error;
            auto program = ChildProcess::start(start, &error);
            if (!checks.expect(program.has_value(), error)) return checks.exit_code();
            checks.expect(test::wait_for_exec(program->pid(), name), std::string(name) + " runs");
            programs.push_back(std::move(*program));
          }
          std::string why;
          if (!checks.expect(tcl_init(&why), "Tcl: " + why)) return checks.exit_code();
          set_toolkit_loaded(true);
          test::start_window_logger(tmp.path());
          SystemWindow machine(tmp / "machine");
          Application app(machine.options(tmp.path()));
          tcl_call({app.notebook, "select", app.frame_of(TAB_SYSTEM)});
          const std::string label = app.system_tab->labels.at("wine_proc_label");
          if (variant == "full") {
            checks.expect(test::pump_until([&] {
                            return text_of(label) == "wine, wineserver" || text_of(label) == "wineserver, wine";
                          }),
                          "both names: " + text_of(label));
            checks.expect(colour_of(label) == "orange", "orange: " + colour_of(label));
          } else {
            // Armed after the window's own timer of the same delay, so it fires after that one.
            bool passed = false;
            app.timers().schedule_after(1500, [&passed] { passed = true; });
            checks.expect(test::pump_until([&] { return passed; }), "the registration time passed");
            checks.expect(!app.tab_update_manager->has_task("wine_processes"), "no process task in light");
            checks.expect(text_of(label) == "неактивны", "kept: " + text_of(label));
          }
          for (auto& program : programs) program.kill_process_tree(std::chrono::milliseconds(0));
          set_global_progress_manager(nullptr);
          return checks.exit_code();
        },
        options);
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  }
}

// The Wine process line with the real Wine of this machine, in the sandbox's
// own PID namespace (this machine may run Wine itself), over a prefix that
// wineboot made first. Debian runs its Wine as wine64 and wineserver64, and a
// program started by `wine` goes by its Windows name, so the line lists Wine's
// own executables and the Windows programs its loader runs (the server, the
// device hosts, notepad), never a process that only names Wine in its
// arguments. Its colour follows the count: one green, two or three orange, more red.
TEST(SystemTab, WineProcessLineWithTheRealWine) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  if (!fs::exists("/usr/bin/wine") || !fs::exists("/usr/bin/wineserver")) GTEST_SKIP() << "no Wine here";
  test::TempDir tmp;
  const fs::path prefix = tmp / "prefix";
  test::SandboxOptions options;
  options.share = {tmp.path().string()};
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "full";
  options.env["WINEPREFIX"] = prefix.string();
  options.env["WINEDEBUG"] = "-all";
  options.env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";  // no Mono or Gecko installer dialogs
  options.timeout = std::chrono::minutes(20);
  auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        auto run = [&](std::vector<std::string> argv) {
          ChildStart request;
          request.argv = std::move(argv);
          request.out = ChildOutput::discarded;
          request.err = ChildOutput::discarded;
          ChildLimits limits;
          limits.timeout = std::chrono::minutes(10);  // wineboot takes under a minute on a busy machine
          const ChildRun done = ChildProcess::run(request, limits);
          return done.exited() ? done.exit_code : -1;
        };
        auto named = [](const std::string& name) {
          for (const auto& process : list_processes())
            if (process.name == name && process.state != 'Z') return true;
          return false;
        };
        // The Wine processes of this sandbox, zombies aside.
        auto wine_left = [] {
          std::vector<pid_t> left;
          for (const auto& process : list_processes())
            if (process.state != 'Z' &&
                (process.name.rfind("wine", 0) == 0 || process.name.find(".exe") != std::string::npos))
              left.push_back(process.pid);
          return left;
        };
        if (!checks.expect(run({"wineboot", "-i"}) == 0, "wineboot made the prefix")) return checks.exit_code();
        // Wine ends on its own: once wineboot is gone the server ends the
        // session's services, then itself. Killing it instead races the
        // services still starting programs (see the end of the test).
        run({"wineserver", "-w"});
        checks.expect(test::wait_until([&] { return wine_left().empty(); }),
                      "the prefix's server and its clients ended");

        std::string why;
        if (!checks.expect(tcl_init(&why), "Tcl: " + why)) return checks.exit_code();
        set_toolkit_loaded(true);
        test::start_window_logger(tmp.path());
        SystemWindow machine(tmp / "machine");
        ApplicationOptions window_options = machine.options(tmp.path());
        // Only the test refreshes the line: the window's own refresh each
        // second could answer after a reset below with a listing taken before
        // it (its workers answer in the order they end).
        window_options.hooks.update_wine_processes = nullptr;
        Application app(window_options);
        const std::string label = app.system_tab->labels.at("wine_proc_label");
        // Refreshes the line from a reset text and waits for the answer.
        auto refresh = [&] {
          tcl_call({label, "configure", "-text", "…"});
          update_wine_processes(*app.system_tab);
          checks.expect(test::pump_until([&] { return text_of(label) != "…"; }), "the line answered");
          return text_of(label);
        };

        // Words in arguments do not make a Wine process: this test's own filter,
        // and an editor-like process following a file named after Wine.
        const fs::path notes = tmp / "Wine" / "wine-notes.txt";
        fs::create_directories(notes.parent_path());
        std::ofstream(notes) << "notes\n";
        ChildStart follower;
        follower.argv = {"tail", "-f", notes.string()};
        follower.out = ChildOutput::discarded;
        follower.err = ChildOutput::discarded;
        std::string follower_error;
        auto tail = ChildProcess::start(follower, &follower_error);
        checks.expect(tail.has_value() && test::wait_for_exec(tail->pid(), "tail"), "tail: " + follower_error);
        {
          const std::string first = refresh();
          checks.expect(first == "неактивны" && colour_of(label) == "grey", "nothing running: " + first + " " + colour_of(label));
        }

        run({"wineserver", "-p"});  // a persistent server, on its own
        checks.expect(test::wait_until([&] { return named("wineserver64"); }), "wineserver runs");
        {
          const std::string alone = refresh();
          checks.expect(alone == "wineserver64" && colour_of(label) == "green", "the server alone: " + alone);
        }

        ChildStart notepad;
        notepad.argv = {"wine", "notepad"};
        notepad.out = ChildOutput::discarded;
        notepad.err = ChildOutput::discarded;
        std::string error;
        auto program = ChildProcess::start(notepad, &error);
        checks.expect(program.has_value(), "wine notepad: " + error);
        checks.expect(test::wait_until([&] { return named("notepad.exe") && named("winedevice.exe"); }),
                      "a Windows program and its device host run");
        const std::string line = refresh();
        std::vector<std::string> names;
        for (std::size_t from = 0; from <= line.size();) {
          const std::size_t comma = line.find(", ", from);
          names.push_back(line.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
          if (comma == std::string::npos) break;
          from = comma + 2;
        }
        checks.expect(std::count(names.begin(), names.end(), "wineserver64") == 1 &&
                          std::count(names.begin(), names.end(), "winedevice.exe") >= 1 &&
                          std::count(names.begin(), names.end(), "notepad.exe") == 1,
                      "server, device host and the Windows program listed: " + line);
        checks.expect(std::none_of(names.begin(), names.end(), [](const std::string& n) { return n == "tail"; }),
                      "a process with Wine only in its arguments is not listed: " + line);
        checks.expect(colour_of(label) == (names.size() <= 3 ? "orange" : "red"), "colour by count: " + colour_of(label));

        // The program first: its loader, left without a server, would start a new one.
        if (program) program->kill_process_tree(std::chrono::milliseconds(0));
        if (tail) tail->kill_process_tree(std::chrono::milliseconds(0));
        // A persistent server does not end on its own. Its clients end when
        // it is gone, except one it leaves in the middle of its start-up (the
        // services may still be starting one): that one, still named wine64,
        // waits for good for a reply on a pipe whose other end it holds
        // itself. Whatever is left is ended here.
        run({"wineserver", "-k"});
        checks.expect(test::wait_until([&] {
                        const auto left = wine_left();
                        for (pid_t pid : left) ::kill(pid, SIGKILL);
                        return left.empty();
                      }),
                      "Wine ended");
        {
          const std::string ended = refresh();
          checks.expect(ended == "неактивны" && colour_of(label) == "grey", "all ended: " + ended);
        }
        set_global_progress_manager(nullptr);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
