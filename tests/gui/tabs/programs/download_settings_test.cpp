// The download settings under the Programs tree and the "Доступность"
// column against loopback peers: the cells' first and final texts, the
// network gate, the source boxes and their probe, the check button, the
// full-prefix caption, the background timers and the waves' hand-over.
#include "gui/tabs/programs/download_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "core/config/catalog.h"
#include "core/config/settings_store.h"
#include "core/config/sources.h"
#include "core/process/named_thread.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/tool_tip.h"
#include "support/window/app_window.h"
#include "support/peers/ftp_test_server.h"
#include "support/peers/gdrive_fixture.h"
#include "support/peers/http_test_server.h"
#include "support/peers/loopback_ports.h"
#include "support/fakes/progress_fakes.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"
#include "support/files/test_paths.h"
#include "support/window/layout_judge.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"
#include "utils/kits/component_availability.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

using test::closed_port;

// An HTTP peer holding Kits/a<i>.tar.gz for each i.
void serve_archives(test::HttpTestServer& http, std::initializer_list<int> present) {
  // The path is the source's base path "/base", then the archive's folder_path "Kits", then its
  // file_name, so it must stay in step with load_download_catalog(). An archive not listed gets no
  // route and stands for one the peer lacks.
  test::HttpRoute route;
  route.body = "archive";
  for (int i : present) http.set_route("/base/Kits/a" + std::to_string(i) + ".tar.gz", route);
}

// The id is repeated in the name, so a box's caption can be foretold from the id: "web" gives "Веб
// web", or "⚠ Веб web" once the source is marked.
Json http_source(const std::string& id, const std::string& base_url) {
  return {{"id", id}, {"name", "Веб " + id}, {"type", "http"}, {"params", {{"base_url", base_url}}}};
}
// The path "/" is the server's own root, so an archive has to lie at Kits/<file_name> under the
// directory the FTP peer was started with.
Json ftp_source(const std::string& id, int port) {
  return {{"id", id}, {"name", "FTP " + id}, {"type", "ftp"}, {"params", {{"host", "127.0.0.1"}, {"port", port}, {"path", "/"}}}};
}

// Archives a1..aN in folder "Kits" (a local file for those in `local`), a
// Wine prefix with one application instance made from a template that names
// a remote source, and a component without one.
void load_download_catalog(const fs::path& dir, int archives, const std::set<int>& local = {},
                  bool template_source = false) {
  // The directory is made even when no archive is local, since tests later write files into it.
  fs::create_directories(dir);
  Json list = Json::array();
  for (int i = 1; i <= archives; ++i) {
    const std::string name = "a" + std::to_string(i) + ".tar.gz";
    // Each row gets a local_path, but the file exists just for the numbers in `local`. That alone
    // decides the left half of an archive's cell.
    if (local.count(i)) std::ofstream(dir / name) << "data";
    // sort_priority follows the number, which puts a1 first and the highest number last. Tests
    // that hold a pass at a3 or a wave at its first row lean on this order.
    list.push_back({{"id", "a" + std::to_string(i)}, {"always_visible", true}, {"folder_path", "Kits"},
                    {"file_name", name}, {"local_path", (dir / name).string()}, {"sort_priority", i}});
  }
  Json components = Json::array();
  components.push_back({{"id", "wine"}, {"name", "Wine"}, {"category", "wine_environment"},
                        {"wineprefix_path", (dir / "prefix").string()}});
  Json templ = {{"id", "wine_app_t"}, {"name", "Шаблон"}, {"template", true}, {"default_path", "drive_c/T"}, {"install_method", "installer"}, {"uninstall_method", "remove_files"}, {"default_uninstall_paths", Json::array()}};
  // The template names a1.tar.gz, the same file as row a1. A peer serving a1 therefore answers the
  // template's remote half too, while its local half stays "✗" as long as nothing is installed.
  if (template_source) templ["remote_source"] = {{"folder_path", "Kits"}, {"file_name", "a1.tar.gz"}};
  components.push_back(templ);
  // A row with neither a remote source nor a file: its availability cell is expected to stay empty
  // rather than show a cross.
  components.push_back({{"id", "plain"}, {"name", "Без источника"}});
  build_catalog_tables(Json{{"components", components}, {"archives", list}}, std::nullopt);
}

// Declared ahead of its definition because the destructor of Peers calls it.
bool no_thread(const std::string& name);

// The window's availability seams; the panel's timers fire only when the test says.
struct Peers {
  // The availability passes read `sources` and `global` through pointers and
  // may outlive the window: they must end before these go.
  ~Peers() { test::pump_until([] { return no_thread("RemoteAvailWave") && no_thread("AvailLocalCol"); }); }

  // Must stay above `fake`: members are initialised in declaration order, and the scheduler is
  // built on this clock.
  test::ManualClock clock{0.0};
  std::shared_ptr<test::FakeScheduler> fake = std::make_shared<test::FakeScheduler>(clock);
  // Atomic because the test flips it on the window's thread while passes and probes may read it
  // from their own threads. `probes` is atomic for the same reason, the other way round.
  std::atomic<bool> network{true};
  std::atomic<int> probes{0};
  Json sources = Json::array();
  Json global = Json::object();
  // Left empty unless a test installs its own check, which it does to stop a pass at a chosen row
  // or to count callers.
  std::function<bool(const std::string&)> local_ok;
  // When false, the probe is a stub that counts its calls and returns an empty map, so it gives no
  // verdict on any source. When true, probe_sources is left unset and the panel's real probe runs.
  bool real_probe = false;
  std::function<void(AvailabilitySources&)> tune;  // last changes to the sources

  // The lambdas capture `this` and the two pointers lead into this object, so it must neither move
  // nor die before the window. Tests declare Peers before Application: the window goes first, then
  // ~Peers waits for the passes, and the members go last.
  AvailabilitySources availability() {
    AvailabilitySources s;
    s.network_available = [this] { return network.load(); };
    if (!real_probe)
      s.probe_sources = [this] {
        ++probes;
        return std::map<std::string, bool>();
      };
    s.log_manifest = [] {};
    s.sources = &sources;
    s.global_config = &global;
    s.timers = fake;
    s.hooks.local_ok = local_ok;
    // Runs last so that a test can override anything set above.
    if (tune) tune(s);
    return s;
  }
  ApplicationOptions options(const fs::path& dir) {
    ApplicationOptions options = test::window_options_in(dir);
    // Replaces the builder of the Wine tab, so the tab is created with these seams from the start.
    // Swapping them in afterwards would miss whatever the constructor already schedules.
    options.hooks.tab_builders[TAB_WINE] = [this](Application& app) { create_wine_tab(app, availability()); };
    return options;
  }
};

// The text is "<local> / <remote>": "✓ / ✗" means the file is on disk and no ticked source has it,
// and "?" on the right means the remote half is not settled yet.
std::string cell(Application& app, const std::string& id) {
  return tk_value({app.wine_tab->tree, "set", id, "availability"});
}

// Waits until the cell reads `text`; a failure names what it read when the wait ended.
void expect_cell(ChildChecks& checks, Application& app, const std::string& id, const std::string& text,
                 const std::string& what) {
  // The cell is read once more for the message, so a timeout shows the text it was stuck at.
  const bool reached = test::pump_until([&] { return cell(app, id) == text; });
  checks.expect(reached, what + ": " + cell(app, id));
}

// Looks the name up in a snapshot of the running threads. It says nothing about a pass that is due
// but not started, so tests call it after the pass they mean has begun.
bool no_thread(const std::string& name) {
  auto names = running_thread_names();
  return std::find(names.begin(), names.end(), name) == names.end();
}

TEST(WineAvailabilityThreads, CellsFromLocalPassThenWaveOverHttpAndFtp) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  fs::create_directories(dir.path() / "ftp/Kits");
  std::ofstream(dir.path() / "ftp/Kits/a2.tar.gz") << "archive";
  // The body runs in a separate process, where gtest's own macros would not reach this one.
  // Failures are collected by `checks` and come back through the exit code tested at the end.
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    // The peers live in the window's own process, where the probes run.
    test::HttpTestServer http;
    // Archive a1 is on HTTP, a2 on FTP and a3 on neither, while just a1 is also local. Together
    // with the template this covers "✓ / ✓", "✗ / ✓" and "✗ / ✗".
    serve_archives(http, {1});
    test::FtpTestServer ftp(dir.path() / "ftp");
    checks.expect(ftp.ok(), ftp.error());
    test::start_window_logger(dir.path());
    load_download_catalog(dir.path() / "cat", 3, {1}, true);
    // The rebuild's local pass stops at its last row, a3, having read the
    // cache for the rows before it; the wave commits nothing until the pass
    // stands there. So the pass's batch comes after the wave's answers.
    std::mutex mutex;
    std::condition_variable cv;
    // Both flags are guarded by `mutex`. The first is set by the local pass on reaching a3, the
    // second by the test once it has seen the wave's answers.
    bool pass_at_a3 = false, pass_goes_on = false;
    // Declared after the mutex, the condition variable and the flags, which local_ok captures by
    // reference. Destruction runs backwards, so ~Peers has waited for the passes before those
    // objects go.
    Peers peers;
    // Both kinds of pass call this check from their own threads, so the thread's name tells which
    // one is asking.
    peers.local_ok = [&](const std::string& id) {
      const std::string thread = current_thread_name();
      {
        std::unique_lock lock(mutex);
        // The test on !pass_at_a3 makes the stop happen once: the local pass of the second rebuild
        // finds the flag set and runs straight through.
        if (thread == "AvailLocalCol" && id == "archive:a3" && !pass_at_a3) {
          pass_at_a3 = true;
          cv.notify_all();
          // Waiting releases the mutex, which lets the wave enter and see the flag. The limit of
          // 120 seconds turns a missed hand-over into a failed check instead of a hang.
          cv.wait_for(lock, std::chrono::seconds(120), [&] { return pass_goes_on; });
        } else if (thread == "RemoteAvailWave") {
          // Holds the wave's local check until the pass stands at a3. From then on the condition
          // is already true and later waves go by without waiting.
          cv.wait_for(lock, std::chrono::seconds(120), [&] { return pass_at_a3; });
        }
      }
      // The real check, made outside the lock so that a file lookup never blocks the other thread.
      return availability_cell_local_ok(id);
    };
    peers.sources.push_back(http_source("web", http.url("/base")));
    peers.sources.push_back(ftp_source("ftp", ftp.port()));
    Application app(peers.options(dir.path()));
    auto& p = app.wine_tab->downloads;
    // An empty tree: nothing, not even the signature.
    _refresh_availability_column(*app.wine_tab, "force");
    // Even "force" must leave no trace while the tree has no rows. If it recorded a signature
    // here, the rebuild below would not be the one to produce generation 1.
    checks.expect(p._remote_availability_signature.empty() && p._remote_availability_gen->load() == 0 &&
                      p.local_passes_started == 0,
                  "an empty tree changes nothing");
    _update_wine_status(*app.wine_tab);
    // The instance is created from the template; its row id joins the two ids as
    // "wine__wine_app_t". Its cell is read after the second rebuild.
    app.component_installer->wine_app_manager.get_or_create_instance("wine", "wine_app_t");
    // The rebuild's own wave answers every row while the local pass waits.
    const std::pair<const char*, const char*> answers[] = {
        {"wine_app_t", "✗ / ✓"}, {"archive:a1", "✓ / ✓"}, {"archive:a2", "✗ / ✓"}, {"archive:a3", "✗ / ✗"}};
    for (const auto& [id, text] : answers) expect_cell(checks, app, id, text, std::string("wave, ") + id);
    {
      std::lock_guard lock(mutex);
      pass_goes_on = true;
    }
    // Notified after the lock is released, so the woken pass can take the mutex at once.
    cv.notify_all();
    // The pass's batch runs before its end mark; the wave's answers stay.
    checks.expect(test::pump_until([&] { return !p.local_pass_running; }), "the local pass ended");
    // Read once and without waiting: the pass has ended, so a cell it overwrote with an older
    // answer would show now, and waiting could hide that.
    for (const auto& [id, text] : answers)
      checks.expect(cell(app, id) == text, std::string("after the local pass, ") + id + ": " + cell(app, id));
    checks.expect(p._remote_availability_gen->load() == 1, "the first signature is generation 1");

    // A fresh tree: its own wave finds the cache fresh, the local pass alone fills the cells from it.
    _update_wine_status(*app.wine_tab);
    expect_cell(checks, app, "archive:a1", "✓ / ✓", "cached answer in the local pass");
    checks.expect(cell(app, "wine__wine_app_t") == "" && cell(app, "plain") == "" && cell(app, "wine") == "",
                  "instance and source-less rows stay empty");
    expect_cell(checks, app, "wine_app_t", "✗ / ✓", "a template with a remote source");
    // Three archives and the template. The instance, "plain" and "wine" have no remote source of
    // their own and must not take a place in the cache.
    checks.expect(p._remote_availability_cache->size() == 4, "four cached rows");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineAvailabilityThreads, LocalPassShowsUnsettledRemoteHalfForSlowSourcesAndClosedPortCross) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::HttpTestServer http;
    serve_archives(http, {1});
    test::start_window_logger(dir.path());
    // Both archives are local, so the left half stays "✓" throughout and each change in a cell
    // comes from the remote half.
    load_download_catalog(dir.path() / "cat", 2, {1, 2});
    Peers peers;
    peers.sources.push_back(http_source("web", http.url("/base")));
    Application app(peers.options(dir.path()));
    auto& tab = *app.wine_tab;
    _update_wine_status(*app.wine_tab);
    checks.expect(test::pump_until([&] { return cell(app, "archive:a1") == "✓ / ✓"; }), "wave: " + cell(app, "archive:a1"));
    checks.expect(test::pump_until([&] { return cell(app, "archive:a2") == "✓ / ✗"; }), "absent: " + cell(app, "archive:a2"));
    // The passes read peers.sources through a pointer and without a lock, so the list may be
    // changed only while none is running.
    checks.expect(test::pump_until([&] { return no_thread("RemoteAvailWave") && no_thread("AvailLocalCol"); }),
                  "passes ended");
    // A closed port: the ticked source changes, the cache starts again.
    peers.sources[0] = http_source("web", "http://127.0.0.1:" + std::to_string(closed_port()) + "/base");
    // Sets the Tcl variable directly instead of invoking the box, so the box's command and its
    // debounce timer stay out of it and the refresh below is the one that notices the change.
    tcl_call({"set", tab.downloads.source_vars["web"], "0"});
    _refresh_availability_column(*app.wine_tab, "none");
    checks.expect(test::pump_until([&] { return cell(app, "archive:a1") == "✓ / ✗"; }), "no source ticked: ✗");
    // Ticking the source again changes the set of enabled sources once more, so the "✗" just shown
    // is not reused. With "none" no wave follows, and the unsettled "?" stays long enough to be
    // seen.
    tcl_call({"set", tab.downloads.source_vars["web"], "1"});
    _refresh_availability_column(*app.wine_tab, "none");
    checks.expect(test::pump_until([&] { return cell(app, "archive:a1") == "✓ / ?"; }),
                  "local pass: HTTP is not quick: " + cell(app, "archive:a1"));
    // Only now is the peer asked. The refused connection settles the row as "✗", and the "?" must
    // not remain.
    _refresh_availability_column(*app.wine_tab, "wave");
    checks.expect(test::pump_until([&] { return cell(app, "archive:a1") == "✓ / ✗"; }), "closed port: " + cell(app, "archive:a1"));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineAvailabilityThreads, NetworkDownRunsTheLocalPassOnlyAndReachesNoPeer) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  fs::create_directories(dir.path() / "ftp/Kits");
  // Archive a1 really is on the FTP peer. Its remote half must still read "✗", which shows that
  // the network gate decided and not the peer's answer.
  std::ofstream(dir.path() / "ftp/Kits/a1.tar.gz") << "archive";
  const fs::path ftp_log = dir.path() / "ftp.log";
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::HttpTestServer http;
    test::FtpServerOptions ftp_options;
    // The command log is how the test proves that the peer was never spoken to.
    ftp_options.command_log = ftp_log;
    test::FtpTestServer ftp(dir.path() / "ftp", ftp_options);
    checks.expect(ftp.ok(), ftp.error());
    test::start_window_logger(dir.path());
    load_download_catalog(dir.path() / "cat", 2, {1});
    Peers peers;
    peers.network = false;
    peers.real_probe = true;  // the real source probe, behind the network gate
    peers.sources.push_back(http_source("web", http.url("/base")));
    peers.sources.push_back(ftp_source("ftp", ftp.port()));
    Application app(peers.options(dir.path()));
    _update_wine_status(*app.wine_tab);
    // Both rows are awaited together: a1 is local and a2 is not, so "✓ / ✗" and "✗ / ✗" show that
    // the local half is still worked out with the network down.
    checks.expect(test::pump_until([&] { return cell(app, "archive:a1") == "✓ / ✗" && cell(app, "archive:a2") == "✗ / ✗"; }),
                  "remote half ✗: " + cell(app, "archive:a1"));
    checks.expect(app.wine_tab->downloads.waves_started == 0, "no wave");
    bool probed = false;
    // The probe is run off the window's thread, as a worker would. `probed` is set through
    // app.post, behind whatever the probe itself has posted, so the boxes are up to date when the
    // wait ends. That wait also keeps the captured references alive for the detached thread.
    std::thread([&] {
      _update_source_checkboxes_availability(*app.wine_tab);
      app.post([&] { probed = true; });
    }).detach();
    checks.expect(test::pump_until([&] { return probed; }), "source probe done");
    const auto& boxes = app.wine_tab->downloads.source_checkbox_widgets;
    checks.expect(tk_value({boxes.at("web"), "cget", "-text"}) == "⚠ Веб web", "gated source greyed");
    checks.expect(http.connections() == 0, "no HTTP connection");
    std::ifstream log(ftp_log);
    std::string line;
    // A missing log and an empty one both make getline fail, and both mean that no command
    // arrived. If a line was read, it goes into the message.
    checks.expect(!std::getline(log, line), "no FTP command: " + line);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineAvailabilityThreads, UntickingASourceEmptiesTheCacheAndStopsTheWaveAtItsNextRow) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::HttpTestServer http;
    test::start_window_logger(dir.path());
    // No archive is local and no route is set, so each row ends with a negative answer. The test
    // is about which rows are asked for, not about what is found.
    load_download_catalog(dir.path() / "cat", 3);
    Peers peers;
    peers.sources.push_back(http_source("web", http.url("/base")));
    peers.sources.push_back(http_source("spare", http.url("/spare")));
    Application app(peers.options(dir.path()));
    auto& p = app.wine_tab->downloads;
    // Holding the answers freezes the wave inside its first request, which gives the test time to
    // change the sources under it.
    http.hold_answers();
    _update_wine_status(*app.wine_tab);
    checks.expect(test::pump_until([&] { return http.requests().size() == 1; }), "the wave waits on its first row");
    const long long gen = p._remote_availability_gen->load();
    // Untick "spare": after the debounce the cache is new and the generation moves on.
    tcl_call({p.source_checkbox_widgets.at("spare"), "invoke"});
    // Three presses in all leave the box unticked, since the number is odd, and show that repeated
    // presses share one timer.
    tcl_call({p.source_checkbox_widgets.at("spare"), "invoke"});
    tcl_call({p.source_checkbox_widgets.at("spare"), "invoke"});
    // The 2000 ms timer is the first source refresh, armed at construction. The 500 ms one is the
    // debounce, and there is one of it after three presses.
    checks.expect(peers.fake->pending_delays() == std::vector<int>({2000, 500}), "one debounce timer");
    checks.expect(p._remote_availability_gen->load() == gen, "not before the debounce");
    // Reaches the debounce and stays short of the 2 s refresh, so nothing but the changed tick can
    // move the generation.
    peers.fake->advance(0.5);
    checks.expect(test::pump_until([&] { return p._remote_availability_gen->load() == gen + 1; }), "generation +1");
    // Both waves are still held at the peer, so nothing can have been committed to the new cache
    // yet.
    checks.expect(p._remote_availability_cache->size() == 0, "cache emptied");
    // The new wave waits on the same peer; let both go.
    checks.expect(test::pump_until([&] { return http.requests().size() == 2; }), "the new wave's first row");
    http.release_answers();
    checks.expect(test::pump_until([&] { return no_thread("RemoteAvailWave"); }), "waves ended");
    // The old wave stopped after its held row: the later rows were asked once, by the new wave.
    std::map<std::string, int> asked;
    for (const auto& r : http.requests()) ++asked[r.path];
    // Row a1 is left out because both waves asked for it: the old one before the change, the new
    // one after it. A second request for a2 or a3, or one under /spare, would mean that the old
    // wave went on.
    checks.expect(asked["/base/Kits/a2.tar.gz"] == 1 && asked["/base/Kits/a3.tar.gz"] == 1 &&
                      asked["/spare/Kits/a2.tar.gz"] == 0 && asked["/spare/Kits/a3.tar.gz"] == 0,
                  "requests " + std::to_string(http.requests().size()));
    // The peer had none of the files, so this also shows that a negative answer is cached like a
    // positive one.
    checks.expect(p._remote_availability_cache->size() == 3, "the new wave committed its rows");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineAvailabilityThreads, NewWaveSupersedesTheRunningOneAndFreshRowsAreSkipped) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::HttpTestServer http;
    serve_archives(http, {1, 2, 3});
    test::start_window_logger(dir.path());
    load_download_catalog(dir.path() / "cat", 3);
    Peers peers;
    peers.sources.push_back(http_source("web", http.url("/base")));
    Application app(peers.options(dir.path()));
    auto& p = app.wine_tab->downloads;
    http.hold_answers();
    _update_wine_status(*app.wine_tab);
    checks.expect(test::pump_until([&] { return http.requests().size() == 1; }), "first wave on row 1");
    _refresh_availability_column(*app.wine_tab, "wave");
    // The first wave has committed nothing while held, so the second finds a1 without an answer
    // and asks for it again.
    checks.expect(test::pump_until([&] { return http.requests().size() == 2; }), "second wave on row 1");
    checks.expect(p.waves_started == 2, "two waves started");
    http.release_answers();
    checks.expect(test::pump_until([&] { return no_thread("RemoteAvailWave"); }), "waves ended");
    // One held request from the first wave plus three rows from the second make 4. A first wave
    // that carried on would add its own a2 and a3.
    checks.expect(http.requests().size() == 4, "the first wave stopped: " + std::to_string(http.requests().size()));
    checks.expect(test::pump_until([&] { return cell(app, "archive:a3") == "✗ / ✓"; }), "a3 " + cell(app, "archive:a3"));
    // Every row fresh now: a wave refresh starts no wave.
    _refresh_availability_column(*app.wine_tab, "wave");
    // Checked at once, without pumping: waves_started is raised during the refresh call itself, so
    // an unwanted wave would already show.
    checks.expect(p.waves_started == 2 && http.requests().size() == 4, "fresh rows skipped");
    _refresh_availability_column(*app.wine_tab, "force");
    // The third wave may still be running when the body ends. ~Peers waits for it, and the HTTP
    // peer, declared earlier, outlives that wait.
    checks.expect(p.waves_started == 3, "force probes again");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineAvailabilityThreads, OneLocalPassAtATimeAndRefreshesMeanwhileFoldIntoOne) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    load_download_catalog(dir.path() / "cat", 2);
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = true;
    // `inside` counts the callers currently in the check and `most` keeps the highest count seen.
    // Both, like `hold`, are guarded by the mutex.
    int inside = 0, most = 0;
    Peers peers;
    // With the network down no wave starts, so just the local passes reach the counter. A wave
    // calling the same check would raise it without two passes overlapping.
    peers.network = false;
    peers.local_ok = [&](const std::string&) {
      std::unique_lock lock(mutex);
      most = std::max(most, ++inside);
      // The wait gives up the mutex, so a second pass, if there were one, could enter and be
      // counted. Holding the lock instead would hide the overlap.
      cv.wait(lock, [&] { return !hold; });
      --inside;
      return true;
    };
    Application app(peers.options(dir.path()));
    auto& p = app.wine_tab->downloads;
    _update_wine_status(*app.wine_tab);
    // Five refreshes arrive while the first pass is stuck on its first row. They must end as one
    // entry in queued_refresh, not as five passes.
    for (int i = 0; i < 5; ++i) _refresh_availability_column(*app.wine_tab, "none");
    checks.expect(p.local_passes_started == 1 && p.queued_refresh.has_value(), "later refreshes wait");
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    cv.notify_all();
    // The total of 2 is the held pass plus one for the five folded refreshes.
    checks.expect(test::pump_until([&] { return !p.local_pass_running && p.local_passes_started == 2; }),
                  "one folded pass after it");
    checks.expect(test::pump_until([&] { return no_thread("AvailLocalCol"); }), "passes ended");
    // Counted again once the threads are gone, in case another pass was started after the folded
    // one.
    checks.expect(p.local_passes_started == 2, "no more passes");
    std::lock_guard lock(mutex);
    checks.expect(most == 1, "never two passes at once");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(WineDownloadSettings, BoxesSwitchesButtonAndFullPrefixCaption) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::HttpTestServer http;
    test::start_window_logger(dir.path());
    const fs::path cat = dir.path() / "cat";
    // Also creates the `cat` directory, into which full.tar.gz is written further down.
    load_download_catalog(cat, 1);
    // A component whose full prefix archive has no local file.
    Json components = Json::array({{{"id", "wine"}, {"name", "Wine"}, {"full_prefix_archive_id", "fp"}}});
    // The archive id "fp" ties this path to the component's full_prefix_archive_id. The file does
    // not exist yet, which is what gives the caption its mark.
    Json archives = Json::array({{{"id", "fp"}, {"local_path", (cat / "full.tar.gz").string()}}});
    build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
    Peers peers;
    peers.real_probe = true;
    peers.sources.push_back(http_source("web", http.url("/")));
    peers.sources.push_back({{"name", "Без id"}, {"type", "http"}});
    // An ordinary HTTP source on a closed port. It is the id that makes its box start unticked,
    // not the type, and the dead port later earns it the warning mark.
    peers.sources.push_back(http_source("smb_components", "http://127.0.0.1:" + std::to_string(closed_port())));
    int manifests = 0;
    Application app(peers.options(dir.path()));
    auto& p = app.wine_tab->downloads;
    // Replaced after the window is built, so the count covers the button press below and nothing
    // from construction.
    p.sources.log_manifest = [&] { ++manifests; };
    checks.expect(p.source_order == std::vector<std::string>({"web", "smb_components"}), "no box without an id");
    checks.expect(tk_value({"set", p.source_vars["web"]}) == "1" && tk_value({"set", p.source_vars["smb_components"]}) == "0",
                  "smb_components starts unticked");
    // The ticks are compared as a plain map from source id to state, the form in which code off
    // the window's thread gets them without touching Tcl.
    const EnabledSources ticks{{"smb_components", false}, {"web", true}};
    checks.expect(app.source_checkboxes() == ticks, "workers see the ticks");
    tcl_call({"set", p.full_prefix_var, "1"});
    checks.expect(app.has_full_prefix_var() && app.full_prefix_var_value(), "workers see the full prefix switch");
    for (const auto& [widget, text] : {std::pair{p.auto_cleanup_checkbox, "Автоочистка"},
                                      std::pair{p.background_checkbox, "Фоновая проверка"}})
      checks.expect(tk_value({widget, "cget", "-text"}) == text, text);
    // The fourth tip belongs to the check button. rfind(text, 0) == 0 tests for a prefix, so the
    // rest of the tip may change freely.
    checks.expect(p.tips.size() == 4 && p.tips[3]->text().rfind("Проверить доступность источников;", 0) == 0, "tips");

    // The caption follows the archive as a local pass read it; the Tk thread reads no file.
    auto caption = [&] { return tk_value({p.full_prefix_checkbox, "cget", "-text"}); };
    // Called before any rebuild, hence before any local pass has looked at the archive. The
    // caption must not be marked on a guess.
    _update_full_prefix_checkbox_state(*app.wine_tab);
    checks.expect(caption() == "Полный префикс", "nothing read yet: the caption as built");
    _update_wine_status(*app.wine_tab);
    checks.expect(test::pump_until([&] { return caption() == "⚠ Полный префикс"; }) &&
                      tk_value({p.full_prefix_checkbox, "cget", "-foreground"}) == "gray",
                  "no local archive: grey with the mark");
    std::ofstream(cat / "full.tar.gz") << "prefix";
    // "none" is enough: the local pass reads the file again, and the caption follows without a
    // wave.
    _refresh_availability_column(*app.wine_tab, "none");
    checks.expect(test::pump_until([&] { return caption() == "Полный префикс"; }) &&
                      tk_value({p.full_prefix_checkbox, "cget", "-foreground"}) == "black",
                  "with the archive: black");
    // The switch was set to 1 above. Marking and unmarking the caption must not change the user's
    // choice.
    checks.expect(tk_value({"set", p.full_prefix_var}) == "1", "the value is kept");

    // The button: the check caption while it runs, then back.
    tcl_call({p.check_button, "invoke"});
    // Read straight after the press and before any pumping, since the probe's result could restore
    // the caption as soon as events are handled.
    checks.expect(tk_value({p.check_button, "cget", "-text"}) == "Идёт проверка" &&
                      tk_value({p.check_button, "cget", "-state"}) == "disabled",
                  "checking");
    checks.expect(test::pump_until([&] { return tk_value({p.check_button, "cget", "-text"}) == "Проверить доступность"; }),
                  "back");
    // One press writes the manifest once and leaves the button ready for the next press.
    checks.expect(tk_value({p.check_button, "cget", "-state"}) == "normal" && manifests == 1, "enabled, manifest once");
    checks.expect(tk_value({p.source_checkbox_widgets.at("smb_components"), "cget", "-text"}) == "⚠ Веб smb_components" &&
                      tk_value({p.source_checkbox_widgets.at("smb_components"), "cget", "-foreground"}) == "gray",
                  "unreachable source greyed");
    checks.expect(tk_value({p.source_checkbox_widgets.at("web"), "cget", "-text"}) == "Веб web", "reachable source");
    // The probe changes a box's look and not its tick, so an unreachable source does not alter
    // which sources are enabled.
    checks.expect(tk_value({"set", p.source_vars["smb_components"]}) == "0", "ticks unchanged");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The shipped download sources with no network: every box and "Полный
// префикс" take the warning mark a moment after the window shows, and the
// boxes wrap for the width the window opened with (its default, and a width
// read from the settings file), never cut at the frame's edge nor under the
// switches, without a resize by hand.
TEST(WineDownloadSettings, MarkedBoxesWrapForTheWidthTheWindowOpensWith) {
  // The screen is wider than both windows, so neither width is cut down to fit it.
  QVT_XVFB_SCREEN_OR_SKIP(display, "1920x1080x24");
  const Json shipped =
      json_list(load_sources(test::test_source_dir() / "resources/Code/catalog/extern.dat"), "component_sources");
  // With an empty list the loops over the boxes below would check nothing and pass.
  ASSERT_FALSE(shipped.empty());
  for (const int width : {1100, 1300}) {
    SCOPED_TRACE(width);
    test::TempDir dir;
    // No settings file is written for 1100, so the window has to open at its built-in default. For
    // 1300 the stored geometry is "1300x700+0+0".
    if (width != 1100)
      save_settings({{"windows", {{"main_window", {{"geometry", std::to_string(width) + "x700+0+0"}}}}}},
                    (dir.path() / SETTINGS_FILE_NAME).string());
    auto result = test::with_window("full", [&](ChildChecks& checks) {
      test::start_window_logger(dir.path());
      const fs::path cat = dir.path() / "cat";
      fs::create_directories(cat);
      Json components = Json::array({{{"id", "wine"}, {"name", "Wine"}, {"full_prefix_archive_id", "fp"}}});
      Json archives = Json::array({{{"id", "fp"}, {"local_path", (cat / "full.tar.gz").string()}}});
      build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
      ApplicationOptions options = test::window_options_in(dir.path());
      options.hooks.tab_builders[TAB_WINE] = [&shipped](Application& app) {
        // Set up without Peers, and `timers` is left unset: the source refresh that marks the
        // boxes has to come by itself, as it does in the real window.
        AvailabilitySources s;
        s.network_available = [] { return false; };
        s.probe_sources = [&shipped] {
          std::map<std::string, bool> none;
          // Each shipped id is named as unreachable. An id absent from the map would carry no
          // verdict, so its box would never get the mark this test waits for.
          for (const auto& source : shipped) none[json_text(source, "id")] = false;
          return none;
        };
        s.log_manifest = [] {};
        s.sources = &shipped;
        create_wine_tab(app, s);
      };
      Application app(std::move(options));
      auto& p = app.wine_tab->downloads;
      // The tab must be selected and the window shown before measuring: Tk gives unmapped widgets
      // no real position or size.
      tcl_call({app.notebook, "select", app.frame_of(TAB_WINE)});
      tcl_call({"wm", "deiconify", "."});
      _update_wine_status(*app.wine_tab);
      checks.expect(test::pump_until([&] {
                      // Both conditions matter, as a window can become viewable before it has
                      // reached its final width.
                      return tk_value({"winfo", "viewable", "."}) == "1" &&
                             tk_value({"winfo", "width", "."}) == std::to_string(width);
                    }),
                    "shown at its width: " + tk_value({"winfo", "width", "."}));
      // True only when the full prefix switch and every source box start with the mark. The longer
      // captions are what can force a new wrap, so the layout is judged after this.
      auto marked = [&] {
        if (tk_value({p.full_prefix_checkbox, "cget", "-text"}).rfind("⚠ ", 0) != 0) return false;
        for (const auto& [id, box] : p.source_checkbox_widgets)
          if (tk_value({box, "cget", "-text"}).rfind("⚠ ", 0) != 0) return false;
        return true;
      };
      checks.expect(test::pump_until(marked), "every box and the full prefix marked");
      // Nothing clipped, and no box reaches into the switches beside the first line.
      auto problems = [&] {
        std::vector<std::string> found;
        for (const auto& problem : test::judge_layout(".")) {
          // A Tk path begins with its parent's path, so the prefix test drops every problem inside
          // the buttons frame.
          if (problem.rfind(app.wine_tab->buttons_frame, 0) == 0) continue;  // fitted by their own pass
          found.push_back(problem);
        }
        const auto frame = test::screen_rect(p.frame);
        const auto right = test::screen_rect(p.right);
        for (const auto& [id, box] : p.source_checkbox_widgets) {
          const auto r = test::screen_rect(box);
          const std::string text = tk_value({box, "cget", "-text"});
          if (r.x + r.width > frame.x + frame.width) found.push_back(text + ": past the frame's edge");
          // Two rectangles are apart when one ends where the other starts, or before it, on either
          // axis. A box at x 10 with width 100 ends at 110 and may touch switches that start at
          // 110; at 109 they would overlap unless the box lies wholly above or below.
          const bool apart = r.x + r.width <= right.x || right.x + right.width <= r.x ||
                             r.y + r.height <= right.y || right.y + right.height <= r.y;
          if (!apart) found.push_back(text + ": under the switches");
        }
        return found;
      };
      // The result is dropped on purpose: this only gives the layout time to settle, and the loop
      // below then reports each remaining problem by name.
      test::pump_until([&] { return problems().empty(); });
      for (const auto& problem : problems()) checks.expect(false, problem);
      std::string error;
      // The width is part of the name, so the pictures of the two runs do not overwrite each
      // other.
      checks.expect(test::ScreenShot::take(display.display(), "download_sources_" + std::to_string(width), &error)
                        .has_value(),
                    error);
    });
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }
}

TEST(WineDownloadSettings, BackgroundTimersIntervalsNetworkChangeAndUntick) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // `delays` are in milliseconds, in the order local tick, source refresh, wave. They also ascend,
  // which the sorted comparison and the use of delays[0] as the local tick depend on.
  struct Case {
    Json intervals;
    std::vector<int> delays;
  };
  // In the first case 0, -5 and "x" are all unusable and give the defaults 5, 30 and 120 s. In the
  // second 7.9 is cut to 7 s, 0.5 is cut to 0 and so falls back to 30 s, and 60 is taken as it is.
  const Case cases[] = {
      {Json{{"local_refresh_sec", 0}, {"sources_refresh_sec", -5}, {"remote_wave_sec", "x"}}, {5000, 30000, 120000}},
      {Json{{"local_refresh_sec", 7.9}, {"sources_refresh_sec", 0.5}, {"remote_wave_sec", 60}}, {7000, 30000, 60000}},
  };
  for (const auto& c : cases) {
    auto result = test::with_window("full", [&](ChildChecks& checks) {
      test::start_window_logger(dir.path());
      load_download_catalog(dir.path() / "cat", 1);
      Peers peers;
      // Starts with the network down, so that bringing it up later is a change for the local tick
      // to notice.
      peers.network = false;
      peers.global = Json{{"availability_intervals", c.intervals}};
      Application app(peers.options(dir.path()));
      auto& p = app.wine_tab->downloads;
      _update_wine_status(*app.wine_tab);
      // The first source refresh, 2 s after construction.
      peers.fake->advance(2.0);
      checks.expect(test::pump_until([&] { return peers.probes.load() == 1; }), "first source refresh");
      tcl_call({p.background_checkbox, "invoke"});
      auto delays = peers.fake->pending_delays();
      // The scheduler lists timers in the order they were armed, which this test does not want to
      // fix.
      std::sort(delays.begin(), delays.end());
      checks.expect(delays == c.delays, "periods " + c.intervals.dump());
      // The network comes up: the next local tick forces a source probe.
      peers.network = true;
      // The local tick is the shortest period, 5 or 7 s against at least 30, so it fires alone.
      // The second probe counted below can then come only from the network change, not from the
      // source timer.
      peers.fake->advance(c.delays[0] / 1000.0);
      checks.expect(test::pump_until([&] { return peers.probes.load() == 2; }), "source refresh forced");
      checks.expect(p._availability_last_network_ok, "new state remembered");
      const auto rearmed = peers.fake->pending_delays();
      // Exactly one: none would end the background check after a single tick, and two would make
      // it run ever more often.
      checks.expect(std::count(rearmed.begin(), rearmed.end(), c.delays[0]) == 1, "the local tick re-armed");
      // Unticked: no timer is left.
      tcl_call({p.background_checkbox, "invoke"});
      auto left = peers.fake->pending_delays();
      // Looks for the three periods only, since timers of other kinds may still be pending.
      for (int d : c.delays) checks.expect(std::count(left.begin(), left.end(), d) == 0, "cancelled " + std::to_string(d));
    });
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }
}

// The same cells over smbd and the Drive fixture. SMB answers fast enough for
// the local pass, so a row on the share is settled at once; a row only on the
// Drive shows "?" until the wave (held at the Drive's pages) reads the folder;
// a row on neither ends with "✗", and so does a row on a closed SMB port.
TEST(WineAvailabilityThreads, CellsOverSmbdAndTheDriveFixture) {
  QVT_XVFB_OR_SKIP(display);
  test::SmbTestServer smb;
  if (!smb.ok()) GTEST_SKIP() << "smbd test server unavailable: " << smb.error();
  test::SmbTestServer::NetnsScope in_ns(smb);  // the window's process is forked in there
  ASSERT_TRUE(in_ns.ok());
  // The path is the share's directory, the source's path "dist", the folder "Kits" and the file
  // name. Just a1 is put there, so a2 and a3 have to be looked for on the Drive.
  smb.put(smb.guest_dir() / "dist/Kits/a1.tar.gz", "archive");
  test::TempDir dir;
  const std::string base = "0DriveBase00000000000001", kits = "0DriveKits00000000000001";
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::HttpTestServer http;
    test::GDriveFolderPages pages{http};
    // The Drive is walked by folder id: the base folder lists "Kits", and that folder's own page
    // lists a2.tar.gz. Archive a3 is in neither place.
    pages.folder(base, {test::GDriveFolderPages::subfolder(kits, "Kits")});
    pages.folder(kits, {test::GDriveFolderPages::file("1DriveA2000000000000001", "a2.tar.gz")});
    test::start_window_logger(dir.path());
    // All three are local, so the left half is "✓" in every cell and only the remote half is under
    // test.
    load_download_catalog(dir.path() / "cat", 3, {1, 2, 3});
    Peers peers;
    peers.sources.push_back({{"id", "share"}, {"name", "Сетевая папка"}, {"type", "smb"}, {"priority", 1},
                             {"params", {{"server", "127.0.0.1"}, {"share", "guest"}, {"path", "dist"}}}});
    peers.sources.push_back({{"id", "drive"}, {"name", "Диск"}, {"type", "gdrive"}, {"priority", 2},
                             {"params", {{"base_folder_id", base}}}});
    // Points the download settings at the fixture's pages, so the Drive source talks to the
    // loopback server.
    peers.tune = [&pages](AvailabilitySources& s) { pages.point(s.hooks.download_settings); };
    Application app(peers.options(dir.path()));
    // Held before the first rebuild: otherwise the wave could settle a2 before the test had a
    // chance to see its "?".
    http.hold_answers();
    _update_wine_status(*app.wine_tab);
    checks.expect(test::pump_until([&] { return cell(app, "archive:a1") == "✓ / ✓"; }),
                  "on the share, from the local pass: " + cell(app, "archive:a1"));
    checks.expect(test::pump_until([&] { return cell(app, "archive:a2") == "✓ / ?"; }),
                  "only on the Drive, before the wave: " + cell(app, "archive:a2"));
    http.release_answers();
    // Once the pages are released the same wave goes on and replaces the "?" without another
    // refresh.
    checks.expect(test::pump_until([&] { return cell(app, "archive:a2") == "✓ / ✓"; }),
                  "on the Drive: " + cell(app, "archive:a2"));
    checks.expect(test::pump_until([&] { return cell(app, "archive:a3") == "✓ / ✗"; }),
                  "on neither: " + cell(app, "archive:a3"));
    checks.expect(pages.listings(kits) >= 1, "the Drive's folder was read");

    // The share on an address where no smbd listens (it binds 127.0.0.1 only):
    // with the Drive unticked the cache starts again and the port answers no.
    checks.expect(test::pump_until([&] { return no_thread("RemoteAvailWave") && no_thread("AvailLocalCol"); }),
                  "passes ended");
    peers.sources[0]["params"]["server"] = "127.0.0.2";
    // Unticking the Drive does two things: it changes the enabled sources, which drops the cached
    // "✓" for a1, and it leaves the closed port as the one source that can answer.
    tcl_call({"set", app.wine_tab->downloads.source_vars.at("drive"), "0"});
    _refresh_availability_column(*app.wine_tab, "wave");
    checks.expect(test::pump_until([&] { return cell(app, "archive:a1") == "✓ / ✗"; }),
                  "smbd's port closed: " + cell(app, "archive:a1"));
    // The passes read the test's source list: it must outlive them.
    checks.expect(test::pump_until([&] { return no_thread("RemoteAvailWave") && no_thread("AvailLocalCol"); }),
                  "passes ended before the sources go");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
