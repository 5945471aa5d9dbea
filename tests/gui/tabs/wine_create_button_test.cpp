// The create button on a real Programs tab: caption, tool tip and enabled
// state for each kind of selected row (archive rows by their build kind, the
// Wine packages build's seed rule with the network switched in the tab's
// sources, components by their archive rules and installed state), and the
// dispatch of the button's press to the matching build.
#include "gui/tabs/wine_create_button.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/config/catalog.h"
#include "core/process/process_state.h"
#include "gui/application.h"
#include "gui/tabs/wine_tab.h"
#include "gui/tk_bridge.h"
#include "gui/widgets/tool_tip.h"
#include "support/app_window.h"
#include "support/temp_dir.h"
#include "support/tk_child.h"
#include "support/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// Makes a Wine prefix record and, when `installed` is set, the drive_c folder and system.reg file
// on disk. Otherwise the record names a path that does not exist. A null `image_id` leaves the key
// out altogether, which is a different case from a blank value.
Json prefix(const fs::path& dir, const std::string& id, bool installed, const char* image_id) {
  const fs::path path = dir / id;
  if (installed) {
    fs::create_directories(path / "drive_c");
    std::ofstream(path / "system.reg") << "WINE REGISTRY";
  }
  Json record = {{"id", id}, {"name", id}, {"category", "wine_environment"}, {"check_method", "wineprefix"},
                 {"wineprefix_path", path.string()}, {"check_paths", {path.string()}}};
  if (image_id) record["full_prefix_archive_id"] = image_id;
  return record;
}

// Makes an archive record whose file would be "<id>.tar.gz" in `dir`. The file is not created
// here, so an archive counts as local only if the caller writes it. Keys in `extra` replace those
// set before.
Json archive(const fs::path& dir, const std::string& id, const Json& extra = Json::object()) {
  Json record = {{"id", id}, {"always_visible", true}, {"local_path", (dir / (id + ".tar.gz")).string()}};
  record.update(extra);
  return record;
}

// Prefixes installed or not, with or without an image id; a header with a
// child; a component with archive rules; archive rows of every build kind.
void load_catalog(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream(dir / "ok") << "x";
  // Of all the archives only "mono" and "d1" get a file. The missing "d2" is what makes the
  // "wp_deps" row depend on the network.
  std::ofstream(dir / "mono.tar.gz") << "kit";
  std::ofstream(dir / "d1.tar.gz") << "dep";
  Json components = Json::array();
  // The blanks around "img" are deliberate: the button rules have to trim the id before using it.
  // For the same reason "wine_blank" below must count as having no id.
  components.push_back(prefix(dir, "wine_img", true, "  img  "));
  components.push_back(prefix(dir, "wine_noimg", true, nullptr));
  components.push_back(prefix(dir, "wine_blank", true, "  "));
  components.push_back(prefix(dir, "wine_gone", false, "img"));
  components.push_back({{"id", "hdr"}, {"name", "Раздел"}, {"section_header", true}});
  components.push_back({{"id", "inner"}, {"name", "Внутри"}, {"dependencies", {"hdr"}}, {"check_paths", {(dir / "ok").string()}}});
  // Shared by "packed" and "packed_missing", so the two differ only in whether their check path
  // exists.
  const Json rules = {{"local_archive_prepare_enabled", true}, {"archive_id", "cfg_arch"},
                      {"local_archive_include_paths", {"drive_c/cfg"}}};
  Json packed = {{"id", "packed"}, {"name", "Настройки"}, {"check_paths", {(dir / "ok").string()}}};
  packed.update(rules);
  components.push_back(packed);
  Json packed_missing = {{"id", "packed_missing"}, {"name", "Нет"}, {"check_paths", {(dir / "none").string()}}};
  packed_missing.update(rules);
  components.push_back(packed_missing);
  Json archives = Json::array();
  archives.push_back(archive(dir, "img"));
  // The kind is padded with blanks, yet a press on this row must still reach the offline build.
  archives.push_back(archive(dir, "offline", {{"local_prepare_kind", " offline_repo "}}));
  archives.push_back(archive(dir, "mono", {{"local_prepare_kind", "monolith"}}));
  // A kind that no build handles: the button stays on for it, and the press only logs a message.
  archives.push_back(archive(dir, "odd", {{"local_prepare_kind", "strange"}}));
  archives.push_back(archive(dir, "d1"));
  archives.push_back(archive(dir, "d2"));
  archives.push_back(archive(dir, "wp_local", {{"local_prepare_kind", "wine_packages"},
                                               {"implicit_dependency_archive_ids", {"d1"}}}));
  archives.push_back(archive(dir, "wp_deps", {{"local_prepare_kind", "wine_packages"},
                                              {"implicit_dependency_archive_ids", {"d1", "d2"}}}));
  // The input has a leading blank and a leading slash. It still has to find the seed file that the
  // test writes under its temporary folder, so both must be dropped before the path is joined. The
  // "wp_noseed" row names a file that is never written.
  archives.push_back(archive(dir, "wp_seed", {{"local_prepare_kind", "wine_packages"},
                                              {"local_prepare_input", " /Wine/seed.tar.gz"}}));
  archives.push_back(archive(dir, "wp_noseed", {{"local_prepare_kind", "wine_packages"},
                                                {"local_prepare_input", "Wine/other.tar.gz"}}));
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

// Keeps together what one test window needs. Members are destroyed in reverse order, so the
// application goes first, while the logger and the network flag still exist.
struct Window {
  std::shared_ptr<DualStreamLogger> logger;
  // The switch that the tab's sources read. It starts as off, and a test can change it while the
  // window is open.
  std::shared_ptr<std::atomic<bool>> network = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<Application> app;
};

// The logger and the catalog come before the application, so that both are in place when the Wine
// tab is built. The status update runs once at the end, before a test selects a row.
Window open_window(const fs::path& dir) {
  Window w;
  w.logger = test::start_window_logger(dir);
  load_catalog(dir / "cat");
  ApplicationOptions options = test::window_options_in(dir);
  // The builder captures its own copy of the shared pointer. A reference to `w` could dangle,
  // because `w` is a local that is returned to the caller.
  auto network = w.network;
  options.hooks.tab_builders[TAB_WINE] = [network](Application& app) {
    AvailabilitySources sources;
    sources.network_available = [network] { return network->load(); };
    // An empty map stands in for the probe's result, so the cases depend on the network flag
    // alone.
    sources.probe_sources = [] { return std::map<std::string, bool>(); };
    create_wine_tab(app, sources);
  };
  w.app = std::make_unique<Application>(std::move(options));
  _update_wine_status(*w.app);
  return w;
}

// Replaces the tree's selection and brings the button up to date. An empty `items` clears the
// selection.
void select(Application& app, const std::vector<std::string>& items) {
  std::vector<std::string> words = {app.wine_tree, "selection", "set", ""};
  std::vector<std::string> list = {"list"};
  list.insert(list.end(), items.begin(), items.end());
  // Tcl's own list command does the quoting, so the ids arrive as one list argument whatever
  // characters they hold. With no ids it returns an empty string, which selects nothing.
  words[3] = tcl_call(list).value;
  tcl_call(words);
  // Posted work runs first, and then the button is updated by a direct call, so the checks do not
  // depend on when the selection event arrives.
  test::drain_posted();
  _update_create_template_button_state(app);
}

// The window work runs inside with_window and reports through `checks`; the outer test looks only
// at the exit code and prints the collected output when it is not zero.
TEST(CreateButton, FollowsTheSelectedRow) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    Window w = open_window(dir.path());
    Application& app = *w.app;
    const std::string button = app.wine_tab->create_template_button;
    // The seed file for the "wp_seed" row. It is written after the window is opened, so its
    // presence must be looked up when the row is selected and not once at the start.
    const fs::path seed = dir.path() / "Kelmora" / "Wine" / "seed.tar.gz";
    fs::create_directories(seed.parent_path());
    std::ofstream(seed) << "seed";
    const std::string image = "Создать Образ", archive = "Создать архив";
    // `network` is what the tab's source will answer for the case. `mode` is not read from the
    // tab; it only picks the tool tip text to expect.
    struct Case {
      const char* what;
      std::vector<std::string> selected;
      bool network;
      std::string caption;
      CreateButtonMode mode;
      bool enabled;
    };
    // For wine_packages rows the network can replace a missing dependency but not a missing seed.
    // "wp_local" needs only "d1", which is on disk, so it is on without a network. "wp_deps" also
    // needs "d2", so it follows the flag. "wp_noseed" stays off even with the network on. For the
    // other kinds the archive file does not matter: "offline" has none and is still on.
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
      // The flag has to be set before the selection, because select() works out the button's
      // state.
      w.network->store(c.network);
      select(app, c.selected);
      const std::string what = c.what;
      const std::string caption = tk_value({button, "cget", "-text"});
      const std::string state = tk_value({button, "cget", "-state"});
      checks.expect(caption == c.caption, what + ": caption " + caption);
      checks.expect(state == (c.enabled ? "normal" : "disabled"), what + ": state " + state);
      checks.expect(app.wine_tab->create_template_button_tooltip->text() == create_button_tooltip_text(c.mode),
                    what + ": tool tip " + app.wine_tab->create_template_button_tooltip->text());
    }
    // Any state but idle: off, caption and tool tip as they were.
    select(app, {"archive:mono"});
    // The selected "mono" row is on when idle, as the table above shows, so only the process state
    // can turn the button off here. The selection is not touched in the loop.
    for (ProcessState busy : {ProcessState::installing, ProcessState::offline_archive}) {
      set_process_state(busy);
      _update_create_template_button_state(app);
      checks.expect(tk_value({button, "cget", "-state"}) == "disabled", "busy: off");
      checks.expect(tk_value({button, "cget", "-text"}) == archive, "busy: caption kept");
    }
    // The process state is set without naming a window, so it is put back by hand before this one
    // closes.
    set_process_state(ProcessState::idle);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Swaps each build for a function that writes a short text into `called`, then compares that text
// for every row. No build is started.
TEST(CreateButton, PressGoesToTheBuildOfTheRow) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    Window w = open_window(dir.path());
    Application& app = *w.app;
    std::string called;
    CreateDispatchCalls calls;
    const std::string button = app.wine_tab->create_template_button;
    // Reduces the companion widgets to one word: "button" only if the list holds exactly the
    // create button and nothing else.
    auto companions_text = [button](const std::vector<std::string>& companions) {
      return companions == std::vector<std::string>{button} ? std::string("button") : std::string("other");
    };
    calls.offline_package = [&](Application&, const std::vector<std::string>& c) { called = "offline " + companions_text(c); };
    calls.monolith = [&](Application&, const std::vector<std::string>& c) { called = "monolith " + companions_text(c); };
    calls.wine_packages = [&](Application&, const std::string& id, const std::vector<std::string>& c) {
      called = "wine_packages " + id + " " + companions_text(c);
    };
    // The archive id is read from the record passed in, which shows that the row's own record
    // arrived along with its id.
    calls.component_archive = [&](Application&, const std::string& id, const Json& record) {
      called = "component " + id + " " + json_text(record, "archive_id");
    };
    calls.prefix_image = [&](Application&) { called = "image"; };
    struct Case {
      std::vector<std::string> selected;
      std::string called;
    };
    // An empty text means that no build may be called. Components with archive rules go to their
    // archive build, while "wine_img" and the plain component "inner" end in the image build.
    // "wp_deps" is dispatched although the network is off and its button would be disabled: the
    // function is called directly, so the button's state does not hold it back.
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
      // Cleared for each row; otherwise the text of the row before would remain where no call is
      // expected.
      called.clear();
      select(app, c.selected);
      create_template_or_archive_from_selected(app, calls);
      checks.expect(called == c.called, (c.selected.empty() ? std::string("none") : c.selected.front()) + ": " + called);
    }
    // The unknown kind is named in both logs.
    const std::string line = "Неизвестный local_prepare_kind в каталоге: strange (архив odd)";
    // Tk keeps a newline of its own at the end of a text widget, and "end-1c" leaves it out. The
    // message was logged when the loop reached "archive:odd", so it must still be there after the
    // later rows.
    checks.expect(tk_value({app.log_text, "get", "1.0", "end-1c"}).find(line) != std::string::npos, "execution log");
    std::string analysis;
    // The buffer is joined into one text, so the message may stand anywhere in it, with other
    // words such as a stamp around it.
    for (const auto& l : w.logger->get_analysis_buffer()) analysis += l + "\n";
    checks.expect(analysis.find(line) != std::string::npos, "analysis log");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
