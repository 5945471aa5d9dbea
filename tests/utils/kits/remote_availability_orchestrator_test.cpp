// The availability passes against recording callbacks, a manual Tk queue and
// the loopback peers: HTTP, pyftpdlib, smbd and Google Drive folder pages.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "utils/kits/remote_availability_orchestrator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/config/sources.h"
#include "core/download/downloader.h"
#include "core/download/source_checks.h"
#include "core/process/named_thread.h"
#include "support/peers/ftp_test_server.h"
#include "support/peers/gdrive_fixture.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/fakes/progress_fakes.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {

using test::GDriveFolderPages;
using test::HttpTestServer;

// Drives the three steps behind the availability column: the quick local pass, the choice of rows
// that still need a remote answer, and the wave that probes their sources. Hooks replace the
// clock, the local test and the probe, so entry ages are exact to the second and each probe can be
// checked in order. Results reach the column through a posted call, so a test runs the pass first
// and then the fake Tk queue to see the writes. The cache is shared between passes, while a
// signature of the check boxes and a generation number decide whether old answers and running
// waves still count. Later fixtures swap in real loopback servers or real threads.
constexpr double NOW = 1'800'000'000.0;

// The Tk side: a queue the test runs by hand, a window that may close, and
// what apply_one wrote, cell by cell, in order.
struct FakeTk {
  // Declared before the scheduler, whose initialiser uses it.
  test::ManualClock clock;
  std::shared_ptr<test::FakeScheduler> scheduler = std::make_shared<test::FakeScheduler>(clock);
  // Shared and atomic because the callbacks handed out by root() keep their own reference and may
  // ask from a worker thread.
  std::shared_ptr<std::atomic<bool>> window = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::vector<std::pair<std::string, std::string>>> written =
      std::make_shared<std::vector<std::pair<std::string, std::string>>>();

  // The window is asked at call time, so a test can close it after the arguments are built and the
  // pass still notices.
  AvailabilityRoot root() const { return {scheduler, [w = window] { return w->load(); }}; }
  ApplyAvailabilityOne apply() const {
    return [w = written](const std::string& cell, const std::string& text) { w->emplace_back(cell, text); };
  }
  // Runs what was posted; the writes it made.
  std::vector<std::pair<std::string, std::string>> run() {
    // Clearing first makes each call return only the writes of its own run, so two passes in one
    // test do not mix.
    written->clear();
    scheduler->run_posted();
    return *written;
  }
};

// The name repeats the id. Where the order matters a test passes the priority; otherwise the
// source sorts with 999.
Json source_record(const std::string& id, const std::string& type, Json params, int priority = 999) {
  return {{"id", id}, {"name", id}, {"type", type}, {"priority", priority}, {"params", std::move(params)}};
}

// Every probe the passes make, in order, as "<cell file>@<source id>".
struct ProbeLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    // Empties the log while reading it, so the next expectation covers only the probes made since
    // this one. The lock is needed because waves record from their own threads.
    return std::exchange(calls, {});
  }
  void add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
};

// A probe hook answering from a table (file -> source ids holding it) and
// recording each call; "boom" sources throw.
std::function<bool(UniversalDownloader&, const SourceRecord&, const Json&, GDriveSession*)> table_probe(
    std::shared_ptr<ProbeLog> log, std::map<std::string, std::set<std::string>> holders) {
  // Both captures are by value: the hook keeps the log alive and has its own table, so it may
  // outlive the caller's variables and be called from several threads.
  return [log, holders](UniversalDownloader&, const SourceRecord& s, const Json& request, GDriveSession*) {
    const std::string file = request.value("file_name", "");
    // Logged before the throw, so a failing probe is recorded as well.
    log->add(file + "@" + s.id());
    if (s.id() == "boom") throw std::runtime_error("probe failed");
    auto it = holders.find(file);
    return it != holders.end() && it->second.count(s.id()) > 0;
  };
}

TEST(RemoteAvailability, DisplayOrderWalk) {
  // root: sec1 (no cell) -> a, shared; sec2 -> shared (again), bad -> (listing fails), c
  const std::map<std::string, std::vector<std::string>> children = {
      {"", {"sec1", "sec2"}}, {"sec1", {"i_a", "i_shared1"}}, {"i_shared1", {"i_child"}},
      {"sec2", {"i_shared2", "i_bad", "i_c"}},
  };
  // Two items stand for the cell "shared", and sec1 and sec2 stand for none. The walk still goes
  // through the sections, takes a parent before its children, and drops the second "shared", which
  // gives a, shared, child, bad, c.
  const std::map<std::string, std::string> item_to_cid = {
      {"i_a", "a"}, {"i_shared1", "shared"}, {"i_child", "child"}, {"i_shared2", "shared"}, {"i_bad", "bad"}, {"i_c", "c"}};
  auto tree = [&](const std::string& item) -> std::vector<std::string> {
    // The failure costs only the children of i_bad: its own cell is already taken, and its sibling
    // c still follows.
    if (item == "i_bad") throw std::runtime_error("no listing");
    auto it = children.find(item);
    return it == children.end() ? std::vector<std::string>{} : it->second;
  };
  EXPECT_EQ(iter_wine_tree_cell_ids_in_display_order(tree, item_to_cid),
            (std::vector<std::string>{"a", "shared", "child", "bad", "c"}));
  EXPECT_TRUE(iter_wine_tree_cell_ids_in_display_order({}, item_to_cid).empty());
}

TEST(RemoteAvailability, FreshnessByTtlTable) {
  // Unusable values fall back to 300 and not to the type's own default: gdrive set to 0 expects
  // 300, while gdrive without configuration expects 900. A fraction is cut off, so 60.9 gives 60.
  const Json configured = {{"availability_intervals", {{"ttl_sec", {{"gdrive", 0}, {"ftp", "abc"}, {"http", 60.9}}}}}};
  const Json bare = Json::object();
  const Json not_object = {{"availability_intervals", {{"ttl_sec", "600"}}}};
  struct Case {
    const char* what;
    const Json& config;
    std::optional<std::string> type;
    int ttl;
  } cases[] = {
      {"gdrive configured 0", configured, "gdrive", 300},
      {"ftp configured \"abc\"", configured, "FTP", 300},
      {"git absent", configured, "git", 900},
      {"http configured 60.9", configured, "http", 60},
      {"negative answer without configuration", bare, std::nullopt, 900},
      {"smb without configuration", bare, "smb", 300},
      {"gdrive without configuration", bare, "gdrive", 900},
      {"ttl_sec not an object", not_object, "https", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A case without a type stands for a negative answer, which has no source to take a lifetime
    // from.
    RemoteAvailabilityEntry entry{.state = c.type.has_value(), .checked_at = NOW, .source_type = c.type};
    // The limit itself still counts as fresh: with 300 s an entry aged 300 passes and one aged 301
    // does not.
    EXPECT_TRUE(is_remote_cache_entry_fresh(entry, c.config, NOW + c.ttl));
    EXPECT_FALSE(is_remote_cache_entry_fresh(entry, c.config, NOW + c.ttl + 1));
  }
  // Only one second old by the numbers, yet stale: a zero time means the row was not checked at
  // all.
  EXPECT_FALSE(is_remote_cache_entry_fresh(RemoteAvailabilityEntry{.checked_at = 0}, bare, 1));
}

TEST(RemoteAvailability, WaveModeOfARefresh) {
  EXPECT_EQ(remote_availability_wave_mode(false, "force"), std::nullopt);
  EXPECT_EQ(remote_availability_wave_mode(true, "none"), std::nullopt);
  EXPECT_EQ(remote_availability_wave_mode(true, "force"), "force");
  EXPECT_EQ(remote_availability_wave_mode(true, "wave"), "wave");
  // An unknown mode falls back to "wave", so only an exact "force" asks again about fresh rows.
  EXPECT_EQ(remote_availability_wave_mode(true, "anything"), "wave");
}

// Rows of the tests below: cell id -> request; "plain" has none.
class AvailabilityRows : public ::testing::Test {
 protected:
  AvailabilityRows() {
    // Priorities 1 to 4 fix the order in which a request without its own source list tries them.
    // FTP and SMB come first, and only these two types are probed by the local pass.
    globals = Json::array({source_record("ftp", "ftp", {{"host", "127.0.0.1"}}, 1),
                           source_record("smb", "smb", {{"server", "x"}}, 2),
                           source_record("web", "http", {{"base_url", "http://127.0.0.1:1"}}, 3),
                           source_record("drive", "gdrive", {{"base_folder_id", "0Base"}}, 4)});
    // A pointer, not a copy: the list must outlive every pass, and a fixture that assigns new
    // sources to globals needs no second call here.
    hooks.global_sources = &globals;
    hooks.now = [] { return NOW; };
    // Looks into the set at call time, so a test may fill it after construction. The captured this
    // also means no pass may outlive the fixture.
    hooks.local_ok = [this](const std::string& cell) { return local.count(cell) > 0; };
  }
  Json request(const std::string& file, Json extra = Json::object()) {
    Json r = {{"folder_path", "Kits"}, {"file_name", file}};
    // Merge patch replaces a key that is already there, so an extra folder_path of "Only2" takes
    // the place of "Kits". Arrays are replaced whole, and a null would remove the key.
    r.merge_patch(extra);
    return r;
  }
  GetRemoteSourceDict requests_of() {
    // A cell without a request gives a null value, not an exception, which is what "archive:none"
    // relies on.
    return [this](const std::string& cell) { return requests.count(cell) ? requests.at(cell) : Json(); };
  }
  IsAvailabilityApplicable applicable() {
    // Archive rows count as applicable even without a request, so they get a text where "plain" is
    // cleared.
    return [this](const std::string& cell) { return requests.count(cell) > 0 || cell.rfind("archive:", 0) == 0; };
  }
  // Takes the fixture as it stands at the call: hooks, check boxes, signature and cache must be
  // set before it.
  LocalAvailabilityHintsArgs local_args(const std::vector<std::string>& cells, bool net_ok) {
    LocalAvailabilityHintsArgs a;
    a.root = tk.root();
    a.cell_ids_snapshot = cells;
    a.net_ok = net_ok;
    a.remote_cache = cache;
    a.sources_signature = signature;
    a.enabled_sources = boxes;
    a.is_applicable = applicable();
    a.get_remote_source_dict = requests_of();
    a.apply_one = tk.apply();
    a.hooks = hooks;
    return a;
  }
  RemoteAvailabilityEntry entry(bool state, const SourcesSignature& sig, double age = 10,
                                std::optional<std::string> id = std::nullopt) {
    // The age is turned into a time before NOW, so a test states how old an answer is and not when
    // it was made.
    RemoteAvailabilityEntry e{.state = state, .checked_at = NOW - age, .signature = sig};
    if (id) {
      e.source_id = id;
      // The type is "http" whatever the id, even for "ftp" or "share". Tests that care about the
      // type check the entry the wave writes over it.
      e.source_type = "http";
    }
    return e;
  }

  Json globals;
  AvailabilityHooks hooks;
  std::set<std::string> local;
  std::map<std::string, Json> requests;
  EnabledSources boxes = {{"smb", true}};
  // Computed once from the boxes declared above it. A test that changes the boxes must make the
  // signature again, or cached entries still match.
  SourcesSignature signature = make_sources_signature(boxes);
  RemoteAvailabilityCachePtr cache = std::make_shared<RemoteAvailabilityCache>();
  FakeTk tk;
};

TEST_F(AvailabilityRows, LocalPassWritesTheWholeTreeInOneCall) {
  auto probes = std::make_shared<ProbeLog>();
  // w.bin is held by FTP only, so a tick for "ftp_web" proves that the web source listed before it
  // was passed over.
  hooks.probe = table_probe(probes, {{"on_ftp.bin", {"ftp"}}, {"w.bin", {"ftp"}}});
  local = {"archive:kit", "cached"};
  requests = {
      {"archive:kit", request("on_ftp.bin")},
      {"nothing", request("nowhere.bin")},
      {"web_only",
       request("w.bin", {{"use_global_sources", false}, {"custom_sources", {source_record("w", "http", {})}}})},
      {"ftp_web", request("w.bin", {{"sources", {"web", "ftp"}}})},
      {"smb_ftp", request("nowhere.bin", {{"sources", {"smb", "ftp"}}})},
      {"cached", request("c.bin")},
      {"stale", request("c.bin", {{"sources", {"web"}}})},
      {"other_sig", request("c.bin", {{"sources", {"web"}}})},
      {"no_sources", request("x.bin", {{"sources", Json::array()}})},
  };
  cache->put("cached", entry(true, signature, 60, "web"));
  // Same answer as "cached", but 301 s old instead of 60, which puts it past its lifetime.
  cache->put("stale", entry(true, signature, 301, "web"));
  cache->put("other_sig", entry(true, {{"smb", false}}, 10, "web"));
  const std::vector<std::string> cells = {"archive:kit", "plain", "nothing",  "web_only",   "ftp_web",  "smb_ftp",
                                          "cached",      "stale", "other_sig", "no_sources", "archive:none"};
  run_local_availability_hints(local_args(cells, true));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"archive:kit", "✓ / ✓"},  // the one FTP source holds it
      {"plain", ""},             // not applicable: cleared
      {"nothing", "✗ / ?"},      // FTP and SMB say no, web and Drive are left to the wave
      {"web_only", "✗ / ?"},     // one source, not SMB or FTP: not probed here
      {"ftp_web", "✗ / ✓"},      // the FTP source, though listed second
      {"smb_ftp", "✗ / ✗"},      // only fast sources, none holds it
      {"cached", "✓ / ✓"},       // fresh entry of this signature
      {"stale", "✗ / ?"},        // too old: one web source, not probed
      {"other_sig", "✗ / ?"},    // made under other check boxes: as if missing
      {"no_sources", "✗ / ✗"},   // sources: [] and no custom source
      {"archive:none", "✗ / ?"}, // applicable without a request
  };
  EXPECT_EQ(tk.run(), expected);
  // Rows without a list follow the priorities, so FTP comes before SMB, while "smb_ftp" keeps the
  // order of its own list. The first hit ends a row: SMB is not asked about on_ftp.bin. Cached
  // rows and rows with only web sources make no probe.
  EXPECT_EQ(probes->take(), (std::vector<std::string>{"on_ftp.bin@ftp", "nowhere.bin@ftp", "nowhere.bin@smb",
                                                      "w.bin@ftp", "nowhere.bin@smb", "nowhere.bin@ftp"}));
  EXPECT_EQ(cache->size(), 3u) << "quick-probe answers are not cached";

  // Without network: nothing is probed, every applicable row is "<local> / ✗", and no wave is asked for.
  boxes = {{"smb", false}};
  run_local_availability_hints(local_args(cells, false));
  const auto offline = tk.run();
  // The cleared row is written too, so the batch has as many writes as there are cells.
  ASSERT_EQ(offline.size(), cells.size());
  for (const auto& [cell, text] : offline) {
    if (cell == "plain") continue;
    // This holds for "cached" as well: its entry is still fresh and positive, but without network
    // it does not earn a tick.
    EXPECT_EQ(text, (local.count(cell) ? "✓" : std::string("✗")) + " / ✗") << cell;
  }
  EXPECT_TRUE(probes->take().empty());
  EXPECT_EQ(remote_availability_wave_mode(false, "wave"), std::nullopt);
}

TEST_F(AvailabilityRows, RowUnderTwoParentsAndClosedWindow) {
  requests = {{"shared", request("s.bin")}, {"solo", request("t.bin")}};
  // The tab's tree: "shared" under two parents; its apply_one writes every item of the cell.
  const std::map<std::string, std::vector<std::string>> children = {
      {"", {"p1", "p2"}}, {"p1", {"i1", "i_solo"}}, {"p2", {"i2"}}};
  const std::map<std::string, std::string> item_to_cid = {{"i1", "shared"}, {"i2", "shared"}, {"i_solo", "solo"}};
  std::map<std::string, std::string> column;
  // Writing by cell fills each item that shows it, which is why the walk may name "shared" only
  // once.
  auto apply = [&](const std::string& cell, const std::string& text) {
    for (const auto& [item, cid] : item_to_cid)
      if (cid == cell) column[item] = text;
  };
  const auto cells = iter_wine_tree_cell_ids_in_display_order(
      [&](const std::string& item) { return children.count(item) ? children.at(item) : std::vector<std::string>{}; },
      item_to_cid);
  EXPECT_EQ(cells, (std::vector<std::string>{"shared", "solo"}));
  auto args = local_args(cells, false);
  args.apply_one = apply;
  run_local_availability_hints(args);
  tk.scheduler->run_posted();
  // One write for "shared" has filled both of its items.
  EXPECT_EQ(column, (std::map<std::string, std::string>{{"i1", "✗ / ✗"}, {"i2", "✗ / ✗"}, {"i_solo", "✗ / ✗"}}));

  // Closed before the post, or between post and run: nothing is written.
  column.clear();
  tk.window->store(false);
  run_local_availability_hints(args);
  // Opened again before the queue runs, so a write posted in spite of the closed window would show
  // up.
  tk.window->store(true);
  tk.scheduler->run_posted();
  run_local_availability_hints(args);
  tk.window->store(false);
  tk.scheduler->run_posted();
  EXPECT_TRUE(column.empty());

  // A failing write is reported, not thrown at the Tk thread.
  tk.window->store(true);
  args.apply_one = [](const std::string&, const std::string&) { throw std::runtime_error("нет дерева"); };
  run_local_availability_hints(args);
  // Starts after the pass has returned, so the captured error can only come from running the
  // posted write.
  test::LogCapture log;
  tk.scheduler->run_posted();
  EXPECT_NE(log.finish().find("[ERROR] Применение колонки «Доступность»: нет дерева"), std::string::npos);
}

TEST_F(AvailabilityRows, PendingRows) {
  requests = {{"fresh", request("f.bin")},     {"stale", request("s.bin")},  {"other_sig", request("o.bin")},
              {"missing", request("m.bin")},   {"none", request("n.bin", {{"sources", Json::array()}})}};
  // The key makes the row applicable, but the request is an array, so the row is left out in both
  // modes.
  requests["not_object"] = Json::array({1});
  cache->put("fresh", entry(true, signature));
  cache->put("stale", entry(false, signature, 10'000));
  // Only 10 s old, but made under other check boxes, so its age does not help it.
  cache->put("other_sig", entry(true, {{"x", true}}));
  const std::vector<std::string> cells = {"plain", "fresh", "stale", "other_sig", "missing", "not_object", "none"};
  auto cell_ids = [](const std::vector<PendingAvailabilityRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.cell_id);
    return out;
  };
  // The freshness test, the applicability and the generation come in as callbacks, so the builder
  // itself needs neither a clock nor the tree.
  PendingAvailabilityRowsArgs args{.remote_cache = cache,
                                   .remote_mode = "wave",
                                   .sources_signature = signature,
                                   .is_fresh = [](const RemoteAvailabilityEntry& e) {
                                     return is_remote_cache_entry_fresh(e, Json::object(), NOW);
                                   },
                                   .is_applicable = applicable(),
                                   .get_remote_source_dict = requests_of(),
                                   .enabled_sources = boxes,
                                   .gen = 3,
                                   .gen_alive = [] { return true; },
                                   .global_sources = &globals};
  const auto rows = build_pending_availability_rows(cells, args);
  EXPECT_EQ(cell_ids(rows), (std::vector<std::string>{"stale", "other_sig", "missing", "none"}));
  EXPECT_TRUE(rows.back().sources.empty()) << "a row without sources stays in the list";
  // A request that names no sources gets all four global ones.
  EXPECT_EQ(rows.front().sources.size(), 4u);

  // Force lifts only the freshness test: "fresh" comes back, while "plain" and the request that is
  // not an object still stay out.
  args.remote_mode = "force";
  EXPECT_EQ(cell_ids(build_pending_availability_rows(cells, args)),
            (std::vector<std::string>{"fresh", "stale", "other_sig", "missing", "none"}));

  // The generation changes while the rows are built: the rows so far.
  int asked = 0;
  // The first three questions are answered yes and the fourth no. By then "plain" has been passed
  // over and "fresh" taken, and the builder returns that much instead of an empty list.
  args.gen_alive = [&] { return ++asked <= 3; };
  EXPECT_EQ(cell_ids(build_pending_availability_rows(cells, args)), (std::vector<std::string>{"fresh"}));
}

TEST_F(AvailabilityRows, WaveWithoutAnySourceCommitsNo) {
  local = {"a"};
  RemoteAvailabilityWaveArgs args;
  args.root = tk.root();
  args.generation = std::make_shared<std::atomic<long long>>(2);
  // Equal to the shared generation, so the wave counts as current. A differing number would stop
  // it before it commits.
  args.gen = 2;
  args.remote_cache = cache;
  args.sources_signature = signature;
  // The last field is the list of sources. Empty, it leaves nothing to probe, and the row must
  // still end with an answer, or it would keep its question mark.
  args.pending_rows = {{"a", request("a.bin"), {}}, {"b", request("b.bin"), {}}};
  args.apply_one = tk.apply();
  args.hooks = hooks;
  run_remote_availability_wave(args);
  EXPECT_EQ(tk.run(), (std::vector<std::pair<std::string, std::string>>{{"a", "✓ / ✗"}, {"b", "✗ / ✗"}}));
  const auto a = cache->get("a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->state);
  EXPECT_EQ(a->checked_at, NOW);
  EXPECT_EQ(a->signature, signature);
  // No source is recorded for a no, so its lifetime comes from the default for negative answers.
  EXPECT_FALSE(a->source_id);
  EXPECT_FALSE(a->source_type);
  // Kept for 900 s by default.
  EXPECT_TRUE(is_remote_cache_entry_fresh(*a, Json::object(), NOW + 900));
  EXPECT_FALSE(is_remote_cache_entry_fresh(*a, Json::object(), NOW + 901));
}

TEST_F(AvailabilityRows, FailingProbeIsNoAndFailingRowIsSkipped) {
  auto probes = std::make_shared<ProbeLog>();
  hooks.probe = table_probe(probes, {{"a.bin", {"boom", "ftp"}}, {"b.bin", {"ftp"}}, {"c.bin", {"ftp"}}});
  // Throws for one row out of three, in the step that makes the left half of the text.
  hooks.local_ok = [](const std::string& cell) -> bool {
    if (cell == "b") throw std::runtime_error("local test failed");
    return false;
  };
  const Json boom = source_record("boom", "ftp", {});
  const Json ftp = globals[0];
  // No generation is set here, and the wave still runs to the end of its rows.
  RemoteAvailabilityWaveArgs args;
  args.root = tk.root();
  args.remote_cache = cache;
  args.sources_signature = signature;
  args.pending_rows = {{"a", request("a.bin"), {boom, ftp}}, {"b", request("b.bin"), {ftp}}, {"c", request("c.bin"), {ftp}}};
  args.apply_one = tk.apply();
  args.hooks = hooks;
  run_remote_availability_wave(args);
  // The probe of "boom" throws, counts as a no, and the row goes on to FTP. Row "b" fails outside
  // the probe, so it is neither written nor committed, and "c" is still handled after it.
  EXPECT_EQ(tk.run(), (std::vector<std::pair<std::string, std::string>>{{"a", "✗ / ✓"}, {"c", "✗ / ✓"}}));
  EXPECT_EQ(cache->get("a")->source_id, "ftp");
  EXPECT_FALSE(cache->get("b")) << "a failing row commits nothing";
  EXPECT_TRUE(cache->get("c"));
}

// --- the wave on loopback peers ----------------------------------------------

const std::string MIRROR1 = "0MirrorOne00000000000001", MIRROR2 = "0MirrorTwo00000000000001";
// "Kits" exists only under the first mirror, while "Only2" exists under both with different files,
// so a file missing from the first one forces a look into the second.
const std::string KITS1 = "0KitsOnMirrorOne00000001", ONLY1 = "0OnlyTwoOnMirrorOne00001",
                  ONLY2 = "0OnlyTwoOnMirrorTwo00001";

class AvailabilityWave : public AvailabilityRows {
 protected:
  void SetUp() override {
    // Changes the settings inside the hooks, so it has to come before a test hands them to a wave.
    pages.point(hooks.download_settings);
    pages.folder(MIRROR1, {GDriveFolderPages::subfolder(KITS1, "Kits"), GDriveFolderPages::subfolder(ONLY1, "Only2")});
    pages.folder(MIRROR2, {GDriveFolderPages::subfolder(ONLY2, "Only2")});
    pages.folder(KITS1, {GDriveFolderPages::file("1FileOne000000000000001", "one.tar.gz"),
                         GDriveFolderPages::file("1FileTwo000000000000001", "two.tar.gz")});
    pages.folder(ONLY1, {GDriveFolderPages::file("1FileOther0000000000001", "other.bin")});
    pages.folder(ONLY2, {GDriveFolderPages::file("1FileThree0000000000001", "three.bin"),
                         GDriveFolderPages::file("1FileFour00000000000001", "four.bin")});
    http.set_route("/web/Kits/web.bin", {.body = "web data"});
    http.set_route("/web/Kits/both.bin", {.body = "web data"});
    tmp.write("ftp/pub/Kits/both.bin", "ftp data");
    ftp = std::make_unique<test::FtpTestServer>(tmp / "ftp");
    ASSERT_TRUE(ftp->ok()) << ftp->error();
    drive = source_record("drive", "gdrive", {{"base_folder_ids", {MIRROR1, MIRROR2}}}, 1);
    web = source_record("web", "http", {{"base_url", http.url("/web")}}, 2);
    ftp_source = source_record("ftp", "ftp", {{"host", "127.0.0.1"}, {"port", ftp->port()}, {"path", "pub"}}, 3);
    // Assigned in place, so the pointer that the base class put into the hooks now leads to these
    // three sources.
    globals = Json::array({drive, web, ftp_source});
    // The real probe, recorded.
    hooks.probe = [log = probes](UniversalDownloader& d, const SourceRecord& s, const Json& request,
                                 GDriveSession* session) {
      // The suffix tells a probe that was given a Drive session from one without, and the log thus
      // shows which path the wave took.
      log->add(request.value("file_name", "") + "@" + s.id() + (session ? "+session" : ""));
      return check_component_file_on_source(d, s, request, session, false);
    };
  }
  // The default generation number equals the shared counter's start value, so a wave made this way
  // is current.
  RemoteAvailabilityWaveArgs wave_args(std::vector<PendingAvailabilityRow> rows, long long gen = 1) {
    RemoteAvailabilityWaveArgs a;
    a.root = tk.root();
    a.generation = generation;
    a.gen = gen;
    a.remote_cache = cache;
    a.sources_signature = signature;
    a.pending_rows = std::move(rows);
    a.apply_one = tk.apply();
    a.hooks = hooks;
    return a;
  }

  test::TempDir tmp;
  HttpTestServer http;
  // Serves its pages through the HTTP server above and must be declared after it.
  GDriveFolderPages pages{http};
  // Created in SetUp and not here, once the files it serves are written. Its port then goes into
  // the source record.
  std::unique_ptr<test::FtpTestServer> ftp;
  Json drive, web, ftp_source;
  std::shared_ptr<ProbeLog> probes = std::make_shared<ProbeLog>();
  AvailabilityGeneration generation = std::make_shared<std::atomic<long long>>(1);
};

TEST_F(AvailabilityWave, DriveFoldersAreListedOncePerGroup) {
  local = {"archive:two"};
  // The entry is far too old and has another signature, so its answer is worthless, but its source
  // is still used as a hint for which one to try first.
  cache->put("both", entry(true, {{"old", true}}, 99'999, "ftp"));  // held by FTP last time
  run_remote_availability_wave(wave_args({
      {"archive:one", request("one.tar.gz"), {drive}},
      {"archive:two", request("two.tar.gz"), {drive}},
      {"three", request("three.bin", {{"folder_path", "/Only2/"}}), {drive}},
      {"five", request("five.bin", {{"folder_path", "Only2"}}), {drive}},
      {"nowhere", request("n.bin", {{"folder_path", "Nowhere"}}), {drive}},
      {"web_row", request("web.bin"), {drive, web, ftp_source}},
      {"both", request("both.bin"), {web, ftp_source}},
  }));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"archive:two", "✓ / ✓"},  // committed by the peer flush of the first row's listing
      {"archive:one", "✗ / ✓"}, {"three", "✗ / ✓"}, {"five", "✗ / ✗"},
      {"nowhere", "✗ / ✗"},     {"web_row", "✗ / ✓"},     {"both", "✗ / ✓"},
  };
  // The order is that of the commits, not of the rows: the listing read for "archive:one" also
  // settles "archive:two", which is written first.
  EXPECT_EQ(tk.run(), expected);

  // Two archives in one folder: one listing; the second was committed by the peer flush and then skipped.
  EXPECT_EQ(pages.listings(KITS1), 1);
  EXPECT_EQ(cache->get("archive:two")->source_id, "drive");
  EXPECT_EQ(cache->get("archive:two")->source_type, "gdrive");
  // A file only in the second mirror reads both bases once; the group's next row reads neither again.
  EXPECT_EQ(pages.listings(ONLY1), 1);
  // "/Only2/" and "Only2" name the same folder, so "three" and "five" share a group and one
  // listing of each mirror.
  EXPECT_EQ(pages.listings(ONLY2), 1);
  // A no drawn from listings already read: five.bin is in neither mirror, and no separate probe
  // was needed to know it.
  EXPECT_FALSE(cache->get("five")->state);
  // Only the folder that resolves on no base costs the full probe; the last holder is probed first.
  EXPECT_EQ(probes->take(), (std::vector<std::string>{"n.bin@drive+session", "web.bin@web", "both.bin@ftp"}));
  // The listing of "Kits" showed that Drive lacks web.bin, so the row moved on to the web source
  // and stopped there without asking FTP.
  EXPECT_EQ(cache->get("web_row")->source_id, "web");
  EXPECT_EQ(cache->get("web_row")->source_type, "http");
  EXPECT_EQ(cache->get("both")->source_id, "ftp");
  for (const auto& cell : {"archive:one", "three", "five", "nowhere", "both"}) {
    const auto e = cache->get(cell);
    ASSERT_TRUE(e) << cell;
    EXPECT_EQ(e->signature, signature);
    EXPECT_EQ(e->checked_at, NOW);
  }
}

TEST_F(AvailabilityWave, PeerFlushRecordsAnEarlierSourceThatHoldsTheFile) {
  // Puts the second archive on the web source too, which its row lists before Drive.
  http.set_route("/web/Kits/two.tar.gz", {.body = "web copy"});
  run_remote_availability_wave(wave_args({
      {"archive:one", request("one.tar.gz"), {drive}},
      {"archive:two", request("two.tar.gz"), {web, drive}},
  }));
  EXPECT_EQ(tk.run().size(), 2u);
  // The listing for the first row finds two.tar.gz on Drive, but the flush first asks the sources
  // that the row ranks higher, so the answer matches what a probe in order would give.
  EXPECT_EQ(cache->get("archive:two")->source_id, "web");
  // One probe in all: Drive's own answer came from the listing, and the settled row was not probed
  // again.
  EXPECT_EQ(probes->take(), (std::vector<std::string>{"two.tar.gz@web"}));
}

TEST_F(AvailabilityWave, SmbSourceOnTheLoopbackShare) {
  test::SmbTestServer smb;
  if (!smb.ok()) GTEST_SKIP() << "smbd test server unavailable: " << smb.error();
  smb.put(smb.guest_dir() / "kits/Kits/on_smb.bin", "smb data");
  // The probes run in the server's namespace, where 127.0.0.1 is its loopback.
  test::SmbTestServer::NetnsScope in_ns(smb);
  ASSERT_TRUE(in_ns.ok());
  const Json share = source_record("share", "smb", {{"server", "127.0.0.1"}, {"share", "guest"}, {"path", "kits"}});
  // The remembered source moves the share to the front, so the web source listed before it is not
  // asked, as the probe log below confirms.
  cache->put("smb_row", entry(true, signature, 99'999, "share"));
  run_remote_availability_wave(wave_args({
      {"smb_row", request("on_smb.bin"), {web, share}},
      {"smb_missing", request("gone.bin"), {share}},
  }));
  EXPECT_EQ(tk.run(), (std::vector<std::pair<std::string, std::string>>{{"smb_row", "✗ / ✓"}, {"smb_missing", "✗ / ✗"}}));
  EXPECT_EQ(probes->take(), (std::vector<std::string>{"on_smb.bin@share", "gone.bin@share"}));
  // Replaces the "http" that the helper had put into the old entry.
  EXPECT_EQ(cache->get("smb_row")->source_type, "smb");
}

// --- threads -----------------------------------------------------------------

// Holds every probe of one file until the test lets it go.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool reached = false, open = false;
  // Called from inside a probe: reports that the wave has got this far, then blocks it. Once open,
  // the gate stays open, so later probes pass straight through.
  void pass() {
    std::unique_lock lock(mutex);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_reached() {
    std::unique_lock lock(mutex);
    // Limited in time, so a wave that never reaches the gate fails the test instead of hanging it.
    ASSERT_TRUE(cv.wait_for(lock, test::EVENT_LIMIT, [&] { return reached; }));
  }
  void release() {
    std::lock_guard lock(mutex);
    // Set under the lock, so a probe about to wait cannot miss the change.
    open = true;
    cv.notify_all();
  }
};

// Goes by thread names, so it only works while they equal the names the two start functions give
// their threads.
bool availability_threads_gone() {
  const auto names = running_thread_names();
  return std::none_of(names.begin(), names.end(),
                      [](const std::string& n) { return n == "RemoteAvailWave" || n == "AvailLocalCol"; });
}

class AvailabilityRowsThreads : public AvailabilityRows {
 protected:
  // The hooks and callbacks point into the fixture, so its fields must not be destroyed while a
  // wave or a local pass still runs.
  void TearDown() override { EXPECT_TRUE(test::wait_until(availability_threads_gone)); }
  // The map is passed explicitly, because a test may replace the fixture's cache while a wave goes
  // on with the old one.
  RemoteAvailabilityWaveArgs wave_args(std::vector<PendingAvailabilityRow> rows, long long gen,
                                       RemoteAvailabilityCachePtr map) {
    RemoteAvailabilityWaveArgs a;
    a.root = tk.root();
    a.generation = generation;
    a.gen = gen;
    a.remote_cache = std::move(map);
    a.sources_signature = signature;
    a.pending_rows = std::move(rows);
    a.apply_one = tk.apply();
    a.hooks = hooks;
    return a;
  }
  AvailabilityGeneration generation = std::make_shared<std::atomic<long long>>(1);
};

TEST_F(AvailabilityRowsThreads, CheckBoxChangeMidWaveStopsTheOldWave) {
  auto gate = std::make_shared<Gate>();
  auto probes = std::make_shared<ProbeLog>();
  auto answer = table_probe(probes, {{"a.bin", {"ftp"}}, {"b.bin", {"ftp"}}, {"c.bin", {"ftp"}}});
  hooks.probe = [gate, answer](UniversalDownloader& d, const SourceRecord& s, const Json& r, GDriveSession* g) {
    // Only b.bin stops at the gate, so row "a" is already committed when the test goes on, and "c"
    // has not begun.
    if (r.value("file_name", "") == "b.bin") gate->pass();
    return answer(d, s, r, g);
  };
  const Json ftp = globals[0];
  // A second reference keeps the map readable after the fixture gets a new one.
  const auto old_map = cache;
  ASSERT_TRUE(start_remote_availability_wave_thread(wave_args(
      {{"a", request("a.bin"), {ftp}}, {"b", request("b.bin"), {ftp}}, {"c", request("c.bin"), {ftp}}}, 1, old_map)));
  gate->wait_reached();

  // The tab, on a check-box change: new signature, new map, generation raised.
  boxes = {{"smb", true}, {"web", false}};
  signature = make_sources_signature(boxes);
  cache = std::make_shared<RemoteAvailabilityCache>();
  // Raised while the probe of b.bin is still held, so the running wave, which carries number 1, is
  // out of date before that probe answers.
  generation->fetch_add(1);
  gate->release();
  ASSERT_TRUE(test::wait_until(availability_threads_gone));

  EXPECT_EQ(tk.run(), (std::vector<std::pair<std::string, std::string>>{{"a", "✗ / ✓"}}));
  EXPECT_TRUE(old_map->get("a"));
  EXPECT_FALSE(old_map->get("b")) << "no commit after the change";
  // b.bin appears because its probe had already begun and finishes after the gate opens. Its yes
  // is thrown away when the wave finds the generation changed.
  EXPECT_EQ(probes->take(), (std::vector<std::string>{"a.bin@ftp", "b.bin@ftp"})) << "c is never probed";
  // The old wave kept to the map it was given, so nothing made under the former check boxes leaks
  // into the new one.
  EXPECT_EQ(cache->size(), 0u);

  // The new refresh starts from the empty map: a Drive-only row is unsettled until its wave.
  requests = {{"a", request("a.bin", {{"sources", {"drive"}}})}};
  run_local_availability_hints(local_args({"a"}, true));
  EXPECT_EQ(tk.run(), (std::vector<std::pair<std::string, std::string>>{{"a", "✗ / ?"}}));
}

TEST_F(AvailabilityRowsThreads, OlderWaveOfTheSameGenerationGoesOn) {
  auto gate = std::make_shared<Gate>();
  auto probes = std::make_shared<ProbeLog>();
  auto answer = table_probe(probes, {{"a.bin", {"ftp"}}, {"b.bin", {"ftp"}}});
  const Json ftp = globals[0];
  auto held = hooks;
  // Put into a copy of the hooks, so only the older wave is held and the newer one runs freely.
  held.probe = [gate, answer](UniversalDownloader& d, const SourceRecord& s, const Json& r, GDriveSession* g) {
    gate->pass();
    return answer(d, s, r, g);
  };
  auto older = wave_args({{"a", request("a.bin"), {ftp}}}, 1, cache);
  older.hooks = held;
  ASSERT_TRUE(start_remote_availability_wave_thread(std::move(older)));
  gate->wait_reached();
  hooks.probe = answer;
  // Runs to its end in this thread while the older wave is blocked. Both carry number 1, so
  // starting it does not make the other one out of date.
  run_remote_availability_wave(wave_args({{"b", request("b.bin"), {ftp}}}, 1, cache));
  gate->release();
  ASSERT_TRUE(test::wait_until(availability_threads_gone));
  EXPECT_TRUE(cache->get("a"));
  EXPECT_TRUE(cache->get("b"));
  auto written = tk.run();
  // Sorted because the order of the two writes depends on which wave posts first, and that is not
  // what is tested.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{{"a", "✗ / ✓"}, {"b", "✗ / ✓"}}));
}

TEST_F(AvailabilityRowsThreads, TwoWavesAndALocalPassAtOnce) {
  auto probes = std::make_shared<ProbeLog>();
  std::map<std::string, std::set<std::string>> holders;
  std::vector<PendingAvailabilityRow> rows;
  std::vector<std::string> cells;
  const Json ftp = globals[0], smb = globals[1];
  for (int i = 0; i < 40; ++i) {
    const std::string cell = "c" + std::to_string(i), file = cell + ".bin";
    // Every third file is held nowhere; of the rest, odd numbers are on FTP and even ones on SMB.
    // So c3 ends as a no, c4 is found on SMB and c5 on FTP.
    if (i % 3) holders[file] = {i % 2 ? "ftp" : "smb"};
    requests[cell] = request(file, {{"sources", {"smb", "ftp"}}});
    rows.push_back({cell, requests[cell], {smb, ftp}});
    cells.push_back(cell);
    // Seeds every fourth row with an answer that may be wrong: c0 says yes though no source holds
    // it, and c4 says no though SMB does. The waves must correct both.
    if (i % 4 == 0) cache->put(cell, entry(i % 8 == 0, signature, 5, "ftp"));
  }
  hooks.probe = table_probe(probes, holders);
  // All tables are complete before the first thread starts, since the threads read them without a
  // lock. The rows go in by value, so the reversal below does not touch this wave.
  ASSERT_TRUE(start_remote_availability_wave_thread(wave_args(rows, 1, cache)));
  ASSERT_TRUE(start_local_availability_hints_thread(local_args(cells, true)));
  // The second wave works from the other end, so the two come to the same rows at different times.
  std::reverse(rows.begin(), rows.end());
  ASSERT_TRUE(start_remote_availability_wave_thread(wave_args(rows, 1, cache)));
  ASSERT_TRUE(test::wait_until(availability_threads_gone));
  const auto written = tk.run();
  // Counted only after the threads have gone, when everything is posted: 40 rows from three passes
  // make 120 writes.
  EXPECT_EQ(written.size(), 40u * 3);  // every row by each wave, and the local batch
  ASSERT_EQ(cache->size(), 40u);
  // The final state follows the table and not the seeds, whichever wave committed last, because
  // both waves get the same answers.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(cache->get("c" + std::to_string(i))->state, i % 3 != 0) << i;
}

}  // namespace
}  // namespace qvt
