// The folder a double click opens, over a temporary home and prefix, and the
// start of the file manager on it.
#include "gui/tabs/programs/component_path.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/config/catalog.h"
#include "core/process/proc_info.h"
#include "core/process/process_runner.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/files/log_capture.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// A file that cannot be opened reads as an empty string instead of an error, so the polling
// conditions below may call this before the file manager has created its record.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A stand-in file manager that appends its arguments' count and each argument
// to `record`, one per line.
void write_recording_fly_fm(const fs::path& program, const fs::path& record, const std::string& extra = "") {
  // `extra` runs before the braces, so whatever it writes lands ahead of the count. For the single
  // argument "/t/a b" the group appends "1" and then "/t/a b". Appending matters: a second start
  // adds lines instead of hiding the first, so a test that compares the whole text also notices an
  // unwanted launch. The record path stands in single quotes and so must not contain one itself.
  std::ofstream script(program);
  script << "#!/bin/sh\n" << extra << "{ echo \"$#\"; printf '%s\\n' \"$@\"; } >> '" << record.string() << "'\n";
  // Closing flushes the text and gives up the write descriptor; Linux can refuse to execute a file
  // that is still open for writing.
  script.close();
  // Other users need read and execute rights as well: the sandbox test below has this script run
  // by an account other than the one that wrote it.
  fs::permissions(program, fs::perms(0755));
}

// No child of this process is left, not even an ended one waiting to be reaped.
bool no_children() { return list_descendants(::getpid()).empty(); }

TEST(WineComponentPath, FolderByTheFormOfTheGivenPath) {
  test::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path prefix = dir.path() / "prefix";
  // What is left out counts as much as what is created: "Program Files/New", "gone/folder" and
  // "x.dll" do not exist, so their rows in the table go through the handling of missing paths.
  fs::create_directories(home / "Apps/Tool");
  fs::create_directories(prefix / "drive_c/Program Files/Tovrix");
  fs::create_directories(prefix / "drive_c/windows/system32");
  std::ofstream(prefix / "drive_c/Program Files/Tovrix/tovrix.exe") << "x";
  std::ofstream(prefix / "drive_c/windows/system32/d3d.dll") << "x";
  fs::create_directories(dir.path() / "only/one_match");
  const fs::path own_prefix = dir.path() / "own";
  fs::create_directories(own_prefix / "drive_c/windows");
  // The default prefix is passed as a callable, not as a string, so the lookup can be put off
  // until a record needs it. `no_default` further down relies on this.
  const auto default_prefix = [&] { return prefix.string(); };
  struct Case {
    const char* name;
    Json record;
    std::optional<fs::path> want;
  };
  // Several rows differ from a neighbour in one respect. With neither path on disk, "New/new.exe"
  // loses its last part while "gone/folder" is kept whole. "one_*" finds the folder "one_match"
  // and opens it, whereas "*.exe" finds nothing and falls back to the folder holding the pattern.
  // An existing library under windows is the exception to opening a folder: "system32/d3d.dll"
  // yields the file itself, and the missing "x.dll" yields system32.
  const Case cases[] = {
      {"~/ names the home", {{"check_paths", {"~/Apps/Tool"}}}, home / "Apps/Tool"},
      {"drive_c/ lies in the prefix", {{"check_paths", {"drive_c/Program Files/Tovrix"}}},
       prefix / "drive_c/Program Files/Tovrix"},
      {"an existing file opens its folder", {{"check_paths", {(prefix / "drive_c/Program Files/Tovrix/tovrix.exe").string()}}},
       prefix / "drive_c/Program Files/Tovrix"},
      {"a missing file name opens its folder", {{"check_paths", {"drive_c/Program Files/New/new.exe"}}},
       prefix / "drive_c/Program Files/New"},
      {"a missing folder stays", {{"check_paths", {(dir.path() / "gone/folder").string()}}}, dir.path() / "gone/folder"},
      {"a wildcard takes its match", {{"check_paths", {(dir.path() / "only/one_*").string()}}},
       dir.path() / "only/one_match"},
      {"a file pattern without a match opens its folder", {{"check_paths", {(dir.path() / "only/*.exe").string()}}},
       dir.path() / "only"},
      {"`path` when there are no check paths", {{"path", "~/Apps"}}, home / "Apps"},
      {"the record's own prefix", {{"wineprefix_path", own_prefix.string()}, {"check_paths", {"drive_c/windows"}}},
       own_prefix / "drive_c/windows"},
      {"a library under windows", {{"category", "wine_config"}, {"library_path", "system32/d3d.dll"}},
       prefix / "drive_c/windows/system32/d3d.dll"},
      {"a missing library: its folder", {{"category", "wine_config"}, {"library_path", "drive_c/windows/system32/x.dll"}},
       prefix / "drive_c/windows/system32"},
      {"a prefix opens its drive_c",
       {{"category", "wine_environment"}, {"check_method", "wineprefix"}, {"check_paths", {"drive_c/windows"}}},
       prefix / "drive_c"},
      {"no path at all", {{"name", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = component_open_path(c.record, home.string(), default_prefix);
    if (c.want)
      EXPECT_EQ(got.value_or("<none>"), c.want->string()) << c.name;
    else
      EXPECT_FALSE(got.has_value()) << c.name;
  }
  // Without tovrix_wineprefix the default prefix cannot be told: a record
  // without a prefix of its own opens nothing, one with its own never asks.
  const auto no_default = []() -> std::string { throw std::runtime_error("нет tovrix_wineprefix"); };
  // The callback's exception has to reach the caller; turning it into an empty result would make
  // an unknown prefix look like a record without a path.
  EXPECT_THROW(component_open_path(Json{{"check_paths", {"drive_c/windows"}}}, home.string(), no_default),
               std::runtime_error);
  // Since `no_default` throws whenever it is called, getting a value back proves that it was not
  // consulted.
  EXPECT_EQ(component_open_path(Json{{"wineprefix_path", own_prefix.string()}, {"check_paths", {"drive_c/windows"}}},
                                home.string(), no_default)
                .value_or(""),
            (own_prefix / "drive_c/windows").string());
  // A relative path is taken against the current folder.
  const auto relative = component_open_path(Json{{"check_paths", {"rel/folder"}}}, home.string(), default_prefix);
  EXPECT_EQ(relative.value_or(""), (fs::current_path() / "rel/folder").string());
}

TEST(WineComponentPath, FileManagerGetsTheFolderAsOneArgument) {
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path record = dir.path() / "argv";
  {
    // The script writes to a ".tmp" name and then renames it. A rename within one folder is
    // atomic, so as soon as the record exists it holds both lines and the wait below cannot catch
    // it half written. The enclosing block closes the stream before the script is run.
    std::ofstream script(bin / "fly-fm");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << ".tmp'\nmv '" << record.string()
           << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(bin / "fly-fm", fs::perms::owner_all);
  // Passed through a shell without quoting, this name would be split at the blank, cut at ";" and
  // have "$(id)" replaced, so the count or the text recorded would differ.
  const fs::path folder = dir.path() / "a b;$(id)";
  fs::create_directories(folder);
  std::ofstream(folder / "file.txt") << "x";
  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  // Cleared so that the outcome does not depend on whether the test run itself was started through
  // sudo.
  test::ScopedEnv sudo_user("SUDO_USER", std::nullopt);
  // The path of a file goes in, and the assertions below expect the folder around it to come out.
  _open_component_path((folder / "file.txt").string());
  // The launch returns without waiting for the file manager, hence the polling. It is an ASSERT
  // because without a record the two lines read next would mean nothing.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); })) << "fly-fm ran";
  std::ifstream in(record);
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, folder.string());

  // Without the file manager: the error line.
  test::ScopedEnv empty_path("PATH", (dir.path() / "nothing").string());
  // The capture starts after the successful launch, so the text it returns belongs to the failing
  // call, made with a PATH that names a folder nobody created.
  test::LogCapture capture;
  _open_component_path(folder.string());
  EXPECT_NE(capture.finish().find("Ошибка открытия папки: "), std::string::npos);
}

// Double clicks on the shown tree, made by `event generate`: a component's
// row opens its folder; archive, section and instance rows and a component
// without a path open nothing (that one says so in both logs).
TEST(WineComponentPath, DoubleClicksOnTheTreeOpenAComponentsFolder) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path record = dir.path() / "opened";
  write_recording_fly_fm(bin / "fly-fm", record);
  const fs::path folder = dir.path() / "apps/a b";
  fs::create_directories(folder);
  std::ofstream(folder / "tool.exe") << "x";
  // Expectations inside the window body go through `checks`, not the gtest macros; the outer test
  // learns of failures from the exit code and prints the collected output.
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    test::ScopedEnv sudo_user("SUDO_USER", std::nullopt);
    test::start_window_logger(dir.path());
    Json components = Json::array();
    components.push_back({{"id", "wine"}, {"name", "Wine"}, {"category", "wine_environment"},
                          {"wineprefix_path", (dir.path() / "prefix").string()}});
    components.push_back({{"id", "tool"}, {"name", "Программа"}, {"check_paths", {(folder / "tool.exe").string()}}});
    components.push_back({{"id", "nopath"}, {"name", "Без пути"}});
    components.push_back({{"id", "tovrix_wineprefix"}, {"name", "Префикс"}, {"category", "wine_environment"},
                          {"wineprefix_path", (dir.path() / "prefix").string()}});
    // A template gets no click of its own in this test; the instance made from it further down
    // supplies the "wine__wine_app_t" row.
    components.push_back({{"id", "wine_app_t"}, {"name", "Шаблон"}, {"template", true}, {"default_path", "drive_c/T"},
                          {"install_method", "installer"}, {"uninstall_method", "remove_files"},
                          {"default_uninstall_paths", Json::array()}});
    Json archives = Json::array({{{"id", "kit"}, {"always_visible", true},
                                  {"local_path", (dir.path() / "kit.tar.gz").string()}}});
    build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
    ApplicationOptions options = test::window_options_in(dir.path());
    options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
    Application app(std::move(options));
    std::string gui_log;  // the window's small log, as its runner hands it over
    // The callback holds `gui_log` by reference, so the string is declared first and outlives the
    // runner.
    UniversalProcessRunner runner([&gui_log](std::string_view line) { gui_log += std::string(line) + "\n"; });
    app.set_universal_runner(&runner);
    // The instance must exist before the refresh on the next line, or the tree would have no row
    // for it. Its row id joins the parent "wine" and the template "wine_app_t" with two
    // underscores.
    app.component_installer->wine_app_manager.get_or_create_instance("wine", "wine_app_t");
    _update_wine_status(*app.wine_tab);
    const std::string tree = app.wine_tab->tree;
    // The tab has to be selected and the window shown at a real size, because a treeview reports
    // no bounding box for a row that is not visible.
    tcl_call({app.notebook, "select", app.frame_of(TAB_WINE)});
    tcl_call({"wm", "deiconify", "."});
    tcl_call({"wm", "geometry", ".", "1100x700+0+0"});
    // Both conditions are needed: a click sent to a hidden tree has no place to land, and one sent
    // before the binding exists would be lost without a trace.
    checks.expect(test::pump_until([&] {
                    return tk_value({"winfo", "viewable", tree}) == "1" && !tk_value({"bind", tree, "<Double-1>"}).empty();
                  }),
                  "the tree is shown and takes double clicks");
    // Clicks the middle of the row's "component" cell. A box of "20 40 200 20" gives the point
    // 120,50. For a row that is not visible Tk returns an empty string, sscanf then leaves the
    // zeros in place, and the height check reports it.
    auto double_click = [&](const std::string& item) {
      tcl_call({tree, "see", item});
      // Scrolling takes effect during event processing, so the box is read after an update.
      tcl_call({"update"});
      int x = 0, y = 0, w = 0, h = 0;
      std::sscanf(tk_value({tree, "bbox", item, "component"}).c_str(), "%d %d %d %d", &x, &y, &w, &h);
      checks.expect(h > 0, item + " has a place on screen");
      const std::string at_x = std::to_string(x + w / 2), at_y = std::to_string(y + h / 2);
      // Tk recognises <Double-1> by itself from two presses close together in time and place, so
      // plain press and release pairs go through the same binding a user's mouse would.
      for (int i = 0; i < 2; ++i) {
        tcl_call({"event", "generate", tree, "<ButtonPress-1>", "-x", at_x, "-y", at_y});
        tcl_call({"event", "generate", tree, "<ButtonRelease-1>", "-x", at_x, "-y", at_y});
      }
      tcl_call({"update"});
    };
    // Rows that open nothing come first; the component's row last, so once its
    // file manager has ended no earlier one can still be on its way.
    for (const char* item : {"archive:kit", "section_autonomous", "wine__wine_app_t", "nopath"})
      double_click(item);
    double_click("tool");
    // Neither condition is enough alone: the record appears while the script may still be writing,
    // and there are no children before the start either. Together they mean that the process has
    // ended and its output is complete.
    checks.expect(test::wait_until([&] { return fs::exists(record) && no_children(); }), "the file manager ran and ended");
    // Comparing the whole text rules out further launches, since each would have appended a count
    // and its arguments.
    checks.expect(read_text(record) == "1\n" + folder.string() + "\n", "only the tool's folder: " + read_text(record));
    const std::string missing = "Путь компонента nopath не найден";
    checks.expect(gui_log.find(missing) != std::string::npos, "in the window's log: " + gui_log);
    // The log file is polled, while the window's own text had to be there already at the check
    // above.
    checks.expect(test::wait_until([&] { return read_text(dir.path() / "analysis.log").find(missing) != std::string::npos; }),
                  "in the analysis log");
    // The window keeps a plain pointer to the runner, which is declared after `app` and therefore
    // destroyed before it; the pointer is taken back while both are alive.
    app.set_universal_runner(nullptr);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A double click on a system setting's row shows its file in the system
// tab's dialog: one modal window per double click, with the path, the
// expected value and the current one in green when they match, red when not.
TEST(WineComponentPath, DoubleClickOnASystemSettingShowsItsFile) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  const fs::path ptrace = dir.path() / "ptrace_scope";
  const fs::path swappiness = dir.path() / "swappiness";
  // Both files end in a newline, yet the dialog is expected to show the bare value, "0" or "60".
  std::ofstream(ptrace) << "0\n";
  std::ofstream(swappiness) << "60\n";
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Json components = Json::array();
    // This setting matches its file ("0" against "0") and the next one does not ("10" against
    // "60"), which covers both colours.
    components.push_back({{"id", "ptrace_scope"}, {"name", "Разрешение ptrace для Wine"}, {"category", "system_config"},
                          {"check_method", "system_config"}, {"check_paths", {ptrace.string()}}, {"check_value", "0"}});
    components.push_back({{"id", "swappiness"}, {"name", "Подкачка"}, {"category", "system_config"},
                          {"check_method", "system_config"}, {"check_paths", {swappiness.string()}},
                          {"check_value", "10"}});
    build_catalog_tables(Json{{"components", components}, {"archives", Json::array()}}, std::nullopt);
    ApplicationOptions options = test::window_options_in(dir.path());
    options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
    Application app(std::move(options));
    _update_wine_status(*app.wine_tab);
    const std::string tree = app.wine_tab->tree;
    tcl_call({app.notebook, "select", app.frame_of(TAB_WINE)});
    tcl_call({"wm", "deiconify", "."});
    tcl_call({"wm", "geometry", ".", "1100x700+0+0"});
    checks.expect(test::pump_until([&] {
                    return tk_value({"winfo", "viewable", tree}) == "1" && !tk_value({"bind", tree, "<Double-1>"}).empty();
                  }),
                  "the tree is shown and takes double clicks");
    // The file dialogs open now, by their title.
    auto file_dialogs = [] {
      // Toplevels are told from ordinary widgets by being their own toplevel, and file dialogs
      // from other windows by how their title begins. The list is built afresh on every call, so a
      // closed dialog drops out of it.
      std::vector<std::string> found;
      std::istringstream children(tk_value({"winfo", "children", "."}));
      for (std::string child; children >> child;)
        if (tk_value({"winfo", "toplevel", child}) == child &&
            tk_value({"wm", "title", child}).rfind("Содержимое файла: ", 0) == 0)
          found.push_back(child);
      return found;
    };
    struct Case {
      const char* item;
      std::string name, path, current, colour;
    };
    const Case cases[] = {
        {"ptrace_scope", "Разрешение ptrace для Wine", ptrace.string(), "0", "#00aa00"},
        {"swappiness", "Подкачка", swappiness.string(), "60", "#ff4444"},
    };
    for (const Case& c : cases) {
      const std::string item = c.item;
      tcl_call({tree, "see", item});
      tcl_call({"update"});
      int x = 0, y = 0, w = 0, h = 0;
      std::sscanf(tk_value({tree, "bbox", item, "component"}).c_str(), "%d %d %d %d", &x, &y, &w, &h);
      // Without a box the click would go to 0,0 and hit something else, so the case is given up
      // after the failure is recorded.
      if (!checks.expect(h > 0, item + " has a place on screen")) continue;
      const std::string at_x = std::to_string(x + w / 2), at_y = std::to_string(y + h / 2);
      for (int i = 0; i < 2; ++i) {
        tcl_call({"event", "generate", tree, "<ButtonPress-1>", "-x", at_x, "-y", at_y});
        tcl_call({"event", "generate", tree, "<ButtonRelease-1>", "-x", at_x, "-y", at_y});
      }
      std::string dialog;
      // The dialog's name is stored once exactly one is open and viewable; the wait then goes on
      // until that window holds the grab, which is what makes it modal. Two dialogs opened at once
      // would leave the name empty and let the wait run out.
      checks.expect(test::pump_until([&] {
                      const auto open = file_dialogs();
                      if (open.size() == 1 && tk_value({"winfo", "viewable", open[0]}) == "1") dialog = open[0];
                      return !dialog.empty() && tk_value({"grab", "current"}) == dialog;
                    }),
                    item + ": its dialog is shown and modal");
      if (dialog.empty()) continue;
      // Counted again after the wait, in case a second dialog opened behind the first.
      checks.expect(file_dialogs().size() == 1, item + ": one dialog for one double click");
      checks.expect(tk_value({"wm", "title", dialog}) == "Содержимое файла: " + c.name, "title");
      checks.expect(test::text_of(dialog + ".path") == "Путь: " + c.path, "path: " + test::text_of(dialog + ".path"));
      checks.expect(test::text_of(dialog + ".expected") != "" &&
                        test::text_of(dialog + ".expected").rfind("Ожидаемое значение: ", 0) == 0,
                    "expected value");
      checks.expect(test::text_of(dialog + ".current") == "Текущее значение: " + c.current, "current value");
      checks.expect(test::colour_of(dialog + ".current") == c.colour, item + ": " + test::colour_of(dialog + ".current"));
      // "end-1c" leaves out the newline that a Tk text widget keeps at its end.
      checks.expect(tk_value({dialog + ".body.text", "get", "1.0", "end-1c"}) == c.current, "the file's content");
      checks.expect(test::text_of(dialog + ".close") == "Закрыть", "close button");
      // Invoking the button runs its command without any pointer events. The dialog must be gone
      // before the next case, whose wait accepts just one open dialog.
      tcl_call({dialog + ".close", "invoke"});
      checks.expect(test::pump_until([&] { return file_dialogs().empty(); }), item + ": closed by its button");
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Run as root for an operator who used sudo: the real sudo starts the file
// manager as that user, the folder (a blank, ";" and "$(id)" in its name)
// reaches it as one argument, nothing waits for it, and once it ends no
// zombie is left. An operator without sudo gets the file manager directly.
TEST(WineComponentPath, RootOpensTheFolderAsTheOperatorThroughTheRealSudo) {
  QVT_REQUIRE_SANDBOX();
  test::TempDir dir;
  // The file manager runs as the operator and creates its record here, so the folder must be
  // writable for users other than root.
  fs::permissions(dir.path(), fs::perms(0777));
  test::SandboxOptions options;
  options.share = {dir.path().string()};
  options.create_test_user = true;
  options.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  options.timeout = std::chrono::minutes(5);
  auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        const passwd* user = ::getpwnam(test::TEST_USER);
        if (!checks.expect(user != nullptr, "test user")) return checks.exit_code();
        const uid_t uid = user->pw_uid;
        const fs::path record = dir.path() / "opened";
        const fs::path release = dir.path() / "release";
        // Opening a FIFO blocks until the other end is opened too, which lets the script hold
        // without sleeping. mkfifo's mode is reduced by the umask (0666 becomes 0644 under 022),
        // so it is set again afterwards: the operator's own run has to write to it later.
        if (!checks.expect(::mkfifo(release.c_str(), 0666) == 0, "fifo")) return checks.exit_code();
        ::chmod(release.c_str(), 0666);
        // It records who runs it, then holds until the test lets it go.
        write_recording_fly_fm("/usr/local/bin/fly-fm", record, "id -u >> '" + record.string() + "'\n");
        {
          // The read is appended behind the recording part, so the record is already complete
          // while the script is held.
          std::ofstream script("/usr/local/bin/fly-fm", std::ios::app);
          script << "read line < '" << release.string() << "'\n";
        }
        const fs::path folder = dir.path() / "a b;$(id)";
        fs::create_directories(folder);

        // Being root with this variable set is what sends the launch through sudo; the second half
        // of the test removes both conditions.
        test::ScopedEnv sudo_user("SUDO_USER", test::TEST_USER);
        _open_component_path(folder.string());
        // Returned while the file manager still holds: nothing waited for it.
        checks.expect(test::wait_until([&] { return read_text(record).find(folder.string()) != std::string::npos; }),
                      "the file manager ran: " + read_text(record));
        // For a uid of 1000 the expected text is "1000", "1" and the folder, a line each. Root's 0
        // on the first line would mean that the user was never switched.
        checks.expect(read_text(record) == std::to_string(uid) + "\n1\n" + folder.string() + "\n",
                      "as the operator, one argument: " + read_text(record));
        // This has to come before the write to the FIFO: until then the script cannot end, so a
        // child that is still present shows that the call came back early.
        checks.expect(!no_children(), "still running after the call returned");
        { std::ofstream(release) << "go\n"; }
        checks.expect(test::wait_until(no_children), "no zombie is left");

        // Not root: the file manager itself, as the operator.
        fs::remove(record);
        // Dropping root cannot be undone, so it happens in a forked child and the sandbox body
        // keeps its rights. Exit code 2 means the switch of user failed, 3 that a process was left
        // over.
        const pid_t operator_run = test::fork_child([&] {
          // The group goes first, because after setuid the process would no longer be allowed to
          // change it.
          if (::setgid(user->pw_gid) != 0 || ::setuid(uid) != 0) return 2;
          ::unsetenv("SUDO_USER");
          _open_component_path(folder.string());
          { std::ofstream(release) << "go\n"; }
          // The child looks at its own descendants here, since `no_children` asks for the current
          // pid when it is called.
          return test::wait_until(no_children) ? 0 : 3;
        });
        checks.expect(test::wait_exit_code(operator_run) == 0, "the operator's own start");
        // No polling is needed: the child exits with 0 after its file manager has ended. The old
        // record was removed before the fork, so the text comes from this run alone.
        checks.expect(read_text(record) == std::to_string(uid) + "\n1\n" + folder.string() + "\n",
                      "directly, one argument: " + read_text(record));
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
