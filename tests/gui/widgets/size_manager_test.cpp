/*
 * Exercises SizeManager with real Tk widgets and a real settings file: window geometry, table
 * columns, tree state, sorting, panes, filters and themes, then concurrent writers and damaged
 * files. Most tests prepare a file, run a body in a forked child that serves as the Tk thread,
 * pump events until the delayed saves have run, and compare the widgets with what is on disk. The
 * file in the temporary directory is the only link between one manager and the next, which is how
 * a restart is imitated. The last two tests build the whole Application over such a file. A
 * child's verdict reaches the parent as its exit code.
 */
#include "gui/widgets/size_manager.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "core/config/settings_store.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/ui_defaults.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "support/fakes/handler_fixtures.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/app_window.h"
#include "support/window/tk_child.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::TempDir;

// Expected positions in this file are worked out for this screen: a window 1100 px wide is centred
// at (1920 - 1100) / 2 = 410.
constexpr const char* FULL_HD = "1920x1080x24";

// Runs `body` in a forked child with Tk up on the test's display; the child
// is the Tk thread and publishes a window that keeps the log.
test::SubprocessResult with_tk(const std::function<void(ChildChecks&, test::LogWindow&)>& body) {
  test::SubprocessOptions options;
  options.timeout = std::chrono::seconds(300);
  return test::run_forked(
      [&] {
        ChildChecks checks;
        std::string error;
        if (!tcl_init(&error) || !tk_init(&error)) {
          std::fprintf(stderr, "Tk: %s\n", error.c_str());
          return 2;
        }
        test::LogWindow log;
        // The manager's messages go to the published window, so it is set before the body runs and
        // taken back before `log` leaves scope.
        set_gui_instance(&log);
        // The main window starts hidden so that each test chooses the moment it is first mapped,
        // which is what sets off its first save.
        tcl_call({"wm", "withdraw", "."});
        body(checks, log);
        set_gui_instance(nullptr);
        return checks.exit_code();
      },
      options);
}

using test::tk_value;

// Handles Tk events until `done` (a limit only a hung test reaches).
bool pump_sizes_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Sleeps only when there was no event to handle, so a busy queue is worked off without delay.
    if (!ui_do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each delayed save has an entry here from the moment it is armed until it has run, so an empty
// map means nothing is waiting.
bool no_pending_saves(const SizeManager& sizes) { return sizes._save_timers.empty(); }

// Shows a window and waits until it is mapped and its first save has run.
bool show_and_settle(SizeManager& sizes, const std::string& window) {
  tcl_call({"wm", "deiconify", window});
  if (!pump_sizes_until([&] { return tk_value({"winfo", "viewable", window}) == "1"; })) return false;
  // Both waits are needed, in this order. The map is also empty before the first save is armed, so
  // waiting only for "empty" could return at once with nothing written. If showing the window arms
  // no save, the first wait runs to its limit and the result is false.
  return pump_sizes_until([&] { return !sizes._save_timers.empty(); }) && pump_sizes_until([&] { return no_pending_saves(sizes); });
}

// Reads the file anew at each call, so checks see what was really written and not the manager's
// copy in memory.
Json stored(const std::string& file) { return read_settings_file(file).content; }

std::string stored_geometry(const std::string& file, const std::string& key) {
  return json_text(json_object(json_object(stored(file), "windows"), key), "geometry", "<none>");
}

// Counts the renames onto the settings file: each is one whole write.
class WriteCounter {
 public:
  // Watches the folder and not the file, because a rename puts a new file under the name and the
  // file may not exist yet. Only renames after construction are seen, so the counter has to be
  // made before the first write of interest.
  explicit WriteCounter(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  }
  ~WriteCounter() { ::close(fd_); }
  // Returns the total since construction, not the number since the last call, so callers compare
  // with an earlier total.
  int count() {
    // The buffer is read as inotify_event structures, which needs their alignment; a plain char
    // array does not promise it.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      // The descriptor does not block, so once the queue is drained read fails and the loop ends.
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        // An event may carry no name, in which case len is 0 and the name must not be looked at.
        // Temporary files and other names in the folder are not counted.
        if (event->len && std::strcmp(event->name, SETTINGS_FILE_NAME) == 0) ++writes_;
        // Events vary in length: the next one starts after the fixed header plus the padded name,
        // whose size is len.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return writes_;
  }

 private:
  int fd_;
  int writes_ = 0;
};

// First start without a file: the main window takes its default size,
// centred in the work area, and stores that geometry once shown. On a screen
// smaller than the default the size is cut to the screen.
TEST(SizeManagerWindows, FirstStartCentresTheMainWindow) {
  // On the large screen x is (1920 - 1100) / 2 = 410, and y = 150 centres 700 px within a height
  // of 1000, not the full 1080. On the small one the width of 1100 is cut to 1024, which leaves x
  // at 0.
  const std::pair<const char*, const char*> screens[] = {{FULL_HD, "1100x700+410+150"},
                                                         {"1024x768x24", "1024x700+0+8"}};
  for (const auto& [screen, expected] : screens) {
    SCOPED_TRACE(screen);
    test::XvfbDisplay display(screen);
    if (!display.ok()) GTEST_SKIP() << "Xvfb: " << display.error();
    display.set_display_env();
    TempDir dir;
    const std::string file = (dir / SETTINGS_FILE_NAME).string();
    const std::string want = expected;
    auto result = with_tk([&](ChildChecks& checks, test::LogWindow& log) {
      SizeManager sizes(file, ".");
      // An empty result tells the caller that the file held no geometry for this key, even though
      // the default has been applied.
      checks.expect(!sizes.setup_window(".", "main_window").has_value(), "nothing stored");
      checks.expect(show_and_settle(sizes, "."), "shown and saved");
      checks.expect(tk_value({"wm", "geometry", "."}) == want, "geometry " + tk_value({"wm", "geometry", "."}));
      // The file must hold the same text that Tk reports, so the next start finds the window where
      // this one left it.
      checks.expect(stored_geometry(file, "main_window") == want, "stored " + stored_geometry(file, "main_window"));
      checks.expect(tk_value({"wm", "minsize", "."}) == "1000 600", "minimum");
      checks.expect(log.logged("  [ПО УМОЛЧАНИЮ] Применяем геометрию: " + want), "logged");
      checks.expect(!log.logged("Ошибка загрузки конфига"), "a missing file is no error");
    });
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }
}

// Each save mode restores its stored text; what Tk refuses, or a text the
// mode cannot use, gives the default size without centring.
TEST(SizeManagerWindows, SaveModesRestoreTheirGeometry) {
  QVT_XVFB_SCREEN_OR_SKIP(display, FULL_HD);
  // The mode decides which part of the stored text counts. "position" joins "+300+200" to the
  // default size 450x180, and finds nothing usable in "640x300". "width_and_position" takes 800
  // and +10+20 from "800x+10+20" and the height 400 from the default 600x400; "800+10+20" lacks
  // the "x", so the whole default is used.
  struct Case {
    const char* key;
    const char* mode;
    const char* saved;
    const char* default_size;  // nullptr: from the defaults
    // What Tk must report at the end; +0+0 marks the cases where no position was applied and the
    // window was not centred either.
    const char* geometry;
    // In the "min_height" case the minimum equals the restored size, 700 by 500.
    const char* minsize;
  } cases[] = {
      {"dialog_smb_auth", "position", "+300+200", nullptr, "450x180+300+200", "450 180"},
      {"dialog_repo_edit", "position", "640x300", nullptr, "700x320+0+0", "500 300"},
      {"dialog_custom", "width_and_position", "800x+10+20", "600x400", "800x400+10+20", "300 200"},
      {"dialog_other", "width_and_position", "800+10+20", "600x400", "600x400+0+0", "300 200"},
      {"dialog_file_content", "min_height", "700x500+30+40", nullptr, "700x500+30+40", "700 500"},
      {"dialog_wine_confirm", "size_position", "950x430+12+34", nullptr, "950x430+12+34", "700 320"},
      {"main_window", "full", "abc+1", nullptr, "1100x700+0+0", "1000 600"},
  };
  TempDir dir;
  const std::string file = (dir / SETTINGS_FILE_NAME).string();
  Json windows = Json::object();
  // All cases share one file and one manager; their keys differ, so none reads another's entry.
  for (const auto& c : cases) windows[c.key] = Json{{"geometry", c.saved}};
  ASSERT_TRUE(save_settings(Json{{"windows", windows}}, file));
  auto result = with_tk([&](ChildChecks& checks, test::LogWindow& log) {
    SizeManager sizes(file, ".");
    int n = 0;
    for (const auto& c : cases) {
      const std::string window = ".w" + std::to_string(n++);
      tcl_call({"toplevel", window});
      // Hidden before setup, so the geometry is in place when the window is mapped for the first
      // time.
      tcl_call({"wm", "withdraw", window});
      auto got = sizes.setup_window(window, c.key,
                                    c.default_size ? std::optional<std::string>(c.default_size) : std::nullopt, true,
                                    true, false, c.mode);
      // The return value is the stored text as it stands, also when it could not be applied;
      // callers cannot take it for the window's actual geometry.
      checks.expect(got == std::string(c.saved), std::string(c.key) + ": returns the stored text");
      tcl_call({"wm", "deiconify", window});
      pump_sizes_until([&] { return tk_value({"winfo", "viewable", window}) == "1"; });
      // Lets Tk work off pending geometry changes, since the answers below would otherwise
      // describe an earlier state.
      tcl_call({"update"});
      checks.expect(tk_value({"wm", "geometry", window}) == c.geometry,
                    std::string(c.key) + ": " + tk_value({"wm", "geometry", window}));
      checks.expect(tk_value({"wm", "minsize", window}) == c.minsize,
                    std::string(c.key) + " minsize " + tk_value({"wm", "minsize", window}));
    }
    checks.expect(log.logged("[size_manager] Ошибка восстановления геометрии: "), "refused geometry logged");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Twenty moves in one pass are one write, of the last position; a window
// destroyed before its timer fires keeps what was stored before.
TEST(SizeManagerWindows, MovesAreDebouncedAndDieWithTheirWindow) {
  QVT_XVFB_SCREEN_OR_SKIP(display, FULL_HD);
  TempDir dir;
  const std::string file = (dir / SETTINGS_FILE_NAME).string();
  auto result = with_tk([&](ChildChecks& checks, test::LogWindow&) {
    // Made before the manager so that the very first write is counted.
    WriteCounter writes(dir.path());
    SizeManager sizes(file, ".");
    sizes.setup_window(".", "main_window");
    checks.expect(show_and_settle(sizes, "."), "main window shown");
    checks.expect(writes.count() == 1, "first show: one write, got " + std::to_string(writes.count()));

    // The loop never returns to the event loop, so all the moves are waiting when the save is
    // armed. The last one, i = 20, asks for +200+20, and that is the position the single write
    // must hold.
    for (int i = 1; i <= 20; ++i) tcl_call({"wm", "geometry", ".", "+" + std::to_string(10 * i) + "+" + std::to_string(i)});
    // Waits for the save to be armed before waiting for it to finish; without this the second wait
    // would succeed before anything had happened.
    checks.expect(pump_sizes_until([&] { return !sizes._save_timers.empty(); }), "save armed");
    checks.expect(pump_sizes_until([&] { return no_pending_saves(sizes); }), "save ran");
    // The counter runs on from the first show, so two in total means one write for the twenty
    // moves.
    checks.expect(writes.count() == 2, "twenty moves: one write, got " + std::to_string(writes.count()));
    checks.expect(stored_geometry(file, "main_window") == "1100x700+200+20",
                  "last position stored: " + stored_geometry(file, "main_window"));

    tcl_call({"toplevel", ".d"});
    tcl_call({"wm", "withdraw", ".d"});
    sizes.setup_window(".d", "dialog_file_content");
    checks.expect(show_and_settle(sizes, ".d"), "dialog shown");
    const std::string before = stored_geometry(file, "dialog_file_content");
    // The default 600x400 is centred like the main window: (1920 - 600) / 2 = 660 across, and 300
    // px down within a height of 1000.
    checks.expect(before == "600x400+660+300", "dialog centred: " + before);
    const int writes_before = writes.count();
    tcl_call({"wm", "geometry", ".d", "+5+6"});
    // A timer is stored under "window_" plus the settings key. The wait makes sure a save really
    // is pending when the window is destroyed on the next line.
    checks.expect(pump_sizes_until([&] { return sizes._save_timers.contains("window_dialog_file_content"); }), "armed");
    tcl_call({"destroy", ".d"});
    // The timer outlives its window: it still has to fire and remove its entry, but must find no
    // window to save.
    checks.expect(pump_sizes_until([&] { return no_pending_saves(sizes); }), "timer ran");
    checks.expect(stored_geometry(file, "dialog_file_content") == before, "earlier geometry kept");
    checks.expect(writes.count() == writes_before, "nothing written for a destroyed window");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A moved and resized main window and dialog come back exactly with a new
// SizeManager over the same file.
TEST(SizeManagerWindows, RestartPutsWindowsBack) {
  QVT_XVFB_SCREEN_OR_SKIP(display, FULL_HD);
  TempDir dir;
  const std::string file = (dir / SETTINGS_FILE_NAME).string();
  auto first = with_tk([&](ChildChecks& checks, test::LogWindow&) {
    SizeManager sizes(file, ".");
    sizes.setup_window(".", "main_window");
    checks.expect(show_and_settle(sizes, "."), "main shown");
    tcl_call({"toplevel", ".d"});
    tcl_call({"wm", "withdraw", ".d"});
    sizes.setup_window(".d", "dialog_conflicting_processes");
    checks.expect(show_and_settle(sizes, ".d"), "dialog shown");
    // These sizes and positions differ from the defaults, so a manager that merely fell back to
    // them could not pass the second half.
    tcl_call({"wm", "geometry", ".", "1234x765+21+43"});
    tcl_call({"wm", "geometry", ".d", "801x455+300+211"});
    // Waits on the file and not on the timers, because the two windows save separately and both
    // texts must be there.
    checks.expect(pump_sizes_until([&] {
                    return stored_geometry(file, "main_window") == "1234x765+21+43" &&
                           stored_geometry(file, "dialog_conflicting_processes") == "801x455+300+211";
                  }),
                  "both saved");
  });
  // The second run starts from the file the first one leaves, so without a good first run there is
  // nothing to compare.
  ASSERT_EQ(first.exit_code, 0) << first.all();
  EXPECT_EQ(stored_geometry(file, "main_window"), "1234x765+21+43");
  // A new child with a new Tk: nothing but the file carries the geometry over.
  auto second = with_tk([&](ChildChecks& checks, test::LogWindow&) {
    SizeManager sizes(file, ".");
    checks.expect(sizes.setup_window(".", "main_window") == "1234x765+21+43", "main stored");
    tcl_call({"toplevel", ".d"});
    tcl_call({"wm", "withdraw", ".d"});
    sizes.setup_window(".d", "dialog_conflicting_processes");
    // Showing a restored window triggers a save as well, so the comparison after both have settled
    // also catches a position that shifts when the window is mapped.
    checks.expect(show_and_settle(sizes, "."), "main shown");
    checks.expect(show_and_settle(sizes, ".d"), "dialog shown");
    checks.expect(tk_value({"wm", "geometry", "."}) == "1234x765+21+43", "main " + tk_value({"wm", "geometry", "."}));
    checks.expect(tk_value({"wm", "geometry", ".d"}) == "801x455+300+211",
                  "dialog " + tk_value({"wm", "geometry", ".d"}));
  });
  EXPECT_EQ(second.exit_code, 0) << second.all();
}

void build_wine_tree(const std::string& tree) {
  tcl_call({"ttk::treeview", tree, "-columns", "selected component status availability path component_id"});
  // 77 does not occur in the stored layout, so finding it after setup shows that the manager left
  // this column's width alone.
  tcl_call({tree, "column", "status", "-width", "77"});
  tcl_call({"pack", tree});
}

int column_width(const std::string& tree, const std::string& column) {
  return std::atoi(tk_value({tree, "column", column, "-width"}).c_str());
}

// Stored widths are raised to their minimums, a column without a stored
// width keeps the tab's, a stored invisible column is 0 px wide; a table
// save keeps another writer's key.
TEST(SizeManagerTables, StoredLayoutAndTableSave) {
  QVT_XVFB_SCREEN_OR_SKIP(display, FULL_HD);
  TempDir dir;
  const std::string file = (dir / SETTINGS_FILE_NAME).string();
  // Contains one column for each rule: widths below the minimum, widths above it, a column left
  // out, and one marked invisible without a width.
  ASSERT_TRUE(save_settings(
      Json{{"tables",
            {{"wine_tree",
              {{"column_widths", {{"#0", 10}, {"selected", 30}, {"component", 250}, {"path", 310}}},
               {"column_anchors", {{"component", "e"}}},
               {"column_visible", {{"component_id", false}, {"path", true}}}}}}}},
      file));
  auto result = with_tk([&](ChildChecks& checks, test::LogWindow&) {
    SizeManager sizes(file, ".");
    build_wine_tree(".t");
    sizes.setup_tree(".t", "wine_tree", true, false, true);
    // Traced from the file: "#0" goes from 10 up to 18 and "selected" from 30 up to 50, while 250
    // and 310 are above their minimums and stay. "status" keeps its 77, and the invisible
    // "component_id" shrinks to 0.
    const std::pair<const char*, int> widths[] = {{"#0", 18},   {"selected", 50}, {"component", 250},
                                                  {"status", 77}, {"path", 310},   {"component_id", 0}};
    for (const auto& [column, width] : widths)
      checks.expect(column_width(".t", column) == width,
                    std::string(column) + " width " + std::to_string(column_width(".t", column)));
    checks.expect(tk_value({".t", "column", "component", "-anchor"}) == "e", "stored anchor");

    // Defaults when nothing is stored: 24 px shows 50 px wide.
    build_wine_tree(".u");
    // The key has no stored layout, so the widths come from the column parameters passed in, here
    // those of "wine_tree" with 50 as the minimum.
    sizes.setup_tree(".u", "other_key_without_layout", true, false, true,
                     resolve_setup_column_params("wine_tree", defaults()["tables"], 50));
    checks.expect(column_width(".u", "selected") == 50, "default raised to the minimum");
    checks.expect(column_width(".u", "#0") == 62, "#0 default");

    // Another writer's key written after start-up survives the table save.
    save_settings(Json{{"system_update_state", {{"1-8", {{"last_success_ts", 7}}}}}}, file);
    tcl_call({".t", "column", "component", "-width", "222"});
    // Letting go of the mouse button, as at the end of dragging a column edge, saves the layout.
    // The file is read straight afterwards without pumping, so this save has to happen within the
    // event.
    tcl_call({"event", "generate", ".t", "<ButtonRelease-1>"});
    const Json content = stored(file);
    const Json layout = content["tables"]["wine_tree"];
    checks.expect(layout["column_widths"]["component"] == 222, "new width saved");
    // Invisibility is recorded in column_visible alone; a width of 0 is not stored as if it had
    // been chosen for the column.
    checks.expect(!layout["column_widths"].contains("component_id"), "0 px column not in the widths");
    checks.expect(layout["column_visible"]["component_id"] == false, "invisible column recorded");
    checks.expect(layout["column_order"] == Json::array({"selected", "component", "status", "availability", "path",
                                                         "component_id"}),
                  "column order");
    checks.expect(content["system_update_state"]["1-8"]["last_success_ts"] == 7, "other writer's key kept");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Two parents at the top, "a" and "c", one more parent inside ("a1"), and leaves at the top level
// and below, so rules about parents and leaves can be told apart.
void build_tree(const std::string& tree) {
  tcl_call({"ttk::treeview", tree});
  for (const auto& [parent, id] : std::vector<std::pair<std::string, std::string>>{
           {"", "a"}, {"a", "a1"}, {"a1", "a1x"}, {"a", "a2"}, {"", "b"}, {"", "c"}, {"c", "c1"}})
    tcl_call({tree, "insert", parent, "end", "-id", id, "-text", id});
}

// Lists the open ones among these ids in a fixed order, whatever the order in which they were
// opened. Tk may report the flag as "1" or as "true", so both count.
std::string open_nodes(const std::string& tree) {
  std::string out;
  for (const char* id : {"a", "a1", "a2", "b", "c"})
    if (tk_value({tree, "item", id, "-open"}) == "1" || tk_value({tree, "item", id, "-open"}) == "true")
      out += std::string(out.empty() ? "" : ",") + id;
  return out;
}

// Covers the three ways a tree gets its state: no record at all, a record of varying quality, and
// an explicit save of what is on screen.
TEST(SizeManagerTrees, ExpansionAndSelection) {
  QVT_XVFB_SCREEN_OR_SKIP(display, FULL_HD);
  TempDir dir;
  const std::string file = (dir / SETTINGS_FILE_NAME).string();
  auto result = with_tk([&](ChildChecks& checks, test::LogWindow& log) {
    {
      SizeManager sizes(file, ".");
      build_tree(".t1");
      sizes.setup_tree_hierarchy(".t1", "wine_tree", true);
      // Without a record the nodes that have children are opened: "a", "a1" and "c", but not the
      // leaves "a2" and "b". The state is written at once, with null for the missing selection.
      checks.expect(open_nodes(".t1") == "a,a1,c", "first build opens every parent: " + open_nodes(".t1"));
      const Json record = stored(file)["trees"]["wine_tree"];
      checks.expect(record == Json({{"expanded_items", {"a", "a1", "c"}}, {"selected_item", nullptr}}),
                    "state written: " + record.dump());
    }
    // An empty list is a valid record and means everything is closed, unlike a missing one. The id
    // "gone" is no longer in the tree and is dropped without a message. Selecting "a2" also opens
    // its parent "a", which the record did not list.
    struct Case {
      const char* name;
      Json record;
      const char* open;
      const char* selected;
    } cases[] = {
        {"empty list", Json{{"expanded_items", Json::array()}, {"selected_item", nullptr}}, "", ""},
        {"stale selection", Json{{"expanded_items", {"c", "gone"}}, {"selected_item", "gone"}}, "c", ""},
        {"selection", Json{{"expanded_items", {"c"}}, {"selected_item", "a2"}}, "a,c", "a2"},  // shown: its parent opens
    };
    int n = 0;
    for (const auto& c : cases) {
      // Written before the manager is made, so that each case is restored by a manager that has
      // not seen the previous record.
      save_settings(Json{{"trees", {{"wine_tree", c.record}}}}, file);
      SizeManager sizes(file, ".");
      const std::string tree = ".c" + std::to_string(n++);
      build_tree(tree);
      // The log grows over all cases, so the count taken just before setup is what shows that this
      // case added no line.
      const size_t lines = log.lines().size();
      sizes.setup_tree_hierarchy(tree, "wine_tree", true);
      checks.expect(open_nodes(tree) == c.open, std::string(c.name) + ": open " + open_nodes(tree));
      checks.expect(tk_value({tree, "selection"}) == c.selected, std::string(c.name) + ": selected");
      checks.expect(log.lines().size() == lines, std::string(c.name) + ": nothing logged");
    }
    // Saving walks the tree in pre-order and takes the first selected node.
    SizeManager sizes(file, ".");
    build_tree(".s");
    // Opened as c, a1, a on purpose: the record below must read a, a1, c, the order of the tree
    // and not of the clicks.
    for (const char* id : {"c", "a1", "a"}) tcl_call({".s", "item", id, "-open", "1"});
    // Two nodes are selected, but the record has room for one; "b" precedes "c1" in the tree and
    // is kept.
    tcl_call({".s", "selection", "set", "b c1"});
    sizes.save_tree_hierarchy_state(".s", "wine_tree");
    checks.expect(stored(file)["trees"]["wine_tree"] == Json({{"expanded_items", {"a", "a1", "c"}}, {"selected_item", "b"}}),
                  "saved state " + stored(file)["trees"]["wine_tree"].dump());
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Reads one column from the top-level rows in display order. The list is taken apart by Tcl's own
// llength and lindex, so ids are split by Tcl's quoting rules.
std::vector<std::string> row_values(const std::string& tree, const std::string& column) {
  std::vector<std::string> out;
  TclResult children = tcl_call({tree, "children", ""});
  TclResult n = tcl_call({"llength", children.value});
  for (int i = 0; i < std::atoi(n.value.c_str()); ++i) {
    const std::string id = tk_value({"lindex", children.value, std::to_string(i)});
    out.push_back(tk_value({tree, "set", id, column}));
  }
  return out;
}

// Joins with "|" so that an empty value stays visible: "", "10", "9" becomes "|10|9".
std::string joined_size_manager(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "|" : "") + values[i];
  return out;
}

// The heading's command is a whole script, so it is evaluated at global level by uplevel and not
// called as a single word. It is fetched again at each click, so a command that setup or an
// earlier sort has replaced is picked up.
void click_heading(const std::string& tree, const std::string& column) {
  tcl_call({"uplevel", "#0", tk_value({tree, "heading", column, "-command"})});
}

// Heading sorts: the kind comes from the first row; stable, reversed for
// desc, one arrow at a time.
TEST(SizeManagerExtras, HeadingSorts) {
  QVT_XVFB_SCREEN_OR_SKIP(display, FULL_HD);
  TempDir dir;
  const std::string file = (dir / SETTINGS_FILE_NAME).string();
  auto result = with_tk([&](ChildChecks& checks, test::LogWindow&) {
    // The kind is decided anew at each click from the first row as it then
    // stands: a value that parses as nothing ahead of the others (the
    // earliest date, after an ascending sort) makes the next sort a text sort.
    struct Case {
      const char* name;
      // The numbers show how values are read: the space in "1 000" and the comma in "3,5" are
      // dropped, giving 1000 and 35, and "x" counts as 0. Ascending is therefore -7.5, x, 25, 3,5,
      // 1 000.
      std::vector<std::string> values;
      // In "date and no date" the first sort is by date and puts "нет" in front. That row then
      // decides the second sort, which is by text, so "нет" stays first in descending order as
      // well.
      const char* asc;
      // Text ignores case, and equal values keep their order in both directions: "альфа" stands
      // before "АЛЬФА" in either result. Descending is thus not the ascending list read backwards.
      const char* desc;
    } cases[] = {
        {"numbers", {"1 000", "25", "x", "3,5", "-7.5"}, "-7.5|x|25|3,5|1 000", "1 000|3,5|25|x|-7.5"},
        {"dates",
         {"2024.01.02 10:00", "2023-05-06 07:08:09", "2022.12.31", "2021-01-01", "01.02.2020 11:12", "15.03.2019"},
         "15.03.2019|01.02.2020 11:12|2021-01-01|2022.12.31|2023-05-06 07:08:09|2024.01.02 10:00",
         "2024.01.02 10:00|2023-05-06 07:08:09|2022.12.31|2021-01-01|01.02.2020 11:12|15.03.2019"},
        {"date and no date", {"2021-01-01", "нет", "2019-01-01"}, "нет|2019-01-01|2021-01-01",
         "нет|2021-01-01|2019-01-01"},
        {"text", {"Бета", "альфа", "Alpha", "beta", "АЛЬФА"}, "Alpha|beta|альфа|АЛЬФА|Бета",
         "Бета|альфа|АЛЬФА|beta|Alpha"},
        {"empty first", {"", "9", "10"}, "|10|9", "9|10|"},
    };
    SizeManager sizes(file, ".");
    int n = 0;
    for (const auto& c : cases) {
      const std::string tree = ".s" + std::to_string(n++);
      tcl_call({"ttk::treeview", tree, "-columns", "v other"});
      tcl_call({tree, "heading", "v", "-text", "Значение"});
      int row = 0;
      for (const auto& value : c.values)
        tcl_call({tree, "insert", "", "end", "-id", "r" + std::to_string(row++), "-values", tk_value({"list", value, "o"})});
      // All cases store their sort under the same key, so each new tree starts with the sort the
      // previous case left behind.
      sizes.setup_tree(tree, "scratch_tree", true, true, false);
      click_heading(tree, "v");
      checks.expect(joined_size_manager(row_values(tree, "v")) == c.asc, std::string(c.name) + " asc: " + joined_size_manager(row_values(tree, "v")));
      checks.expect(tk_value({tree, "heading", "v", "-text"}) == "Значение ↑", std::string(c.name) + " arrow up");
      // The same heading again turns the direction round, while a heading that was not the current
      // one starts ascending.
      click_heading(tree, "v");
      checks.expect(joined_size_manager(row_values(tree, "v")) == c.desc,
                    std::string(c.name) + " desc: " + joined_size_manager(row_values(tree, "v")));
      checks.expect(tk_value({tree, "heading", "v", "-text"}) == "Значение ↓", std::string(c.name) + " arrow down");
      // Moves the sort to the other column: the arrow leaves "v". It also leaves "other",
      // ascending, in the file, which the stored check and the restart below rely on.
      click_heading(tree, "other");
      checks.expect(tk_value({tree, "heading", "v", "-text"}) == "Значение", std::string(c.name) + " one arrow");
    }
    const Json layout = stored(file)["tables"]["scratch_tree"];
    checks.expect(layout["sort_column"] == "other" && layout["sort_direction"] == "asc", "sort stored " + layout.dump());

    // A heading with a command of its own: that command sorts.
    std::vector<std::string> calls;
    // Stands in for a tab that sorts its own rows. It expects two arguments, the column and the
    // direction, and notes "?" for any other number.
    const std::string own = tcl_register_callback([&](const std::vector<std::string>& args) {
      calls.push_back(args.size() == 2 ? args[0] + " " + args[1] : "?");
    });
    tcl_call({"ttk::treeview", ".own", "-columns", "v"});
    tcl_call({".own", "heading", "v", "-command", own});
    // Setup keeps the command it finds on the heading and has it called with the direction, which
    // the manager goes on tracking.
    sizes.setup_tree(".own", "own_tree", true, true, false);
    click_heading(".own", "v");
    click_heading(".own", "v");
    checks.expect(calls == std::vector<std::string>{"v asc", "v desc"}, "own sort called");

    // A restored sort column only gets its arrow.
    SizeManager restarted(file, ".");
    tcl_call({"ttk::treeview", ".r", "-columns", "v other"});
    tcl_call({".r", "heading", "other", "-text", "Другое"});
    // A new manager over the same file finds "other" as the stored sort column. The arrow must be
    // there without any click.
    restarted.setup_tree(".r", "scratch_tree", true, true, false);
    checks.expect(tk_value({".r", "heading", "other", "-text"}) == "Другое ↑", "restored arrow");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Panes, notebook, filters, theme and the element reset.
TEST(SizeManagerExtras, PanesNotebookFiltersTheme) {
  QVT_XVFB_SCREEN_OR_SKIP(display, FULL_HD);
  TempDir dir;
  const std::string file = (dir / SETTINGS_FILE_NAME).string();
  // The values are chosen to meet a limit or an obstacle: one sash below its minimum and one
  // above, an active tab that will be hidden, and a history that already has an entry.
  ASSERT_TRUE(save_settings(
      Json{{"panels", {{"main_left_panel", {{"position", 120}}}, {"scratch_paned", {{"position", 150}}}}},
           {"tabs", {{"main_notebook", {{"active_tab", 2}, {"tab_order", {0, 1, 2}}}}}},
           {"filters", {{"component_search", {{"search_text", "wine"}, {"file_search_history", {"wine"}}}}}}},
      file));
  auto result = with_tk([&](ChildChecks& checks, test::LogWindow& log) {
    SizeManager sizes(file, ".");
    tcl_call({"wm", "geometry", ".", "800x400+0+0"});
    for (const char* p : {".p1", ".p2"}) {
      tcl_call({"ttk::panedwindow", p, "-orient", "horizontal"});
      tcl_call({"ttk::frame", std::string(p) + ".a", "-width", "200", "-height", "50"});
      tcl_call({"ttk::frame", std::string(p) + ".b", "-width", "200", "-height", "50"});
      tcl_call({p, "add", std::string(p) + ".a"});
      tcl_call({p, "add", std::string(p) + ".b"});
      tcl_call({"pack", p, "-fill", "x"});
    }
    tcl_call({"wm", "deiconify", "."});
    // A sash has a usable position only after its window is mapped and laid out, so setup waits
    // until then.
    pump_sizes_until([&] { return tk_value({"winfo", "viewable", ".p2"}) == "1"; });
    tcl_call({"update"});
    // Taken before setup, as the value that a refused position must leave in place.
    const std::string left_before = tk_value({".p1", "sashpos", "0"});
    sizes.setup_paned(".p1", "main_left_panel");  // stored 120 is below its minimum 300
    sizes.setup_paned(".p2", "scratch_paned");    // minimum 100
    // The stored position is applied from the event loop, so it has to be waited for. Once the
    // second pane has moved, the first has had its chance too, and the check that it did not move
    // means something.
    checks.expect(pump_sizes_until([&] { return tk_value({".p2", "sashpos", "0"}) == "150"; }), "stored sash applied");
    tcl_call({"update"});
    checks.expect(tk_value({".p1", "sashpos", "0"}) == left_before, "sash below its minimum not applied");

    tcl_call({"ttk::notebook", ".nb"});
    for (const char* t : {".nb.a", ".nb.b", ".nb.c"}) {
      tcl_call({"ttk::frame", t});
      tcl_call({".nb", "add", t, "-text", t});
    }
    // Tab 1 is selected beforehand. The result 0 can then come only from the manager's own choice,
    // neither from the stored tab 2, now hidden, nor from leaving the notebook as it was.
    tcl_call({".nb", "select", "1"});
    tcl_call({".nb", "tab", "2", "-state", "hidden"});
    sizes.setup_notebook(".nb", "main_notebook", false);
    checks.expect(tk_value({".nb", "index", "current"}) == "0", "hidden stored tab: first normal one");

    tcl_call({"ttk::entry", ".e"});
    tcl_call({"pack", ".e"});
    sizes.setup_filter("component_search", ".e");
    checks.expect(tk_value({".e", "get"}) == "wine", "stored text restored");
    // Types like a user who then leaves the field: losing the focus is what commits the text to
    // the history.
    auto enter = [](const std::string& text) {
      tcl_call({".e", "delete", "0", "end"});
      tcl_call({".e", "insert", "0", text});
      tcl_call({"event", "generate", ".e", "<FocusOut>"});
    };
    for (int i = 0; i < 22; ++i) enter("q" + std::to_string(i));
    // Traced: the limit of 20 leaves q21 down to q2 after 22 entries, so "wine", q0 and q1 are
    // gone. "  q5 " is trimmed, recognised as a repeat and moved to the front, giving q5, q21 and
    // so on down to q2, still 20 in all.
    enter("  q5 ");
    const auto history = sizes.get_filter_history("component_search");
    checks.expect(history.size() == 20 && history[0] == "q5" && history[1] == "q21" && history[19] == "q2",
                  "history newest first, no repeats, 20 at most");
    checks.expect(stored(file)["filters"]["component_search"]["search_text"] == "q5", "search text stored");
    checks.expect(sizes.get_filter_history("component_search", "other").empty(), "other history types");

    // An unknown name is not stored as given: the file gets "default", so a later start does not
    // meet the unknown name again.
    sizes.setup_theme("neon", ".");
    checks.expect(stored(file)["theme"]["theme_name"] == "default", "unknown theme -> default");
    checks.expect(tk_value({".", "cget", "-background"}) == "#ffffff", "default background");
    sizes.setup_theme("dark", ".");
    checks.expect(tk_value({".", "cget", "-background"}) == "#2b2b2b", "dark background");
    checks.expect(sizes.get_theme_info("neon")["name"] == "По умолчанию", "unknown theme info");
    // Done while the dark theme is active, so the reset has something to undo.
    sizes.reset_element("theme", "");
    checks.expect(stored(file)["theme"]["font_family"] == "Arial", "theme reset to its defaults");

    sizes.reset_element("gadget", "x");
    checks.expect(log.logged("[size_manager] Неизвестный тип элемента: gadget"), "unknown element logged");
    // Given the entry's path as well, the reset clears the field on screen along with the stored
    // record.
    sizes.reset_element("filter", "component_search", ".e");
    checks.expect(tk_value({".e", "get"}).empty() && !stored(file)["filters"].contains("component_search"),
                  "filter reset");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Window saves on the Tk thread and marker writes of the installer on a
// worker, 500 rounds each, with a reader: both keys survive every round and
// the file always parses.
TEST(SizeManagerThreads, WindowSavesAndMarkerWritesKeepBothKeys) {
  TempDir dir;
  const std::string file = (dir / SETTINGS_FILE_NAME).string();
  test::SubprocessOptions options;
  options.timeout = std::chrono::seconds(600);
  auto result = test::run_forked(
      [&] {
        ChildChecks checks;
        std::string error;
        // Only Tcl is started, without Tk or a main window, so this test needs no display.
        if (!checks.expect(tcl_init(&error), "Tcl: " + error)) return checks.exit_code();
        SizeManager sizes(file, std::nullopt);
        std::atomic<bool> stop{false}, window_written{false}, marker_written{false};
        std::atomic<int> unreadable{0}, lost_windows{0};
        // Reads without a lock for as long as the writers run. An empty text is let through, as at
        // the start there is no file yet; anything else has to be complete JSON, which accept
        // checks without throwing.
        std::thread reader([&] {
          while (!stop) {
            const std::string text = TempDir::read(file);
            if (!text.empty() && !Json::accept(text)) unreadable.fetch_add(1);
          }
        });
        std::thread installer([&] {
          for (int i = 0; i < 500; ++i) {
            save_settings(Json{{"system_update_state", {{"1-8", {{"last_success_ts", i + 1}}}}}}, file);
            marker_written = true;
            // The flag is read before the file. If the other side had finished a save by then, its
            // key must be there; reading the flag afterwards would count a save that ended between
            // the two as a loss.
            const bool expected = window_written.load();
            if (expected && !stored(file).contains("windows")) lost_windows.fetch_add(1);
          }
        });
        int lost_markers = 0;
        for (int i = 0; i < 500; ++i) {
          // Changes the manager's own copy and saves it directly, without timers, to get as many
          // overlapping writes as possible.
          sizes._load_config()["windows"] = Json{{"main_window", {{"geometry", "1100x700+" + std::to_string(i) + "+8"}}}};
          sizes._save_config();
          window_written = true;
          const bool expected = marker_written.load();
          if (expected && !stored(file).contains("system_update_state")) ++lost_markers;
        }
        // The installer is joined before the reader is stopped, so the file is still being read
        // during the last writes of both sides.
        installer.join();
        stop = true;
        reader.join();
        checks.expect(lost_markers == 0, "marker lost " + std::to_string(lost_markers) + " times");
        checks.expect(lost_windows == 0, "windows lost " + std::to_string(lost_windows.load()) + " times");
        checks.expect(unreadable == 0, "unparsable reads: " + std::to_string(unreadable.load()));
        const Json last = stored(file);
        // The loop ends at i = 499, while the marker stores i + 1 and so ends at 500. Both last
        // values must be in the same file.
        checks.expect(last["windows"]["main_window"]["geometry"] == "1100x700+499+8", "last window save");
        checks.expect(last["system_update_state"]["1-8"]["last_success_ts"] == 500, "last marker");
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Unusable settings files: defaults, one log line, and a save that writes
// only the layout keys.
TEST(SizeManagerFile, UnusableFilesGiveDefaults) {
  QVT_XVFB_SCREEN_OR_SKIP(display, FULL_HD);
  // Three different ways to be unusable: sound JSON whose top level is a list, JSON that breaks
  // off, and a byte that cannot occur in UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"list", "[1,2]"}, {"broken", "{\"windows\": {"}, {"invalid UTF-8", "{\"windows\": \"\xff\"}"}};
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string file = dir.write(SETTINGS_FILE_NAME, content).string();
    auto result = with_tk([&](ChildChecks& checks, test::LogWindow& log) {
      SizeManager sizes(file, ".");
      checks.expect(!sizes.setup_window(".", "main_window").has_value(), "nothing stored");
      checks.expect(log.logged("[size_manager] Ошибка загрузки конфига: "), "logged");
      checks.expect(show_and_settle(sizes, "."), "shown and saved");
      const Json content = stored(file);
      // One key in all: the defaults the manager used in memory must not be written out along with
      // the window.
      checks.expect(content.size() == 1 && content["windows"]["main_window"]["geometry"] == "1100x700+410+150",
                    "only the saved key: " + content.dump());
    });
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }
}


// The real window over a settings file that a crash cut short: it opens at its
// defaults, the first save keeps the damaged file as ".settings.json.bak", and
// the log says in Russian that the settings were reset, with no word of the
// JSON reader's own English.
TEST(SizeManagerFile, DamagedFileIsKeptAsideWhenTheWindowSaves) {
  QVT_XVFB_SCREEN_OR_SKIP(display, FULL_HD);
  TempDir dir;
  // The old geometry is still legible in the text. That the window opens at 1100x700 shows that
  // nothing is picked out of a file that does not parse as a whole.
  const std::string damaged =
      "{\n  \"windows\": {\n    \"main_window\": {\n      \"geometry\": \"1300x800+10+20\"\n    }\n  },\n  \"tabl";
  const std::string file = dir.write(SETTINGS_FILE_NAME, damaged).string();
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    // Started before the Application so that messages from loading the settings already reach the
    // log file.
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    tcl_call({"wm", "deiconify", "."});
    checks.expect(test::pump_until([&] {
                    return json_text(json_object(json_object(stored(file), "windows"), "main_window"), "geometry") ==
                           "1100x700+410+150";
                  }),
                  "the default geometry saved: " + stored_geometry(file, "main_window"));
    // The log is polled by itself, since its line may reach the file later than the saved geometry
    // does.
    checks.expect(test::wait_until([&] {
                    return TempDir::read(dir.path() / "analysis.log").find("прежний файл сохранён как") !=
                           std::string::npos;
                  }),
                  "the keeping told in the log");
  });
  ASSERT_EQ(result.exit_code, 0) << result.all();
  // The copy must match the damaged text byte for byte, so a user can still recover values from it
  // by hand.
  EXPECT_EQ(TempDir::read(file + ".bak"), damaged);
  const std::string log = TempDir::read(dir.path() / "analysis.log");
  EXPECT_NE(log.find("[size_manager] Ошибка загрузки конфига: файл повреждён, ошибка разбора JSON в позиции"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("настройки сброшены к значениям по умолчанию, прежний файл сохранён как " + file + ".bak"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("json.exception"), std::string::npos) << log;
}

// Values of a wrong kind are skipped one by one in the real window: a number
// as a geometry, a text and a negative number as column widths, a number among
// the open tree nodes and as the selected one. The window
// and those columns take their defaults, every sound value around them is
// applied and stays, each skipped one is named in the log, and none of them
// is written back.
TEST(SizeManagerFile, WrongTypedValuesAreSkippedOneByOne) {
  QVT_XVFB_SCREEN_OR_SKIP(display, FULL_HD);
  TempDir dir;
  // This file parses, unlike those in the tests above, so it must not be given up as a whole:
  // wrong values sit right beside sound ones in the same objects.
  const std::string file =
      dir.write(SETTINGS_FILE_NAME,
                R"({"windows": {"main_window": {"geometry": 1300}, "dialog_repo_edit": {"geometry": "+10+20"}},)"
                R"( "tables": {"wine_tree": {"column_widths": {"#0": 62, "selected": 50, "component": "wide",)"
                R"( "status": 120, "availability": 50, "path": -50}}},)"
                R"( "trees": {"wine_tree": {"expanded_items": [5, "wine"], "selected_item": 7}},)"
                R"( "download_settings": {"auto_cleanup": true}})")
          .string();
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    ApplicationOptions options = test::window_options_in(dir.path());
    // The wine tab is built for real, because its tree is where the column widths and the open
    // nodes are applied.
    options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
    Application app(std::move(options));
    const std::string tree = app.wine_tab->tree;
    // -50 is a number but no possible width, so it is treated like a wrong type and the column
    // takes its default of 300.
    checks.expect(tk_value({tree, "column", "path", "-width"}) == "300",
                  "path at its default: " + tk_value({tree, "column", "path", "-width"}));
    checks.expect(tk_value({tree, "column", "component", "-width"}) == "200", "component at its default");
    checks.expect(tk_value({tree, "column", "status", "-width"}) == "120", "the sound width applied");
    tcl_call({"wm", "deiconify", "."});
    checks.expect(test::pump_until([&] { return stored_geometry(file, "main_window") == "1100x700+410+150"; }),
                  "the main window at its default, saved: " + stored_geometry(file, "main_window"));
    checks.expect(test::wait_until([&] {
                    return TempDir::read(dir.path() / "analysis.log").find("column_widths.path = -50") !=
                           std::string::npos;
                  }),
                  "the skipped values told in the log");
  });
  ASSERT_EQ(result.exit_code, 0) << result.all();
  const Json content = stored(file);
  // No dialog was opened in this run, so its entry shows that a save leaves records alone that
  // were not touched.
  EXPECT_EQ(stored_geometry(file, "dialog_repo_edit"), "+10+20");
  const Json widths = content["tables"]["wine_tree"]["column_widths"];
  // Compared as a whole: "component" and "path" are gone and were not replaced by the default
  // widths now on screen.
  EXPECT_EQ(widths, (Json{{"#0", 62}, {"selected", 50}, {"status", 120}, {"availability", 50}})) << widths.dump();
  EXPECT_EQ(content["download_settings"]["auto_cleanup"], true) << content.dump();
  // The 5 is taken out of the list and "wine" stays; the bad selection disappears together with
  // its key and does not become null.
  EXPECT_EQ(content["trees"]["wine_tree"], (Json{{"expanded_items", {"wine"}}})) << content.dump();
  // A backup belongs to a file that cannot be parsed; skipping single values makes none.
  EXPECT_FALSE(fs::exists(file + ".bak"));
  const std::string log = TempDir::read(dir.path() / "analysis.log");
  // Each message gives the dotted path and the value as JSON, so a text keeps its quotes and a
  // list item is named by its index, as in "expanded_items.0 = 5".
  for (const char* skipped : {"windows.main_window.geometry = 1300", "tables.wine_tree.column_widths.component = \"wide\"",
                              "tables.wine_tree.column_widths.path = -50", "trees.wine_tree.expanded_items.0 = 5",
                              "trees.wine_tree.selected_item = 7"})
    EXPECT_NE(log.find(std::string("[size_manager] Пропущено значение неверного типа: ") + skipped), std::string::npos)
        << skipped << "\n"
        << log;
}

}  // namespace
}  // namespace qvt
