// Offline repository deployment: kits of real .deb files deployed into a test
// folder with the real dpkg-scanpackages (or a stand-in where its failures are
// the point), the install order inside a pool, and the whole road in two
// system sandboxes: a kit built against a local HTTP repository, then deployed
// without network and used by a real apt-get.
#include "repos/offline_repo_deploy.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "core/transfer/download_checksum.h"
#include "support/apt/apt_kit.h"
#include "support/machine/fake_tools.h"
#include "support/fakes/handler_fixtures.h"
#include "support/peers/http_test_server.h"
#include "support/apt/offline_kit_repo.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_manifest.h"
#include "utils/kits/offline/offline_kit.h"
#include "utils/kits/offline/offline_kit_builder.h"
#include "utils/kits/offline/offline_package_cache.h"
#include "core/text/strings.h"
#include "utils/kits/offline/offline_repo_index.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::tar_file;
using test::TarEntry;

// Every file below `root`: relative name -> contents ("<dir>" for folders).
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // A missing or unreadable root gives an empty or shorter map instead of an exception. Comparing
  // two of these maps compares names and contents; modes and times are not looked at.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    out[fs::relative(it->path(), root).string()] = it->is_directory() ? "<dir>" : test::TempDir::read(it->path());
  return out;
}

test::DebSpec deb_spec(const std::string& package, const std::string& version = "1.0",
                       const std::string& architecture = "amd64") {
  test::DebSpec spec;
  spec.package = package;
  spec.version = version;
  spec.architecture = architecture;
  return spec;
}

std::string gunzip(const fs::path& file) {
  // On failure the error text is returned in place of the content, so the comparison in the test
  // fails and prints the reason.
  auto r = test::run_subprocess({"gzip", "-dc", file.string()});
  return r.ok() ? r.out : "<gzip failed: " + r.err + ">";
}

TEST(OfflineRepoIndex, DependsAndInstallOrder) {
  // A version in brackets is dropped, and of alternatives joined by "|" the first is taken: "tar
  // (>= 1.28-1) | bsdtar" gives "tar". A qualifier such as ":any" is left on the name here.
  struct Depends {
    const char* text;
    std::vector<std::string> names;
  } depends[] = {
      {"", {}},
      {"perl:any, libdpkg-perl (= 1.21), tar (>= 1.28-1) | bsdtar, bzip2", {"perl:any", "libdpkg-perl", "tar", "bzip2"}},
      {" a|b , c ( >= 1 )", {"a", "c"}},
  };
  for (const auto& d : depends) EXPECT_EQ(_parse_depends(d.text), d.names) << d.text;

  // Builds a pool table from names and dependencies, with a made-up file name for each row: "perl"
  // gets "perl_1_all.deb".
  auto table = [](std::vector<std::pair<std::string, std::vector<std::string>>> rows) {
    PoolPackageTable t;
    for (auto& [name, deps] : rows) t[name] = {name + "_1_all.deb", deps};
    return t;
  };
  // The order starts from dpkg-dev and takes in what it needs. In the closure case make and perl
  // need nothing and come first by name, then libdpkg-perl, whose perl is now placed, then
  // dpkg-dev. "perl:any" finds the row "perl", and "unrelated" is never reached. In the cycle b
  // and c wait for each other, so the rest is appended by name and the order still ends.
  struct Case {
    const char* what;
    PoolPackageTable table;
    std::vector<std::string> order;
  } cases[] = {
      {"root missing", table({{"perl", {}}}), {}},
      {"closure inside the pool, outside names ignored",
       table({{"dpkg-dev", {"libdpkg-perl", "perl:any", "make"}}, {"libdpkg-perl", {"perl"}}, {"perl", {}},
              {"make", {}}, {"unrelated", {}}}),
       {"make", "perl", "libdpkg-perl", "dpkg-dev"}},
      {"ties in name order", table({{"dpkg-dev", {"zz", "aa", "mm"}}, {"zz", {}}, {"aa", {}}, {"mm", {}}}),
       {"aa", "mm", "zz", "dpkg-dev"}},
      {"a cycle appends the rest in name order",
       table({{"dpkg-dev", {"b"}}, {"b", {"c"}}, {"c", {"b"}}, {"a", {}}}), {"b", "c", "dpkg-dev"}},
  };
  for (const auto& c : cases) EXPECT_EQ(_resolve_install_order(c.table), c.order) << c.what;
  EXPECT_EQ(offline_release_text("1.8_x86-64", {"amd64", "i386"}),
            "Origin: Astra Offline\nLabel: Astra Offline\nSuite: 1.8_x86-64\nCodename: 1.8_x86-64\n"
            "Architectures: amd64 i386\nComponents: main\nDescription: Offline update repository for Astra Linux\n");
}

class OfflineRepoDeploy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"var-tmp", "etc/apt/sources.list.d", "Kelmora/Update"}) fs::create_directories(tmp / d);
    tmp.write("etc/apt/sources.list", "");
    OfflineKitEnv env;
    // Moves the deployed files into the test folder. The line written for APT keeps naming
    // /var/cache/apt/offline-repo, as the first test checks.
    env.repo_dir = (tmp / "repo").string();
    env.temp_dir = (tmp / "var-tmp").string();
    set_offline_kit_env_for_tests(env);
    archive_seams::set_script_dir_for_tests(tmp.path().string());
    // Stands in for the program that reports the running kernel. With the answer K, the kit folder
    // kernel-K is the machine's own and kernel-X is a foreign one.
    tmp.write("uname", "#!/bin/sh\necho K\n", 0755);
    ReleasePaths paths;
    paths.kernel_release_program = (tmp / "uname").string();
    set_release_paths(paths);
    catalog("");
    // dpkg answers the architecture queries from files; `dpkg -i` is recorded.
    tmp.write("foreign", "");
    // The script reads the file "foreign" on each call, so a test adds an architecture by
    // rewriting that file, without setting up the tool again.
    fakes.add("dpkg", {0, "", "", {}, true,
                       "case \"$1\" in --print-architecture) echo amd64;; --print-foreign-architectures) cat " +
                           (tmp / "foreign").string() + ";; esac"});
    fakes.use_on_path();
    // Log lines go to this window from now on; the tests search them to learn which way a
    // deployment took.
    set_gui_instance(&window);
    // Native packages only, so a foreign architecture's index is empty.
    std::string error;
    for (const char* name : {"qvt-hello", "qvt-other"})
      ASSERT_FALSE(test::build_deb(tmp / "debs", deb_spec(name), &error, tmp / "scratch")
                       .empty())
          << error;
  }
  // These settings are global to the process. They must be undone before the members are
  // destroyed, or a later test would find a dead window and paths in a deleted folder.
  void TearDown() override {
    set_gui_instance(nullptr);
    archive_seams::set_script_dir_for_tests("");
    set_offline_kit_env_for_tests({});
    set_release_paths({});
    build_catalog_tables(Json::object(), std::nullopt);
    clear_monolith_manifest_cache();
  }
  // Loads a catalog of two archives, with a pinned checksum on the first when one is given. The
  // local paths differ in their base: the update kit lies below Kelmora, while local_base "root"
  // puts the Dunvale kit beside that folder.
  void catalog(const std::string& sha256) {
    Json c = Json::parse(R"({
      "astra_build_catalog": {"1-8": {"codename": "1.8_x86-64"}},
      "roles": {"offline_system_update_archive_id": "offline_system_update"},
      "archives": [{"id": "offline_system_update", "local_path": "Update/Update_Astra_1-8.tar.gz"},
                   {"id": "dunvale", "local_path": "Dunvale/D.tar.gz", "local_base": "root"}]})");
    if (!sha256.empty()) c["archives"][0]["sha256"] = sha256;
    build_catalog_tables(c, std::nullopt);
  }
  // The content of a package built in SetUp; the version 1.0 in the file name is the default of
  // deb_spec.
  std::string deb(const std::string& name, const std::string& arch = "amd64") {
    return test::TempDir::read(tmp / "debs" / (name + "_1.0_" + arch + ".deb"));
  }
  // Script folder, then Kelmora, then the local_path of the catalog; the two must stay in step.
  fs::path kit() const { return tmp / "Kelmora/Update/Update_Astra_1-8.tar.gz"; }
  // A kit of the two packages; qvt-other's common copy is broken, its kernel copy real.
  void write_kit(const std::string& kernels = "K", bool gzip = false) {
    // Each extra member has its purpose. The broken common copy of qvt-other shows whether the
    // kernel folder's copy wins, qvt-x must be left out because its folder is for kernel X, and
    // the link must not be unpacked at all.
    test::write_tar(kit().string(),
                    {tar_file("manifest.txt", "kernels=" + kernels + "\nastra_version=1-8\n\n[DEBS]\n[/DEBS]\n"),
                     tar_file("common/pool/qvt-hello_1.0_amd64.deb", deb("qvt-hello")),
                     tar_file("common/pool/qvt-other_1.0_amd64.deb", "broken common copy"),
                     tar_file("kernel-K/pool/qvt-other_1.0_amd64.deb", deb("qvt-other")),
                     tar_file("kernel-X/pool/qvt-x_1.0_all.deb", "another kernel's"),
                     test::tar_symlink("common/pool/link.deb", "/etc/passwd")},
                    gzip);
  }
  // Hands over the fixture's own lists, so the APT line is written into the test folder.
  std::pair<bool, std::string> deploy() { return ensure_offline_repo_ready("1-8", lists); }
  fs::path repo(const std::string& rel = "") const { return tmp / "repo" / rel; }
  // Work folders can be made in the temporary directory or inside the repository, so both are
  // searched. A folder that does not exist counts as having none.
  bool no_work_folders() const {
    for (const fs::path& base : {tmp / "var-tmp", repo()}) {
      std::error_code ec;
      for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind("qvt_offline_", 0) == 0) return false;
    }
    return true;
  }

  test::TempDir tmp;
  // The fake tools and lists are built from tmp, so tmp has to be declared before them; that also
  // makes it the last of these members to be destroyed.
  test::FakeTools fakes{tmp / "fakes"};
  test::LogWindow window;
  AptSourcesList lists{repo_paths_under(tmp.path().string(), true)};
};

TEST_F(OfflineRepoDeploy, DeploysCommonAndOwnKernelPoolThenOnlyEnsuresTheAptLine) {
  write_kit();
  auto [ok, message] = deploy();
  ASSERT_TRUE(ok) << message;
  EXPECT_EQ(message, "Офлайн-репозиторий добавлен в APT");
  EXPECT_EQ(test::TempDir::read(repo("pool/qvt-other_1.0_amd64.deb")), deb("qvt-other"));  // the kernel copy
  EXPECT_FALSE(fs::exists(repo("pool/qvt-x_1.0_all.deb")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo("pool/link.deb"))));
  const std::string index = gunzip(repo("dists/1.8_x86-64/main/binary-amd64/Packages.gz"));
  // The file name in the index is relative to the root of the repository, which is how apt joins
  // it to the URI.
  EXPECT_NE(index.find("Filename: pool/qvt-hello_1.0_amd64.deb"), std::string::npos) << index;
  EXPECT_NE(index.find("Package: qvt-other"), std::string::npos) << index;
  std::string error;
  // Release carries the SHA-256 of the compressed index, so a changed index also changes Release.
  const auto index_digest = file_digest_hex(repo("dists/1.8_x86-64/main/binary-amd64/Packages.gz"), "sha256", &error);
  ASSERT_TRUE(index_digest) << error;
  EXPECT_EQ(test::TempDir::read(repo("dists/1.8_x86-64/Release")),
            offline_release_text("1.8_x86-64", {"amd64"}) + "Packages-SHA256: amd64=" + *index_digest + "\n");
  // The line names the fixed system path, not the test folder the files were really put in.
  EXPECT_EQ(test::TempDir::read(tmp / "etc/apt/sources.list"),
            "deb [trusted=yes check-valid-until=no] file:///var/cache/apt/offline-repo 1.8_x86-64 main\n");
  EXPECT_EQ(fs::status(repo("pool/qvt-hello_1.0_amd64.deb")).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(fs::status(repo("dists")).permissions() & fs::perms::all, fs::perms(0755));
  // The kit has no dpkg-dev, which is logged but does no harm while dpkg-scanpackages is
  // available.
  EXPECT_TRUE(window.logged("[OFFLINE] dpkg-dev_*.deb в pool после распаковки: НЕ НАЙДЕН"));
  EXPECT_TRUE(no_work_folders());

  // Valid now: the kit is not even opened (it is gone), only the apt line is checked.
  fs::remove(kit());
  std::tie(ok, message) = deploy();
  EXPECT_TRUE(ok);
  EXPECT_EQ(message, "Офлайн-репозиторий уже добавлен");
  EXPECT_TRUE(window.logged("[TASK][DONE] OFFLINE: офлайн-репозиторий готов и записан в APT"));

  // Another kit in its place is deployed again, whatever the valid repository
  // holds; its Release changes with the indexes, so apt reads them anew.
  const std::string release_before = test::TempDir::read(repo("dists/1.8_x86-64/Release"));
  // This kit leaves out qvt-other, so the check below can show that the old pool is replaced and
  // not merged with the new one.
  test::write_tar(kit().string(),
                  {tar_file("manifest.txt", "kernels=K\n"), tar_file("common/pool/qvt-hello_1.0_amd64.deb", deb("qvt-hello"))},
                  false);
  std::tie(ok, message) = deploy();
  ASSERT_TRUE(ok) << message;
  EXPECT_TRUE(window.logged("[OFFLINE] Архив найден и отличается от развёрнутого — пересобираю pool/dists из архива..."));
  EXPECT_FALSE(fs::exists(repo("pool/qvt-other_1.0_amd64.deb")));
  EXPECT_NE(test::TempDir::read(repo("dists/1.8_x86-64/Release")), release_before);
  // A deployment without a stamp (made before stamps were kept) is made again once.
  const auto unpacks = window.count("[OFFLINE] Распаковываю архив во временный каталог...");
  fs::remove(repo(".kit-stamp"));
  // The first call unpacks again because the stamp is gone, the second finds the new stamp, so the
  // count grows by one and not by two.
  for (int call = 0; call < 2; ++call) EXPECT_TRUE(deploy().first);
  EXPECT_EQ(window.count("[OFFLINE] Распаковываю архив во временный каталог..."), unpacks + 1);

  // A foreign architecture makes it invalid: rebuilt with an empty index for it.
  tmp.write("foreign", "i386\n");
  // The files have not changed since the last deployment. It becomes invalid because dpkg now
  // reports i386 and no index for i386 exists.
  EXPECT_FALSE(_offline_repo_deployment_valid(repo().string(), "1.8_x86-64"));
  write_kit("K", true);  // a gzip kit reads the same
  std::tie(ok, message) = deploy();
  ASSERT_TRUE(ok) << message;
  EXPECT_EQ(gunzip(repo("dists/1.8_x86-64/main/binary-i386/Packages.gz")), "");
  // An empty index is still a complete gzip stream with header and trailer, so the file itself has
  // a size.
  EXPECT_GT(fs::file_size(repo("dists/1.8_x86-64/main/binary-i386/Packages.gz")), 0u);
  EXPECT_TRUE(_offline_repo_deployment_valid(repo().string(), "1.8_x86-64"));
  EXPECT_NE(test::TempDir::read(repo("dists/1.8_x86-64/Release")).find("Architectures: amd64 i386\n"),
            std::string::npos);
}

TEST_F(OfflineRepoDeploy, RefusedKitsLeaveTheLiveRepositoryAlone) {
  // A live repository that is not valid (no dists) and must stay as it is.
  tmp.write("repo/pool/old_1_all.deb", "old");
  // Taken once before the cases; after each refusal the folder must match it in names and
  // contents.
  const auto live = snapshot(repo());
  struct Case {
    // The cases run in this order on the same folder, and what one prepares stays for the next.
    // The pinned checksum comes last because it changes the catalog.
    const char* what;
    std::function<void()> prepare;
    std::string message;
  } cases[] = {
      {"no kit", [&] { fs::remove(kit()); }, "Архив не найден: " + kit().string()},
      {"other kernels", [&] { write_kit("A,B"); }, "Текущее ядро K не входит в список ядер архива: A, B"},
      {"kernels= empty", [&] { write_kit(""); }, "Некорректный manifest в архиве"},
      {"no manifest",
       [&] { test::write_tar(kit().string(), {tar_file("common/pool/a.deb", "a")}, false); },
       "В архиве нет manifest.txt в корне"},
      {"pinned checksum differs",
       [&] {
         // A value of the right length for SHA-256, 64 hex digits, that does not match the kit.
         write_kit();
         catalog(std::string(64, 'a'));
       },
       "Контрольная сумма архива " + kit().string() + " не совпадает с каталогом (sha256: ожидалась " +
           std::string(64, 'a')},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto [ok, message] = deploy();
    EXPECT_FALSE(ok) << c.what;
    // The expected text is compared as a beginning, because the checksum message goes on after the
    // expected sum.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.what;
    EXPECT_EQ(snapshot(repo()), live) << c.what;
    EXPECT_TRUE(no_work_folders()) << c.what;
  }
  // After a checksum mismatch the log must also carry the hint that a kit extended by a local
  // build cannot match the pinned sum.
  EXPECT_NE(window.count("Архив, дополненный локальной сборкой, не может совпасть с закреплённой суммой"), 0u);
  // The right checksum deploys.
  std::string error;
  // The kit of the last case is still in place, so the same file now passes with its real sum. If
  // it could not be read, the word used instead would match no sum and the deployment would fail.
  catalog(file_digest_hex(kit(), "sha256", &error).value_or("unreadable"));
  auto [ok, message] = deploy();
  EXPECT_TRUE(ok) << message;
}

TEST_F(OfflineRepoDeploy, KitFoundOnlyInTheDunvaleKit) {
  write_kit();
  // Read before the file is removed, as the same bytes go into the Dunvale kit and are compared
  // again at the end.
  const std::string bytes = test::TempDir::read(kit());
  fs::remove(kit());
  fs::create_directories(tmp / "Dunvale");
  test::write_kit((tmp / "Dunvale/D.tar.gz").string(),
                  test::kit_manifest({{"offline_system_update", "Astra/Kelmora/Update/Update_Astra_1-8.tar.gz"}}),
                  {tar_file("Astra/Kelmora/Update/Update_Astra_1-8.tar.gz", bytes)});
  auto [ok, message] = deploy();
  ASSERT_TRUE(ok) << message;
  // Deploying takes the inner kit out to its usual place, byte for byte.
  EXPECT_EQ(test::TempDir::read(kit()), bytes);
  EXPECT_TRUE(fs::exists(repo("pool/qvt-hello_1.0_amd64.deb")));
}

// dpkg-scanpackages stood in by a script: per architecture, an exit code and
// output; "perl" fails with a missing Dpkg.pm until dpkg -i made a marker.
class OfflineRepoScanner : public OfflineRepoDeploy {
 protected:
  void SetUp() override {
    // The base has to run first: it sets the environment that is read back here, so that changing
    // one field keeps the test folders.
    OfflineRepoDeploy::SetUp();
    OfflineKitEnv env = offline_kit_env();
    env.scanpackages_program = "qvt-scanpackages";
    set_offline_kit_env_for_tests(env);
    // Replaces the dpkg of the base class. Any action other than the two queries, dpkg -i among
    // them, creates the file "repaired", which the scanner script looks for.
    fakes.add("dpkg", {0, "", "", {}, true,
                       "case \"$1\" in --print-architecture) echo amd64;; --print-foreign-architectures) cat " +
                           (tmp / "foreign").string() + ";; *) touch " + (tmp / "repaired").string() + ";; esac"});
    tmp.write("foreign", "i386\n");
    write_kit();
  }
  void scanner(const std::string& amd64, const std::string& i386) {
    // The script first checks how it is called: "pool" as third argument, /dev/null as fourth, and
    // a current folder that contains pool; otherwise it ends with 9. The second argument is the
    // architecture and picks the branch. The shell function perl fails with the message about
    // Dpkg.pm for as long as the marker file is missing.
    fakes.add("qvt-scanpackages",
              {0, "", "", {}, true,
               "[ \"$3\" = pool ] && [ \"$4\" = /dev/null ] && [ -d pool ] || exit 9\n"
               "perl() { [ -e " + (tmp / "repaired").string() +
                   " ] || { echo \"Can't locate Dpkg.pm in @INC\" >&2; exit 2; }; }\n"
                   "case \"$2\" in amd64) " + amd64 + ";; i386) " + i386 + ";; esac"});
  }
};

TEST_F(OfflineRepoScanner, FailuresByArchitecture) {
  const std::string entry = "echo 'Package: qvt-hello'; echo 'Filename: pool/qvt-hello_1.0_amd64.deb'";
  // A failure for a foreign architecture costs no more than an empty index, while for the native
  // one it ends the deployment. In the last case the script deletes the marker before each check,
  // so the repair never seems to help; the expected single repair shows that it is not tried
  // without end.
  struct Case {
    const char* what;
    std::string amd64, i386;
    bool ok;
    std::string message;
    int repairs;  // dpkg -i runs
  } cases[] = {
      {"foreign fails: empty index", entry, "echo broken >&2; exit 3", true, "", 0},
      {"native fails", "echo 'E: native broken' >&2; exit 3", entry, false, "E: native broken", 0},
      {"native prints nothing", "exit 0", entry, false, "dpkg-scanpackages не вернул данные для архитектуры amd64", 0},
      {"Perl library repaired from the pool once", "perl; " + entry, "perl; " + entry, true, "", 1},
      {"Perl library still missing after the repair", "rm -f " + (tmp / "repaired").string() + "; perl", entry, false,
       "Can't locate Dpkg.pm in @INC", 1},
  };
  // dpkg-dev in the pool, so there is something to install.
  std::string error;
  // perl:any is not in the pool, so the install order leaves it out and consists of qvt-hello and
  // dpkg-dev.
  test::DebSpec dev = deb_spec("dpkg-dev");
  dev.depends = "qvt-hello, perl:any";
  ASSERT_FALSE(test::build_deb(tmp / "debs", dev, &error, tmp / "scratch").empty()) << error;
  test::write_tar(kit().string(),
                  {tar_file("manifest.txt", "kernels=K\n"), tar_file("common/pool/qvt-hello_1.0_amd64.deb", deb("qvt-hello")),
                   tar_file("common/pool/dpkg-dev_1.0_amd64.deb", deb("dpkg-dev"))},
                  false);
  for (const auto& c : cases) {
    // Each case starts without a repository, without the marker and without recorded calls, or the
    // result of the case before would decide it.
    fs::remove_all(repo());
    fs::remove(tmp / "repaired");
    fakes.clear_calls();
    scanner(c.amd64, c.i386);
    auto [ok, message] = deploy();
    EXPECT_EQ(ok, c.ok) << c.what << ": " << message;
    if (!c.ok) {
      EXPECT_EQ(message, c.message) << c.what;
      // The pool must not turn up in the repository when indexing fails, so a failed run leaves no
      // half-made repository for apt.
      EXPECT_FALSE(fs::exists(repo("pool"))) << c.what;
    } else {
      // Of the cases that succeed, the one starting with "Perl" has a working i386 scanner and
      // gets its entry into the index. The other one's i386 scanner fails, so its index is empty.
      EXPECT_EQ(gunzip(repo("dists/1.8_x86-64/main/binary-i386/Packages.gz")),
                std::string(c.what).rfind("Perl", 0) == 0 ? "Package: qvt-hello\nFilename: pool/qvt-hello_1.0_amd64.deb\n"
                                                          : "")
          << c.what;
    }
    // dpkg is also called for the architecture queries, so just the calls with -i are counted.
    int installs = 0;
    for (const auto& call : fakes.calls("dpkg"))
      if (std::find(call.args.begin(), call.args.end(), "-i") != call.args.end()) ++installs;
    // The install order puts qvt-hello before dpkg-dev: two dpkg -i per repair.
    EXPECT_EQ(installs, 2 * c.repairs) << c.what;
    EXPECT_TRUE(no_work_folders()) << c.what;
  }
}

TEST_F(OfflineRepoScanner, MissingScannerWithoutDpkgDevInThePool) {
  // Neither the program nor its fallback exists, and the kit from SetUp has no dpkg-dev. The
  // scanner can therefore not be found or installed, and the message has to tell the user what to
  // install.
  OfflineKitEnv env = offline_kit_env();
  env.scanpackages_program = "qvt-no-scanpackages";
  env.scanpackages_fallback = (tmp / "none").string();
  set_offline_kit_env_for_tests(env);
  auto [ok, message] = deploy();
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "Не найден dpkg-scanpackages (установите dpkg-dev). В автономном архиве должен быть пакет dpkg-dev.");
  EXPECT_TRUE(window.logged("[OFFLINE] Порядок установки dpkg-dev: пустой. Установка из pool невозможна."));
}

// Under ThreadSanitizer too.
class OfflineRepoDeployThreads : public OfflineRepoDeploy {};

TEST_F(OfflineRepoDeployThreads, SecondCallWaitsThenFindsTheRepositoryValid) {
  write_kit();
  // Each thread writes its own pair and the test reads them after both joins, so the test itself
  // adds no data race.
  std::pair<bool, std::string> a, b;
  std::thread first([&] { a = deploy(); });
  std::thread second([&] { b = deploy(); });
  first.join();
  second.join();
  EXPECT_TRUE(a.first) << a.second;
  EXPECT_TRUE(b.first) << b.second;
  // One unpacked the kit; the other waited and found the deployment valid.
  EXPECT_EQ(window.count("[OFFLINE] Распаковываю архив во временный каталог..."), 1u);
  EXPECT_EQ(window.count("[OFFLINE] Офлайн-репозиторий уже развёрнут, проверка записи в APT..."), 1u);
  // Either thread may come first, so the two messages are compared as a set.
  EXPECT_EQ(std::set<std::string>({a.second, b.second}),
            (std::set<std::string>{"Офлайн-репозиторий добавлен в APT", "Офлайн-репозиторий уже добавлен"}));
}

}  // namespace
}  // namespace qvt

namespace qvt {
namespace {

// The whole road: sandbox A builds the kit from a local HTTP repository, then
// sandboxes without network deploy it (from its own file or from the Dunvale
// kit, dpkg-dev removed first) and a real apt-get installs from it.
class OfflineKitHeadline : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.write("etc/astra-release", "Astra Linux SE 1.8.1 (test)\n");
    ReleasePaths paths;
    // The release is read from a file of the test, and os_release names a file that does not
    // exist, so the machine's own version has no say.
    paths.astra_release = tmp / "etc/astra-release";
    paths.os_release = tmp / "none";
    set_release_paths(paths);
    build_catalog_tables(test::offline_kit_catalog(), std::string("1-8"));
    fs::create_directories(tmp / "start");
    archive_seams::set_script_dir_for_tests((tmp / "start").string());
    OfflineKitEnv env;
    // The check for a network is answered here, since the build uses a local repository and must
    // not depend on an outside host.
    env.network_available = [] { return true; };
    set_offline_kit_env_for_tests(env);
    // The folder is shared with the sandboxes, so the kit built in one is there for the next and
    // for the checks in between.
    options.share = {tmp.path().string()};
    options.timeout = std::chrono::minutes(10);
  }
  void TearDown() override {
    archive_seams::set_script_dir_for_tests("");
    set_offline_kit_env_for_tests({});
    set_release_paths({});
    build_catalog_tables(Json::object(), std::nullopt);
    clear_monolith_manifest_cache();
  }
  fs::path kit() const { return tmp / "start/Kelmora/Update/Update_Astra_1-8.tar.gz"; }

  // Sandbox B: no network, no apt source, empty lists; deploy, then apt-get.
  int deploy_and_install(bool remove_dpkg_dev) {
    // The checks run inside the sandbox and are collected, so one failure does not hide the later
    // ones; the exit code carries the outcome to the test.
    test::ChildChecks checks;
    // A new network namespace has no connection to the outside, so whatever apt installs below
    // must come from local files. If it cannot be made, the comma expression records the failure
    // and returns at once.
    if (::unshare(CLONE_NEWNET) != 0) return checks.expect(false, "unshare -n"), checks.exit_code();
    test::clear_apt_sources_and_lists();
    if (remove_dpkg_dev) {
      // --force-depends lets dpkg remove the package even if others still depend on it.
      auto removed = test::run_subprocess({"dpkg", "--remove", "--force-depends", "dpkg-dev"});
      checks.expect(removed.ok(), "dpkg-dev removed: " + removed.all());
      checks.expect(!fs::exists("/usr/bin/dpkg-scanpackages"), "dpkg-scanpackages gone");
    }
    // Called without a list object, unlike in the fixture above, so the sandbox's own APT lists
    // are written and the repository goes to its system path.
    auto [ok, message] = ensure_offline_repo_ready("1-8");
    checks.expect(ok && message == "Офлайн-репозиторий добавлен в APT", "deployed: " + message);
    checks.expect(fs::exists("/var/cache/apt/offline-repo/dists/1.8_x86-64/main/binary-amd64/Packages.gz"), "index");
    test::SubprocessOptions o;
    o.timeout = std::chrono::minutes(3);
    // Keeps debconf from asking questions that nobody would answer.
    o.env["DEBIAN_FRONTEND"] = "noninteractive";
    auto update = test::run_subprocess({"apt-get", "update"}, o);
    checks.expect(update.ok(), "apt-get update: " + update.all());
    auto install = test::run_subprocess({"apt-get", "install", "-y", "qvt-hello"}, o);
    checks.expect(install.ok(), "apt-get install: " + install.all());
    auto hello = test::run_subprocess({"dpkg-query", "-W", "-f=${Status} ${Version}", "qvt-hello"});
    // The status shows a complete installation, and 1.1 is the version of qvt-hello in the kit.
    checks.expect(hello.out == "install ok installed 1.1", "qvt-hello: " + hello.out);
    if (remove_dpkg_dev)
      checks.expect(fs::exists("/usr/bin/dpkg-scanpackages"), "dpkg-dev installed again from the pool");
    // A foreign architecture: the next call rebuilds, with an index for it.
    const fs::path i386 = "/var/cache/apt/offline-repo/dists/1.8_x86-64/main/binary-i386/Packages.gz";
    checks.expect(test::run_subprocess({"dpkg", "--add-architecture", "i386"}).ok(), "i386 added");
    std::tie(ok, message) = ensure_offline_repo_ready("1-8");
    checks.expect(ok && fs::exists(i386), "rebuilt for i386: " + message);
    update = test::run_subprocess({"apt-get", "update"}, o);
    checks.expect(update.ok(), "apt-get update with i386: " + update.all());
    // Valid now: a second call answers from the apt line without the kit.
    const fs::path moved = kit().string() + ".away";
    // With the kit out of reach, a success can come from nothing but the deployed repository. It
    // is moved back below because the shared file is read again by the test after this sandbox
    // ends.
    fs::rename(kit(), moved);
    std::tie(ok, message) = ensure_offline_repo_ready("1-8");
    checks.expect(ok && message == "Офлайн-репозиторий уже добавлен", "second call: " + message);
    fs::rename(moved, kit());
    return checks.exit_code();
  }

  test::TempDir tmp;
  test::SandboxOptions options;
};

TEST_F(OfflineKitHeadline, BuiltFromALocalRepositoryThenDeployedWithoutNetwork) {
  QVT_REQUIRE_SANDBOX();
  std::string error, dev_version;
  ASSERT_TRUE(test::make_offline_kit_repository(tmp / "aptrepo", tmp / "scratch", &dev_version, &error)) << error;
  test::HttpTestServer server;
  // The server runs in the test process. Sandbox A must reach it and so does not cut its network;
  // deploy_and_install does that for itself.
  test::serve_folder(server, "/repo", tmp / "aptrepo");
  const std::string line = "deb [trusted=yes] " + server.url("/repo") + " stable main\n";

  // A: apt sees only the local repository, dpkg's status only test packages.
  auto a = test::run_in_sandbox(
      [&]() -> int {
        test::ChildChecks checks;
        test::use_offline_kit_repository(line, dev_version);
        auto [ok, message] = build_offline_repo_archive("1-8");
        checks.expect(ok && message == "Архив создан: " + kit().string(), "build: " + message);
        return checks.exit_code();
      },
      options);
  ASSERT_EQ(a.exit_code, 0) << a.all();
  // The kit's name ends in .tar.gz, yet the builder's file is expected to be read in plain mode.
  ASSERT_EQ(_offline_archive_read_mode(kit().string()), OfflineReadMode::plain);
  auto uname = test::run_subprocess({"uname", "-r"});
  // The output of uname ends with a line break, which must go before the name becomes part of a
  // path.
  const std::string k = trim(uname.out);
  auto names = test::run_subprocess({"tar", "-tf", kit().string()});
  // Searching for the name with the line break after it means a longer name with the same
  // beginning does not count.
  for (const std::string& member : std::vector<std::string>{"manifest.txt", "common/pool/qvt-hello_1.1_all.deb",
                                   "common/pool/qvt-mandatory_1.0_all.deb", "kernel-" + k + "/pool/"})
    EXPECT_NE(names.out.find(member + "\n"), std::string::npos) << member << "\n" << names.out;
  EXPECT_NE(names.out.find("kernel-" + k + "/pool/linux-image-qvt-test_1.0_all.deb"), std::string::npos) << names.out;
  // The version of dpkg-dev is not fixed here, so the beginning of the name has to do.
  EXPECT_NE(names.out.find("common/pool/dpkg-dev_"), std::string::npos) << names.out;
  // The repository's other packages must not simply be swept into the kit.
  EXPECT_EQ(names.out.find("qvt-unused"), std::string::npos) << names.out;
  auto manifest = _parse_manifest_content(read_kit_manifest_member(kit().string()).text);
  ASSERT_TRUE(manifest);
  // The kit must name the kernel it was built on, because deploying refuses a kit whose list lacks
  // the running kernel.
  EXPECT_EQ(manifest->kernels, std::vector<std::string>{k});
  EXPECT_EQ(manifest->value("astra_version"), "1-8");

  // B: the kit carried over; dpkg-dev removed, so the deployment installs it from the pool.
  auto b = test::run_in_sandbox([&] { return deploy_and_install(true); }, options);
  EXPECT_EQ(b.exit_code, 0) << b.all();

  // The same with the kit only inside a Dunvale kit.
  const std::string bytes = test::TempDir::read(kit());
  fs::create_directories(tmp / "start/Dunvale");
  test::write_kit((tmp / "start/Dunvale/Dunvale_Astra_1-8.tar.gz").string(),
                  test::kit_manifest({{"offline_system_update", "Astra/Kelmora/Update/Update_Astra_1-8.tar.gz"}}),
                  {tar_file("Astra/Kelmora/Update/Update_Astra_1-8.tar.gz", bytes)});
  fs::remove(kit());
  // Drops manifests remembered from before the Dunvale file was written, so the lookup reads the
  // new one.
  clear_monolith_manifest_cache();
  auto dunvale = test::run_in_sandbox([&] { return deploy_and_install(false); }, options);
  EXPECT_EQ(dunvale.exit_code, 0) << dunvale.all();
}

// The only apt source is a local file: repository (a disc, a local or mounted
// mirror): apt reads its packages where they lie and caches none, yet the kit
// is built from them, and no stage claims files it did not cache.
TEST_F(OfflineKitHeadline, BuiltFromALocalFileRepository) {
  QVT_REQUIRE_SANDBOX();
  std::string error, dev_version;
  ASSERT_TRUE(test::make_offline_kit_repository(tmp / "aptrepo", tmp / "scratch", &dev_version, &error)) << error;
  // The repository lies in the shared folder, so the sandbox can read it by path and no server is
  // needed.
  const std::string line = "deb [trusted=yes] file:" + (tmp / "aptrepo").string() + " stable main\n";
  auto built = test::run_in_sandbox(
      [&]() -> int {
        test::ChildChecks checks;
        // The window is created inside the sandbox, where the build logs. It is local to the
        // lambda, so it is unregistered before the return that destroys it.
        test::LogWindow window;
        set_gui_instance(&window);
        test::use_offline_kit_repository(line, dev_version);
        auto [ok, message] = build_offline_repo_archive("1-8");
        checks.expect(ok && message == "Архив создан: " + kit().string(), "build: " + message);
        // Each claim of files in the cache is backed by files that reached it.
        for (const char* claim : {"[OFFLINE] Пакеты обновления системы загружены в кэш.",
                                  "[OFFLINE] Пакеты для офлайн-архива загружены в кэш."})
          checks.expect(window.logged(claim), std::string("missing: ") + claim);
        // This line shows that the packages were put into the cache by copying, which makes the
        // two claims above true for a source that apt itself does not cache.
        checks.expect(window.logged("[OFFLINE] Из локальных (file:) репозиториев скопировано в кэш .deb: "),
                      "the file: packages were copied");
        set_gui_instance(nullptr);
        return checks.exit_code();
      },
      options);
  ASSERT_EQ(built.exit_code, 0) << built.all();
  auto names = test::run_subprocess({"tar", "-tf", kit().string()});
  // The kernel folder is left out of the linux-image name, and "/pool/" is enough to place it.
  // Line breaks close the fixed names; dpkg-dev stays open at its version.
  for (const char* member : {"manifest.txt\n", "common/pool/qvt-hello_1.1_all.deb\n", "common/pool/qvt-mandatory_1.0_all.deb\n",
                             "/pool/linux-image-qvt-test_1.0_all.deb\n", "common/pool/dpkg-dev_"})
    EXPECT_NE(names.out.find(member), std::string::npos) << member << "\n" << names.out;
  EXPECT_EQ(names.out.find("qvt-unused"), std::string::npos) << names.out;
}

}  // namespace
}  // namespace qvt
