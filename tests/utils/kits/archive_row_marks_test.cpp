/*
 * Checks how an archive's row moves between the pending, downloading and error sets, and how that
 * change gets to the UI thread. The pure step edits the sets directly and is tested with a table.
 * The outer call only posts work to the application object; the fake one queues it until run(), so
 * the tests can look at the sets before and after.
 */
#include "utils/kits/archive_row_marks.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/base/slots.h"

namespace qvt {
namespace {

// An application object with the tab's sets; posted calls wait in a queue.
class FakeApp : public GuiInstance, public ArchiveRowMarkHost {
 public:
  // These three switches each take away one part of the host: the Tk root, the sets, or a working
  // redraw.
  bool has_root = true;
  bool has_sets = true;
  bool redraw_throws = false;
  ArchiveDownloadSets sets;
  std::vector<std::function<void()>> queue;
  std::vector<std::string> redrawn;

  // Without a root the function is dropped and false returned, so it never runs later.
  bool post_to_tk(std::function<void()> fn) override {
    if (!has_root) return false;
    queue.push_back(std::move(fn));
    return true;
  }
  ArchiveDownloadSets* archive_download_sets() override { return has_sets ? &sets : nullptr; }
  void update_single_component_row(const std::string& cell_id) override {
    if (redraw_throws) throw std::runtime_error("no row");
    redrawn.push_back(cell_id);
  }
  // Empties the queue before running it, so a call that posts again goes into a new queue and does
  // not disturb the loop.
  void run() {
    auto q = std::move(queue);
    queue.clear();
    for (auto& f : q) f();
  }
};

// Letters always come out in the order P, D, E, which the expected strings rely on.
std::string where(const ArchiveDownloadSets& s, const std::string& id) {
  std::string out;
  if (s.pending_download_archives.count(id)) out += "P";
  if (s.downloading_archives.count(id)) out += "D";
  if (s.download_error_archives.count(id)) out += "E";
  return out;
}

TEST(ArchiveRowMarks, MarkTable) {
  struct Case {
    const char* start;  // letters of the sets the id is in before
    const char* state;
    const char* after;
  };
  // The three main states exclude each other: "DE" plus "pending" leaves "P". "clear_error"
  // removes only the error mark, so "PE" becomes "P", and an unknown state changes nothing.
  const Case cases[] = {
      {"DE", "pending", "P"},  {"PE", "downloading", "D"}, {"PD", "error", "E"},
      {"PDE", "clear", ""},    {"PE", "clear_error", "P"}, {"DE", "clear_error", "D"},
      {"PE", "bogus", "PE"},
  };
  for (const auto& c : cases) {
    ArchiveDownloadSets sets;
    std::string start = c.start;
    if (start.find('P') != std::string::npos) sets.pending_download_archives.insert("a");
    if (start.find('D') != std::string::npos) sets.downloading_archives.insert("a");
    if (start.find('E') != std::string::npos) sets.download_error_archives.insert("a");
    // A second id in the error set shows that only the named id is touched, not the whole set.
    sets.download_error_archives.insert("other");
    apply_archive_download_mark(sets, "a", c.state);
    EXPECT_EQ(where(sets, "a"), c.after) << c.start << " + " << c.state;
    EXPECT_EQ(where(sets, "other"), "E");
  }
}

TEST(ArchiveRowMarks, PostsToTheTkThreadAndRedraws) {
  FakeApp app;
  app.sets.pending_download_archives.insert("wine");
  app.sets.download_error_archives.insert("wine");
  ui_mark_archive_download_state(&app, "wine", "clear_error");
  EXPECT_EQ(where(app.sets, "wine"), "PE") << "nothing changes before the Tk thread runs it";
  app.run();
  EXPECT_EQ(where(app.sets, "wine"), "P") << "a waiting id stays waiting";
  EXPECT_EQ(app.redrawn, std::vector<std::string>{"archive:wine"});

  // An unknown state or an absence of sets leaves the marks alone, but the row is still redrawn
  // each time, making three redraws in all.
  ui_mark_archive_download_state(&app, "wine", "unknown-state");
  app.has_sets = false;
  ui_mark_archive_download_state(&app, "x", "error");
  app.run();
  EXPECT_EQ(where(app.sets, "wine"), "P");
  EXPECT_EQ(app.redrawn, (std::vector<std::string>{"archive:wine", "archive:wine", "archive:x"}));

  // A redraw that throws must not escape into the UI loop.
  app.redraw_throws = true;
  ui_mark_archive_download_state(&app, "x", "error");
  EXPECT_NO_THROW(app.run());
}

TEST(ArchiveRowMarks, NothingWithoutAppIdOrRoot) {
  ui_mark_archive_download_state(nullptr, "a", "error");
  // An application object without the row-mark interface is passed over, like a null one.
  GuiInstance plain;
  ui_mark_archive_download_state(&plain, "a", "error");
  FakeApp app;
  ui_mark_archive_download_state(&app, "", "error");
  // With no root the mark is lost; it is not applied directly on the calling thread.
  app.has_root = false;
  ui_mark_archive_download_state(&app, "a", "error");
  EXPECT_TRUE(app.queue.empty());
  EXPECT_TRUE(app.sets.download_error_archives.empty());
}

}  // namespace
}  // namespace qvt
