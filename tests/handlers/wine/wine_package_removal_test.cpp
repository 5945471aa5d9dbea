// Removal of a Wine package on real dpkg and apt in the sandbox: the dpkg -l
// columns, a half-configured package repaired from its .deb before removal,
// the failing prerm walking every fallback to one forced file removal, a
// zero exit with files left, the cleanup paths for the real user, and the
// folders the guard lets go.
#include "handlers/wine/wine_package_handler.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "support/fakes/handler_fixtures.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/process/wait.h"
#include "support/apt/wine_package_fixture.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;

// Each row is parsed below the full dpkg -l header, so the parser has to step over five lines that
// are not packages, such as the "||/ Name" one. The first three characters of a row decide the
// state: wanted action, current status, error flag. For "ii " the result is "installed", while
// "iiR" becomes "broken" because the third column overrides two good ones.
TEST(WinePackageRemoval, PackageStateFromDpkgColumns) {
  const std::string header =
      "Desired=Unknown/Install/Remove/Purge/Hold\n"
      "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend\n"
      "|/ Err?=(none)/Reinst-required (Status,Err: uppercase=bad)\n"
      "||/ Name           Version      Architecture Description\n"
      "+++-==============-============-============-=================\n";
  struct Case {
    const char* line;
    const char* state;
  };
  // A package on hold ("hi") is still installed, since only its wanted action differs.
  // Half-configured, unpacked and half-installed packages, and those with triggers waiting or
  // pending, all count as broken. "rc" means removed with its configuration files left, which
  // counts as not_in_dpkg, just like "un". The empty row leaves only the header, so a listing
  // without packages must give not_in_dpkg too.
  const Case cases[] = {
      {"ii  qvt-fake-wine 1.0          all          test package", "installed"},
      {"hi  qvt-fake-wine 1.0          all          test package", "installed"},
      {"iF  qvt-fake-wine 1.0          all          test package", "broken"},
      {"iU  qvt-fake-wine 1.0          all          test package", "broken"},
      {"iH  qvt-fake-wine 1.0          all          test package", "broken"},
      {"iW  qvt-fake-wine 1.0          all          test package", "broken"},
      {"it  qvt-fake-wine 1.0          all          test package", "broken"},
      {"iiR qvt-fake-wine 1.0          all          test package", "broken"},
      {"rR  qvt-fake-wine 1.0          all          test package", "broken"},
      {"rc  qvt-fake-wine 1.0          all          test package", "not_in_dpkg"},
      {"un  qvt-fake-wine <none>       <none>       (no description)", "not_in_dpkg"},
      {"", "not_in_dpkg"},
  };
  for (const auto& k : cases) EXPECT_EQ(package_state_from_listing(header + k.line + "\n"), k.state) << k.line;
}

// A handler wired to a recording log and status manager. The handler and the global GUI instance
// hold the addresses of these members, so an object must stay where it was built. The handler is
// declared last and therefore destroyed first, before the status manager it points to.
struct Sandboxed {
  test::LogWindow log;
  test::RecordingStatus status;
  std::unique_ptr<WinePackageHandler> handler;
  Sandboxed() {
    set_gui_instance(&log);
    HandlerOptions options;
    options.status_manager = &status;
    options.kelmora_dir = "/var/tmp/kelmora";
    WinePackageSettings settings;
    // Pauses the handler takes through this hook return at once, so they add no time to the test.
    settings.sleep = [](std::chrono::milliseconds) {};
    // Real dpkg must answer the state and audit queries.
    settings.audit_limit = settings.package_list_limit = test::REAL_TOOL_LIMIT;
    settings.deb_tools = {test::REAL_TOOL_LIMIT, test::REAL_TOOL_LIMIT, test::REAL_TOOL_LIMIT, test::REAL_TOOL_LIMIT};
    handler = std::make_unique<WinePackageHandler>(options, settings);
  }
  // Clears the global pointer before the log member is destroyed. Without this the next code to
  // log would write to a dead object.
  ~Sandboxed() { set_gui_instance(nullptr); }
  // Rebuilds the list of executed commands from the log, in the order they were logged. A line
  // that ends in "Начало выполнения: dpkg --purge x" yields "dpkg --purge x", and lines without
  // the marker are skipped. Checks on ran[0] or ran[1] depend on this order.
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    // Must match the handler's log text exactly, including the trailing space. If the wording
    // changes, ran() comes back empty and the command checks fail.
    const std::string mark = "Начало выполнения: ";
    for (const auto& line : log.lines())
      if (auto at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at + mark.size()));
    return out;
  }
  // Position of the first log line containing `part` at or after `from`; npos when none.
  std::size_t line_of(const std::string& part, std::size_t from = 0) const {
    auto all = log.lines();
    // With `from` at npos the loop never runs and the result is npos again. A chain of searches
    // can therefore pass one result into the next without testing each of them.
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].find(part) != std::string::npos) return i;
    return std::string::npos;
  }
};

// Makes the given record the only component in the process-wide catalog tables, then resets the
// dependency graph so that it does not carry over from the previous record. Call it before the
// handler works on a new or changed record.
void load_removal_record(const Json& record) {
  Json catalog = {{"components", Json::array({record})}, {"archives", Json::array()}};
  build_catalog_tables(catalog, std::nullopt);
  reset_dependency_graph();
}

// Runs `body` in a sandbox with the fixture repository as the only package source and SUDO_USER
// set to the test user. Failures in there are collected by ChildChecks and come back only as the
// exit code, so bodies must use c.expect and not the gtest macros.
void in_removal_sandbox(const std::function<void(ChildChecks&, const passwd&)>& body) {
  QVT_REQUIRE_SANDBOX();
  const auto& repo = test::wine_package_repo();
  // A failed ASSERT returns from this helper and not from the calling test, so callers should put
  // nothing after the call that needs the sandbox to have run.
  ASSERT_FALSE(repo.root.empty()) << repo.error;
  auto r = test::run_in_sandbox(
      [&] {
        ChildChecks c;
        ::setenv("SUDO_USER", test::TEST_USER, 1);
        std::string error;
        // The bodies install packages from this repository, so a failed setup ends the run here
        // with the failure already in the exit code.
        if (!c.expect(test::use_only_repository(repo.root, &error), "repository: " + error)) return c.exit_code();
        const passwd* pw = ::getpwnam(test::TEST_USER);
        if (!c.expect(pw != nullptr, "test user")) return c.exit_code();
        passwd copy = *pw;
        body(c, copy);
        return c.exit_code();
      },
      test::wine_sandbox_options());
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

TEST(WinePackageRemoval, BrokenPackagesAndTheFallbacks) {
  const auto& repo = test::wine_package_repo();
  in_removal_sandbox([&](ChildChecks& c, const passwd&) {
    // Half-configured, its .deb at package_file: reinstalled, repaired, removed.
    {
      // The package's postinst fails while this empty file exists, which leaves the package
      // unpacked but not configured. The file is deleted before the uninstall so that the
      // handler's own reinstall can succeed.
      std::ofstream(test::POSTINST_FAILS) << "";
      // This dpkg run is meant to fail, so its result is not checked. The status check below
      // proves that it left the wanted state.
      test::run_subprocess({"dpkg", "-i", repo.deb("qvt-fake-wine-badpost").string()});
      fs::remove(test::POSTINST_FAILS);
      c.expect(test::dpkg_status("qvt-fake-wine-badpost").starts_with("install ok half-configured"), "half-configured");
      Json record = Json::parse(R"({"id": "bad", "name": "Bad", "category": "wine_packages",
          "package_name": "qvt-fake-wine-badpost", "check_paths": ["/opt/wine-qvtbad/bin/wine"]})");
      record["package_file"] = repo.deb("qvt-fake-wine-badpost").string();
      load_removal_record(record);
      Sandboxed s;
      c.expect(s.handler->uninstall("bad", record), "half-configured: removed");
      // The whole history is compared, so a passing error status on the way would fail the test
      // even if the last status were right.
      c.expect(s.status.history("bad") == std::vector<ComponentTag>{ComponentTag::removing, ComponentTag::missing},
               "half-configured: statuses");
      auto ran = s.ran();
      const std::string reinstall = "dpkg --force-confdef --force-confold -i " + repo.deb("qvt-fake-wine-badpost").string();
      // The size test comes first because && stops there when the list is too short to index. Four
      // is the least a full run needs: the reinstall at 0, the two repairs at 1 and 2, and the
      // purge after them.
      c.expect(ran.size() >= 4 && ran[0] == reinstall, "half-configured: reinstalled first");
      c.expect(s.log.logged("[UNINSTALL] Пакет переустановлен, исправляем зависимости..."), "half-configured: reinstall ok");
      c.expect(ran.size() >= 4 && ran[1].starts_with("apt --fix-broken install -y") &&
                   ran[2].starts_with("apt --fix-broken install -y"),
               "half-configured: repaired after the reinstall, then the package system");
      // The purge is searched for instead of expected at a fixed index, so other commands may run
      // between it and the repairs.
      c.expect(std::find_if(ran.begin(), ran.end(), [](const std::string& r) {
                 return r.starts_with("apt-get purge -y") && r.ends_with("-- qvt-fake-wine-badpost");
               }) != ran.end(),
               "half-configured: purged");
      // dpkg can describe a removed package in three ways: no record at all, only configuration
      // files left, or known but not installed. Each of them counts as gone.
      c.expect(test::dpkg_status("qvt-fake-wine-badpost").empty() ||
                   test::dpkg_status("qvt-fake-wine-badpost").starts_with("deinstall ok config-files") ||
                   test::dpkg_status("qvt-fake-wine-badpost").starts_with("unknown ok not-installed"),
               "half-configured: gone from dpkg: " + test::dpkg_status("qvt-fake-wine-badpost"));
    }
    // The prerm fails: every fallback in order, forced file removal once;
    // the dpkg method's second fallback is apt-get remove as well.
    for (const char* method : {"apt", "dpkg"}) {
      // Installing works because only the prerm is broken. Each round needs the package afresh, as
      // the previous one ends by purging it.
      c.expect(test::run_subprocess({"dpkg", "-i", repo.deb("qvt-fake-wine-badrm").string()}).ok(), "badrm installed");
      Json record = Json::parse(R"({"id": "rm", "name": "Rm", "category": "wine_packages",
          "package_name": "qvt-fake-wine-badrm", "check_paths": ["/opt/wine-qvtrm/bin/wine"],
          "uninstall_dirs": ["/opt/wine-qvtrm"]})");
      record["package_install_method"] = method;
      load_removal_record(record);
      Sandboxed s;
      const std::string m = std::string(method) + ": ";
      // Success is expected although dpkg still lists the package: once the forced removal has
      // deleted the files, the component counts as missing.
      c.expect(s.handler->uninstall("rm", record), m + "files removed by hand: missing");
      c.expect(s.status.last("rm") == ComponentTag::missing, m + "missing");
      // Each search starts at the previous hit, so four found positions prove the order of the
      // fallbacks. If one message is absent, npos carries through to `last` and the check fails.
      const std::size_t failed = s.line_of("[UNINSTALL] Ошибка при удалении пакета qvt-fake-wine-badrm");
      const std::size_t forced_dpkg = s.line_of("dpkg --remove --force-remove-reinstreq -- qvt-fake-wine-badrm", failed);
      const std::size_t apt_remove = s.line_of("[UNINSTALL] dpkg --remove не помог. Пробуем apt-get remove --force-yes...",
                                               forced_dpkg);
      const std::size_t last = s.line_of("[UNINSTALL] Все методы удаления не сработали", apt_remove);
      c.expect(failed != std::string::npos && forced_dpkg != std::string::npos && apt_remove != std::string::npos &&
                   last != std::string::npos,
               m + "fallbacks in order");
      auto ran = s.ran();
      // Counted and not just searched for, because a fallback that ran twice would still be found.
      c.expect(std::count_if(ran.begin(), ran.end(),
                             [](const std::string& r) { return r.starts_with("apt-get remove --force-yes -y"); }) == 1,
               m + "apt-get remove --force-yes once");
      c.expect(s.log.count("[UNINSTALL] Принудительное удаление файлов компонента rm") == 1, m + "forced removal once");
      c.expect(!fs::exists("/opt/wine-qvtrm"), m + "folder removed");
      // dpkg still lists it (its prerm never passes); drop it for the next round.
      test::run_subprocess({"sh", "-c", "printf '#!/bin/sh\\nexit 0\\n' > /var/lib/dpkg/info/qvt-fake-wine-badrm.prerm"});
      // The prerm now exits 0, so the purge can go through. Its result is not checked.
      test::run_subprocess({"dpkg", "--purge", "qvt-fake-wine-badrm"});
    }
    // An archive-member package_file never counts as a .deb on disk.
    {
      // The path runs through wine.tar.gz, so the .deb is a member of an archive and there is no
      // such file on disk, even though the name ends in .deb.
      Json record = Json::parse(R"({"id": "x", "package_file": "Wine/wine.tar.gz/qvt-fake-wine_1.0_all.deb"})");
      load_removal_record(record);
      Sandboxed s;
      c.expect(!s.handler->_find_package_file("x", record), "archive member: no file");
    }
  });
}

TEST(WinePackageRemoval, CleanupForTheRealUserAndTheGuard) {
  const auto& repo = test::wine_package_repo();
  in_removal_sandbox([&](ChildChecks& c, const passwd& pw) {
    c.expect(test::run_subprocess({"apt-get", "install", "-y", "qvt-fake-wine"}, {.timeout = std::chrono::minutes(5)}).ok(),
             "wine installed");
    // The two folders the guard must refuse stand before the permitted one, so the test also shows
    // that a refusal does not stop the rest of the list. "~/linked/victim" leads through a link
    // created further down.
    Json record = Json::parse(R"({"id": "wine", "name": "Wine QVT", "category": "wine_packages",
        "package_name": "qvt-fake-wine", "check_paths": ["/opt/wine-qvttest/bin/wine"],
        "uninstall_dirs": ["/opt", "/opt/wine-", "/opt/wine-qvttest"],
        "uninstall_cleanup_paths": ["/var/tmp/.qvt-wine-{uid}", "~/.cache/qvt-wine", "~/linked/victim"]})");
    // A file of no package keeps a check path after the purge: error, no fallback.
    std::ofstream("/opt/wine-qvttest/extra") << "x";
    Json keeps = record;
    // With uninstall_dirs in place the folder could be deleted along with the extra file, and the
    // leftover this case needs would be gone.
    keeps.erase("uninstall_dirs");
    keeps["check_paths"] = {"/opt/wine-qvttest/extra"};
    load_removal_record(keeps);
    {
      Sandboxed s;
      c.expect(!s.handler->uninstall("wine", keeps), "zero exit with a check path left fails");
      c.expect(s.status.last("wine") == ComponentTag::error, "error");
      c.expect(s.log.logged("Пакет Wine QVT не удален (проверка статуса не подтвердила удаление)"), "says why");
      // The fallbacks are for a removal command that fails. Here the command exits with zero and
      // only the later check finds the file, so the handler must report an error and stop.
      c.expect(!s.log.logged("Пробуем альтернативные методы удаления"), "no fallback");
    }

    // The user's cleanup paths: "{uid}" is the user's, and a link the user
    // made to a root-owned folder aims nothing there.
    c.expect(test::run_subprocess({"apt-get", "install", "-y", "qvt-fake-wine"}, {.timeout = std::chrono::minutes(5)}).ok(),
             "wine installed again");
    const fs::path home = pw.pw_dir;
    // For a user with uid 1000 this is /var/tmp/.qvt-wine-1000. The number must come from the user
    // named in SUDO_USER and not from the uid the handler runs under.
    const std::string uid_path = "/var/tmp/.qvt-wine-" + std::to_string(pw.pw_uid);
    fs::create_directories(uid_path);
    fs::create_directories(home / ".cache/qvt-wine");
    fs::create_directories("/opt/rootowned");
    std::ofstream("/opt/rootowned/victim") << "keep";
    // "~/linked/victim" now resolves to /opt/rootowned/victim. The lchown that follows gives the
    // user the link itself and leaves the owner of the target folder unchanged.
    fs::create_directory_symlink("/opt/rootowned", home / "linked");
    ::lchown((home / "linked").c_str(), pw.pw_uid, pw.pw_gid);
    // The folder has to exist, or its presence after the uninstall could not show that the guard
    // refused it.
    fs::create_directories("/opt/wine-");
    load_removal_record(record);
    Sandboxed s;
    c.expect(s.handler->uninstall("wine", record), "removed");
    c.expect(s.status.last("wine") == ComponentTag::missing, "missing");
    c.expect(!fs::exists(uid_path), "{uid} path removed");
    c.expect(!fs::exists(home / ".cache/qvt-wine"), "~ path removed");
    c.expect(fs::exists("/opt/rootowned/victim"), "nothing deleted behind the user's link");
    c.expect(s.log.logged("Попытка удалить запрещенную директорию /opt заблокирована!"), "/opt refused");
    c.expect(s.log.logged("Попытка удалить запрещенную директорию /opt/wine- заблокирована!"), "/opt/wine- refused");
    c.expect(fs::exists("/opt") && fs::exists("/opt/wine-"), "refused folders stay");
    c.expect(!fs::exists("/opt/wine-qvttest"), "/opt/wine-qvttest removed");
    c.expect(s.log.logged("  Удалена директория: /opt/wine-qvttest"), "removal line");
    c.expect(test::dpkg_status("qvt-fake-wine").empty() ||
                 !test::dpkg_status("qvt-fake-wine").starts_with("install ok installed"),
             "purged");

    // The guard on its own: a Wine build's folder by its real path.
    struct Case {
      const char* path;
      bool removable;
    };
    // The uninstall above deleted this folder, so it is created again for the guard, which judges
    // paths by where they really lead.
    fs::create_directories("/opt/wine-qvttest/sub");
    fs::create_directory_symlink("/etc", "/opt/wine-qvttest/etc-link");
    // "/opt/wine-" has nothing after the dash and "/opt/winefoo" has no dash, so neither is a
    // build's folder. etc-link lies inside a permitted folder but resolves to /etc and is refused,
    // while the plain subfolder "sub" is accepted.
    const Case cases[] = {{"/opt", false},          {"/opt/wine-", false},           {"/opt/winefoo", false},
                          {"/opt/wine-qvttest", true}, {"/opt/wine-qvttest/sub", true}, {"/opt/wine-qvttest/etc-link", false},
                          {"/opt/other", false},    {"~/x", true},                   {"/etc", false}};
    for (const auto& k : cases) c.expect(s.handler->_is_removable_wine_dir(k.path) == k.removable, k.path);
  });
}

}  // namespace
}  // namespace qvt
