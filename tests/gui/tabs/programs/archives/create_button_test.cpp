// The create button on a real Programs tab: caption, tool tip and enabled
// state for each kind of selected row (archive rows by their build kind, the
// Wine packages build's seed rule with the network switched in the tab's
// sources, components by their archive rules and installed state), and the
// dispatch of the button's press to the matching build. A press on an
// installed component with archive rules asks its level in the real
// compression dialog, driven by keys, and the build packs at that level.
#include "gui/tabs/programs/archives/create_button.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/config/catalog.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/flows/flow_shared.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/tool_tip.h"
#include "support/window/app_window.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/window/wine_flow_window.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// Builds one wineprefix component for the catalog. With installed set, it also puts drive_c and a
// system.reg on disk; otherwise only the record names the path, so the same record shape describes
// a prefix that is there and one that is missing.
Json prefix(const fs::path& dir, const std::string& id, bool installed, const char* image_id) {
  const fs::path path = dir / id;
  if (installed) {
    fs::create_directories(path / "drive_c");
    std::ofstream(path / "system.reg") << "WINE REGISTRY";
  }
  Json record = {{"id", id}, {"name", id}, {"category", "wine_environment"}, {"check_method", "wineprefix"},
                 {"wineprefix_path", path.string()}, {"check_paths", {path.string()}}};
  // A null image_id leaves the key out altogether, while a blank string such as "  " is stored as
  // it is. That keeps "no id" and "blank id" apart as two separate rows.
  if (image_id) record["full_prefix_archive_id"] = image_id;
  return record;
}

// Only describes the archive: local_path becomes dir/id.tar.gz, but no file is written here, so a
// row counts as present on disk only if the caller creates that file. Keys in extra are merged
// last and replace the defaults of the same name.
Json archive_record(const fs::path& dir, const std::string& id, const Json& extra = Json::object()) {
  Json record = {{"id", id}, {"always_visible", true}, {"local_path", (dir / (id + ".tar.gz")).string()}};
  record.update(extra);
  return record;
}

// Prefixes installed or not, with or without an image id; a header with a
// child; a component with archive rules; archive rows of every build kind.
void load_create_catalog(const fs::path& dir) {
  fs::create_directories(dir);
  // These three files decide what is present: "ok" makes the components that check it installed,
  // and mono and d1 get their archives. There is deliberately no d2.tar.gz, because wp_deps needs
  // a missing dependency.
  std::ofstream(dir / "ok") << "x";
  std::ofstream(dir / "mono.tar.gz") << "kit";
  std::ofstream(dir / "d1.tar.gz") << "dep";
  Json components = Json::array();
  // The padding around img is part of the case: the first test expects this row's button to be on,
  // while wine_blank, which holds nothing but spaces, must leave it off.
  components.push_back(prefix(dir, "wine_img", true, "  img  "));
  components.push_back(prefix(dir, "wine_noimg", true, nullptr));
  components.push_back(prefix(dir, "wine_blank", true, "  "));
  components.push_back(prefix(dir, "wine_gone", false, "img"));
  components.push_back({{"id", "hdr"}, {"name", "Раздел"}, {"section_header", true}});
  // The child names its header in dependencies. It has neither archive rules nor an image id, so
  // it serves as the plain component in the dispatch table.
  components.push_back({{"id", "inner"}, {"name", "Внутри"}, {"dependencies", {"hdr"}}, {"check_paths", {(dir / "ok").string()}}});
  // Shared by packed and packed_missing, so the two rows differ in archive terms only by their
  // check path: "ok" exists and "none" is never created.
  const Json rules = {{"local_archive_prepare_enabled", true}, {"archive_id", "cfg_arch"},
                      {"local_archive_include_paths", {"drive_c/cfg"}}};
  Json packed = {{"id", "packed"}, {"name", "Настройки"}, {"check_paths", {(dir / "ok").string()}}};
  packed.update(rules);
  components.push_back(packed);
  Json packed_missing = {{"id", "packed_missing"}, {"name", "Нет"}, {"check_paths", {(dir / "none").string()}}};
  packed_missing.update(rules);
  components.push_back(packed_missing);
  Json archives = Json::array();
  archives.push_back(archive_record(dir, "img"));
  // The spaces around the kind are intended; the dispatch table still expects this row to reach
  // the offline build.
  archives.push_back(archive_record(dir, "offline", {{"local_prepare_kind", " offline_repo "}}));
  archives.push_back(archive_record(dir, "mono", {{"local_prepare_kind", "monolith"}}));
  archives.push_back(archive_record(dir, "odd", {{"local_prepare_kind", "strange"}}));
  archives.push_back(archive_record(dir, "d1"));
  archives.push_back(archive_record(dir, "d2"));
  // wp_local lists only d1, which is on disk, and wp_deps below adds d2, which is not. With the
  // network off the first must be buildable and the second must not.
  archives.push_back(archive_record(dir, "wp_local", {{"local_prepare_kind", "wine_packages"},
                                               {"implicit_dependency_archive_ids", {"d1"}}}));
  archives.push_back(archive_record(dir, "wp_deps", {{"local_prepare_kind", "wine_packages"},
                                              {"implicit_dependency_archive_ids", {"d1", "d2"}}}));
  // The leading space and slash belong to the case: this input must still find the seed.tar.gz
  // that the first test writes under its Wine directory. wp_noseed names other.tar.gz, which
  // nobody writes, and must stay off even with a network.
  archives.push_back(archive_record(dir, "wp_seed", {{"local_prepare_kind", "wine_packages"},
                                              {"local_prepare_input", " /Wine/seed.tar.gz"}}));
  archives.push_back(archive_record(dir, "wp_noseed", {{"local_prepare_kind", "wine_packages"},
                                                {"local_prepare_input", "Wine/other.tar.gz"}}));
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

// Keeps together what one window needs. Members are destroyed in reverse order, so app goes first,
// while the logger and the network flag are still held here.
struct CreateWindow {
  std::shared_ptr<DualStreamLogger> logger;
  std::shared_ptr<std::atomic<bool>> network = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Application> app;
};

// Order matters: the logger and the catalog tables are set up before the Application is
// constructed, and the status refresh comes last because it needs the tab which that construction
// makes.
CreateWindow open_create_window(const fs::path& dir) {
  CreateWindow w;
  w.logger = test::start_window_logger(dir);
  load_create_catalog(dir / "cat");
  ApplicationOptions options = test::window_options_in(dir);
  // A local copy of the shared pointer lets the lambdas capture it by value. They then share
  // ownership of the flag and do not refer to w, which is a local of this function.
  auto network = w.network;
  options.hooks.tab_builders[TAB_WINE] = [network](Application& app) {
    AvailabilitySources sources;
    // The flag is read on each call rather than once at creation, so a test can switch the network
    // on and off while the same tab stays open.
    sources.network_available = [network] { return network->load(); };
    // An empty map means the probe reports no source at all, so the result does not depend on the
    // machine's real connection.
    sources.probe_sources = [] { return std::map<std::string, bool>(); };
    create_wine_tab(app, sources);
  };
  w.app = std::make_unique<Application>(std::move(options));
  _update_wine_status(*w.app->wine_tab);
  return w;
}

// Selects exactly the given rows, replacing the earlier selection, and leaves the button up to
// date. An empty vector clears the selection. Archive rows are named with an "archive:" prefix,
// components by their bare id.
void select_create_items(Application& app, const std::vector<std::string>& items) {
  std::vector<std::string> words = {app.wine_tab->tree, "selection", "set", ""};
  std::vector<std::string> list = {"list"};
  list.insert(list.end(), items.begin(), items.end());
  // Tcl's own list command does the quoting, so the ids arrive as the single list argument that
  // "selection set" takes. For no items it yields an empty list.
  words[3] = tcl_call(list).value;
  tcl_call(words);
  // Posted work is drained first and the button is then refreshed directly, so the caller reads a
  // state computed from the new selection.
  test::drain_posted();
  _update_create_template_button_state(*app.wine_tab);
}

// Walks one open window through a table of selections and compares caption, enabled state and tool
// tip after each. The rows share the window, so each case also shows that nothing is left over
// from the one before.
TEST(CreateButton, FollowsTheSelectedRow) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    CreateWindow w = open_create_window(dir.path());
    Application& app = *w.app;
    const std::string button = app.wine_tab->create_template_button;
    // Written once the window is already open but before any row is selected, so wp_seed is judged
    // by what is on disk at selection time.
    const fs::path seed = dir.path() / "Kelmora" / "Wine" / "seed.tar.gz";
    fs::create_directories(seed.parent_path());
    std::ofstream(seed) << "seed";
    const std::string image = "Создать Образ", archive = "Создать архив";
    // The mode is used only to look up the expected tool tip; caption and enabled are compared
    // with the widget itself.
    struct Case {
      const char* what;
      std::vector<std::string> selected;
      bool network;
      std::string caption;
      CreateButtonMode mode;
      bool enabled;
    };
    // The wp_deps pair shows how the network counts: d1 is local and d2 is not, so the button is
    // off with the network false and on with it true. Several image prefixes carry the archive
    // caption too; the image caption is left for selections with nothing to build.
    const Case cases[] = {
        {"nothing selected", {}, true, image, CreateButtonMode::image, false},
        {"two rows", {"wine_img", "archive:mono"}, true, image, CreateButtonMode::image, false},
        {"an archive section", {"section_autonomous"}, true, image, CreateButtonMode::image, false},
        {"a catalog section header", {"hdr"}, true, archive, CreateButtonMode::component_archive, false},
        {"installed prefix with an image id", {"wine_img"}, false, archive, CreateButtonMode::component_archive, true},
        {"installed prefix without one", {"wine_noimg"}, false, archive, CreateButtonMode::component_archive, false},
        {"installed prefix with a blank one", {"wine_blank"}, false, archive, CreateButtonMode::component_archive, false},
        {"missing prefix with an image id", {"wine_gone"}, false, archive, CreateButtonMode::component_archive, false},
        {"installed, archive rules", {"packed"}, false, archive, CreateButtonMode::component_archive, true},
        {"not installed, archive rules", {"packed_missing"}, false, archive, CreateButtonMode::component_archive, false},
        {"archive without a kind", {"archive:img"}, true, image, CreateButtonMode::image, false},
        {"offline_repo without its file", {"archive:offline"}, false, archive, CreateButtonMode::catalog_archive, true},
        {"monolith with its file", {"archive:mono"}, false, archive, CreateButtonMode::catalog_archive, true},
        {"unknown kind", {"archive:odd"}, false, archive, CreateButtonMode::catalog_archive, true},
        {"wine_packages, dependencies local, no network", {"archive:wp_local"}, false, archive,
         CreateButtonMode::catalog_archive, true},
        {"wine_packages, one dependency missing, no network", {"archive:wp_deps"}, false, archive,
         CreateButtonMode::catalog_archive, false},
        {"wine_packages, one dependency missing, network", {"archive:wp_deps"}, true, archive,
         CreateButtonMode::catalog_archive, true},
        {"wine_packages, seed present", {"archive:wp_seed"}, false, archive, CreateButtonMode::catalog_archive, true},
        {"wine_packages, seed absent", {"archive:wp_noseed"}, true, archive, CreateButtonMode::catalog_archive, false},
    };
    for (const auto& c : cases) {
      // Must come before the selection, since selecting refreshes the button and that refresh asks
      // for the network.
      w.network->store(c.network);
      select_create_items(app, c.selected);
      const std::string what = c.what;
      const std::string caption = tk_value({button, "cget", "-text"});
      const std::string state = tk_value({button, "cget", "-state"});
      checks.expect(caption == c.caption, what + ": caption " + caption);
      checks.expect(state == (c.enabled ? "normal" : "disabled"), what + ": state " + state);
      checks.expect(app.wine_tab->create_template_button_tooltip->text() == create_button_tooltip_text(c.mode),
                    what + ": tool tip " + app.wine_tab->create_template_button_tooltip->text());
    }
    // Any state but idle: off, caption and tool tip as they were.
    select_create_items(app, {"archive:mono"});
    // The mono row is enabled when idle, so "disabled" here can only come from the process state.
    // The caption must stay the archive one instead of falling back to the image caption.
    for (ProcessState busy : {ProcessState::installing, ProcessState::offline_archive}) {
      set_process_state(busy);
      _update_create_template_button_state(*app.wine_tab);
      checks.expect(tk_value({button, "cget", "-state"}) == "disabled", "busy: off");
      checks.expect(tk_value({button, "cget", "-text"}) == archive, "busy: caption kept");
    }
    // The process state is set without naming a tab or window, so it is put back to idle before
    // this window is torn down.
    set_process_state(ProcessState::idle);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Replaces the build calls with recorders that write a short text into called, then compares that
// text for each selection. No real build starts, and the dispatcher is called directly, so the
// button's enabled state plays no part.
TEST(CreateButton, PressGoesToTheBuildOfTheRow) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    CreateWindow w = open_create_window(dir.path());
    Application& app = *w.app;
    std::string called;
    CreateDispatchCalls calls;
    const std::string button = app.wine_tab->create_template_button;
    // Gives "button" only when the companions are exactly one entry, the create button's own path.
    // An empty list or an extra widget gives "other" and fails the case.
    auto companions_text = [button](const std::vector<std::string>& companions) {
      return companions == std::vector<std::string>{button} ? std::string("button") : std::string("other");
    };
    calls.offline_package = [&](WineTab&, const std::vector<std::string>& c) {
      called = "offline " + companions_text(c);
    };
    calls.monolith = [&](WineTab&, const std::vector<std::string>& c) { called = "monolith " + companions_text(c); };
    calls.wine_packages = [&](WineTab&, const std::string& id, const std::vector<std::string>& c) {
      called = "wine_packages " + id + " " + companions_text(c);
    };
    // Takes the archive id from the record passed in, which shows that the right record came along
    // with the id: packed yields "component packed cfg_arch".
    calls.component_archive = [&](WineTab&, const std::string& id, const Json& record) {
      called = "component " + id + " " + json_text(record, "archive_id");
    };
    calls.prefix_image = [&](WineTab&) { called = "image"; };
    struct Case {
      std::vector<std::string> selected;
      std::string called;
    };
    // An empty text means no build may be called: nothing selected, two rows, an archive without a
    // kind, an unknown kind. A component without archive rules goes to the prefix image, even
    // inner, which is not a prefix.
    const Case cases[] = {
        {{}, ""},
        {{"wine_img", "wine_noimg"}, ""},
        {{"archive:offline"}, "offline button"},
        {{"archive:mono"}, "monolith button"},
        {{"archive:wp_deps"}, "wine_packages wp_deps button"},
        {{"archive:img"}, ""},
        {{"archive:odd"}, ""},
        {{"packed"}, "component packed cfg_arch"},
        {{"wine_img"}, "image"},
        {{"inner"}, "image"},
    };
    for (const auto& c : cases) {
      // Without this, a case expecting no call would see the text of the previous one.
      called.clear();
      select_create_items(app, c.selected);
      create_template_or_archive_from_selected(*app.wine_tab, calls);
      checks.expect(called == c.called, (c.selected.empty() ? std::string("none") : c.selected.front()) + ": " + called);
    }
    // The unknown kind is named in both logs.
    const std::string line = "Неизвестный local_prepare_kind в каталоге: strange (архив odd)";
    // "end-1c" leaves out the newline that a Tk text widget keeps at its end.
    checks.expect(tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}).find(line) != std::string::npos,
                  "execution log");
    std::string analysis;
    for (const auto& l : w.logger->get_analysis_buffer()) analysis += l + "\n";
    checks.expect(analysis.find(line) != std::string::npos, "analysis log");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The button's own press on an installed component with archive rules: the
// dialog opens, the scale is moved with the arrow keys and "Создать" pressed
// with the space bar; the level reaches tar (0 a plain tar, 6 gzip). "Отмена"
// and the window's close button end it with the grey line and nothing
// started.
TEST(CreateButton, ComponentArchiveTakesTheLevelFromTheDialog) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::ScopedEnv sudo_user("SUDO_USER", std::nullopt);  // tar reads as this account
    const fs::path prefix = dir.path() / "prefix";
    dir.write("prefix/drive_c/App/a.txt", "a");
    dir.write("prefix/drive_c/App/b.txt", "b");
    dir.write("prefix/system.reg", "WINE REGISTRY");
    // Gives the prefix the usual Wine layout, where dosdevices/c: is a relative link to drive_c.
    fs::create_directories(prefix / "dosdevices");
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
    // Must match what archive_record makes from this directory and the id app_archive, namely
    // app_archive.tar.gz. The component points to that record through its archive_id.
    const fs::path built = dir.path() / "Kelmora/app_archive.tar.gz";
    auto logger = test::start_window_logger(dir.path());
    build_catalog_tables(
        Json{{"components", Json::array({{{"id", "app"},
                                          {"name", "Программа"},
                                          {"check_paths", {(prefix / "system.reg").string()}},
                                          {"wineprefix_path", prefix.string()},
                                          {"archive_id", "app_archive"},
                                          {"local_archive_prepare_enabled", true},
                                          {"local_archive_include_paths", {"drive_c/App/**", "system.reg"}}}})},
             {"archives", Json::array({archive_record(built.parent_path(), "app_archive")})}},
        std::nullopt);
    ApplicationOptions options = test::window_options_in(dir.path());
    options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
    Application app(std::move(options));
    _update_wine_status(*app.wine_tab);
    auto boxes = std::make_shared<std::vector<test::BoxSeen>>();
    auto stop_boxes = std::make_shared<bool>(false);
    test::answer_boxes(boxes, stop_boxes);
    const std::string button = app.wine_tab->create_template_button;
    auto analysis = [&] { return test::analysis_of(*logger); };
    // Stops right after "уровень=" so that it can count builds at any level; adding "6)" turns it
    // into the full line for level 6.
    const std::string started = "Сборка локального архива компонента: Программа -> " + built.string() + " (уровень=";
    struct Case {
      const char* what;
      int right_presses;   // from level 0
      const char* finish;  // "create", "cancel" or "close"
      const char* level_line;
      std::string magic;   // what the archive begins with (at byte 257 for a plain tar)
    };
    // Each press of Right is expected to move the scale one step, so six presses give "Уровень:
    // 6". An empty magic marks the cases where no archive may appear.
    const Case cases[] = {
        {"level 0", 0, "create", "Уровень: Без сжатия", "ustar"},
        {"level 6", 6, "create", "Уровень: 6", "\x1f\x8b"},
        {"Отмена", 4, "cancel", "Уровень: 4", ""},
        {"closed", 2, "close", "Уровень: 2", ""},
    };
    for (const auto& c : cases) {
      const std::string what = c.what;
      // Removes the archive of an earlier case, so that a file found later was written by this
      // one. Removing a path that does not exist is no error.
      fs::remove(built);
      select_create_items(app, {"app"});
      checks.expect(tk_value({button, "cget", "-state"}) == "normal", what + ": the button is on");
      // Puts a known text in the stage line first; otherwise the closed case could pass on the
      // grey line left by the cancelled one.
      set_wine_stage(*app.wine_tab, "до", "black");
      std::string level_line;
      bool answered = false;
      // Each key goes in once its widget has the focus.
      test::when_open("archive_compression", [&](const std::string& top) {
        const std::string scale = top + ".body.compression.row.scale";
        // top and scale are captured by value because the outer callback may have returned by the
        // time the focus arrives. The other captures live in the loop body, which stays alive
        // while the events are pumped.
        test::when(test::focus_on(scale), [&, top, scale] {
          for (int i = 0; i < c.right_presses; ++i) test::press(scale, "Right");
          // Read before the dialog is answered, because the label goes away together with the
          // dialog.
          level_line = tk_value({top + ".body.level", "cget", "-text"});
          const std::string finish = c.finish;
          if (finish == "close") {  // what the window manager's close button runs
            answered = true;
            // The protocol query returns a script, not a single command name, so eval is used to
            // run it whatever words it holds.
            tcl_call({"eval", tk_value({"wm", "protocol", top, "WM_DELETE_WINDOW"})});
            return;
          }
          // The finish word doubles as the button's widget name: "create" or "cancel".
          const std::string pressed = top + ".body.buttons." + finish;
          test::when(test::focus_on(pressed), [pressed, &answered] {
            answered = true;
            test::press(pressed, "space");
          });
        });
      });
      // Boxes and log lines pile up over the cases, so both counts are taken before the press and
      // only the difference is judged.
      const std::size_t boxes_before = boxes->size();
      const std::size_t builds_before = test::count_of(analysis(), started);
      checks.expect(test::pump_until(test::focus_on(button)), what + ": the button takes the focus");
      test::press(button, "space");
      // The press's action runs the dialog, and with it the build's start.
      checks.expect(test::pump_until([&] { return answered && test::mapped_toplevel("archive_compression").empty(); }),
                    what + ": the dialog was answered");
      checks.expect(level_line == c.level_line, what + ": level line " + level_line);
      if (c.magic.empty()) {
        checks.expect(test::wine_stage_shown(app) == "Создание архива отменено (gray)",
                      what + ": stage " + test::wine_stage_shown(app));
        checks.expect(get_process_state() == ProcessState::idle && tk_value({button, "cget", "-state"}) == "normal",
                      what + ": state unchanged");
        // Neither a new start line in the log nor a new message box may appear, so the level
        // chosen before cancelling has led to no build.
        checks.expect(test::count_of(analysis(), started) == builds_before && boxes->size() == boxes_before,
                      what + ": nothing started");
        checks.expect(!fs::exists(built), what + ": no archive");
        continue;
      }
      // Waits for the closing message box as well as the idle state. Idle alone could also be true
      // before the build begins, and the box alone could come before the state is reset.
      checks.expect(test::pump_until([&] {
                      return boxes->size() > boxes_before && get_process_state() == ProcessState::idle;
                    }),
                    what + ": the build ended");
      // Exactly one new box, and it must report success; on failure its text goes into the
      // message, which shows why the build ended.
      checks.expect(boxes->size() == boxes_before + 1 && boxes->back().title == "Успех",
                    what + ": " + (boxes->empty() ? std::string() : boxes->back().text));
      const std::string level = c.right_presses == 0 ? "0" : std::to_string(c.right_presses);
      checks.expect(test::count_of(analysis(), started + level + ")") == 1, what + ": the build got level " + level);
      const std::string bytes = test::TempDir::read(built);
      // A plain tar carries "ustar" at byte 257 of its first header, while gzip data begins with
      // its two magic bytes at 0. The size test comes first because compare throws when the start
      // lies past the end of the string.
      const std::size_t at = c.right_presses == 0 ? 257 : 0;
      checks.expect(bytes.size() > at + c.magic.size() && bytes.compare(at, c.magic.size(), c.magic) == 0,
                    what + ": archive kind");
    }
    *stop_boxes = true;
  });
  // The checks are gathered inside the callback and reach this side through the exit code;
  // result.all() supplies the output to read when it is not zero.
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
