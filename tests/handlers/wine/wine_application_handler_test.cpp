// Wine applications: the progress of a configuration copy inside and
// outside an installer range, the order of folder and archive sources, the
// installer's arguments and file name, and, in the sandbox for the test
// user, the installer run through su, the ownership pass over a prefix whose
// z: leads to a root folder, and a folder copy that must not write through a
// link the user keeps in the prefix.
#include "handlers/wine/wine_application_handler.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/child_process.h"
#include "core/process/proc_info.h"
#include "handlers/wine/wine_environment_handler.h"
#include "handlers/wine/winetricks_manager.h"
#include "managers/wine_application_instances.h"
#include "support/machine/fake_tools.h"
#include "support/machine/fake_wine.h"
#include "support/fakes/handler_fixtures.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "support/files/test_paths.h"
#include "support/machine/user_sandbox.h"
#include "support/process/wait.h"
#include "utils/components/component_utils.h"
#include "utils/kits/archive_seams.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::TEST_USER;

// The per-stage percentage that a progress call also carries is not kept: the tests judge the
// stage text and the overall value only.
struct Report {
  std::string stage;
  double overall;
  std::string details;
};

// Progress reports from the worker and the copy monitors.
class Reports {
 public:
  // The returned callback holds a bare pointer to this object, so the Reports must outlive every
  // handler that was given the sink. It locks on each call because reports can come from the
  // worker and from a copy monitor at the same time.
  HandlerProgress sink() {
    return [this](const std::string& stage, double, double overall, const std::string& details) {
      std::lock_guard lock(mutex_);
      all_.push_back({stage, overall, details});
    };
  }
  // Returns a copy made under the lock, so a caller can walk the list without holding the mutex
  // while reports still arrive.
  std::vector<Report> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }
  // The cast cuts towards zero, so 59.4 counts as 59; the expected numbers in the tests are
  // written for that. It reads through all() and must not lock by itself: the mutex is not
  // recursive, and a second lock on the same thread would hang or worse.
  std::vector<int> overall() const {
    std::vector<int> out;
    for (const auto& r : all()) out.push_back(static_cast<int>(r.overall));
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    all_.clear();
  }

 private:
  // Mutable so that the const readers can lock it. It guards all_ and nothing else.
  mutable std::mutex mutex_;
  std::vector<Report> all_;
};

// The real handler with two things replaced: the folder that relative sources are looked up in,
// and the waiting, which returns at once. Everything else that install and uninstall do is the
// production code.
class TestWineApplicationHandler : public WineApplicationHandler {
 public:
  TestWineApplicationHandler(HandlerOptions options, std::string start_dir)
      : WineApplicationHandler(std::move(options), instant()), start_dir_(std::move(start_dir)) {}
  std::string _get_script_dir() const override { return start_dir_; }
  // Static because the constructor needs it before the object exists, to hand the timings to the
  // base class. CancelEndsTheInstallerRun also takes it as a starting point and changes one limit.
  // Fields other than sleep keep their defaults.
  static WineApplicationTimings instant() {
    WineApplicationTimings t;
    t.sleep = [](std::chrono::milliseconds) {};
    return t;
  }

 private:
  std::string start_dir_;
};

// Uses the error_code overloads because the tree is being written while it is walked. A folder
// that is missing or cannot be read ends the walk with false instead of an exception, and the
// polling caller simply asks again a moment later.
bool has_regular_file(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) return true;
  return false;
}

// Makes a catalog that holds this one record and no archives, replacing whatever the previous test
// or block loaded. The dependency graph is reset after the tables are built, so nothing worked out
// from the earlier catalog is carried into the next call.
void load_wine_app(const Json& app) {
  Json catalog = Json::parse(R"({"components": [], "archives": []})");
  catalog["components"].push_back(app);
  build_catalog_tables(catalog, std::nullopt);
  reset_dependency_graph();
}

// Shared ground for the tests that need no second user: a temporary home, a temporary start folder
// with Kelmora inside it, and recorders for log, status and progress. HOME points into the
// temporary home, which is why "~/pfx" in a record and prefix() name the same folder.
class WineApplicationLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    // SUDO_USER is removed so that a value inherited from a test run under sudo cannot decide
    // whose home or ownership the handler works with.
    env_.set("HOME", home_.path().string()).set("SUDO_USER", std::nullopt);
    set_gui_instance(&log_);
    fs::create_directories(kelmora());
  }
  // Runs before the fixture's members are destroyed, so the global pointer never outlives log_.
  void TearDown() override { set_gui_instance(nullptr); }
  // Lies directly under the start folder, so a record whose source_dir is "Kelmora" resolves to
  // this very folder; SourceOrder depends on that.
  fs::path kelmora() const { return start_ / "Kelmora"; }
  fs::path prefix() const { return home_ / "pfx"; }
  // The options point at status_ and at reports_ through the sink, both owned by the fixture. A
  // handler built from them must stay local to the test body.
  HandlerOptions options() {
    HandlerOptions o;
    o.status_manager = &status_;
    o.kelmora_dir = kelmora().string();
    o.progress = reports_.sink();
    return o;
  }
  // Builds a complete overlay record, lets the keys in extra replace or add to it, and loads the
  // result as the whole catalog, so that the record passed to install and the catalog entry for
  // "app" agree. For example, an extra of copy_method "" and install_method "wine_executable"
  // turns the overlay into an installer run. Each call replaces the catalog of the one before.
  Json app(const Json& extra) {
    Json record = {{"id", "app"},          {"name", "App"},          {"category", "wine_application"},
                   {"copy_method", "replace"}, {"source_dir", "App"}, {"install_method", "wine_application"},
                   {"wineprefix_path", "~/pfx"}, {"check_paths", Json::array({"drive_c/App/app.exe"})}};
    for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
    load_wine_app(record);
    return record;
  }
  // The archive sits at Kelmora/App/App.tar.gz, matching the record's source_dir "App". Its text
  // "from archive" differs from the "from folder" that SourceOrder writes, so the installed file
  // tells which source was used.
  void make_archive() {
    fs::create_directories(kelmora() / "App");
    test::write_tar((kelmora() / "App/App.tar.gz").string(),
                    {test::tar_dir("drive_c/"), test::tar_file("drive_c/App/app.exe", "from archive")}, true);
  }

  // Members are destroyed in reverse order, so the environment is given back before the two
  // folders it refers to are deleted.
  test::TempDir home_;
  test::TempDir start_;
  test::ScopedEnv env_;
  test::LogWindow log_;
  test::RecordingStatus status_;
  Reports reports_;
};

// Whole-number overall values of an archive overlay: inside the installer's
// range (40, 60) 40, up to 58, 58 and 59 for the permissions, 60 at the end;
// without a range 0, 2, ..., 90, 90, 97, 100.
TEST_F(WineApplicationLocal, ProgressWithAndWithoutRange) {
  make_archive();
  struct Case {
    // Empty means the handler runs on its own and reports on the full scale from 0 to 100.
    std::optional<std::pair<double, double>> range;
    int first, extract_start, extract_end, permissions_start, permissions_end, last;
  };
  // The first row fits the second scaled into a range 20 wide: 2 gives 40 + 0.02 * 20 = 40.4, cut
  // to 40; 90 gives 58; 97 gives 59.4, cut to 59; 100 gives 60. A change to one row normally means
  // a change to the other.
  const Case cases[] = {{std::make_pair(40.0, 60.0), 40, 40, 58, 58, 59, 60}, {std::nullopt, 0, 2, 90, 90, 97, 100}};
  for (const auto& k : cases) {
    // Both cases share the fixture, so old reports and the old prefix go first. Otherwise the
    // first and last values would mix two runs, and app.exe could be left over from the earlier
    // case.
    reports_.clear();
    fs::remove_all(prefix());
    TestWineApplicationHandler handler(options(), start_.path().string());
    // Has to be set before install, which reads it while reporting.
    handler._current_progress_range = k.range;
    const Json record = app(Json::object());
    ASSERT_TRUE(handler.install("app", record));
    EXPECT_EQ(status_.last("app"), ComponentTag::ok);
    EXPECT_EQ(test::TempDir::read(prefix() / "drive_c/App/app.exe"), "from archive");
    const auto all = reports_.all();
    std::vector<int> overall = reports_.overall();
    // An ASSERT and not an EXPECT, because front() and back() below are undefined on an empty
    // vector.
    ASSERT_GE(overall.size(), 6u);
    EXPECT_EQ(overall.front(), k.first);
    // rfind with position 0 asks whether the stage starts with this text, so a stage that adds
    // something after the archive name still counts.
    const auto first_extract = std::find_if(all.begin(), all.end(), [](const Report& r) {
      return r.stage.rfind("Архив App.tar.gz", 0) == 0;
    });
    ASSERT_NE(first_extract, all.end());
    EXPECT_EQ(static_cast<int>(first_extract->overall), k.extract_start);
    int extract_max = 0;
    for (const auto& r : all)
      if (r.stage.rfind("Архив App.tar.gz", 0) == 0) extract_max = std::max(extract_max, static_cast<int>(r.overall));
    EXPECT_EQ(extract_max, k.extract_end);
    std::vector<int> permissions;
    for (const auto& r : all)
      if (r.stage == "Установка прав доступа") permissions.push_back(static_cast<int>(r.overall));
    // Compares the whole list: the permissions stage must report exactly twice, once at its start
    // and once at its end.
    EXPECT_EQ(permissions, (std::vector<int>{k.permissions_start, k.permissions_end}));
    EXPECT_EQ(overall.back(), k.last);
    // Equal neighbours are allowed, a step backwards is not. This catches a monitor report that
    // arrives after a later stage has begun.
    EXPECT_TRUE(std::is_sorted(overall.begin(), overall.end()));
  }
}

// Which sources are tried: "archive" never copies a source_dir that is the
// Kelmora folder; without fallback a failing folder copy tries no archive;
// with fallback the archive follows.
TEST_F(WineApplicationLocal, SourceOrder) {
  test::FakeTools tools;
  test::FakeToolBehaviour failing;
  failing.exit_code = 23;
  tools.add("rsync", failing);
  tools.use_on_path();
  make_archive();
  start_.write("App/drive_c/App/app.exe", "from folder");

  {
    // Gives the Kelmora folder content shaped like a prefix, so a copy made by mistake would show
    // up as drive_c/App/app.exe and not pass unnoticed.
    start_.write("Kelmora/drive_c/App/app.exe", "kelmora is no configuration");
    TestWineApplicationHandler handler(options(), start_.path().string());
    EXPECT_FALSE(handler.install("app", app({{"source_dir", "Kelmora"}})));
    EXPECT_TRUE(tools.calls("rsync").empty());
    EXPECT_FALSE(log_.logged("Пробуем источник: папка"));
    EXPECT_TRUE(log_.logged("Источник не найден или не сработал: папка " + kelmora().string()));
    EXPECT_FALSE(fs::exists(prefix() / "drive_c/App/app.exe"));
  }
  {
    TestWineApplicationHandler handler(options(), start_.path().string());
    EXPECT_FALSE(handler.install("app", app({{"source_priority", "directory"}, {"source_fallback", false}})));
    EXPECT_EQ(tools.calls("rsync").size(), 1u);
    EXPECT_TRUE(log_.logged("rsync завершился с ошибкой (код: 23)"));
    EXPECT_FALSE(log_.logged("Пробуем источник: архив"));
    EXPECT_EQ(status_.last("app"), ComponentTag::error);
  }
  {
    TestWineApplicationHandler handler(options(), start_.path().string());
    // The same record without source_fallback: a missing key means fallback is on. The folder
    // fails as before, then the archive supplies the file.
    EXPECT_TRUE(handler.install("app", app({{"source_priority", "directory"}})));
    EXPECT_TRUE(log_.logged("Источник папка не сработал, пробуем следующий..."));
    EXPECT_TRUE(log_.logged("Пробуем источник: архив " + (kelmora() / "App/App.tar.gz").string()));
    EXPECT_EQ(test::TempDir::read(prefix() / "drive_c/App/app.exe"), "from archive");
  }
}

// An extract_subpath that leads out of the prefix through a link is refused,
// and so is every one under a prefix that resolves to "/".
TEST_F(WineApplicationLocal, ExtractSubpathStaysInThePrefix) {
  make_archive();
  test::TempDir outside;
  fs::create_directories(prefix() / "dosdevices");
  fs::create_symlink(outside.path(), prefix() / "dosdevices/z:");
  // Two ways out of the prefix: the first goes through a link that exists inside it, the second
  // climbs with "..". From home/pfx the path "../escape" lands at home/escape, so that is the
  // place checked below.
  for (const std::string sub : {"dosdevices/z:/x", "../escape"}) {
    TestWineApplicationHandler handler(options(), start_.path().string());
    EXPECT_FALSE(handler.install("app", app({{"extract_subpath", sub}}))) << sub;
    EXPECT_TRUE(fs::is_empty(outside.path())) << sub;
    EXPECT_FALSE(fs::exists(home_ / "escape")) << sub;
  }
  EXPECT_TRUE(log_.logged("путь распаковки выходит за пределы префикса"));

  // A prefix (outside the home, so only the prefix rule judges) that is a
  // link to "/" holds nothing: no subpath lies inside it.
  test::TempDir elsewhere;
  fs::create_symlink("/", elsewhere / "pfx");
  // Drops the leading slash, so a folder such as /tmp/abc becomes tmp/abc. Joined to a prefix that
  // resolves to "/", it leads straight back to the outside folder. A rule that only asks whether
  // the path starts with the prefix would accept it, since every absolute path starts with "/".
  const std::string through_root = outside.path().relative_path().string();
  TestWineApplicationHandler handler(options(), start_.path().string());
  EXPECT_FALSE(handler.install(
      "app", app({{"wineprefix_path", (elsewhere / "pfx").string()}, {"extract_subpath", through_root}})));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// A cancel during a real copy, each tool alone on PATH, of a source large
// enough to be mid-copy when the first file lands: the line, false, and no
// process of the copy left when the call returns.
TEST_F(WineApplicationLocal, CancelDuringARealCopy) {
  test::TempDir source;
  const std::string block(16 * 1024, 'x');
  // 10000 files of 16 KiB make about 160 MB, spread over 50 folders of 200 files each. The running
  // number in the file name keeps names unique.
  for (int i = 0; i < 10000; ++i) source.write("drive_c/d" + std::to_string(i % 50) + "/f" + std::to_string(i), block);
  for (const std::string tool : {"rsync", "tar", "cp"}) {
    SCOPED_TRACE(tool);
    // The tool is looked up while the normal PATH still applies; further down PATH is narrowed to
    // a folder that holds nothing but this one link.
    const std::string found = find_program(tool);
    // The skip returns from the whole test, not just this round, so a missing tool also leaves out
    // those after it in the list. It must stay above the start of the watcher, since leaving with
    // a joinable thread would terminate the program.
    if (found.empty()) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh)";
    test::TempDir bin;
    fs::create_symlink(found, bin / tool);
    // With a single tool reachable the handler has no other to turn to, and the stage check at the
    // end confirms that this one did the copy. PATH is given back at the end of each round.
    test::ScopedEnv path("PATH", bin.path().string());
    fs::remove_all(prefix());
    fs::create_directories(prefix());
    // Lets the watcher finish when no file ever lands, for instance because the copy failed at
    // once. Without it the join below would wait forever.
    std::atomic<bool> stop_watch{false};
    std::thread watcher([&] {
      // The first copied file is the event: the copy is under way.
      while (!stop_watch) {
        std::error_code ec;
        if (has_regular_file(prefix())) {
          set_cancel_operation(true);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    TestWineApplicationHandler handler(options(), start_.path().string());
    // Calls the copy step directly and not install, so no archive fallback or later stage can hide
    // its result.
    const bool copied = handler._copy_from_directory_fast(source.path().string(), "app", app(Json::object()),
                                                          WineApplicationHandler::Clock::now());
    stop_watch = true;
    watcher.join();
    // The cancel flag is global to the process. It is cleared only after the join, when the
    // watcher can no longer set it; left standing, it would cancel the next tool's round and later
    // tests.
    set_cancel_operation(false);
    EXPECT_FALSE(copied);
    EXPECT_TRUE(log_.logged("Копирование прервано пользователем"));
    bool stage_seen = false;
    for (const auto& r : reports_.all()) stage_seen |= r.stage == "Копирование через " + tool;
    EXPECT_TRUE(stage_seen);
    std::vector<pid_t> left;
    for (const auto& p : list_processes()) {
      // A zombie has already ended and only waits to be reaped, so it does not count as a running
      // copy.
      if (p.state == 'Z') continue;
      // Processes are recognised by the temporary source or prefix path in their arguments. These
      // names belong to this test, so an unrelated rsync or tar on the machine is not counted.
      for (const auto& arg : read_cmdline(p.pid))
        if (arg.find(source.path().string()) != std::string::npos || arg.find(prefix().string()) != std::string::npos)
          left.push_back(p.pid);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the copy left";
  }
}

TEST(WineApplicationHandler, InstallerArgumentsAndFileName) {
  // A string becomes one single argument. An empty string, null or a missing key fall back to the
  // silent switch /S, while an empty array is a deliberate "no arguments". Array items are passed
  // on unchanged, so the item with a blank stays one argument.
  const std::pair<Json, std::vector<std::string>> args[] = {
      {Json{{"install_args", "x"}}, {"x"}},
      {Json{{"install_args", ""}}, {"/S"}},
      {Json{{"install_args", Json::array()}}, {}},
      {Json{{"install_args", Json::array({"/S", "/D=C:\\a b"})}}, {"/S", "/D=C:\\a b"}},
      {Json::object(), {"/S"}},
      {Json{{"install_args", nullptr}}, {"/S"}},
  };
  for (const auto& [record, expected] : args) EXPECT_EQ(installer_arguments(record), expected) << record.dump();

  // The name comes from the last part of the URL's path, without the query: setup.exe?token=1
  // gives setup.exe, but download?file=setup.exe gives nothing, because the query is not searched.
  // A bare host is not mistaken for a file although it contains a dot. An explicit
  // download_filename wins over the URL.
  const std::pair<Json, std::string> names[] = {
      {Json{{"download_url", "https://h/x/setup.exe?token=1"}}, "setup.exe"},
      {Json{{"download_url", "https://h/x/download?file=setup.exe"}}, ""},
      {Json{{"download_url", "https://h/x/latest"}}, ""},
      {Json{{"download_url", "https://h.example"}}, ""},
      {Json{{"download_url", "https://h/latest"}, {"download_filename", "npp.exe"}}, "npp.exe"},
  };
  for (const auto& [record, expected] : names) EXPECT_EQ(installer_file_name(record), expected) << record.dump();
}

// No file name to be had: refused before any request; no URL at all: the two lines.
TEST_F(WineApplicationLocal, InstallerWithoutFileNameIsRefusedBeforeAnyRequest) {
  test::HttpTestServer server;
  TestWineApplicationHandler handler(options(), start_.path().string());
  // The empty copy_method switches the overlay off, so install_method decides what runs. The URL
  // ends in "latest", which yields no file name, and the server's request list shows that the
  // refusal came first.
  EXPECT_FALSE(handler.install("app", app({{"copy_method", ""}, {"install_method", "wine_executable"},
                                           {"download_url", server.url("/download/latest")}})));
  EXPECT_TRUE(log_.logged("Не удалось определить имя файла для app"));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(handler.install("app", app({{"copy_method", ""}, {"install_method", "wine_executable"}})));
  EXPECT_TRUE(log_.logged("Установка через download_url невозможна без указания URL"));
  EXPECT_FALSE(handler.install("app", app({{"copy_method", ""}, {"install_method", "magic"}})));
  EXPECT_TRUE(log_.logged("Неизвестный метод установки для app: magic"));
  EXPECT_EQ(status_.last("app"), ComponentTag::error);
}

// Where an installer may come from: plain http only with download_sha256
// (refused before any request otherwise); an archive-member reference takes
// the member from the archive it names, and a missing archive or member or
// a checksum that does not match ends the install before Wine runs.
TEST_F(WineApplicationLocal, InstallerSourcesRefusedBeforeWineRuns) {
  // References of the form Kelmora/WineApps/... are looked up from this folder. The setting is
  // global to the process, so it is put back at the end of the test.
  archive_seams::set_script_dir_for_tests(start_.path().string());
  test::HttpTestServer server;
  test::HttpRoute route;
  route.body = "installer";
  server.set_route("/files/setup.exe", route);
  // Hashes the text through a temporary file with the project's own function, so the expected sums
  // follow from the contents used here and need no fixed constants.
  const auto installer_sha = [](const std::string& text) {
    test::TempDir dir;
    return WinetricksManager::_sha256(dir.write("f", text).string());
  };
  const auto runs = home_.write("runs", "");
  // This Wine only notes that it ran and exits with 0. It never makes the check path, so install
  // returns false even in the two cases where the installer is accepted; the cases are told apart
  // by the log line, the request count and the number of runs.
  home_.write("bin/wine", "#!/bin/sh\necho ran >> " + runs.string() + "\n", 0755);
  env_.set("PATH", (home_ / "bin").string() + ":" + std::getenv("PATH"));
  fs::create_directories(kelmora() / "WineApps");
  // The member is stored as apps/setup.exe, while the references below say only setup.exe: the
  // last case shows that it is found inside a folder of the archive too.
  test::write_tar((kelmora() / "WineApps/apps.tar.gz").string(), {test::tar_file("apps/setup.exe", "packed")}, true);
  struct Case {
    const char* name;
    std::string url, sha, logged;
    // How often the server was asked and how often Wine was started. An archive source makes 0
    // requests, and a refusal before Wine leaves 0 runs.
    std::size_t requests, wine_runs;
  };
  const Case cases[] = {
      {"plain http without a checksum", server.url("/files/setup.exe"), "",
       "[ERROR] Установщик по ссылке http:// без download_sha256 не запускается: " + server.url("/files/setup.exe"),
       0, 0},
      {"plain http with its checksum", server.url("/files/setup.exe"), installer_sha("installer"),
       "Установщик завершился успешно, но App не установлен", 1, 1},
      {"an archive no catalog or disk has", "Kelmora/WineApps/none.tar.gz/setup.exe", "",
       "Архив Kelmora/WineApps/none.tar.gz не найден", 0, 0},
      {"a member the archive lacks", "Kelmora/WineApps/apps.tar.gz/other.exe", "",
       "Файл other.exe не найден в архиве " + (kelmora() / "WineApps/apps.tar.gz").string(), 0, 0},
      {"a member that fails its checksum", "Kelmora/WineApps/apps.tar.gz/setup.exe", installer_sha("other"),
       "Ошибка извлечения установщика: SHA256 не совпадает! Ожидался: " + installer_sha("other"), 0, 0},
      {"a member with its checksum", "Kelmora/WineApps/apps.tar.gz/setup.exe", installer_sha("packed"),
       "Установщик извлечен из архива: " + (home_ / ".cache/winetricks/setup.exe").string(), 0, 1},
  };
  for (const auto& c : cases) {
    server.clear_requests();
    std::ofstream(runs, std::ios::trunc).flush();
    // Removes the installer that an earlier case may have left in the cache, so each case has to
    // obtain its own and cannot succeed with an old file.
    fs::remove(home_ / ".cache/winetricks/setup.exe");
    TestWineApplicationHandler handler(options(), start_.path().string());
    Json record = app({{"copy_method", ""}, {"install_method", "wine_executable"}, {"wine_source", "system"},
                       {"download_url", c.url}, {"download_filename", "setup.exe"}});
    // The key is added only when there is a sum, so the cases without one test a record that lacks
    // download_sha256 altogether.
    if (!c.sha.empty()) record["download_sha256"] = c.sha;
    EXPECT_FALSE(handler.install("app", record)) << c.name;
    EXPECT_EQ(status_.last("app"), ComponentTag::error) << c.name;
    EXPECT_TRUE(log_.logged(c.logged)) << c.name << ": " << c.logged;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    EXPECT_EQ(test::count_of(test::TempDir::read(runs), "ran"), c.wine_runs) << c.name;
  }
  archive_seams::set_script_dir_for_tests("");
}

// Cancel (the Cancel button, Ctrl+C) ends a running installer with its
// group at once instead of after the installer's limit.
TEST_F(WineApplicationLocal, CancelEndsTheInstallerRun) {
  archive_seams::set_script_dir_for_tests(start_.path().string());
  const fs::path pid_file = home_ / "wine.pid";
  // exec replaces the shell with sleep under the same process id, so the number in the file stays
  // that of the long-running process, and its end can be checked afterwards.
  home_.write("bin/wine", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 100000\n", 0755);
  env_.set("PATH", (home_ / "bin").string() + ":" + std::getenv("PATH"));
  fs::create_directories(kelmora() / "WineApps");
  test::write_tar((kelmora() / "WineApps/apps.tar.gz").string(), {test::tar_file("setup.exe", "packed")}, true);
  WineApplicationTimings timings = TestWineApplicationHandler::instant();
  timings.installer_limit = std::chrono::seconds(120);  // far beyond the cancel's path
  WineApplicationHandler handler(options(), timings);
  set_cancel_operation(false);
  // The cancel is sent only once the process id has been written, so it always meets a running
  // installer and not the preparation before it. If Wine never starts, no cancel is sent and the
  // checks below fail.
  std::thread operator_cancels([&] {
    if (!test::wait_for_line(pid_file).empty()) set_cancel_operation(true);
  });
  const bool installed = handler.install(
      "app", app({{"copy_method", ""}, {"install_method", "wine_executable"}, {"wine_source", "system"},
                  {"download_url", "Kelmora/WineApps/apps.tar.gz/setup.exe"}}));
  operator_cancels.join();
  set_cancel_operation(false);
  archive_seams::set_script_dir_for_tests("");
  EXPECT_FALSE(installed);
  EXPECT_TRUE(log_.logged("Установка App прервана пользователем"));
  // Tells a real cancel from a run that merely reached its limit, since both end with installed
  // being false.
  EXPECT_FALSE(log_.logged("Превышено время ожидания установки App"));
  EXPECT_EQ(status_.last("app"), ComponentTag::error);
  // The leading 0 lets stol return 0 for an empty file instead of throwing; a real number is
  // unchanged, because stol reads base 10. The check wine > 0 then fails the test without waiting
  // on process 0.
  const pid_t wine = static_cast<pid_t>(std::stol("0" + test::TempDir::read(pid_file)));
  EXPECT_TRUE(wine > 0 && test::wait_for_process_end(wine)) << "the installer is ended";
}

// Removal stops the processes first (a leaf its own, a parent those of all
// its descendants), then removes the listed paths; an instance's record
// brings its own list and check paths.
TEST_F(WineApplicationLocal, RemovalStopsProcessesThenRemovesPaths) {
  // plugin depends on base, which makes base a parent and plugin a leaf. The order of the names in
  // the log lines follows from this.
  Json catalog = Json::parse(R"({"components": [
      {"id": "base", "category": "wine_application", "processes_to_stop": ["qvt-base.exe"]},
      {"id": "plugin", "category": "wine_application", "dependencies": ["base"], "processes_to_stop": ["qvt-plugin.exe"]}
    ], "archives": []})");
  build_catalog_tables(catalog, std::nullopt);
  reset_dependency_graph();
  home_.write("pfx/drive_c/App/app.exe", "x");
  // This id is not in the catalog loaded above, so the prefix, the paths to remove and the check
  // paths can come only from the record itself.
  const Json instance = {{"name", "App"}, {"uninstall_method", "wine_executable"}, {"wineprefix_path", "~/pfx"},
                         {"uninstall_paths", Json::array({"drive_c/App"})},
                         {"check_paths", Json::array({"drive_c/App/app.exe"})}};
  TestWineApplicationHandler handler(options(), start_.path().string());
  EXPECT_TRUE(handler.check_status("pfx__app", instance));
  EXPECT_TRUE(handler.uninstall("pfx__app", instance));
  EXPECT_FALSE(fs::exists(prefix() / "drive_c/App"));
  EXPECT_EQ(status_.history("pfx__app"), (std::vector<ComponentTag>{ComponentTag::removing, ComponentTag::missing}));

  // Names no processes, so the ones stopped below are found through the catalog by id: base brings
  // its own and plugin's, plugin only its own. The listed path does not exist, and removal still
  // counts as done.
  Json parent = {{"uninstall_method", "wine_application"}, {"uninstall_paths", Json::array({"drive_c/none"})}};
  EXPECT_TRUE(handler.uninstall("base", parent));
  EXPECT_TRUE(log_.logged("Остановка всех процессов (родитель): qvt-base.exe, qvt-plugin.exe"));
  EXPECT_TRUE(handler.uninstall("plugin", parent));
  EXPECT_TRUE(log_.logged("Остановка своих процессов (листовой элемент): qvt-plugin.exe"));
  EXPECT_FALSE(handler.uninstall("plugin", Json{{"uninstall_method", "other"}}));
  EXPECT_TRUE(log_.logged("Неизвестный метод удаления для plugin: other"));
}

// Sets the mode after writing, so it does not depend on the umask. An existing file is emptied
// first, and missing parent folders are made.
void write_wine_app_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
  fs::permissions(p, mode);
}

// Uses lstat, so a link is judged by its own owner and not by that of its target. The ownership
// walk relies on this for z:, whose target belongs to root. A missing path gives false.
bool entry_owned_by(const fs::path& p, uid_t uid) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && st.st_uid == uid;
}

// Records the user, the arguments and the three variables; makes the check path.
const char* const WINE_APP_FAKE_WINE = R"SH(#!/bin/sh
{
  echo "user=$(id -un)"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  echo "WINEPREFIX=$WINEPREFIX"; echo "WINEDEBUG=$WINEDEBUG"; echo "DISPLAY=$DISPLAY"
} > /opt/qvt-fakewine/calls
mkdir -p "$WINEPREFIX/drive_c/App" && : > "$WINEPREFIX/drive_c/App/app.exe"
)SH";

// The downloaded installer runs as the user through su: a prefix and a file
// name with a blank, ', ", ; and $(id) arrive as one argument each.
TEST(WineApplicationHandler, InstallerRunsAsTheRealUser) {
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    write_wine_app_file("/opt/qvt-fakewine/bin/wine", WINE_APP_FAKE_WINE, fs::perms(0755));
    fs::permissions("/opt/qvt-fakewine", fs::perms(01777));
    test::HttpTestServer server;
    test::HttpRoute route;
    route.body = "installer";
    server.set_route("/files/setup", route);
    // Goes into both the file name and the prefix. If a shell on the way split or expanded it, the
    // recorded lines would show several arguments or the output of id.
    const std::string hostile = "a b'c\";$(id)";
    Json catalog = Json::parse(R"({"components": [
        {"id": "wine", "category": "wine_packages", "path": "/opt/qvt-fakewine/bin/wine"},
        {"id": "app", "name": "App", "category": "wine_application", "dependencies": ["wine"],
         "install_method": "wine_executable", "install_args": ["/S", "/D=C:\\x y"],
         "check_paths": ["drive_c/App/app.exe"]}], "archives": []})");
    catalog["components"][1]["download_url"] = server.url("/files/setup");
    write_wine_app_file("/opt/expected-installer", "installer");  // plain http needs its checksum
    catalog["components"][1]["download_sha256"] = WinetricksManager::_sha256("/opt/expected-installer");
    catalog["components"][1]["download_filename"] = "Setup " + hostile + ".exe";
    catalog["components"][1]["wineprefix_path"] = "~/pfx " + hostile;
    build_catalog_tables(catalog, std::nullopt);
    reset_dependency_graph();
    test::LogWindow log;
    set_gui_instance(&log);
    test::RecordingStatus status;
    HandlerOptions options;
    options.status_manager = &status;
    options.progress = [](const std::string&, double, double, const std::string&) {};
    TestWineApplicationHandler handler(options, "/opt/start");
    c.expect(handler.install("app", *get_component_data("app")), "installed");
    c.expect(status.history("app") == std::vector<ComponentTag>{ComponentTag::installing, ComponentTag::ok},
             "statuses");
    const fs::path home = pw.pw_dir;
    const fs::path installer = home / ".cache/winetricks" / ("Setup " + hostile + ".exe");
    c.expect(entry_owned_by(installer, pw.pw_uid), "installer in the user's cache, the user's");
    std::ifstream in("/opt/qvt-fakewine/calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The order matters: the user, the installer as the first argument, the two install_args
    // unchanged, then the variables. Comparing the whole list also catches an extra or missing
    // argument.
    const std::vector<std::string> expected = {"user=" + std::string(TEST_USER), "arg=" + installer.string(),
                                               "arg=/S", "arg=/D=C:\\x y",
                                               "WINEPREFIX=" + (home / ("pfx " + hostile)).string(),
                                               "WINEDEBUG=-all", "DISPLAY=:0"};
    c.expect(lines == expected, "the Wine call");
    for (const auto& line : lines) std::fprintf(stderr, "  %s\n", line.c_str());
    set_gui_instance(nullptr);
  });
}

// The archive overlay as root for the user: an archive with extract_subpath
// over a prefix whose z: leads to a root folder leaves that folder alone and
// hands the whole prefix to the user; a folder copy over a prefix where the
// user linked drive_c/x to a root canary folder writes nothing there.
TEST(WineApplicationHandler, OverlayAndCopyForTheRealUser) {
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    const fs::path home = pw.pw_dir;
    const fs::path prefix = home / "pfx";
    write_wine_app_file("/opt/rootdir/canary", "keep");
    fs::permissions("/opt/rootdir", fs::perms(0755));
    fs::create_directories(prefix / "dosdevices");
    fs::create_symlink("/opt/rootdir", prefix / "dosdevices/z:");
    // Not part of the archive, so a pass that handed over only the extracted files would leave it
    // to root and fail the count below.
    write_wine_app_file(prefix / "drive_c/old.txt", "root left it");  // a file root left behind earlier
    fs::create_directories("/opt/kelmora/App");
    // The archive has App/ at its top and the record's extract_subpath is drive_c, so the program
    // lands at drive_c/App/app.exe, the check path. It is stored as 0755 on purpose: the installed
    // file must come out as 0644.
    test::write_tar("/opt/kelmora/App/App.tar.gz",
                    {test::tar_dir("App/"), test::tar_file("App/app.exe", "exe", 0755)}, true);
    Json record = {{"id", "app"}, {"name", "App"}, {"category", "wine_application"}, {"copy_method", "replace"},
                   {"source_dir", "App"}, {"install_method", "wine_application"}, {"wineprefix_path", "~/pfx"},
                   {"extract_subpath", "drive_c"}, {"check_paths", Json::array({"drive_c/App/app.exe"})}};
    load_wine_app(record);
    test::LogWindow log;
    set_gui_instance(&log);
    test::RecordingStatus status;
    HandlerOptions options;
    options.status_manager = &status;
    options.kelmora_dir = "/opt/kelmora";
    options.progress = [](const std::string&, double, double, const std::string&) {};
    TestWineApplicationHandler handler(options, "/opt/start");
    if (!c.expect(handler.install("app", record), "archive overlay"))
      for (const auto& line : log.lines()) std::fprintf(stderr, "%s\n", line.c_str());
    std::size_t foreign = 0;
    // The iterator does not enter folders through links by default, so z: is checked as a link and
    // root's folder behind it is not counted as foreign.
    for (auto it = fs::recursive_directory_iterator(prefix); it != fs::recursive_directory_iterator(); ++it)
      if (!entry_owned_by(it->path(), pw.pw_uid)) ++foreign;
    c.expect(foreign == 0 && entry_owned_by(prefix, pw.pw_uid), "the whole prefix is the user's");
    struct stat st {};
    // Owner and mode are both compared, because a recursive change that followed z: could alter
    // either of them.
    c.expect(::stat("/opt/rootdir", &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == 0755 &&
                 entry_owned_by("/opt/rootdir/canary", 0),
             "the folder behind z: untouched");
    c.expect(::stat((prefix / "drive_c/App/app.exe").c_str(), &st) == 0 && (st.st_mode & 07777) == 0644, "files 0644");
    c.expect(log.logged("Установлен владелец распакованных файлов: " + std::string(TEST_USER)), "owner line");

    // The folder copy runs as the user: the user's link into root's canary stays a dead end.
    write_wine_app_file("/opt/canary2/file", "keep");
    fs::permissions("/opt/canary2", fs::perms(0755));
    fs::create_directories(prefix / "drive_c");
    ::lchown((prefix / "drive_c").c_str(), pw.pw_uid, pw.pw_gid);
    fs::create_symlink("/opt/canary2", prefix / "drive_c/x");
    ::lchown((prefix / "drive_c/x").c_str(), pw.pw_uid, pw.pw_gid);
    // The source has a real folder x where the prefix has the user's link. One file would
    // overwrite the canary and the other would be new beside it, so both kinds of write would be
    // noticed.
    write_wine_app_file("/opt/start/Conf/drive_c/x/file", "overwritten");
    write_wine_app_file("/opt/start/Conf/drive_c/x/new", "new");
    write_wine_app_file("/opt/start/Conf/drive_c/App/app.exe", "exe");
    fs::permissions("/opt/start", fs::perms(0755));
    Json copy = record;
    copy["source_dir"] = "Conf";
    copy["source_priority"] = "directory";
    // Without fallback the archive cannot step in, so the folder copy is the only source that
    // runs.
    copy["source_fallback"] = false;
    copy.erase("extract_subpath");
    load_wine_app(copy);
    handler.install("app", copy);
    // The verdict rests on the state of root's folder: the old text is unchanged and nothing was
    // added.
    c.expect(test::TempDir::read("/opt/canary2/file") == "keep" && !fs::exists("/opt/canary2/new"),
             "nothing written through the user's link");
    set_gui_instance(nullptr);
  });
}

// The shipped catalog end to end: the test Wine stands where the catalog's
// Wine build lives, the prefix handler makes tovrix_wineprefix with it as the
// user, and the Notepad++ instance takes its installer from the Wine
// applications archive beside the program and runs it in that prefix.
TEST(WineApplicationHandler, ShippedTemplateInstallsIntoAPrefixOfTheTestWine) {
  test::run_as_test_user([](ChildChecks& c, const passwd& pw) {
    test::install_fake_wine("ok\n");
    fs::create_directories("/opt/wine-9.0");
    fs::create_directory_symlink(fs::path(test::FAKE_WINE_DIR) / "bin", "/opt/wine-9.0/bin");
    std::ifstream in(test::test_source_dir() / "resources/Code/catalog/bundle.dat");
    build_catalog_tables(Json::parse(in), std::nullopt);
    reset_dependency_graph();
    archive_seams::set_script_dir_for_tests("/opt/start");
    // The installers are scripts that want the silent switch and make what the templates check.
    auto installer = [](const std::string& folder, const std::string& program) {
      const std::string dir = "\"$WINEPREFIX/drive_c/Program Files/" + folder + "\"";
      return "#!/bin/sh\n[ \"$1\" = /S ] || exit 5\nmkdir -p " + dir + " && : > " + dir + "/" + program + "\n";
    };
    fs::create_directories("/opt/start/Kelmora/WineApps");
    test::write_tar("/opt/start/Kelmora/WineApps/wine_apps.tar.gz",
                    {test::tar_file("npp.8.6.9.Installer.x64.exe", installer("Notepad++", "notepad++.exe")),
                     test::tar_file("7z2408-x64.exe", installer("7-Zip", "7zFM.exe"))},
                    true);
    test::LogWindow log;
    set_gui_instance(&log);
    test::RecordingStatus status;
    HandlerOptions options;
    options.status_manager = &status;
    options.progress = [](const std::string&, double, double, const std::string&) {};

    WineEnvironmentHandler prefixes(options);
    // Has to come before the application: the instance below is made for this prefix and installs
    // into it.
    c.expect(prefixes.install("tovrix_wineprefix", *get_component_data("tovrix_wineprefix")), "prefix made");
    const fs::path prefix = fs::path(pw.pw_dir) / ".wine-pellitor";
    c.expect(fs::exists(prefix / "system.reg") && entry_owned_by(prefix, pw.pw_uid), "the user's prefix");

    WineApplicationInstanceManager instances;
    // Joins the prefix and the application template into an instance with its own id and
    // configuration. Install, status history and the final check all use that same id.
    const auto [id, instance] = instances.get_or_create_instance("tovrix_wineprefix", "wine_app_notepadpp");
    Json record = instance.config;
    TestWineApplicationHandler apps(options, "/opt/start");
    const bool installed = apps.install(id, record);
    if (!c.expect(installed, "instance installed"))
      for (const auto& line : log.lines()) std::fprintf(stderr, "%s\n", line.c_str());
    c.expect(status.history(id) == std::vector<ComponentTag>{ComponentTag::installing, ComponentTag::ok}, "statuses");
    c.expect(entry_owned_by(fs::path(pw.pw_dir) / ".cache/winetricks/npp.8.6.9.Installer.x64.exe", pw.pw_uid),
             "the installer in the user's cache");
    c.expect(entry_owned_by(prefix / "drive_c/Program Files/Notepad++/notepad++.exe", pw.pw_uid),
             "the program the installer made, as the user");
    // Asks again with the same record after the install, so the check paths in the instance's
    // configuration must match what the installer script created.
    c.expect(apps.check_status(id, record), "the instance tests installed");
    archive_seams::set_script_dir_for_tests("");
    // The log window is local to this function, so the global pointer is cleared before it goes
    // out of scope.
    set_gui_instance(nullptr);
  });
}

}  // namespace
}  // namespace qvt
