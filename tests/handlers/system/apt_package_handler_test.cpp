// The apt package handler: package lists from catalog fields; the exact
// commands and outcomes with recording apt, dpkg and dpkg-query on the host;
// and real apt and dpkg in the system sandbox against a local repository of
// the apt test kit (the only source there).
#include "handlers/system/apt_package_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base/component_tag.h"
#include "core/base/slots.h"
#include "core/config/catalog.h"
#include "support/apt/apt_kit.h"
#include "support/machine/fake_tools.h"
#include "support/fakes/handler_fixtures.h"
#include "support/machine/sandbox.h"
#include "support/machine/sandbox_apt.h"
#include "support/process/subprocess.h"
#include "support/process/wait.h"
#include "support/files/temp_dir.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Compared element by element, so the order counts. In the repair these follow "--fix-broken
// install"; in the install they stand between "install" and the package names.
const Args INSTALL_OPTS = {"-y", "-o", "APT::Keep-Downloaded-Packages=true", "-o", "Dpkg::Options::=--force-confdef",
                           "-o", "Dpkg::Options::=--force-confold"};

// The runner keeps a child's standard input open for prompt answers, so a
// fake it runs must not read it.
test::FakeToolBehaviour runner_tool() {
  test::FakeToolBehaviour b;
  b.read_stdin = false;
  return b;
}

// A tool that writes err to its standard error and exits with the given code. It builds on
// runner_tool, so it leaves standard input alone as well.
test::FakeToolBehaviour fails_with(int code, const std::string& err) {
  test::FakeToolBehaviour b = runner_tool();
  b.exit_code = code;
  b.stderr_text = err;
  return b;
}

// Ten minutes of sleep is far beyond the 300 ms and 500 ms query limits it is paired with, so a
// test that uses it gets on only because the handler stops waiting.
test::FakeToolBehaviour hangs() {
  test::FakeToolBehaviour b = runner_tool();
  b.extra_script = "sleep 600";
  return b;
}

// Changes the dpkg-query limit and leaves the other settings at their defaults.
AptPackageSettings query_limit(std::chrono::milliseconds limit) {
  AptPackageSettings s;
  s.dpkg_query_timeout = limit;
  return s;
}

// A package with a single file. The path is relative to the root, so "usr/share/qvt-fake/fake"
// here is "/usr/share/qvt-fake/fake" in a component's check_paths. An empty prerm is the normal
// case; only the package that must refuse its removal passes one.
test::DebSpec deb(const std::string& package, const std::string& file, const std::string& prerm = "") {
  test::DebSpec spec;
  spec.package = package;
  spec.files = {{file, package}};
  spec.prerm = prerm;
  return spec;
}

// Takes head by value, so the caller's list stays as it was and calls can be nested: "install",
// the seven INSTALL_OPTS and two names give a command of ten arguments.
Args concat(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Takes the text of a JSON array, brackets included, and pastes it unescaped into a catalog
// without archives. The tables are global: get_component_data finds the records by id afterwards,
// so this has to run before a record is asked for.
void load_apt_catalog(const std::string& components) {
  build_catalog_tables(Json::parse(R"({"components": )" + components + R"(, "archives": []})"), std::nullopt);
  reset_dependency_graph();
}

// A text is split at blanks, tabs and newlines, a list element never is, and a number becomes its
// text. A text of blanks only is kept whole as one element instead of giving an empty list. The \t
// and \n stand in raw strings, so it is the JSON parser that turns them into real characters.
TEST(AptPackageHandler, PackageListsFromFieldValues) {
  struct Case {
    const char* value;
    Args expected;
  } cases[] = {
      {R"("qvt-a qvt-b")", {"qvt-a", "qvt-b"}},
      {R"("  qvt-a\tqvt-b\n")", {"qvt-a", "qvt-b"}},
      {R"(["qvt-a qvt-b", "qvt-c"])", {"qvt-a qvt-b", "qvt-c"}},  // a list is taken as is
      {R"("   ")", {"   "}},
      {R"(5)", {"5"}},
      {R"([1, "x"])", {"1", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(package_list_from(Json::parse(c.value)), c.expected) << c.value;
}

// Recording apt, dpkg and dpkg-query first on PATH; no lock file is touched.
class AptPackageHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.use_on_path();
    tools_.add("apt", runner_tool());
    tools_.add("dpkg", runner_tool());
    tools_.add("dpkg-query", runner_tool());
    set_gui_instance(&log_);
    // One file stands for "installed" in the components that have check_paths. It does not exist
    // at first, so they start as not installed; a test changes their state by creating or deleting
    // it.
    const std::string check = (tmp_ / "installed").string();
    load_apt_catalog(R"([
      {"id": "pair", "name": "Пара", "category": "apt_packages", "command_name": "qvt-a qvt-b",
       "check_paths": [")" + check + R"("]},
      {"id": "listed", "name": "Список", "category": "apt_packages", "command_name": ["qvt-a", "qvt-b:i386"],
       "check_paths": [")" + check + R"("]},
      {"id": "own_removal", "name": "Свое", "category": "apt_packages", "command_name": "qvt-a",
       "uninstall_packages": "qvt-c", "check_paths": [")" + check + R"("]},
      {"id": "option", "category": "apt_packages", "command_name": "-oAPT::Get::Trivial-Only=false qvt-a"},
      {"id": "blank_in_list", "category": "apt_packages", "command_name": ["qvt-a qvt-b"]},
      {"id": "no_command", "category": "apt_packages", "check_paths": [")" + check + R"("]}
    ])");
  }
  // The global pointer refers to log_, a member of this fixture, and must be cleared before the
  // member is destroyed.
  void TearDown() override { set_gui_instance(nullptr); }

  // Handlers made here report to the same status_, so a component's history goes on across several
  // handlers of one test. They hold a pointer to it and must not outlive the fixture.
  AptPackageHandler handler(AptPackageSettings settings = {}) {
    HandlerOptions o;
    o.status_manager = &status_;
    o.progress = [](const std::string&, double, double, const std::string&) {};
    o.package_locks.lock_files = {};
    // Replaces the sleep of whatever settings were passed in, so pauses in the handler cost no
    // test time.
    settings.sleep = [](std::chrono::milliseconds) {};
    return AptPackageHandler(std::move(o), std::move(settings));
  }
  // The id must be in the loaded catalog, because the lookup result is dereferenced unchecked. The
  // record is returned as a copy.
  Json record(const std::string& id) { return *get_component_data(id); }
  // apt that "installs" by creating the check path, with the given exit codes.
  void apt_exits(int fix_broken, int install, bool creates = true) {
    test::FakeToolBehaviour b = runner_tool();
    // The first argument tells the two runs apart: the repair starts with --fix-broken, the
    // install with install. apt_exits(100, 0) thus fails the repair with 100, then creates the
    // file and exits 0 for the install. The touch comes before the exit, so an install that fails
    // can still leave the file behind.
    b.extra_script = "case \"$1\" in --fix-broken) exit " + std::to_string(fix_broken) + ";; install) " +
                     (creates ? "touch " + (tmp_ / "installed").string() + "; " : std::string()) + "exit " +
                     std::to_string(install) + ";; esac";
    tools_.add("apt", b);
  }
  // Gives an empty list for a call that was never made, so a comparison fails with a readable
  // difference instead of reading past the end.
  Args args_of(const std::string& tool, std::size_t i) {
    auto calls = tools_.calls(tool);
    return i < calls.size() ? calls[i].args : Args{};
  }

  test::TempDir tmp_;
  test::FakeTools tools_;
  test::LogWindow log_;
  test::RecordingStatus status_;
};

TEST_F(AptPackageHandlerTest, InstallRunsOneAptInstallAfterTheRepair) {
  apt_exits(0, 0);
  auto h = handler();
  // The file does not exist yet, so success here depends on the install branch of the fake having
  // created it.
  ASSERT_TRUE(h.install("pair", record("pair")));
  ASSERT_EQ(tools_.calls("apt").size(), 2u);
  EXPECT_EQ(args_of("apt", 0), concat({"--fix-broken", "install"}, INSTALL_OPTS));
  EXPECT_EQ(args_of("apt", 1), concat(concat({"install"}, INSTALL_OPTS), {"qvt-a", "qvt-b"}));
  // The repair exited 0, so its dpkg fallback must not run.
  EXPECT_TRUE(tools_.calls("dpkg").empty());
  EXPECT_EQ(status_.history("pair"), (std::vector<ComponentTag>{ComponentTag::installing, ComponentTag::ok}));
  EXPECT_TRUE(log_.logged("Состояние пакетов исправлено через apt --fix-broken install"));
  EXPECT_TRUE(log_.logged("Пакет Пара установлен успешно"));

  // A list is used unchanged; a failed repair falls back to dpkg --configure -a
  // and does not stop the install.
  tools_.clear_calls();
  // The file left by the first install would make "listed" look installed whatever the second run
  // does, since both components check the same path.
  fs::remove(tmp_ / "installed");
  apt_exits(100, 0);
  ASSERT_TRUE(h.install("listed", record("listed")));
  EXPECT_EQ(args_of("apt", 1), concat(concat({"install"}, INSTALL_OPTS), {"qvt-a", "qvt-b:i386"}));
  EXPECT_EQ(args_of("dpkg", 0), (Args{"--force-confdef", "--force-confold", "--configure", "-a"}));
  EXPECT_TRUE(log_.logged("apt --fix-broken не помог. Пробуем dpkg --configure -a..."));
  EXPECT_TRUE(log_.logged("Состояние пакетов исправлено через dpkg --configure -a"));
}

// apt_calls shows how far a row gets: 2 is the repair plus the install, 0 means the names were
// refused before even the repair ran. "-oAPT::Get::Trivial-Only=false qvt-a" splits into two
// words, and the first would reach apt as an option, not a package. In the "apt fails" row the
// file is created all the same, so the exit code alone must make it an error.
TEST_F(AptPackageHandlerTest, InstallFailures) {
  struct Case {
    const char* what;
    std::string id;
    int install_exit;
    bool creates;
    std::size_t apt_calls;
    std::vector<std::string> lines;
  } cases[] = {
      {"apt fails", "pair", 100, true, 2, {"Установка пакета Пара (код: 100)"}},
      {"apt succeeds, nothing installed", "pair", 0, false, 2,
       {"apt install завершился успешно, но компонент Пара не установлен",
        "Проверка статуса компонента не подтвердила установку"}},
      {"an option among the names", "option", 0, true, 0,
       {"Недопустимое имя пакета в command_name компонента option: -oAPT::Get::Trivial-Only=false"}},
      {"a list element with a blank", "blank_in_list", 0, true, 0,
       {"Недопустимое имя пакета в command_name компонента blank_in_list: qvt-a qvt-b"}},
      {"no command_name", "no_command", 0, true, 0, {"Не указано command_name для компонента no_command"}},
  };
  for (const auto& c : cases) {
    tools_.clear_calls();
    std::error_code ec;
    // The first row leaves the file behind although its install fails; kept, it would make the
    // next row, where nothing gets installed, pass the installed test. The error code form does
    // not throw.
    fs::remove(tmp_ / "installed", ec);
    apt_exits(0, c.install_exit, c.creates);
    auto h = handler();
    EXPECT_FALSE(h.install(c.id, record(c.id))) << c.what;
    EXPECT_EQ(tools_.calls("apt").size(), c.apt_calls) << c.what;
    EXPECT_EQ(status_.last(c.id), ComponentTag::error) << c.what;
    // The log is not cleared between rows, so a new row should expect a line that no earlier row
    // writes, or the check proves nothing.
    for (const auto& line : c.lines) EXPECT_TRUE(log_.logged(line)) << c.what << ": " << line;
  }
  EXPECT_FALSE(handler().uninstall("no_command", record("no_command")));
  // Calls were last cleared at the start of the final row, so this covers its install and the
  // uninstall above: without names, dpkg-query is not even asked.
  EXPECT_TRUE(tools_.calls("dpkg").empty() && tools_.calls("dpkg-query").empty());
}

TEST_F(AptPackageHandlerTest, RemovalTakesExactNamesAndTheInstalledTestDecides) {
  // dpkg knows qvt-b and qvt-a-extra; qvt-a is not installed.
  test::FakeToolBehaviour query = runner_tool();
  // One name per line, as the requested format prints them. "qvt-a" is a prefix of "qvt-a-extra",
  // so matching by prefix or substring would wrongly count it as installed.
  query.stdout_text = "qvt-a-extra\nqvt-b\nlibc6\n";
  tools_.add("dpkg-query", query);
  tmp_.write("installed", "");
  auto h = handler();
  EXPECT_EQ(h._get_exact_installed_packages({"qvt-a", "qvt-b"}), Args{"qvt-b"});
  // The format ends in a real newline character, not a backslash and an n, because this is an
  // ordinary C++ string.
  EXPECT_EQ(args_of("dpkg-query", 0), (Args{"-W", "-f=${Package}\n"}));
  EXPECT_TRUE(log_.logged("Пакет qvt-a не установлен, пропускаем"));
  EXPECT_TRUE(log_.logged("Пакет qvt-b найден в установленных, будет удален"));

  // The first removal fails: the second is still removed and purged; the check
  // path left over makes it an error, its absence `missing`.
  test::FakeToolBehaviour dpkg = runner_tool();
  // Only "--remove qvt-a-extra" fails; the removal of qvt-b and the purge go on to the fake's
  // normal exit.
  dpkg.extra_script = "[ \"$1 $2\" = \"--remove qvt-a-extra\" ] && exit 1";
  tools_.add("dpkg", dpkg);
  load_apt_catalog(R"([{"id": "two", "name": "Два", "category": "apt_packages", "command_name": "qvt-a-extra qvt-b",
                    "check_paths": [")" + (tmp_ / "installed").string() + R"("]}])");
  EXPECT_FALSE(h.uninstall("two", record("two")));
  // Two removals and one purge: the package whose removal failed is not purged.
  EXPECT_EQ(tools_.calls("dpkg").size(), 3u);
  EXPECT_EQ(args_of("dpkg", 0), (Args{"--remove", "qvt-a-extra"}));
  EXPECT_EQ(args_of("dpkg", 1), (Args{"--remove", "qvt-b"}));
  EXPECT_EQ(args_of("dpkg", 2), (Args{"--purge", "qvt-b"}));
  EXPECT_TRUE(log_.logged("Ошибка удаления пакета qvt-a-extra (код: 1)"));
  EXPECT_TRUE(log_.logged("Компонент не удален (проверка статуса не подтвердила удаление)"));
  EXPECT_EQ(status_.history("two"), (std::vector<ComponentTag>{ComponentTag::removing, ComponentTag::error}));
  // dpkg still fails for qvt-a-extra in the next run. With one package removed and the check path
  // gone, that counts as success.
  fs::remove(tmp_ / "installed");
  EXPECT_TRUE(h.uninstall("two", record("two")));
  EXPECT_EQ(status_.last("two"), ComponentTag::missing);

  // Nothing removed at all.
  tools_.clear_calls();
  // Now both removals fail. The check path is still absent, yet the result must be false: when no
  // package could be removed, the missing file does not turn the run into a success.
  dpkg.exit_code = 2;
  dpkg.extra_script.clear();
  tools_.add("dpkg", dpkg);
  EXPECT_FALSE(h.uninstall("two", record("two")));
  EXPECT_TRUE(log_.logged("Удаление пакета Два не удалось"));
  EXPECT_EQ(tools_.calls("dpkg").size(), 2u) << "no purge after failed removals";
}

TEST_F(AptPackageHandlerTest, RemovalWithNothingInstalledAndAFailingQuery) {
  test::FakeToolBehaviour query = runner_tool();
  query.stdout_text = "qvt-a-extra\n";
  tools_.add("dpkg-query", query);
  auto h = handler();
  // uninstall_packages replaces command_name; none of it is installed.
  EXPECT_TRUE(h.uninstall("own_removal", record("own_removal")));
  // The query lists only qvt-a-extra, so qvt-c is filtered out and dpkg is never started. With the
  // check path absent, having nothing to remove is a success.
  EXPECT_TRUE(log_.logged("Нет установленных пакетов для удаления из списка: qvt-c"));
  EXPECT_EQ(status_.last("own_removal"), ComponentTag::missing);
  EXPECT_TRUE(tools_.calls("dpkg").empty());
  // The same removal with the file present: something is still there that no listed package
  // accounts for, so the handler must not report success.
  tmp_.write("installed", "");
  EXPECT_FALSE(h.uninstall("own_removal", record("own_removal")));
  EXPECT_TRUE(log_.logged("Компонент все еще существует, но пакеты не найдены"));
  // The rows below expect uninstall to succeed, which needs the check path gone.
  fs::remove(tmp_ / "installed");

  // A failing and a hanging query: every listed name goes to dpkg --remove.
  struct Case {
    const char* what;
    test::FakeToolBehaviour query;
    std::chrono::milliseconds limit;  // a hang only needs a short one
    std::string warning;
  } cases[] = {
      {"exit 2", fails_with(2, "dpkg-query: сбой\n"), std::chrono::seconds(10),
       "Ошибка получения списка установленных пакетов: dpkg-query: сбой"},
      {"hangs", hangs(), std::chrono::milliseconds(300), "Таймаут при получении списка установленных пакетов"},
  };
  for (auto& c : cases) {
    tools_.clear_calls();
    tools_.add("dpkg-query", c.query);
    // The limit is part of a handler's settings, so each row needs a handler of its own.
    auto quick = handler(query_limit(c.limit));
    EXPECT_TRUE(quick.uninstall("pair", record("pair"))) << c.what;
    EXPECT_TRUE(log_.logged(c.warning)) << c.what;
    EXPECT_EQ(args_of("dpkg", 0), (Args{"--remove", "qvt-a"})) << c.what;
    EXPECT_EQ(args_of("dpkg", 1), (Args{"--remove", "qvt-b"})) << c.what;
    // Two removals and two purges. Without a list of installed packages the names are not
    // filtered, and the fake dpkg accepts them.
    EXPECT_EQ(tools_.calls("dpkg").size(), 4u) << c.what;
  }
}

// Real apt and dpkg: the packages of the kit's local repository, the only
// source of the sandbox's apt.
TEST(AptPackageHandlerSystem, RealAptAndDpkgInTheSandbox) {
  QVT_REQUIRE_SANDBOX();
  test::TempDir tmp;
  test::AptRepoSpec spec;
  // dpkg runs a package's prerm before it deletes the files, so exit 1 there makes the removal
  // fail and leaves qvt-fake-stuck installed with its file in place.
  spec.packages = {deb("qvt-fake", "usr/share/qvt-fake/fake"), deb("qvt-fake-wine", "usr/share/qvt-fake-wine/wine"),
                   deb("qvt-fake-stuck", "usr/share/qvt-fake-stuck/stuck",
                       "#!/bin/sh\necho 'qvt-fake-stuck: prerm refuses' >&2\nexit 1\n")};
  std::string error;
  ASSERT_TRUE(test::make_apt_repository(tmp / "repo", spec, &error)) << error;
  // Installed from its own file: no source apt lists has it.
  const fs::path orphan =
      test::build_deb(tmp / "debs", deb("qvt-fake-orphan", "usr/share/qvt-fake-orphan/orphan"), &error);
  ASSERT_FALSE(orphan.empty()) << error;
  // Not put on PATH here; the sandbox body does that for one step only. The folder lies under tmp
  // so that it is shared with the sandbox.
  test::FakeTools hanging(tmp / "fakes");
  hanging.add("dpkg-query", hangs());

  test::SandboxOptions options;
  // The repository, the orphan's file and the hanging fake are under this folder, and the body
  // uses them by the same paths.
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(10);
  auto r = test::run_in_sandbox(
      [&]() -> int {
        // Results leave the body through its exit code, so checks are collected here instead of
        // with gtest macros; the test outside expects 0.
        test::ChildChecks c;
        std::string why;
        // Stops at once on failure, as the steps below count on apt seeing the kit's packages and
        // no others.
        if (!c.expect(test::use_only_apt_repository(tmp / "repo", spec, &why), "apt source: " + why))
          return c.exit_code();
        std::ofstream("/var/log/apt/history.log", std::ios::trunc).flush();  // the host's runs are not ours
        // Kept in a variable because PATH is changed again later, to put the hanging dpkg-query
        // first, and then restored.
        const std::string system_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        ::setenv("PATH", system_path.c_str(), 1);
        load_apt_catalog(R"([
          {"id": "pair", "name": "Пара", "category": "apt_packages", "command_name": "qvt-fake qvt-fake-wine",
           "check_paths": ["/usr/share/qvt-fake/fake", "/usr/share/qvt-fake-wine/wine"]},
          {"id": "fake", "name": "Фейк", "category": "apt_packages", "command_name": ["qvt-fake"],
           "check_paths": ["/usr/share/qvt-fake/fake"]},
          {"id": "stuck", "name": "Застрявший", "category": "apt_packages", "command_name": "qvt-fake-stuck qvt-fake",
           "check_paths": ["/usr/share/qvt-fake-stuck/stuck"]},
          {"id": "absent", "name": "Нет такого", "category": "apt_packages", "command_name": "qvt-fake-absent",
           "check_paths": ["/usr/share/qvt-fake-absent"]},
          {"id": "wine_or_absent", "name": "Вино", "category": "apt_packages",
           "command_name": "qvt-fake-absent qvt-fake-wine", "check_paths": ["/usr/share/qvt-fake-wine/wine"]},
          {"id": "wine_and_orphan", "name": "Вино и сирота", "category": "apt_packages",
           "command_name": "qvt-fake-wine qvt-fake-orphan", "check_paths": ["/usr/share/qvt-fake-orphan/orphan"]}
        ])");
        test::LogWindow log;
        set_gui_instance(&log);
        test::RecordingStatus status;
        // Unlike the fixture's handlers, this one keeps the default lock files and the default
        // sleep. The options are used a second time for the handler with the short limit, so both
        // report to the same status.
        HandlerOptions o;
        o.status_manager = &status;
        o.progress = [](const std::string&, double, double, const std::string&) {};
        AptPackageHandler h(o, query_limit(test::REAL_TOOL_LIMIT));  // real dpkg-query must answer
        // Asks for the exact state, so a package that was removed but left its configuration
        // behind does not count as installed.
        auto installed = [](const std::string& package) {
          auto q = test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", package});
          return q.ok() && q.out == "installed";
        };
        // Weaker than installed: dpkg -s also answers for a removed package whose configuration
        // files remain. "Not known" therefore says more than "not installed".
        auto known = [](const std::string& package) { return test::run_subprocess({"dpkg", "-s", package}).ok(); };
        auto rec = [](const std::string& id) { return *get_component_data(id); };

        // Two names in one text: one apt install of both.
        c.expect(h.install("pair", rec("pair")), "pair installs");
        c.expect(status.last("pair") == ComponentTag::ok, "pair ok");
        c.expect(installed("qvt-fake") && installed("qvt-fake-wine"), "both installed");
        std::ifstream history("/var/log/apt/history.log");
        std::string line;
        int install_runs = 0;
        // The prefix picks out the install: a repair's command line has --fix-broken before
        // install and does not match. The blank before the first name in the ending makes sure
        // that qvt-fake is a whole argument.
        while (std::getline(history, line))
          if (line.starts_with("Commandline: apt install")) {
            ++install_runs;
            c.expect(line.ends_with(" qvt-fake qvt-fake-wine"), "one command with both: " + line);
          }
        c.expect(install_runs == 1, "one apt install run: " + std::to_string(install_runs));

        // Before a reinstall removes them: apt would fetch the pair again; an
        // installed package apt has no version of, and a name it does not
        // know, are named, and nothing is changed.
        c.expect(test::run_subprocess({"dpkg", "-i", orphan.string()}).ok(), "the orphan installed from its file");
        // An empty optional means that nothing stands in the way. In the two checks after this one
        // value_or turns it into an empty text, so a missing obstacle fails the comparison instead
        // of throwing.
        auto pair_again = h.install_again_obstacle("pair", rec("pair"));
        c.expect(!pair_again, "the pair can come back: " + pair_again.value_or(""));
        const std::string orphan_again =
            h.install_again_obstacle("wine_and_orphan", rec("wine_and_orphan")).value_or("");
        c.expect(orphan_again.starts_with("пакет qvt-fake-orphan нельзя установить заново"), "orphan: " + orphan_again);
        const std::string absent_again = h.install_again_obstacle("absent", rec("absent")).value_or("");
        // "E:" is how apt begins its error lines, so apt's own message must follow the handler's
        // text.
        c.expect(absent_again.starts_with("apt не сможет установить пакеты заново (qvt-fake-absent): E:"),
                 "unknown: " + absent_again);
        c.expect(installed("qvt-fake-orphan") && installed("qvt-fake-wine"), "nothing removed by the checks");

        // An unknown package: apt's own exit code.
        c.expect(!h.install("absent", rec("absent")), "unknown package fails");
        c.expect(log.logged("Установка пакета Нет такого (код: 100)"), "apt's code in the error");

        // qvt-fake is removed, the installed test then says missing; qvt-fake-wine stays.
        c.expect(h.uninstall("fake", rec("fake")), "fake removed");
        c.expect(status.last("fake") == ComponentTag::missing, "fake missing");
        c.expect(!known("qvt-fake") && installed("qvt-fake-wine"), "only qvt-fake gone");
        // Already gone: the warning, missing, true; "qvt-fake" never matches "qvt-fake-wine".
        c.expect(h.uninstall("fake", rec("fake")), "second removal");
        c.expect(log.logged("Нет установленных пакетов для удаления из списка: qvt-fake"), "nothing-to-remove warning");
        c.expect(status.last("fake") == ComponentTag::missing, "still missing");
        c.expect(installed("qvt-fake-wine"), "qvt-fake-wine untouched");

        // A prerm that fails: the other package is still removed and purged,
        // the installed test (the stuck package's file) makes it an error.
        c.expect(h.install("stuck", rec("stuck")), "stuck installs");
        c.expect(!h.uninstall("stuck", rec("stuck")), "stuck removal fails");
        c.expect(log.logged("Ошибка удаления пакета qvt-fake-stuck (код: 1)"), "removal warning");
        c.expect(log.logged("Очистка конфигурационных файлов пакета qvt-fake..."), "purge of the second");
        c.expect(!known("qvt-fake") && installed("qvt-fake-stuck"), "second gone, stuck stays");
        c.expect(status.last("stuck") == ComponentTag::error, "stuck error");

        // A hanging dpkg-query: every listed name goes to dpkg --remove.
        ::setenv("PATH", (hanging.bin_dir().string() + ":" + system_path).c_str(), 1);
        // Only dpkg-query is faked, so dpkg itself is still the real one. qvt-fake-wine is
        // installed since the first step, which leaves this removal something to take away even
        // though qvt-fake-absent does not exist.
        AptPackageHandler quick(o, query_limit(std::chrono::milliseconds(500)));
        c.expect(quick.uninstall("wine_or_absent", rec("wine_or_absent")), "removal after the time-out");
        ::setenv("PATH", system_path.c_str(), 1);
        c.expect(log.logged("Таймаут при получении списка установленных пакетов"), "time-out warning");
        c.expect(log.logged("Удаление пакета qvt-fake-absent через dpkg --remove..."), "absent name tried");
        // dpkg -s passes the question on to dpkg-query, found through PATH. That is why PATH is
        // restored first; with the fake still in front this check would hang.
        c.expect(!known("qvt-fake-wine"), "qvt-fake-wine removed");
        // log is local to this body, so the global pointer is cleared before it goes out of scope.
        set_gui_instance(nullptr);
        return c.exit_code();
      },
      options);
  // The output is printed on failure, because the exit code alone does not tell which check in the
  // sandbox failed.
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

}  // namespace
}  // namespace qvt
