// Rebuilding a Wine record's .deb archive: the cases that need no apt (told
// apart by a recording apt-get that must stay unused), and on real apt in the
// sandbox the rebuild from the local repository, online and with it as the
// only offline entry, the offline skip with other entries, a download that
// yields nothing, and a set poorer than the old archive.
#include "handlers/archives/dpkg_archive_prepare.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "handlers/component_files.h"
#include "support/machine/fake_tools.h"
#include "support/fakes/handler_fixtures.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/apt/wine_package_fixture.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;

// Both answers are fixed by the caller, so the branch taken does not depend on the machine running
// the test. The lambdas copy their value because they are called after this function has returned.
DpkgArchivePrepareSettings seams(bool network, bool offline_only) {
  DpkgArchivePrepareSettings s;
  s.network_available = [network] { return network; };
  s.only_offline_repo_active = [offline_only] { return offline_only; };
  return s;
}

// The text in prepare is parsed, not stored as a string, so a case can pass any JSON value,
// including a bare "yes" where an object is expected. An empty local_path leaves remote_source out
// altogether; a blank one is still written.
Json record_with(const std::string& prepare, const std::string& local_path = "Wine/wine-debs.tar.gz") {
  Json r = Json::parse(R"({"name": "Wine QVT"})");
  r["dpkg_archive_prepare"] = Json::parse(prepare);
  if (!local_path.empty()) r["remote_source"] = {{"local_path", local_path}};
  return r;
}

// Each row of the table is run with its own log window and checked three ways: the return value,
// the expected message if there is one, and that the fake apt-get recorded no call.
TEST(DpkgArchivePrepare, CasesThatNeedNoApt) {
  test::TempDir tmp;
  test::FakeTools fakes;
  fakes.add("apt-get");
  // This has to come before the first case: until the fake is on the path, a call would reach the
  // machine's own apt-get and leave nothing in the fake's record.
  fakes.use_on_path();
  struct Case {
    const char* what;
    Json record;
    DpkgArchivePrepareSettings settings;
    bool result;
    // Part of a line that must be logged; when empty, the log is not checked for that case.
    std::string says;
  };
  // Only the missing local path gives false. A disabled, malformed, empty or skipped request
  // counts as nothing to do and gives true. The target beginning with -o matters because apt-get
  // would read it as a configuration option, not as a package name.
  const Case cases[] = {
      {"no record", Json::parse(R"({"name": "x"})"), seams(true, false), true, ""},
      {"not a record", record_with(R"("yes")"), seams(true, false), true, ""},
      {"disabled", record_with(R"({"enabled": false, "targets": ["qvt-fake-wine"]})"), seams(true, false), true, ""},
      {"blank and numeric targets", record_with(R"({"enabled": true, "targets": [" ", "", 5, 1.5, null]})"),
       seams(true, false), true, "[WARNING] dpkg_archive_prepare.enabled=true, но targets пуст — пропускаю подготовку архива"},
      {"an option as a target", record_with(R"({"enabled": true, "targets": ["-oDir::Etc=/tmp"]})"), seams(true, false),
       true, "недопустимое имя пакета в targets пропущено: -oDir::Etc=/tmp"},
      {"no local path", record_with(R"({"enabled": true, "targets": ["qvt-fake-wine"]})", ""), seams(true, false), false,
       "[ERROR] dpkg_archive_prepare: не задан remote_source.local_path для архива компонента"},
      {"offline, other entries active", record_with(R"({"enabled": true, "targets": ["qvt-fake-wine"]})"),
       seams(false, false), true,
       "[WARNING] dpkg_archive_prepare: сеть недоступна и офлайн-репозиторий не активен — пропускаю подготовку архива"},
  };
  for (const auto& k : cases) {
    test::LogWindow log;
    set_gui_instance(&log);
    EXPECT_EQ(_prepare_dpkg_archive_if_needed(k.record, tmp.path().string(), k.settings), k.result) << k.what;
    // The window is local to this pass of the loop, so the global pointer is cleared before the
    // window is destroyed.
    set_gui_instance(nullptr);
    if (!k.says.empty()) {
      EXPECT_TRUE(log.logged(k.says)) << k.what;
    }
    EXPECT_TRUE(fakes.calls("apt-get").empty()) << k.what << ": apt ran";
  }
  // The error reaches the small log too.
  test::LogWindow log;
  set_gui_instance(&log);
  // The path is one blank, not an empty string, so record_with still writes remote_source. This
  // covers a path that is present but says nothing.
  _prepare_dpkg_archive_if_needed(record_with(R"({"enabled": true, "targets": ["a"]})", " "), tmp.path().string(),
                                  seams(true, false));
  set_gui_instance(nullptr);
  EXPECT_EQ(log.shown().size(), 1u);
  // The package name is what stands before the first underscore, a character Debian package names
  // cannot contain. The %3a is the colon of a version epoch as written in file names, and it must
  // not disturb the split.
  EXPECT_EQ(deb_file_package("qvt-fake-wine_1%3a2.0_all.deb"), "qvt-fake-wine");
}

// A failed listing comes back as a single element, the error in angle brackets, so it matches
// neither the expected names nor a count of two. The listing call is evaluated before the argument
// of value_or, so error is already filled when the text is put together.
std::vector<std::string> member_names(const fs::path& archive) {
  std::string error;
  return list_archive_regular_files(archive.string(), error).value_or(std::vector<std::string>{"<" + error + ">"});
}

// Reads raw bytes, so two results can be compared for an exact match. A file that cannot be opened
// reads as an empty string.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stages share one sandbox and build on each other: the sources, the installed packages and
// the archive left by one stage are the starting point of the next, so they cannot be reordered
// freely.
TEST(DpkgArchivePrepare, RebuildsFromTheLocalRepositoryOnRealApt) {
  QVT_REQUIRE_SANDBOX();
  const auto& repo = test::wine_package_repo();
  ASSERT_FALSE(repo.root.empty()) << repo.error;
  // The checks inside are collected by ChildChecks and come back as an exit code, which the parent
  // test compares with 0.
  auto r = test::run_in_sandbox(
      [&] {
        ChildChecks c;
        ::setenv("SUDO_USER", test::TEST_USER, 1);
        const fs::path kelmora = "/var/tmp/kelmora";
        const fs::path archive = kelmora / "Wine/wine-debs.tar.gz";
        // The blank second target must be dropped without spoiling the rebuild for the valid one.
        const Json record = record_with(R"({"enabled": true, "targets": ["qvt-fake-wine", " "]})");
        test::LogWindow log;
        set_gui_instance(&log);
        auto no_cache_left = [] {
          for (const auto& e : fs::directory_iterator("/var/tmp"))
            if (e.path().filename().string().starts_with("qvt_dpkg_cache_")) return false;
          return true;
        };
        // Gives -1 when the path cannot be read, so a missing archive does not pass as owned by
        // the user.
        auto owner_of = [](const fs::path& p) {
          struct stat st {};
          return ::stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1L;
        };
        const long user_uid = owner_of("/home/" + std::string(test::TEST_USER));

        // Online, the repository the only file: entry.
        std::string error;
        c.expect(test::use_only_repository(repo.root, &error), "repository: " + error);
        c.expect(_prepare_dpkg_archive_if_needed(record, kelmora.string(), seams(true, false)), "online");
        c.expect(member_names(archive) ==
                     std::vector<std::string>{"qvt-fake-wine-dep_1.0_all.deb", "qvt-fake-wine_2.0_all.deb"},
                 "flat, sorted, newest Wine with its dependency");
        // Every gzip stream starts with these two bytes; the .tar.gz name alone would prove
        // nothing.
        const std::string head = read_all(archive).substr(0, 2);
        c.expect(head == "\x1f\x8b", "gzip");
        // The folder is checked as well as the file: without write access to it the user could not
        // replace or delete the archive later.
        c.expect(owner_of(archive) == user_uid && owner_of(archive.parent_path()) == user_uid, "handed to the user");
        c.expect(log.logged("[OK] dpkg_archive_prepare: архив обновлён: " + archive.string() + " (debs=2)"), "ok line");
        c.expect(no_cache_left(), "cache removed");

        // Offline, with the offline repository the only entry.
        fs::remove(archive);
        c.expect(test::use_only_offline_repository(repo.root, &error), "offline repository: " + error);
        // Only the network answer is replaced. The repository check keeps its default, so the
        // outcome depends on the sources set up just before; the same settings are used again
        // below with another entry added, and there the rebuild is skipped.
        c.expect(_prepare_dpkg_archive_if_needed(record, kelmora.string(), {.network_available = [] { return false; }}),
                 "offline");
        // The archive was removed before this stage, so two members can only come from a new
        // build.
        c.expect(member_names(archive).size() == 2, "rebuilt offline");

        // Offline with another entry active: skipped, old archive kept.
        std::ofstream("/etc/apt/sources.list", std::ios::app)
            << "deb [trusted=yes] file:" << repo.root.string() << " stable main\n";
        // These bytes are the reference for all the stages that follow; from here on no call may
        // change the archive.
        const std::string before = read_all(archive);
        // A window of its own for the stage, so a message logged earlier cannot satisfy the check.
        test::LogWindow skip;
        set_gui_instance(&skip);
        c.expect(_prepare_dpkg_archive_if_needed(record, kelmora.string(), {.network_available = [] { return false; }}),
                 "offline with others: true");
        c.expect(skip.logged("сеть недоступна и офлайн-репозиторий не активен"), "offline with others: warning");
        c.expect(read_all(archive) == before, "offline with others: archive untouched");

        // Nothing to download (all installed): the old archive stays byte for byte.
        c.expect(test::use_only_repository(repo.root, &error), "repository again: " + error);
        // Once Wine and its dependency are installed, a download-only run has nothing left to
        // fetch.
        test::run_subprocess({"apt-get", "install", "-y", "qvt-fake-wine"}, {.timeout = std::chrono::minutes(5)});
        test::LogWindow none;
        set_gui_instance(&none);
        c.expect(_prepare_dpkg_archive_if_needed(record, kelmora.string(), seams(true, false)), "nothing: true");
        c.expect(none.logged("[WARNING] dpkg_archive_prepare: download-only не дал .deb файлов"), "nothing: warning");
        c.expect(read_all(archive) == before, "nothing: old archive byte-identical");
        c.expect(no_cache_left(), "nothing: cache removed");

        // Only Wine is missing here: the new set lacks the dependency the old archive holds.
        test::run_subprocess({"dpkg", "--remove", "qvt-fake-wine"});
        test::LogWindow poorer;
        set_gui_instance(&poorer);
        c.expect(_prepare_dpkg_archive_if_needed(record, kelmora.string(), seams(true, false)), "poorer: true");
        // Removing Wine leaves its dependency installed, so apt fetches one package where the
        // archive holds two. Replacing the archive would lose qvt-fake-wine-dep, which a machine
        // without it needs, so the warning names that package.
        c.expect(poorer.logged("загружены не все пакеты прежнего архива (qvt-fake-wine-dep)"), "poorer: warning");
        c.expect(read_all(archive) == before, "poorer: old archive kept");

        // A download that fails, and an update that fails: warnings, archive kept.
        test::LogWindow failing;
        set_gui_instance(&failing);
        // The repository is still valid here and only the package name is unknown, so the update
        // passes and the download step is the one that fails.
        c.expect(_prepare_dpkg_archive_if_needed(record_with(R"({"enabled": true, "targets": ["qvt-absent"]})"),
                                                 kelmora.string(), seams(true, false)),
                 "download fails: true");
        c.expect(failing.logged("[WARNING] dpkg_archive_prepare: download-only завершился с ошибкой"), "download warning");
        // Truncating the file drops the working entry, so this time the failure comes one step
        // earlier, in apt-get update. Both failures log to the same window, but their messages
        // differ.
        std::ofstream("/etc/apt/sources.list", std::ios::trunc) << "deb [trusted=yes] file:/var/tmp/no-repo stable main\n";
        c.expect(_prepare_dpkg_archive_if_needed(record, kelmora.string(), seams(true, false)), "update fails: true");
        c.expect(failing.logged("[WARNING] dpkg_archive_prepare: apt-get update не удался, пропускаю подготовку архива."),
                 "update warning");
        c.expect(read_all(archive) == before, "failures: archive kept");
        // The pointer still refers to a window local to this lambda, so it is cleared before the
        // lambda returns.
        set_gui_instance(nullptr);
        return c.exit_code();
      },
      test::wine_sandbox_options());
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

}  // namespace
}  // namespace qvt
