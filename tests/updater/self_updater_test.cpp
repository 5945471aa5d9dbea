/*
 * Follows an update check from parsing version strings up to the line shown in the window. One
 * source's manifest and file size become a verdict, the verdicts are ranked into a summary, and a
 * full check runs its workers in parallel against loopback servers. The fixture supplies a
 * temporary install folder with a 5000-byte executable, version V5.5.400 and build time 2026-04-30
 * 16:16; the expected texts lean on these three values, so they change together. Log text is read
 * after finish() on a capture, and window labels after run_posted(). The last test covers the
 * stored SMB credentials file, as root in a sandbox.
 */
#include "updater/self_updater.h"

#include "updater/build_facts.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "core/process/named_thread.h"
#include "support/peers/ftp_test_server.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/peers/loopback_downloads.h"
#include "support/peers/release_fixture.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/fakes/self_update_fakes.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"
#include "core/text/text_format.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::HttpRoute;
using test::HttpTestServer;
using test::TempDir;

bool contains_self_updater(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void write_update_bytes(const fs::path& p, const std::string& content) {
  // An output stream does not create missing directories, so the parents come first.
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of the statement, so the content is in the file when
  // the function returns.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An updater of an install folder under `dir` holding QVT-Morvane, on Astra 1.8,
// downloading from the loopback peers.
class SelfUpdaterCheck : public ::testing::Test {
 protected:
  SelfUpdaterCheck() : loopback_(dir_.path() / "net"), variant_("QVT_UI_VARIANT", std::nullopt) {
    // The content is irrelevant, the length is not: 5000 bytes is the local size that remote sizes
    // are compared with.
    write_update_bytes(install() / "QVT-Morvane", std::string(5000, 'x'));
  }
  fs::path install() const { return dir_.path() / "install"; }
  // Only constructs the updater and contacts no source. The defaults are the local version and
  // build time the tables below are written against.
  std::unique_ptr<SelfUpdater> make(const std::string& version = "V5.5.400",
                                    const std::string& build_time = "2026-04-30 16:16") {
    SelfUpdaterOptions o;
    o.current_path = install() / "QVT-Morvane";
    o.install_binary_dir = install();
    // A fixed answer keeps the host's own system out of the test; "1-8" becomes the suffix of the
    // file name looked for on a source.
    o.detect_platform = [] { return std::optional<std::string>("1-8"); };
    o.download_settings = loopback_.settings();
    // Passed by address: a test may fill the fixture's list, which has to live as long as the
    // updater uses it.
    o.update_sources = &sources_;
    o.settings_path = (dir_.path() / ".settings.json").string();
    o.program_args = std::vector<std::string>{};
    return std::make_unique<SelfUpdater>(version, build_time, std::nullopt, std::nullopt, o);
  }

  // The declaration order matters. Members are built from top to bottom, and loopback_ takes its
  // folder from dir_, which must therefore come first and is destroyed last.
  TempDir dir_;
  test::LoopbackDownloads loopback_;
  // Holds QVT_UI_VARIANT unset for the whole test, so a value in the developer's shell cannot
  // change the variant.
  test::ScopedEnv variant_;
  test::TestReleaseTrust trust_;
  Json sources_ = Json::array();
};

TEST(SelfUpdaterVersions, ParseCompareAndBuildTimes) {
  struct V {
    const char* text;
    SelfUpdater::Version expected;
  };
  const V versions[] = {
      {"V5.5.400 (2026-04-30 16:16)", {5, 5, 400}}, {"5.5", {5, 5, 0}},  {"", {0, 0, 0}},
      {"5.5.400-rc", {0, 0, 0}},                     {"beta", {0, 0, 0}}, {" v5.6.1.9 ", {5, 6, 1}},
  };
  for (const auto& v : versions) EXPECT_EQ(SelfUpdater::parse_version(v.text), v.expected) << v.text;

  EXPECT_EQ(SelfUpdater::compare_versions("V5.5.401", "V5.5.400"), 1);
  EXPECT_EQ(SelfUpdater::compare_versions("V5.5.400", "5.5.400 (x)"), 0);
  // Parts compare as numbers: 10 is above 9, where a text comparison would put "5.10" below "5.9".
  EXPECT_EQ(SelfUpdater::compare_versions("V5.10.0", "V5.9.99"), 1);
  // A word parses to 0, 0, 0 and so ranks below every real release instead of raising an error.
  EXPECT_EQ(SelfUpdater::compare_versions("beta", "V5.5.400"), -1);

  struct T {
    const char* a;
    const char* b;
    int expected;
  };
  // Zero means either equal or not comparable, and the caller cannot tell which. A one-digit
  // month, 30 February and a time with seconds all give 0 even against a date in 2020, while 29
  // February 2024 is a real leap day and compares normally. Blanks around the value are trimmed.
  const T times[] = {
      {"2026-05-01 10:00", "2026-04-30 16:16", 1}, {" 2026-04-29 09:00 ", "2026-04-30 16:16", -1},
      {"2026-04-30 16:16", "2026-04-30 16:16", 0}, {"2026-4-30 16:16", "2020-01-01 00:00", 0},
      {"2026-02-30 10:00", "2020-01-01 00:00", 0}, {"2026-04-30 16:16:00", "2020-01-01 00:00", 0},
      {"", "2020-01-01 00:00", 0},                 {"2024-02-29 10:00", "2024-02-28 10:00", 1},
  };
  for (const auto& t : times) EXPECT_EQ(SelfUpdater::compare_build_time(t.a, t.b), t.expected) << t.a;
}

TEST_F(SelfUpdaterCheck, RefusedOutsideAnInstalledExecutableAndNamesThePlatform) {
  test::LogCapture capture;
  auto updater = make();
  EXPECT_EQ(updater->update_filename, "QVT-Morvane-1-8");
  // The variant is a parameter here, so the name for "light" can be asked of an updater that
  // itself runs as "full".
  EXPECT_EQ(updater->_remote_source_file_name_for_variant("light"), "VurIvaviz/QVT-Morvane-Min-1-8");
  EXPECT_EQ(updater->variant_id, "full");
  EXPECT_TRUE(contains_self_updater(capture.finish(), "Определена платформа: Astra 1.8"));

  set_runs_as_installed_executable(false);
  // make() does nothing but construct, so the exception has to come from the constructor, before
  // any check or download could begin.
  try {
    make();
    ADD_FAILURE() << "no refusal";
  } catch (const SelfUpdaterUnavailable& e) {
    EXPECT_STREQ(e.what(), "SelfUpdater работает только для бинарника (frozen приложения)");
  }
}

// One HTTP source per row of the verdict table; local V5.5.400 built
// 2026-04-30 16:16, 5000 bytes.
TEST_F(SelfUpdaterCheck, VerdictTable) {
  HttpTestServer server;
  auto updater = make();
  const std::string local_bt = "2026-04-30 16:16";
  struct Row {
    const char* what;
    std::optional<std::string> manifest;  // Version.txt, none: 404
    // None: no route for the executable, so its size stays unknown while the source still counts
    // as available.
    std::optional<std::size_t> remote_size;
    bool needs_update;
    const char* reason;
    std::string line;
    // When true the text must directly follow the [WARNING] tag; when false only the text is
    // looked for, whatever its level.
    bool warning;
  };
  // An unknown size is logged as "0 B", and the expected lines follow that.
  auto size_of = [](std::optional<std::size_t> s) {
    return s ? format_size(static_cast<long long>(*s), "en", true) : std::string("0 B");
  };
  // The difference is remote minus local, so 6000 gives plus 1000 bytes. The cast comes before the
  // subtraction, because an unsigned result would wrap for a smaller file.
  auto diff = [](std::size_t s) { return format_size_diff(static_cast<long long>(s) - 5000, 4, "en"); };
  // The version decides first, the build time only between equal versions, and the size never
  // causes an update. That is why V5.5.401 wins with a build time of 2020, V5.5.300 loses with one
  // of 2027, and a 6000-byte file of the same build is merely reported.
  const std::vector<Row> rows = {
      {"higher", "APP_VERSION = V5.5.401\nBUILD_TIME = 2020-01-01 00:00\n", 5000, true, "new_version",
       "r: V5.5.401, " + size_of(5000) + " → ⚠ Обновление: V5.5.401", false},
      {"same, later build", "APP_VERSION = V5.5.400\nBUILD_TIME = 2026-05-01 10:00\n", 7000, true, "build_time_diff",
       "r: V5.5.400 (2026-05-01 10:00) → ⚠ Сборка новее (локально: " + local_bt + ")", false},
      {"same, earlier build", "APP_VERSION = V5.5.400\nBUILD_TIME = 2026-04-29 09:00\n", 5000, false, "older",
       "r: V5.5.400 (2026-04-29 09:00) → ⚠ Сборка старее (локально: " + local_bt + ")", true},
      {"same build, other size", "APP_VERSION = V5.5.400\nBUILD_TIME = 2026-04-30 16:16\n", 6000, false, "none",
       "r: V5.5.400, " + size_of(6000) + " → ⚠ Размер отличается, но сборка та же: " + diff(6000), true},
      {"same build, same size", "APP_VERSION = V5.5.400\nBUILD_TIME = 2026-04-30 16:16\n", 5000, false, "none",
       "r: V5.5.400, " + size_of(5000) + " → ✓ Актуальна", false},
      {"no build time, other size", "APP_VERSION = V5.5.400\n", 6000, false, "none",
       "r: V5.5.400, " + size_of(6000) + " → ℹ Размер отличается (BUILD_TIME недоступен): " + diff(6000), false},
      {"no build time, size unknown", "APP_VERSION = V5.5.400\n", std::nullopt, false, "none",
       "r: V5.5.400, 0 B → ✓ Актуальна (BUILD_TIME недоступен)", false},
      {"lower", "APP_VERSION = V5.5.300\nBUILD_TIME = 2027-01-01 00:00\n", 9000, false, "older",
       "r: V5.5.300, " + size_of(9000) + " → ⚠ Старше (V5.5.400)", true},
      {"a word for a version", "APP_VERSION = beta\n", 5000, false, "older",
       "r: beta, " + size_of(5000) + " → ⚠ Старше (V5.5.400)", true},
      {"no manifest, other size", std::nullopt, 6000, false, "none",
       "r: версия недоступна, " + size_of(6000) + " → ℹ Размер: " + diff(6000), false},
      {"no manifest, same size", std::nullopt, 5000, false, "none", "r: версия недоступна", true},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    // Each row gets its own path prefix on the one server, so a route left by an earlier row
    // cannot answer for a manifest or file this row leaves out.
    const std::string base = "/r" + std::to_string(i);
    if (row.manifest) server.set_route(base + "/Version.txt", {.body = *row.manifest});
    if (row.remote_size) server.set_route(base + "/VurIvaviz/QVT-Morvane-1-8", {.body = std::string(*row.remote_size, 'z')});
    Json source = test::LoopbackDownloads::http_source("r" + std::to_string(i), 1, server.port(), base);
    // The id stays unique per row while the displayed name is the same "r", which lets the
    // expected log lines be written out once.
    source["name"] = "r";
    test::LogCapture capture;
    const UpdateSourceInfo info = updater->_check_source(source, 5000, "V5.5.400");
    const std::string log = capture.finish();
    EXPECT_TRUE(info.available);
    EXPECT_EQ(info.needs_update, row.needs_update);
    EXPECT_EQ(info.update_reason, row.reason);
    // An available source carries the updater that checked it; for the disabled source below this
    // pointer is null.
    EXPECT_EQ(info.updater, updater.get());
    EXPECT_EQ(info.local_size, 5000u);
    EXPECT_EQ(info.file_size.has_value(), row.remote_size.has_value());
    EXPECT_EQ(info.version.has_value(), row.manifest.has_value());
    EXPECT_TRUE(contains_self_updater(log, (row.warning ? "[WARNING] " : "") + row.line)) << log;
    // Checking a source also selects it, even when it offers no update.
    EXPECT_EQ(updater->selected_source, "r" + std::to_string(i));
  }

  // A switched-off source is only named; an unreachable one is not available.
  Json off = test::LoopbackDownloads::http_source("off", 1, server.port(), "/r0");
  // The route under /r0 does exist and offers a newer version, so only the switch can make this
  // source unavailable.
  off["enabled"] = false;
  test::LogCapture capture;
  UpdateSourceInfo info = updater->_check_source(off, 5000, "V5.5.400");
  EXPECT_FALSE(info.available);
  EXPECT_EQ(info.updater, nullptr);
  EXPECT_TRUE(contains_self_updater(capture.finish(), "Источник off отключен (enabled=False)"));
  Json dead = test::LoopbackDownloads::source("dead", "ftp", 1, {{"host", "127.0.0.1"}, {"port", 1}});
  test::LogCapture capture2;
  info = updater->_check_source(dead, 5000, "V5.5.400");
  EXPECT_FALSE(info.available);
  EXPECT_TRUE(contains_self_updater(capture2.finish(), "[WARNING] Источник dead недоступен"));
}

// Builds a finished check result by hand, so the ranking can be tested without a server. The name
// doubles as the id, and fields not set here keep their defaults.
UpdateSourceInfo record(const std::string& name, bool available, bool needs, const std::string& reason,
                        std::optional<std::string> version, std::optional<std::string> bt = std::nullopt) {
  UpdateSourceInfo r;
  r.id = name;
  r.name = name;
  r.available = available;
  r.needs_update = needs;
  r.update_reason = reason;
  r.version = std::move(version);
  r.build_time = std::move(bt);
  return r;
}

TEST_F(SelfUpdaterCheck, SummaryPicksTheBestSource) {
  auto updater = make();
  struct Case {
    const char* what;
    std::vector<UpdateSourceInfo> infos;
    std::string best;  // empty: none
    std::string reason;
    std::string message;
  };
  // A newer version beats a newer build however late that build is: "c" from 2030 loses to "b".
  // Ties keep the earlier entry, so "new" wins over "tie", and the unparsable "soon" loses to any
  // real date. One reachable source without an update is enough for "up_to_date"; with none
  // reachable the result is a failed check instead.
  const std::vector<Case> cases = {
      {"highest version, wherever it stands",
       {record("a", true, true, "new_version", "V5.5.500"), record("b", true, true, "new_version", "V5.6.0"),
        record("c", true, true, "build_time_diff", "V5.5.400", "2030-01-01 00:00")},
       "b", "new_version", "Доступно обновление: V5.6.0 (b)"},
      {"equal versions: the earlier",
       {record("a", true, true, "new_version", "V5.6.0"), record("b", true, true, "new_version", "V5.6.0")}, "a",
       "new_version", "Доступно обновление: V5.6.0 (a)"},
      {"latest build; an invalid build time ranks lowest",
       {record("bad", true, true, "build_time_diff", "V5.5.400", "soon"),
        record("old", true, true, "build_time_diff", "V5.5.400", "2026-05-01 10:00"),
        record("new", true, true, "build_time_diff", "V5.5.400", "2026-05-02 10:00"),
        record("tie", true, true, "build_time_diff", "V5.5.400", "2026-05-02 10:00")},
       "new", "build_time_diff", "Доступно обновление: V5.5.400 (new)"},
      {"an update of an unavailable source does not count",
       {record("gone", false, true, "new_version", "V9.0.0"), record("here", true, false, "none", "V5.5.400")}, "",
       "up_to_date", "Установлена актуальная версия"},
      {"nothing available", {record("gone", false, false, "none", std::nullopt)}, "", "no_available_sources",
       "Не удалось проверить обновления - все источники недоступны"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const UpdateSummary s = updater->build_update_summary(c.infos);
    EXPECT_EQ(s.has_update, !c.best.empty());
    EXPECT_EQ(s.best_source ? s.best_source->name : "", c.best);
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.message, c.message);
    // Unavailable sources stay in the list even though the choice passes over them.
    EXPECT_EQ(s.sources_info.size(), c.infos.size());
    EXPECT_EQ(s.current_version, "V5.5.400");
  }
}

// No source left starts no worker and logs no warning; a source that refuses
// is checked and warned about. Either way the bottom panel's stage line ends
// on the outcome, never on "Проверка обновлений...".
TEST_F(SelfUpdaterCheck, NoSourceLeftStartsNoWorker) {
  test::RecordingSelfUpdateWindow window;
  // Makes this window the current GUI until the end of the test, so the updater's stage texts
  // arrive here.
  test::GuiInstanceScope gui(&window);
  auto updater = make();
  // Switched off by the user in the settings file, or none at all; a closed port refuses at once.
  write_update_bytes(dir_.path() / ".settings.json", R"({"update_check_sources_enabled": {"a": false}})");
  struct Case {
    const char* name;
    Json list;
    // How many times the callback must run, which is also the number of sources actually checked.
    int reported;
  };
  // The switched-off source points at the same closed port as the refusing one. Had it been
  // contacted, it would have been reported once, so a count of 0 shows it was filtered out
  // beforehand.
  const Case cases[] = {{"switched off", Json::array({test::LoopbackDownloads::http_source("a", 1, 1)}), 0},
                        {"none at all", Json::array(), 0},
                        {"refusing", Json::array({test::LoopbackDownloads::http_source("b", 1, 1)}), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reported = 0;
    test::LogCapture capture;
    const UpdateSummary s = updater->check_for_updates([&](const UpdateSourceInfo&) { ++reported; }, c.list);
    const std::string log = capture.finish();
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(s.reason, "no_available_sources");
    EXPECT_EQ(s.message, "Не удалось проверить обновления - все источники недоступны");
    // Filtered sources leave no entry at all, unlike a refused one, which is kept as unavailable.
    EXPECT_EQ(s.sources_info.size(), static_cast<std::size_t>(c.reported));
    // Compares two truths: the warning must be there when a source was tried and must be absent
    // when none was.
    EXPECT_EQ(contains_self_updater(log, "[WARNING] Не удалось проверить обновления"), c.reported > 0) << log;
    EXPECT_TRUE(contains_self_updater(log, "Проверка обновлений: V5.5.400 (2026-04-30 16:16) | Локально: ")) << log;
    // Labels reach the window as posted functions, so they have to be run before labels() can show
    // anything.
    window.run_posted();
    const auto labels = window.labels();
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels.back().text, "Нет доступных источников обновлений");
    EXPECT_EQ(labels.back().color, "orange");
  }
}

// A check that fails outright does not leave "Проверка обновлений..." either.
TEST_F(SelfUpdaterCheck, FailedCheckEndsTheStageLine) {
  test::RecordingSelfUpdateWindow window;
  test::GuiInstanceScope gui(&window);
  fs::remove(install() / "QVT-Morvane");  // its size cannot be read
  // Construction gets by without the file; the error belongs to the check itself.
  auto updater = make();
  // An empty callback is accepted. The exception still reaches the caller, and the stage line must
  // be updated on the way out.
  EXPECT_THROW(updater->check_for_updates({}, Json::array()), std::runtime_error);
  window.run_posted();
  const auto labels = window.labels();
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.back().text, "Ошибка проверки обновлений");
  EXPECT_EQ(labels.back().color, "red");
}

// HTTP up to date, the git-raw layout over HTTP, FTP with a newer release and
// an SMB server refusing the login, all at once. The HTTP worker is held at
// the network gate until the three others have reported, so the order of
// reports differs from the order of the sources.
class SelfUpdaterThreads : public SelfUpdaterCheck {};

TEST_F(SelfUpdaterThreads, ParallelCheckOnRealPeers) {
  test::SmbTestServer smb;
  if (!smb.ok()) GTEST_SKIP() << "smbd test server unavailable: " << smb.error();
  test::SmbTestServer::NetnsScope in_ns(smb);
  ASSERT_TRUE(in_ns.ok());
  // The highest version of all sits behind the refused login, so it would win the summary if a
  // failed source were counted.
  smb.put(smb.user_dir() / "upd/Version.txt", "APP_VERSION = V9.9.9\n");

  const std::string same = "APP_VERSION = V5.5.400\nBUILD_TIME = 2026-04-30 16:16\n";
  HttpTestServer http;
  http.set_route("/up/Version.txt", {.body = same});
  http.set_route("/up/VurIvaviz/QVT-Morvane-1-8", {.body = std::string(5000, 'z')});
  http.set_route("/raw/main/Version.txt", {.body = same});
  http.set_route("/raw/main/README.md", {.body = "readme"});
  TempDir ftp_root;
  write_update_bytes(ftp_root.path() / "rel/Version.txt", "APP_VERSION = V5.5.500\nBUILD_TIME = 2026-06-01 12:00\n");
  write_update_bytes(ftp_root.path() / "rel/VurIvaviz/QVT-Morvane-1-8", std::string(6000, 'f'));
  test::FtpTestServer ftp(ftp_root.path());
  ASSERT_TRUE(ftp.ok()) << ftp.error();

  using test::LoopbackDownloads;
  // Files are found under raw_url, then the branch: /raw plus main gives /raw/main/Version.txt.
  Json git = LoopbackDownloads::source("git", "git", 2, {{"raw_url", http.url("/raw")}, {"branch", "main"}});
  // Listed in reverse on purpose of the numbers 4, 3, 2, 1 given with them; the summary is
  // expected back in ascending order.
  sources_ = Json::array({
      LoopbackDownloads::source("smb", "smb", 4,
                                {{"server", "127.0.0.1"}, {"share", "user"}, {"path", "upd"},
                                 {"username", test::SmbTestServer::USER}, {"password", "wrong"}}),
      LoopbackDownloads::source("ftp", "ftp", 3, {{"host", "127.0.0.1"}, {"port", ftp.port()}, {"path", "rel"}}),
      git,
      LoopbackDownloads::http_source("http", 1, http.port(), "/up"),
  });

  // Guards `reported`, which the callback fills while the held HTTP worker reads its size.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> reported;
  auto settings = loopback_.settings();
  settings.network_available = [&] {
    // The worker is recognised by its thread name, so renaming the worker threads would open the
    // gate at once and leave the report order to chance.
    if (current_thread_name() == "UpdateSourceCheck-http") {
      std::unique_lock lock(m);
      // The condition is tested before waiting, so reports that came in earlier are not missed.
      // The time limit turns a worker that never reports into a failed check instead of a hang.
      cv.wait_for(lock, std::chrono::minutes(5), [&] { return reported.size() >= 3; });
    }
    return true;
  };
  // Spelled out instead of calling make(), which would use the loopback settings without the gate.
  SelfUpdaterOptions o;
  o.current_path = install() / "QVT-Morvane";
  o.install_binary_dir = install();
  o.detect_platform = [] { return std::optional<std::string>("1-8"); };
  o.download_settings = settings;
  o.update_sources = &sources_;
  o.settings_path = (dir_.path() / ".settings.json").string();
  SelfUpdater updater("V5.5.400", "2026-04-30 16:16", std::nullopt, std::nullopt, o);

  test::RecordingSelfUpdateWindow window;
  test::GuiInstanceScope gui(&window);
  test::LogCapture capture;
  const UpdateSummary s = updater.check_for_updates([&](const UpdateSourceInfo& info) {
    std::lock_guard lock(m);
    reported.push_back(info.id);
    // Wakes the HTTP worker after each report; it goes on once the third has been counted.
    cv.notify_all();
  });
  const std::string log = capture.finish();

  // Fatal on a mismatch, since back() on an empty list is undefined.
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_EQ(reported.back(), "http") << "reports come as the workers finish";
  std::vector<std::string> order;
  for (const auto& info : s.sources_info) order.push_back(info.id);
  // The order of the summary does not depend on which worker finished first: "http" reported last
  // and still stands first.
  EXPECT_EQ(order, (std::vector<std::string>{"http", "git", "ftp", "smb"}));

  const UpdateSourceInfo& smb_info = s.sources_info[3];
  EXPECT_FALSE(smb_info.available);
  // A refused login gets a kind of its own, which sets it apart from a server that cannot be
  // reached.
  EXPECT_EQ(smb_info.error_kind, "auth");
  EXPECT_EQ(smb_info.updater, nullptr);
  EXPECT_TRUE(contains_self_updater(log, "[WARNING] Ошибка авторизации SMB для источника: Источник smb")) << log;

  EXPECT_EQ(s.sources_info[0].update_reason, "none");
  EXPECT_TRUE(s.sources_info[0].available);
  EXPECT_EQ(s.sources_info[1].version, "V5.5.400") << "git-raw manifest";
  EXPECT_FALSE(s.sources_info[1].needs_update);
  // Fatal, because best_source is dereferenced right after it.
  ASSERT_TRUE(s.has_update) << log;
  EXPECT_EQ(s.best_source->id, "ftp");
  EXPECT_EQ(s.reason, "new_version");
  // The message shows the source's display name, while the checks on best_source use its id.
  EXPECT_EQ(s.message, "Доступно обновление: V5.5.500 (Источник ftp)");
  // HTTP, git and FTP answered and count as available, although only FTP has an update.
  EXPECT_EQ(s.available_sources.size(), 3u);

  window.run_posted();
  const auto labels = window.labels();
  ASSERT_FALSE(labels.empty());
  EXPECT_EQ(labels.front().text, "Проверка обновлений...");
  EXPECT_EQ(labels.front().color, "blue");
  EXPECT_EQ(labels.back().text, "Доступны обновления");
  EXPECT_EQ(labels.back().color, "green");
}

// As root for SUDO_USER=qvttest in the sandbox: the file in the user's home,
// the user's, mode 0600, and a planted link is replaced, not followed.
TEST(SelfUpdaterCredentials, FileInTheRealUsersHome) {
  QVT_REQUIRE_SANDBOX();
  test::SandboxOptions so;
  so.create_test_user = true;
  so.env["SUDO_USER"] = test::TEST_USER;
  auto r = test::run_in_sandbox(
      [] {
        test::ChildChecks c;
        test::TestReleaseTrust trust;
        SelfUpdaterOptions o;
        o.current_path = "/usr/bin/true";
        o.install_binary_dir = "/tmp";
        o.detect_platform = [] { return std::optional<std::string>(); };
        // User name and password are given up front, so the file can be written without a prompt.
        SelfUpdater updater("V5.5.400", "", std::string("u"), std::string("p"), o);
        const struct passwd* pw = ::getpwnam(test::TEST_USER);
        if (!c.expect(pw != nullptr, "test user exists")) return c.exit_code();
        const std::string path = std::string(pw->pw_dir) + "/.smbcredentials";
        // The process runs as root, yet the path follows SUDO_USER to the account's home.
        c.expect(updater._get_credentials_file_path() == path, "path in the user's home");
        c.expect(updater._ensure_credentials_file(), "written");
        c.expect(read_bytes(path) == "username=u\npassword=p\n", "content");
        struct stat st{};
        // lstat looks at the entry itself, so a link in the file's place would not pass for it.
        // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be
        // exactly 0600.
        c.expect(::lstat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600, "mode 0600");
        c.expect(st.st_uid == pw->pw_uid && st.st_gid == pw->pw_gid, "the user's");

        // Root is able to write this file, so permissions would not stop a write through the link;
        // only replacing the link leaves "keep me" intact.
        write_update_bytes("/etc/qvt-link-target", "keep me\n");
        ::unlink(path.c_str());
        c.expect(::symlink("/etc/qvt-link-target", path.c_str()) == 0, "link planted");
        updater._ensure_credentials_file();
        c.expect(read_bytes("/etc/qvt-link-target") == "keep me\n", "link target unchanged");
        c.expect(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode), "the link replaced by the file");

        // The user name is still set, so this shows that half of the credentials is not enough to
        // report success.
        updater.smb_password.reset();
        c.expect(!updater._ensure_credentials_file(), "no password, no file");
        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
