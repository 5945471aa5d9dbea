// The Programs tab's tick boxes in the settings file: what a close writes,
// what the next start reads back, and the defaults when nothing usable is
// stored.
#include "gui/tabs/programs/tab_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/config/catalog.h"
#include "core/config/settings_store.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// The two boxes have different defaults, web ticked and smb_components unticked, so swapping them
// or giving both the same value shows up in the tests below.
Json two_sources() {
  return Json::array({{{"id", "web"}, {"name", "Веб"}, {"type", "http"}},
                      {{"id", "smb_components"}, {"name", "Общая папка"}, {"type", "smb"}}});
}

// Replaces both network questions with fixed answers, so no test depends on a connection. Only the
// pointer to the sources is stored, so the caller's Json has to outlive the window.
AvailabilitySources offline(const Json* sources) {
  AvailabilitySources s;
  s.network_available = [] { return false; };
  s.probe_sources = [] { return std::map<std::string, bool>(); };
  s.sources = sources;
  return s;
}

ApplicationOptions settings_tab_options(const fs::path& dir, const Json* sources) {
  ApplicationOptions options = test::window_options_in(dir);
  // The pointer is captured by value; the Json behind it is still the test's own object.
  options.hooks.tab_builders[TAB_WINE] = [sources](Application& app) { create_wine_tab(app, offline(sources)); };
  return options;
}

// What a fresh window shows of the stored ticks.
struct Shown {
  // One character each: "1" or "0" as Tk holds it, or "-" when the box has no variable.
  std::string background, cleanup, full_prefix, web, smb, disk;
  bool timers = false;
};

// Starts a new window on the settings already in the directory, reads the variables behind the
// boxes and passes them to the parent as one line of text. The tests call it once their settings
// file is in place.
Shown open_and_read(const fs::path& dir, const Json* sources) {
  Shown shown;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir);
    build_catalog_tables(Json{{"components", Json::array({{{"id", "a"}, {"name", "A"}}})}}, std::nullopt);
    Application app(settings_tab_options(dir, sources));
    const auto& p = app.wine_tab->downloads;
    // Tcl's set with a name and no value reads the variable.
    auto var = [](const std::string& name) { return name.empty() ? std::string("-") : tk_value({"set", name}); };
    // find-by-key with at() throws for a missing source, hence the count() before each use.
    Shown s{var(p.availability_background_var), var(p.auto_cleanup_var), var(p.full_prefix_var),
            p.source_vars.count("web") ? var(p.source_vars.at("web")) : "-",
            p.source_vars.count("smb_components") ? var(p.source_vars.at("smb_components")) : "-",
            var(app.wine_tab->check_disk_space_tk_var), p._availability_local_timer_id != 0};
    // Handed back through a file: the window lives in a child process.
    std::ofstream(dir / "shown") << s.background << s.cleanup << s.full_prefix << s.web << s.smb << s.disk << s.timers;
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
  std::string line;
  std::getline(std::ifstream(dir / "shown"), line);
  // Six box characters and one for the timers, e.g. "1110101". With any other length the result
  // keeps its empty strings, and the callers' comparisons fail instead of reading past the end.
  if (line.size() == 7)
    shown = {line.substr(0, 1), line.substr(1, 1), line.substr(2, 1), line.substr(3, 1), line.substr(4, 1),
             line.substr(5, 1), line[6] == '1'};
  return shown;
}

TEST(WineTabSettings, CloseWritesBothRecordsAndTheNextStartReadsThemBack) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // Declared outside the lambda because the tab works through a pointer to it, and because the
  // second window needs the same sources.
  const Json sources = two_sources();
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    build_catalog_tables(Json{{"components", Json::array({{{"id", "a"}, {"name", "A"}}})}}, std::nullopt);
    Application app(settings_tab_options(dir.path(), &sources));
    const auto& p = app.wine_tab->downloads;
    // Every value away from its default.
    for (const auto& [var, value] : {std::pair{p.availability_background_var, "1"}, std::pair{p.auto_cleanup_var, "1"},
                                     std::pair{p.full_prefix_var, "1"}, std::pair{p.source_vars.at("web"), "0"},
                                     std::pair{p.source_vars.at("smb_components"), "1"},
                                     std::pair{app.wine_tab->check_disk_space_tk_var, "0"}})
      tcl_call({"set", var, value});
    // Runs the close handler directly; the settings file is read straight after it, so the handler
    // must have written it by the time it returns.
    app._on_closing();
    const Json content = read_settings_file((dir.path() / SETTINGS_FILE_NAME).string()).content;
    // The records are compared whole, so an extra or missing key fails as well as a wrong value.
    checks.expect(content["pre_install_checks"] == Json{{"check_disk_space", false}}, content.dump());
    checks.expect(content["download_settings"] ==
                      Json{{"availability_background", true},
                           {"auto_cleanup", true},
                           {"full_prefix_overlay", true},
                           {"enabled_sources", {{"web", false}, {"smb_components", true}}}},
                  content.dump());
  });
  // Stops here on failure, since reading back a file that was not written properly would only add
  // misleading errors.
  ASSERT_EQ(result.exit_code, 0) << result.all();
  const Shown back = open_and_read(dir.path(), &sources);
  // Background, clean-up, full prefix, web, smb_components, disk check: each digit is the opposite
  // of the default "000101", so a value that was not read back shows up.
  EXPECT_EQ(back.background + back.cleanup + back.full_prefix + back.web + back.smb + back.disk, "111010");
  EXPECT_TRUE(back.timers) << "the background timers run again";
}

TEST(WineTabSettings, StoredRecordsAgainstTheDefaults) {
  QVT_XVFB_OR_SKIP(display);
  const Json sources = two_sources();
  struct Case {
    const char* name;
    std::optional<Json> file;  // none: no settings file
    std::string want;          // background, clean-up, full prefix, web, smb_components, disk check
    bool timers;
  };
  // "000101" is the default: only web and the disk check are on. A list of sources ticks
  // smb_components, which it names, while web is ticked as by default, giving "000111". A stored
  // false for the disk check alone changes just the last digit.
  const Case cases[] = {
      {"no file", std::nullopt, "000101", false},
      {"empty records", Json{{"download_settings", Json::object()}, {"pre_install_checks", Json::object()}}, "000101",
       false},
      {"sources as a list", Json{{"download_settings", {{"enabled_sources", {"smb_components"}}}}}, "000111", false},
      {"only the disk check", Json{{"pre_install_checks", {{"check_disk_space", false}}}}, "000100", false},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so neither the settings nor the "shown" file of the previous
    // one can be read by mistake.
    test::TempDir dir;
    // Written before the window opens, because the stored ticks are read at the start.
    if (c.file) std::ofstream(dir.path() / SETTINGS_FILE_NAME) << c.file->dump();
    const Shown shown = open_and_read(dir.path(), &sources);
    EXPECT_EQ(shown.background + shown.cleanup + shown.full_prefix + shown.web + shown.smb + shown.disk, c.want)
        << c.name;
    EXPECT_EQ(shown.timers, c.timers) << c.name;
  }
}

TEST(WineTabSettings, NoSourceBoxesWriteNoSourceRecord) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // No sources means no source boxes, so there is nothing to store for them.
  const Json none = Json::array();
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    build_catalog_tables(Json{{"components", Json::array({{{"id", "a"}, {"name", "A"}}})}}, std::nullopt);
    Application app(settings_tab_options(dir.path(), &none));
    // Saves without closing the window, which is enough to produce the record.
    _wine_tab_save_checkboxes(*app.wine_tab);
    // The default is null, so a record that was not written fails is_object() below.
    const Json stored = load_setting("download_settings", nullptr, (dir.path() / SETTINGS_FILE_NAME).string());
    // The presence of auto_cleanup shows that the record was filled in, so the absence of
    // enabled_sources is not just the sign of an empty one.
    checks.expect(stored.is_object() && !stored.contains("enabled_sources") && stored.contains("auto_cleanup"),
                  stored.dump());
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
