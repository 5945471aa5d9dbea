// The Wine package handler's install on real dpkg and apt in the sandbox: the
// .deb from the component's archive installed by apt with its dependency from
// the local repository, the one repeat of an unconfirmed install, the dpkg
// repairs the audit asks for (Russian and C output, a pending trigger, a
// hanging audit), the archive branch of the dpkg method with its private
// folder, settings errors before any dpkg -i, and the refused plain-HTTP .deb.
#include "handlers/wine/wine_package_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "support/apt/apt_kit.h"
#include "support/machine/fake_tools.h"
#include "support/fakes/handler_fixtures.h"
#include "support/peers/http_test_server.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/process/wait.h"
#include "support/files/temp_dir.h"
#include "support/apt/wine_package_fixture.h"
#include "utils/components/component_utils.h"
#include "utils/kits/tar/tar_flat_write.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;

// Archive root handed to the handlers as kelmora_dir. It lies under /var/tmp and is created inside
// the sandbox by in_wine_sandbox before a test body runs.
const fs::path KELMORA = "/var/tmp/kelmora";

// The archive's place is given twice: as source_dir plus archive_name, and inside package_file,
// where the archive name stands in the middle of the path and the .deb wanted from it comes last.
// The tests must therefore write the archive at KELMORA / "Wine/wine-debs.tar.gz". Tests vary a
// case by changing keys on a fresh copy.
Json wine_record() {
  return Json::parse(R"({"id": "wine", "name": "Wine QVT", "category": "wine_packages",
      "package_name": "qvt-fake-wine", "source_dir": "Wine", "archive_name": "wine-debs.tar.gz",
      "package_file": "Wine/wine-debs.tar.gz/qvt-fake-wine_1.0_all.deb",
      "check_paths": ["/opt/wine-qvttest/bin/wine"]})");
}

// Builds the catalog from just these records and resets the dependency graph after it, so the
// graph does not keep edges from a catalog loaded earlier in the same process.
void load_packages(const std::vector<Json>& records) {
  Json catalog = {{"components", Json::array()}, {"archives", Json::array()}};
  for (const auto& r : records) catalog["components"].push_back(r);
  build_catalog_tables(catalog, std::nullopt);
  reset_dependency_graph();
}

// The runner's commands, in order.
std::vector<std::string> commands(const test::LogWindow& log) {
  std::vector<std::string> out;
  // The mark is searched for anywhere in the line, so a level or time prefix before it does no
  // harm. What follows it is the command text, and the tests compare that by prefix. Both find and
  // size count bytes, which keeps the cut right for Cyrillic text.
  const std::string mark = "Начало выполнения: ";
  for (const auto& line : log.lines())
    if (auto at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at + mark.size()));
  return out;
}

// Matches from the start of the command, so the prefix has to include the program name and its
// options in the order they are run.
std::size_t count_starting(const std::vector<std::string>& list, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [&](const std::string& s) { return s.starts_with(prefix); }));
}

// Writes the archive anew at the same path each time, so a test can swap its contents between two
// installs. The result is false when the file cannot be opened or the writer fails; the error text
// is not passed on.
bool write_archive(const fs::path& archive, const std::vector<fs::path>& debs) {
  fs::create_directories(archive.parent_path());
  std::vector<std::string> files;
  for (const auto& d : debs) files.push_back(d.string());
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string error;
  // The open is tested first, so the writer never gets a bad descriptor. The descriptor is closed
  // below whether or not the writing worked.
  const bool ok = fd >= 0 && write_flat_tar_gz(fd, files, error);
  if (fd >= 0) ::close(fd);
  return ok;
}

// Counts lines, not occurrences: a line holding the text twice adds one. A file that does not
// exist gives 0, so a count can be taken before the log has been created.
std::size_t lines_containing(const fs::path& file, const std::string& part) {
  std::ifstream in(file);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
  return n;
}

// Looks only at the direct entries of /var/tmp, by name prefix. If the folder cannot be listed,
// the iterator starts at its end and the answer is true.
bool no_extract_folders() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/var/tmp", ec))
    if (e.path().filename().string().starts_with("astra_extract_wine_")) return false;
  return true;
}

// No pause is slept; real dpkg gets room to answer (the hang case shortens the audit's).
WinePackageSettings quick_settings() {
  WinePackageSettings s;
  s.sleep = [](std::chrono::milliseconds) {};
  s.audit_limit = s.package_list_limit = test::REAL_TOOL_LIMIT;
  s.deb_tools = {test::REAL_TOOL_LIMIT, test::REAL_TOOL_LIMIT, test::REAL_TOOL_LIMIT, test::REAL_TOOL_LIMIT};
  // Both probes get a fixed answer, so the preparation of the archive takes the same path whatever
  // network or repositories the machine has.
  s.archive_prepare.network_available = [] { return false; };
  s.archive_prepare.only_offline_repo_active = [] { return false; };
  return s;
}

// Runs `body` as root in the sandbox for the real user qvttest, with the
// fixture repository as apt's only list entry.
void in_wine_sandbox(const std::function<void(ChildChecks&)>& body, test::SandboxOptions options = {}) {
  QVT_REQUIRE_SANDBOX();
  const auto& repo = test::wine_package_repo();
  // ASSERT leaves only this helper, which is why it returns void. The body is then not run, and
  // the failure is recorded with the reason the repository could not be built.
  ASSERT_FALSE(repo.root.empty()) << repo.error;
  auto base = test::wine_sandbox_options();
  // The caller's own shares are kept and the fixture's are added to them. The timeout and the test
  // user are set here regardless of what the caller passed.
  options.share.insert(options.share.end(), base.share.begin(), base.share.end());
  options.create_test_user = true;
  options.timeout = base.timeout;
  auto r = test::run_in_sandbox(
      [&] {
        ChildChecks c;
        ::setenv("SUDO_USER", test::TEST_USER, 1);
        std::string error;
        // Stops before the body when the repository cannot be set up, because the dependency
        // checks would then fail for an unrelated reason. The failed check is already counted, so
        // exit_code reports it.
        if (!c.expect(test::use_only_repository(repo.root, &error), "repository: " + error)) return c.exit_code();
        fs::create_directories(KELMORA);
        body(c);
        return c.exit_code();
      },
      options);
  // The checks run in the sandboxed child, so its exit code is what carries a failed ChildChecks
  // back to this test; the child's output is printed to show which one failed.
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

// The source kind is read from the record's text alone: none of these paths is created here. A
// .tar.gz or .tar as a folder in the path means archive, an http or https address means url, and
// an absolute path to a .deb means direct. Without package_file, either download key gives url,
// and a record with none of these keys gives no value.
TEST(WinePackageHandler, SourcePriorityFromTheRecord) {
  struct Case {
    const char* record;
    std::optional<std::string> priority;
  };
  const Case cases[] = {
      {R"({"package_file": "Wine/wine.tar.gz/qvt-fake-wine_1.0_all.deb"})", "archive"},
      {R"({"package_file": "Wine/wine.tar/qvt-fake-wine_1.0_all.deb"})", "archive"},
      {R"({"package_file": "https://example.org/wine.deb"})", "url"},
      {R"({"package_file": "http://example.org/wine.deb"})", "url"},
      {R"({"package_file": "/srv/debs/wine.deb"})", "direct"},
      {R"({"download_url_x64": "https://example.org/wine64.deb"})", "url"},
      {R"({"download_url": "https://example.org/wine.deb"})", "url"},
      {R"({"name": "nothing"})", std::nullopt},
  };
  for (const auto& k : cases)
    EXPECT_EQ(WinePackageHandler::infer_source_priority(Json::parse(k.record)), k.priority) << k.record;
}

// Method apt: the .deb taken from the component's archive installs through
// `apt install` with its dependency from the repository. An install that exits
// 0 but is not confirmed is removed and installed once more, never a third
// time; the dpkg method's repeat without its file installs nothing.
TEST(WinePackageHandler, AptInstallFromTheArchiveAndTheOneRepeat) {
  const auto& repo = test::wine_package_repo();
  in_wine_sandbox([&](ChildChecks& c) {
    // Only the main package goes into the archive. Its dependency is left out on purpose, so
    // finding it installed below proves that apt fetched it from the repository.
    c.expect(write_archive(KELMORA / "Wine/wine-debs.tar.gz", {repo.deb("qvt-fake-wine", "1.0")}), "archive");
    load_packages({wine_record()});
    test::LogWindow log;
    set_gui_instance(&log);
    test::RecordingStatus status;
    HandlerOptions options;
    options.status_manager = &status;
    options.kelmora_dir = KELMORA.string();
    WinePackageHandler handler(options, quick_settings());
    c.expect(handler.install("wine", wine_record()), "apt install");
    // The whole history is compared, so an extra or repeated status would fail too, not just a
    // wrong last one.
    c.expect(status.history("wine") == std::vector<ComponentTag>{ComponentTag::installing, ComponentTag::ok},
             "statuses");
    c.expect(test::dpkg_status("qvt-fake-wine") == "install ok installed 1.0", "wine 1.0 installed");
    c.expect(test::dpkg_status("qvt-fake-wine-dep") == "install ok installed 1.0", "dependency from the repository");
    c.expect(log.logged("Файл извлечен из архива"), "file from the archive");
    auto ran = commands(log);
    // The prefix ends in a slash: the argument must be an absolute file path, which apt treats as
    // a local .deb. An install by plain package name would not match.
    c.expect(count_starting(ran, "apt install -y -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "
                                 "-o APT::Keep-Downloaded-Packages=true /") == 1,
             "one apt install of the file with the keep option");

    // Exit 0 without the check path: one removal and one reinstall.
    Json unconfirmed = wine_record();
    // No package here provides this path, so the package itself installs well and only the
    // confirmation fails.
    unconfirmed["check_paths"] = {"/opt/wine-qvttest/bin/absent"};
    load_packages({unconfirmed});
    // The first install has already written to dpkg's log, so the later checks compare against
    // these baselines. The ":all" right after the name keeps out qvt-fake-wine-dep, whose lines
    // read "qvt-fake-wine-dep:all".
    const std::size_t removes_before = lines_containing("/var/log/dpkg.log", " remove qvt-fake-wine:all");
    const std::size_t installs_before = lines_containing("/var/log/dpkg.log", " install qvt-fake-wine:all");
    test::LogWindow second;
    set_gui_instance(&second);
    c.expect(!handler.install("wine", unconfirmed), "unconfirmed install fails");
    c.expect(status.last("wine") == ComponentTag::error, "error");
    ran = commands(second);
    c.expect(count_starting(ran, "apt-get purge -y") == 1, "one removal");
    c.expect(count_starting(ran, "apt install -y") == 2, "install and one reinstall, never a third");
    // dpkg's own log: the package went once and came back once.
    c.expect(lines_containing("/var/log/dpkg.log", " remove qvt-fake-wine:all") == removes_before + 1, "dpkg removed once");
    // Two apt runs give only one "install" line. Version 1.0 is still installed when the first one
    // runs, so only the run after the purge makes dpkg install the package from nothing.
    c.expect(lines_containing("/var/log/dpkg.log", " install qvt-fake-wine:all") == installs_before + 1,
             "dpkg installed once more");
    c.expect(second.logged("Установка завершилась успешно, но проверочные пути не найдены: ['/opt/wine-qvttest/bin/absent']"),
             "warning with the check paths");
    c.expect(second.logged("Пакет qvt-fake-wine переустановлен, но файлы все еще не найдены"), "second test failed");
    c.expect(second.logged("Не удалось установить компонент Wine QVT"), "final line");

    // Method dpkg: the .deb is gone by the repeat (its postinst removes it).
    test::DebSpec vanish;
    vanish.package = "qvt-fake-wine-vanish";
    vanish.files = {{"opt/wine-qvtvanish/bin/wine", "#!/bin/sh\n"}};
    // The script runs while dpkg configures the package, after the .deb has been read. The first
    // dpkg -i therefore succeeds, and the file is missing only when the repeat looks for it.
    vanish.postinst = "#!/bin/sh\nrm -f /var/tmp/vanish/qvt-fake-wine-vanish_1.0_all.deb\n";
    std::string error;
    c.expect(!test::build_deb("/var/tmp/vanish", vanish, &error, "/var/tmp/vanish-build").empty(), "vanish deb " + error);
    Json dpkg_record = Json::parse(R"({"id": "vanish", "name": "Vanish", "category": "wine_packages",
        "package_name": "qvt-fake-wine-vanish", "package_install_method": "dpkg",
        "package_file": "/var/tmp/vanish/qvt-fake-wine-vanish_1.0_all.deb",
        "check_paths": ["/opt/wine-qvtvanish/bin/absent"]})");
    load_packages({wine_record(), dpkg_record});
    test::LogWindow third;
    set_gui_instance(&third);
    c.expect(!handler.install("vanish", dpkg_record), "dpkg repeat without its file fails");
    ran = commands(third);
    // The removal comes before the search for the file, so the package is removed even though it
    // cannot be put back.
    c.expect(count_starting(ran, "dpkg --remove -- qvt-fake-wine-vanish") == 1, "removed once");
    c.expect(count_starting(ran, "dpkg --force-confdef --force-confold -i") == 1, "no second dpkg -i");
    c.expect(third.logged(".deb файл не найден, для dpkg нужен файл"), "no file");
    // No dpkg process ran for the reinstall, so -1 stands in place of an exit status.
    c.expect(third.logged("Ошибка переустановки пакета qvt-fake-wine-vanish (код: -1)"), "code -1");
    set_gui_instance(nullptr);
  });
}

// The audit before the install: a half-configured package (Russian and C
// output) runs `dpkg --configure -a`; in Russian a trigger left by
// `dpkg -i --no-triggers` adds `--configure --pending`; a hanging audit runs
// only `--configure -a`. The install goes on every time.
TEST(WinePackageHandler, DpkgRepairsBeforeTheInstall) {
  std::string error;
  const auto russian = test::russian_locale_env(&error);
  // The Russian locale is built at test time; where that cannot be done the test is skipped, since
  // the Russian cases would only repeat the C ones.
  if (russian.empty()) GTEST_SKIP() << "localedef: " << error;
  test::SandboxOptions options;
  // The entries have the form NAME=value, and the value of the first is a path that the sandbox
  // must share for dpkg to find the locale. "A=/x" gives "/x". The order of the list matters here.
  options.share = {russian[0].substr(russian[0].find('=') + 1)};
  const auto& repo = test::wine_package_repo();
  in_wine_sandbox(
      [&](ChildChecks& c) {
        c.expect(write_archive(KELMORA / "Wine/wine-debs.tar.gz", {repo.deb("qvt-fake-wine", "1.0")}), "archive");
        load_packages({wine_record()});
        HandlerOptions handler_options;
        handler_options.kelmora_dir = KELMORA.string();
        WinePackageHandler handler(handler_options, quick_settings());
        // The marker file makes the package's postinst fail, so dpkg -i unpacks it and stops at
        // configuring. The marker is removed again at once; otherwise the handler's repair would
        // fail on the same script. dpkg's exit code is ignored because the resulting status is
        // what counts.
        auto half_configure = [&] {
          std::ofstream(test::POSTINST_FAILS) << "";
          test::run_subprocess({"dpkg", "-i", repo.deb("qvt-fake-wine-badpost").string()});
          fs::remove(test::POSTINST_FAILS);
          return test::dpkg_status("qvt-fake-wine-badpost").starts_with("install ok half-configured");
        };
        // Changes this process's environment, which the handler's commands inherit. LC_ALL is set
        // to C only after the loop, as the loop would unset it again if the list names it.
        auto set_locale = [&](bool ru) {
          for (const auto& e : russian) {
            const std::string name = e.substr(0, e.find('='));
            if (ru)
              ::setenv(name.c_str(), e.substr(e.find('=') + 1).c_str(), 1);
            else
              ::unsetenv(name.c_str());
          }
          if (!ru) ::setenv("LC_ALL", "C", 1);
        };
        for (bool ru : {true, false}) {
          const std::string label = ru ? "ru: " : "C: ";
          c.expect(half_configure(), label + "half-configured");
          set_locale(ru);
          auto audit = test::run_subprocess({"dpkg", "--audit"});
          // Guards the Russian round itself: if the locale did not take effect, dpkg would answer
          // in English and the round would pass without testing the Russian wording.
          if (ru) c.expect(audit.all().find("настроены лишь частично") != std::string::npos, label + "audit: " + audit.all());
          test::LogWindow log;
          set_gui_instance(&log);
          c.expect(handler.install("wine", wine_record()), label + "install goes on");
          set_gui_instance(nullptr);
          set_locale(false);
          auto ran = commands(log);
          // More than one "-a" run is allowed, but the pending form must not appear, as no trigger
          // is waiting in this case.
          c.expect(count_starting(ran, "dpkg --configure -a") >= 1 && count_starting(ran, "dpkg --configure --pending") == 0,
                   label + "configure -a only");
          c.expect(log.logged("[WARNING] Обнаружены проблемы с dpkg в выводе команды") &&
                       log.logged("[INFO] dpkg восстановлен успешно"),
                   label + "repaired");
          // Asks dpkg for the real state, so a log line claiming success is not enough.
          c.expect(test::dpkg_status("qvt-fake-wine-badpost") == "install ok installed 1.0", label + "badpost configured");
        }

        // A pending trigger, in Russian.
        test::run_subprocess({"dpkg", "-i", repo.deb("qvt-fake-trig-watch").string()});
        test::run_subprocess({"dpkg", "-i", "--no-triggers", repo.deb("qvt-fake-trig-fire").string()});
        c.expect(test::dpkg_status("qvt-fake-trig-watch").starts_with("install ok triggers-pending"),
                 "trigger pending: " + test::dpkg_status("qvt-fake-trig-watch"));
        set_locale(true);
        test::LogWindow trig;
        set_gui_instance(&trig);
        c.expect(handler.install("wine", wine_record()), "trigger: install goes on");
        set_gui_instance(nullptr);
        set_locale(false);
        auto ran = commands(trig);
        c.expect(count_starting(ran, "dpkg --configure --pending") == 1, "trigger: --configure --pending");
        c.expect(trig.logged("[INFO] Обрабатываем необработанные триггеры..."), "trigger line");
        c.expect(test::dpkg_status("qvt-fake-trig-watch") == "install ok installed 1.0", "trigger processed");
        // One line in the watcher's log means its trigger was really processed, and just once.
        c.expect(lines_containing("/var/tmp/qvt-trigger.log", "triggered") == 1, "watcher saw its trigger");

        // A hanging audit (a fake dpkg that sleeps on --audit) and a short limit.
        test::FakeTools fakes("/var/tmp/fakes");
        // Only --audit hangs. Other calls are passed to the real dpkg by absolute path; a bare
        // "dpkg" would find this script again on PATH and loop.
        fakes.add("dpkg", {.read_stdin = false,
                           .extra_script = "if [ \"$1\" = --audit ]; then sleep 100000; fi\nexec /usr/bin/dpkg \"$@\""});
        fakes.use_on_path();
        WinePackageSettings hang = quick_settings();
        // Set after quick_settings, which gives the audit the long limit for real tools. The sleep
        // outlasts three seconds by far, so the time-out is certain to be what ends the audit.
        hang.audit_limit = std::chrono::seconds(3);
        WinePackageHandler hanging(handler_options, hang);
        test::LogWindow log;
        set_gui_instance(&log);
        c.expect(hanging.install("wine", wine_record()), "hang: install goes on");
        set_gui_instance(nullptr);
        ran = commands(log);
        c.expect(log.logged("[WARNING] Ошибка проверки состояния dpkg: таймаут"), "hang: warning");
        c.expect(count_starting(ran, "dpkg --configure -a") >= 1 && count_starting(ran, "dpkg --configure --pending") == 0,
                 "hang: only --configure -a");
        // The size is tested before the first element is read. At least two commands are expected:
        // the repair, then the install that goes on after it.
        c.expect(ran.size() >= 2 && ran[0] == "dpkg --configure -a", "hang: the repair runs first");
      },
      options);
}

// The dpkg method's archive branch: the whole archive unpacked into a private
// astra_extract_wine_ folder that is gone afterwards, success or failure; the
// package's .deb under another version when the exact name is missing; an empty
// main set runs no dpkg -i; settings errors and a cancel stop before any dpkg -i.
TEST(WinePackageHandler, DpkgArchiveBranchAndWhatStopsBeforeDpkg) {
  const auto& repo = test::wine_package_repo();
  in_wine_sandbox([&](ChildChecks& c) {
    Json record = wine_record();
    record["package_install_method"] = "dpkg";
    record["dpkg_install_mode"] = "all_debs_from_paths";
    // The placeholder stays literal in the record. The handler has to put the folder it unpacked
    // the archive into in its place, or the .debs would not be found.
    record["dpkg_deb_source_paths"] = {"{COMPONENT_TEMP_DIR}"};
    // A second component whose package_name matches one of the .debs in the archive. With
    // all_debs_from_paths that file would be a candidate too, and the check below expects it to be
    // left out.
    Json other = Json::parse(R"({"id": "other", "category": "wine_packages", "package_name": "qvt-fake-wine-other"})");
    load_packages({record, other});
    // The archive holds Wine 2.0 (not the 1.0 the record names), its dependency and the other build.
    c.expect(write_archive(KELMORA / "Wine/wine-debs.tar.gz",
                           {repo.deb("qvt-fake-wine", "2.0"), repo.deb("qvt-fake-wine-dep"),
                            repo.deb("qvt-fake-wine-other")}),
             "archive");
    test::RecordingStatus status;
    HandlerOptions options;
    options.status_manager = &status;
    options.kelmora_dir = KELMORA.string();
    WinePackageHandler handler(options, quick_settings());
    test::LogWindow log;
    set_gui_instance(&log);
    c.expect(handler.install("wine", record), "archive branch installs");
    c.expect(log.logged("Архив распакован полностью, deb пакета qvt-fake-wine найден: qvt-fake-wine_2.0_all.deb"),
             "the package's .deb by name");
    c.expect(test::dpkg_status("qvt-fake-wine") == "install ok installed 2.0", "2.0 installed");
    c.expect(test::dpkg_status("qvt-fake-wine-other").empty(), "the other build's .deb skipped");
    c.expect(no_extract_folders(), "extract folder gone after success");

    // Everything installed: an empty set, no dpkg -i; the installed test decides.
    test::LogWindow again;
    // This window stays in place for the next case as well, so the missing .deb line is looked for
    // in it too.
    set_gui_instance(&again);
    c.expect(handler.install("wine", record), "empty set still ok");
    c.expect(count_starting(commands(again), "dpkg --force-confdef --force-confold -i") == 0, "no dpkg -i");
    c.expect(count_starting(commands(again), "dpkg --configure -a") == 1, "configure -a after the empty step");

    // The archive lacks the package: error, folder gone.
    c.expect(write_archive(KELMORA / "Wine/wine-debs.tar.gz", {repo.deb("qvt-fake-wine-dep")}), "archive without wine");
    c.expect(!handler.install("wine", record), "missing .deb fails");
    // The message names the file from package_file, version 1.0, although a .deb of another
    // version would have been accepted, as the first case shows.
    c.expect(again.logged("[ERROR] Не найден .deb qvt-fake-wine_1.0_all.deb в распакованном архиве"), "missing .deb line");
    c.expect(no_extract_folders(), "extract folder gone after failure");

    // Settings errors and a cancel: nothing installs.
    struct Stop {
      const char* what;
      Json change;
      std::string says;
    };
    // A missing search path list and an empty one give the same message. The list's type is
    // checked even when no preinstall package is named. A name starting with a dash is refused
    // because a command would read it as an option. The last entry is well formed and fails only
    // when the file is searched for.
    const Stop stops[] = {
        {"preinstall without search paths", Json::parse(R"({"dpkg_preinstall_packages": ["qvt-fake-wine-dep"]})"),
         "[ERROR] Для dpkg_preinstall_packages требуется dpkg_preinstall_deb_search_paths в конфиге компонента."},
        {"preinstall with an empty list",
         Json::parse(R"({"dpkg_preinstall_packages": ["qvt-fake-wine-dep"], "dpkg_preinstall_deb_search_paths": []})"),
         "[ERROR] Для dpkg_preinstall_packages требуется dpkg_preinstall_deb_search_paths в конфиге компонента."},
        {"search paths not a list", Json::parse(R"({"dpkg_preinstall_deb_search_paths": "/var/tmp"})"),
         "[ERROR] dpkg_preinstall_deb_search_paths должен быть списком."},
        {"an option as a package name",
         Json::parse(R"({"dpkg_preinstall_packages": ["-oAPT::x=1"], "dpkg_preinstall_deb_search_paths": ["/var/tmp"]})"),
         "[ERROR] Недопустимое имя пакета в dpkg_preinstall_packages: -oAPT::x=1"},
        {"a preinstall .deb that is missing",
         Json::parse(R"({"dpkg_preinstall_packages": ["qvt-absent"], "dpkg_preinstall_deb_search_paths": ["/var/tmp/none"]})"),
         "[ERROR] Не найден .deb для зависимости 'qvt-absent'. Пути поиска: ['/var/tmp/none']"},
    };
    // The archive is complete again, so each failure below comes from the changed setting and not
    // from a missing .deb.
    c.expect(write_archive(KELMORA / "Wine/wine-debs.tar.gz", {repo.deb("qvt-fake-wine", "1.0")}), "archive again");
    // With Wine purged, an install that slips through would have to leave a new "status installed"
    // line. The count is taken after the purge; the blanks around the words keep out
    // "half-installed" and "not-installed".
    test::run_subprocess({"dpkg", "--purge", "qvt-fake-wine"});
    const std::size_t installs = lines_containing("/var/log/dpkg.log", " status installed ");
    for (const auto& k : stops) {
      Json changed = record;
      // Replaces or adds top-level keys only, so each case keeps the dpkg method, the mode and the
      // source paths of the base record.
      changed.update(k.change);
      test::LogWindow stop_log;
      set_gui_instance(&stop_log);
      c.expect(!handler.install("wine", changed), std::string(k.what) + ": fails");
      c.expect(stop_log.logged(k.says), std::string(k.what) + ": says " + k.says);
      c.expect(count_starting(commands(stop_log), "dpkg --force-confdef --force-confold -i") == 0,
               std::string(k.what) + ": no dpkg -i");
      c.expect(status.last("wine") == ComponentTag::error, std::string(k.what) + ": error");
    }
    c.expect(lines_containing("/var/log/dpkg.log", " status installed ") == installs, "nothing installed meanwhile");

    // A cancel raised before the install ends it at its first command; the flag stays.
    set_cancel_operation(true);
    test::LogWindow cancelled;
    set_gui_instance(&cancelled);
    c.expect(!handler.install("wine", record), "cancel: fails");
    // The flag is shared by the whole process and belongs to whoever raised it, so the test has to
    // lower it itself afterwards.
    c.expect(get_cancel_operation(), "cancel: the handler leaves the flag");
    c.expect(status.last("wine") == ComponentTag::error, "cancel: error");
    set_cancel_operation(false);
    // After the purge dpkg may not know the package or may still list it in another state; both
    // count as not installed.
    c.expect(test::dpkg_status("qvt-fake-wine").empty() ||
                 !test::dpkg_status("qvt-fake-wine").starts_with("install ok installed"),
             "cancel: nothing installed");
    c.expect(no_extract_folders(), "extract folder gone after the cancel");
    set_gui_instance(nullptr);
  });
}

// A .deb from a plain http:// address is not installed without a checksum.
TEST(WinePackageHandler, PlainHttpDebNeedsItsChecksum) {
  // This test runs outside the sandbox, which is possible because the refusal comes before a
  // command is started.
  test::HttpTestServer server;
  test::HttpRoute route;
  route.body = "not really a package";
  server.set_route("/wine.deb", route);
  Json record = Json::parse(R"({"id": "web", "name": "Web", "category": "wine_packages"})");
  record["package_file"] = server.url("/wine.deb");
  load_packages({record});
  test::LogWindow log;
  set_gui_instance(&log);
  test::RecordingStatus status;
  HandlerOptions options;
  options.status_manager = &status;
  options.kelmora_dir = test::TempDir().path().string();
  WinePackageHandler handler(options, quick_settings());
  EXPECT_FALSE(handler.install("web", record));
  set_gui_instance(nullptr);
  EXPECT_TRUE(log.logged("[ERROR] Пакет по ссылке http:// без download_sha256 не устанавливается: " +
                         server.url("/wine.deb")));
  // Unlike a normal install, the history holds no "installing": the record is refused before the
  // work is announced.
  EXPECT_EQ(status.history("web"), std::vector<ComponentTag>{ComponentTag::error});
  EXPECT_TRUE(commands(log).empty()) << "no command ran";
}

}  // namespace
}  // namespace qvt
