// Phase 1 of a kit build against recording stand-ins for apt-get and dpkg:
// the stages' command lines, batches and their fallback, the network skip, the
// task markers, and the packages of file: sources copied into the cache.
#include "utils/kits/offline/offline_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/config/catalog.h"
#include "support/machine/fake_tools.h"
#include "support/fakes/handler_fixtures.h"
#include "support/files/temp_dir.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/offline/offline_package_cache.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// The names after "--" of a recorded call.
std::vector<std::string> names_of(const test::FakeCall& call) {
  // A call without the separator gives an empty list, so a stage that forgets it fails the name
  // checks instead of having its options taken for packages.
  auto it = std::find(call.args.begin(), call.args.end(), "--");
  return it == call.args.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, call.args.end());
}

class OfflineCollection : public ::testing::Test {
 protected:
  void SetUp() override {
    OfflineKitEnv env;
    env.cache_dir = (tmp / "cache").string();
    // The flag is read at the time of the question, so a test can turn the network off after
    // set-up has finished.
    env.network_available = [this] { return network; };
    set_offline_kit_env_for_tests(env);
    fakes.use_on_path();
    set_gui_instance(&window);
    archive_seams::set_progress_sink([this](const std::string& type, const std::string& stage, int s, int g,
                                            const std::string&) {
      // Of the progress reports just the component_install ones whose two numbers are equal are
      // kept, which leaves one stage text per step to compare.
      if (type == "component_install" && s == g) progress.push_back(stage);
    });
    // The catalog mixes in what the lists must cope with: a blank and a number among the mandatory
    // names, an option inside a command, qvt-a named twice, and a script component whose command
    // is no package.
    build_catalog_tables(Json::parse(R"({
      "offline_archive_mandatory_packages": ["qvt-must", "  ", 7, "Bad_Name"],
      "components": [
        {"id": "tools", "install_method": "package_manager", "command_name": "qvt-b --no-install-recommends qvt-a"},
        {"id": "more", "install_method": "package_manager", "command_name": "qvt-a qvt-c"},
        {"id": "other", "install_method": "script", "command_name": "not-a-package"}
      ]})"),
                         std::nullopt);
  }
  void TearDown() override {
    // The window and the lambdas set above belong to this fixture, so the global pointers to them
    // are cleared before it is destroyed.
    set_gui_instance(nullptr);
    archive_seams::set_progress_sink({});
    set_offline_kit_env_for_tests({});
    build_catalog_tables(Json::object(), std::nullopt);
  }
  // Selections of `n` installed packages (and one deinstalled).
  void installed(int n) {
    std::string out = "gone\tdeinstall\n";
    for (int i = 0; i < n; ++i) out += "pkg" + std::to_string(i) + "\t\t\tinstall\n";
    fakes.add("dpkg", {0, out});
  }
  // The apt-get runs of the stages; the --print-uris question before each is left out.
  std::vector<test::FakeCall> apt_runs() const {
    std::vector<test::FakeCall> runs;
    // Stages ask apt-get for the package locations before they download; counting those questions
    // would double the number of runs the tests expect.
    for (const auto& call : fakes.calls("apt-get"))
      if (call.args.empty() || call.args.front() != "--print-uris") runs.push_back(call);
    return runs;
  }
  // The task marker lines, from the `from`-th on.
  std::vector<std::string> markers(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (const auto& line : window.lines()) {
      auto at = line.find("[TASK][");
      // Cuts off whatever the log puts before the marker, so the comparison depends on the marker
      // text alone.
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    // The window keeps its lines for the whole test, so a caller passes the count seen so far to
    // get just the new ones. The min keeps the erase within the list.
    out.erase(out.begin(), out.begin() + static_cast<long>(std::min(from, out.size())));
    return out;
  }

  test::TempDir tmp;
  test::FakeTools fakes;
  test::LogWindow window;
  bool network = true;
  std::vector<std::string> progress;
};

TEST_F(OfflineCollection, PackageListsFromTheCatalog) {
  // Collecting drops the blank and the number but keeps Bad_Name; names are checked for validity
  // later, when the download command is built.
  EXPECT_EQ(_get_offline_archive_mandatory_packages(), (std::vector<std::string>{"qvt-must", "Bad_Name"}));
  // The list is sorted and free of duplicates, so qvt-a appears once although two components name
  // it. The capital B sorts before the lowercase names.
  EXPECT_EQ(_get_offline_archive_package_list(),
            (std::vector<std::string>{"Bad_Name", "qvt-a", "qvt-b", "qvt-c", "qvt-must"}));
  fakes.add("apt-get");
  _download_packages_for_offline_archive(_get_offline_archive_package_list(), nullptr);
  auto calls = apt_runs();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(names_of(calls[0]), (std::vector<std::string>{"qvt-a", "qvt-b", "qvt-c", "qvt-must"}));
  // The first nine arguments are the verb and options. They direct both finished and partial
  // downloads into the kit's cache, away from the system's own apt directories.
  const std::vector<std::string> head(calls[0].args.begin(), calls[0].args.begin() + 9);
  EXPECT_EQ(head, (std::vector<std::string>{"install", "--download-only", "-y", "-o",
                                            "APT::Keep-Downloaded-Packages=true", "-o",
                                            "Dir::Cache::archives=" + (tmp / "cache").string(), "-o",
                                            "Dir::Cache::archives::partial=" + (tmp / "cache/partial").string()}));
  // The bad name is missing from the command, but the log says so and the rest of the list still
  // goes through.
  EXPECT_TRUE(window.logged("Недопустимое имя пакета пропущено (пакеты компонентов): Bad_Name"));
}

TEST_F(OfflineCollection, InstalledPackagesGoInBatchesOf200) {
  installed(401);
  fakes.add("apt-get", {0, "", "", {"DEBIAN_FRONTEND"}});
  _download_installed_packages_for_offline_archive(&window);
  auto calls = apt_runs();
  // 401 names make batches of 200, 200 and 1. The size is no multiple of 200, so a lost remainder
  // would show.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(names_of(calls[0]).size(), 200u);
  EXPECT_EQ(names_of(calls[1]).size(), 200u);
  EXPECT_EQ(names_of(calls[2]), std::vector<std::string>{"pkg400"});
  // The second batch continues exactly where the first ended, with no name skipped or repeated.
  EXPECT_EQ(names_of(calls[1]).front(), "pkg200");
  EXPECT_EQ(calls[0].env.at("DEBIAN_FRONTEND"), "noninteractive");
  EXPECT_EQ(std::vector<std::string>(calls[0].args.begin(), calls[0].args.begin() + 4),
            (std::vector<std::string>{"install", "--download-only", "--reinstall", "-y"}));
  EXPECT_EQ(fakes.calls("dpkg").at(0).args, std::vector<std::string>{"--get-selections"});
  // The opening line is followed by one line per batch, and its number is the running total of
  // names handled, not the size of the batch.
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "Подготовка автономного пакета: загрузка установленных пакетов (--reinstall)...",
                          "Загрузка установленных пакетов... (200 / 401)",
                          "Загрузка установленных пакетов... (400 / 401)",
                          "Загрузка установленных пакетов... (401 / 401)"}));
  EXPECT_TRUE(window.logged("дозагрузка установленных пакетов в кэш (батчами по 200)"));
  // The summary of fallbacks is logged only when a batch had to fall back.
  EXPECT_FALSE(window.logged("Батчей без fallback"));
  EXPECT_EQ(markers().back(), "[TASK][DONE] OFFLINE: дозагрузка установленных пакетов завершена");
}

TEST_F(OfflineCollection, ABrokenPackageFailsAlone) {
  installed(5);
  // The last entry would be read by apt as an option that changes its settings. It has to be
  // dropped before the command is built, so the batch holds three names.
  fakes.add("dpkg", {0, "pkg0 install\nqvt-broken install\npkg1 install\n-oAPT::Get::x=1 install\n"});
  fakes.add("apt-get", {0, "", "", {}, true,
                        "for a in \"$@\"; do [ \"$a\" = qvt-broken ] && { echo 'E: Пакет qvt-broken сломан' >&2; "
                        "exit 100; }; done; exit 0"});
  _download_installed_packages_for_offline_archive(&window);
  auto calls = apt_runs();
  ASSERT_EQ(calls.size(), 4u);  // the batch, then each of its three names
  EXPECT_EQ(names_of(calls[0]), (std::vector<std::string>{"pkg0", "qvt-broken", "pkg1"}));
  EXPECT_TRUE(window.logged(
      "[OFFLINE] Батч 1 завершился с ошибкой, перехожу на поштучную дозагрузку: E: Пакет qvt-broken сломан"));
  // The single batch needed the fallback, hence 0 without and 1 with. Of its three names, one
  // still failed on its own.
  EXPECT_TRUE(window.logged("[OFFLINE] Батчей без fallback: 0, с fallback: 1, пакетов с ошибкой: 1"));
  EXPECT_TRUE(window.logged("[OFFLINE] Пакеты, которые не удалось дозагрузить (фрагмент): qvt-broken"));
  EXPECT_TRUE(window.logged("Недопустимое имя пакета пропущено (установленные пакеты): -oAPT::Get::x=1"));
}

// The three download stages check the network first and give up; the install of mandatory packages
// makes no such check.
TEST_F(OfflineCollection, WithoutNetworkOnlyTheMandatoryInstallRuns) {
  network = false;
  installed(3);
  fakes.add("apt-get");
  _install_mandatory_packages_for_offline_archive(&window);
  _download_system_upgrade_for_offline_archive(&window);
  _download_packages_for_offline_archive(_get_offline_archive_package_list(), &window);
  _download_installed_packages_for_offline_archive(&window);
  auto calls = apt_runs();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.front(), "install");
  EXPECT_EQ(names_of(calls[0]), std::vector<std::string>{"qvt-must"});
  // These two options let dpkg settle changed configuration files by itself, taking the default
  // and otherwise the old file, so an unattended install does not stop at a question.
  for (const char* conf : {"Dpkg::Options::=--force-confdef", "Dpkg::Options::=--force-confold"})
    EXPECT_NE(std::find(calls[0].args.begin(), calls[0].args.end(), conf), calls[0].args.end()) << conf;
  // The network check comes before the list of installed packages is asked for, so a skipped stage
  // does not run dpkg at all.
  EXPECT_TRUE(fakes.calls("dpkg").empty());
  // Each skipped stage still opens with its STAGE marker and then closes with CANCEL; the
  // mandatory install writes no marker.
  EXPECT_EQ(markers(), (std::vector<std::string>{
                           "[TASK][STAGE] OFFLINE: загрузка пакетов обновления системы (download-only)",
                           "[TASK][CANCEL] OFFLINE: сеть недоступна, этап download-only обновления ОС пропущен",
                           "[TASK][STAGE] OFFLINE: дозагрузка пакетов компонентов (download-only)",
                           "[TASK][CANCEL] OFFLINE: сеть недоступна, дозагрузка пакетов компонентов пропущена",
                           "[TASK][STAGE] OFFLINE: дозагрузка установленных пакетов (--reinstall)",
                           "[TASK][CANCEL] OFFLINE: сеть недоступна, дозагрузка установленных пакетов пропущена"}));
  EXPECT_EQ(progress.front(), "Подготовка автономного пакета: установка обязательных пакетов...");
}

TEST_F(OfflineCollection, StageMarkersFollowTheExitCodeAndTheCache) {
  // A run that succeeds leaves a package in the cache, named by its verb.
  const std::string cache_one = "[ \"$1\" = --print-uris ] || touch " + (tmp / "cache").string() + "/qvt-$1.deb; ";
  // The exit code alone does not choose the marker: a successful run that adds no package ends in
  // DONE with a different text from one that does.
  struct Case {
    const char* what;
    std::string script;  // bash lines of the apt-get stand-in
    std::vector<std::string> stage2, stage3;
  } cases[] = {
      {"success", cache_one + "exit 0",
       {"[TASK][STAGE] OFFLINE: загрузка пакетов обновления системы (download-only)",
        "[TASK][DONE] OFFLINE: пакеты обновления системы загружены в offline-cache"},
       {"[TASK][STAGE] OFFLINE: дозагрузка пакетов компонентов (download-only)",
        "[TASK][DONE] OFFLINE: пакеты компонентов загружены в offline-cache"}},
      {"success that cached nothing", "exit 0",
       {"[TASK][STAGE] OFFLINE: загрузка пакетов обновления системы (download-only)",
        "[TASK][DONE] OFFLINE: пакетов обновления системы для offline-cache нет"},
       {"[TASK][STAGE] OFFLINE: дозагрузка пакетов компонентов (download-only)",
        "[TASK][DONE] OFFLINE: новых пакетов компонентов для offline-cache нет"}},
      {"silent failure of everything", "exit 1",
       {"[TASK][STAGE] OFFLINE: загрузка пакетов обновления системы (download-only)",
        "[TASK][ERROR] OFFLINE: apt-get update завершился с ошибкой"},
       {"[TASK][STAGE] OFFLINE: дозагрузка пакетов компонентов (download-only)",
        "[TASK][ERROR] OFFLINE: ошибка download-only для пакетов компонентов"}},
      {"upgrade fails, one unknown component name",
       "[ \"$1\" = dist-upgrade ] && exit 100; for a in \"$@\"; do [ \"$a\" = qvt-c ] && exit 100; done; exit 0",
       {"[TASK][STAGE] OFFLINE: загрузка пакетов обновления системы (download-only)",
        "[TASK][ERROR] OFFLINE: dist-upgrade --download-only завершился с ошибкой"},
       {"[TASK][STAGE] OFFLINE: дозагрузка пакетов компонентов (download-only)",
        "[TASK][ERROR] OFFLINE: ошибка download-only для пакетов компонентов"}},
  };
  for (const auto& c : cases) {
    // Packages left by the previous case would blur whether this one added anything, so the cache
    // starts empty.
    fs::remove_all(tmp / "cache");
    fs::create_directories(tmp / "cache");
    fakes.add("apt-get", {0, "", "", {}, true, c.script});
    // Clearing here, at the start of each case, leaves the calls of the last case in place for the
    // checks after the loop.
    fakes.clear_calls();
    std::size_t seen = markers().size();
    // No window is passed, so the markers reach the log through the instance that the fixture
    // registered.
    _download_system_upgrade_for_offline_archive(nullptr);
    EXPECT_EQ(markers(seen), c.stage2) << c.what;
    seen = markers().size();
    _download_packages_for_offline_archive({"qvt-a", "qvt-c"}, nullptr);
    EXPECT_EQ(markers(seen), c.stage3) << c.what;
  }
  EXPECT_TRUE(window.logged("[OFFLINE] Пакетов обновления системы нет: в кэш не добавлено ни одного .deb."));
  // The last case: after the failed whole run each name went on its own, so
  // qvt-a is still cached and qvt-c alone is named as failed.
  auto calls = apt_runs();
  ASSERT_EQ(calls.size(), 5u);  // update, dist-upgrade, the whole list, then each name
  EXPECT_EQ(names_of(calls[3]), std::vector<std::string>{"qvt-a"});
  EXPECT_EQ(names_of(calls[4]), std::vector<std::string>{"qvt-c"});
  EXPECT_TRUE(window.logged("[OFFLINE] Пакеты, которые не удалось дозагрузить (фрагмент): qvt-c"));
}

// apt reads the packages of a file: source where they lie: what --print-uris
// names from such a source is copied into the cache under apt's file name
// (its escapes undone in the path, kept in the name); other sources are apt's
// to fetch, and a missing file is left out.
TEST_F(OfflineCollection, PackagesOfFileSourcesAreCopiedIntoTheCache) {
  // Created beforehand so that the check at the end can show it empty: no half-finished copy was
  // left in it.
  fs::create_directories(tmp / "cache/partial");
  tmp.write("repo/pool/qvt-bc_1.0+b2_all.deb", "bc");
  tmp.write("repo/pool/qvt-two_1.0_all.deb", "two");
  const std::string repo = (tmp / "repo/pool").string();
  // Each line holds a quoted address, the file name for the cache, a size and a hash. The four
  // cover an escaped path, the form with two extra slashes, a network source and a file that does
  // not exist.
  tmp.write("uris", "'file:" + repo + "/qvt-bc_1.0%2bb2_all.deb' qvt-bc_1%3a1.0+b2_all.deb 2 SHA256:x\n" +
                        "'file://" + repo + "/qvt-two_1.0_all.deb' qvt-two_1.0_all.deb 3 SHA256:x\n" +
                        "'http://127.0.0.1:9/pool/qvt-net_1.0_all.deb' qvt-net_1.0_all.deb 3 SHA256:x\n" +
                        "'file:" + repo + "/qvt-gone_1.0_all.deb' qvt-gone_1.0_all.deb 3 SHA256:x\n");
  fakes.add("apt-get", {0, "", "", {}, true, "[ \"$1\" = --print-uris ] && cat " + (tmp / "uris").string() + "; exit 0"});
  _download_packages_for_offline_archive({"qvt-bc", "qvt-two"}, nullptr);
  // In the path %2b becomes a plus so that the file is found, while %3a in the target name stays
  // as it is.
  EXPECT_EQ(test::TempDir::read(tmp / "cache/qvt-bc_1%3a1.0+b2_all.deb"), "bc");
  EXPECT_EQ(test::TempDir::read(tmp / "cache/qvt-two_1.0_all.deb"), "two");
  EXPECT_FALSE(fs::exists(tmp / "cache/qvt-net_1.0_all.deb"));
  EXPECT_FALSE(fs::exists(tmp / "cache/qvt-gone_1.0_all.deb"));
  EXPECT_TRUE(fs::is_empty(tmp / "cache/partial"));
  EXPECT_TRUE(window.logged("[OFFLINE] Из локальных (file:) репозиториев скопировано в кэш .deb: 2"));
  // apt-get itself added nothing here, so the marker for loaded packages shows that the copied
  // files count as additions to the cache.
  EXPECT_EQ(markers().back(), "[TASK][DONE] OFFLINE: пакеты компонентов загружены в offline-cache");
  // The question comes before the run, with the run's own arguments.
  const auto calls = fakes.calls("apt-get");
  ASSERT_EQ(calls.size(), 2u);
  // Without its leading --print-uris the question equals the run. Different options or names could
  // make apt choose other packages than the ones copied.
  EXPECT_EQ(std::vector<std::string>(calls[0].args.begin() + 1, calls[0].args.end()), calls[1].args);
}

}  // namespace
}  // namespace qvt
