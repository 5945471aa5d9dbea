// The kit builder with apt-get and dpkg stood in by scripts that "download"
// from a test mirror into the private cache: first build, reruns on the same
// and on another kernel, a gzip kit rewritten plain, cancels, and the refusals
// that come before any kit is touched. The full-disk case runs in the system
// sandbox (a small tmpfs).
#include "utils/kits/offline/offline_kit_builder.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "core/base/state.h"
#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "support/machine/fake_tools.h"
#include "support/fakes/handler_fixtures.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/offline/offline_kit.h"
#include "utils/kits/offline/offline_package_cache.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Every file of a kit: member name -> contents (folders as "<dir>").
std::map<std::string, std::string> kit_contents(const fs::path& kit, const fs::path& scratch) {
  // The folder is emptied first because tar adds to what it finds: a member left by an earlier
  // unpack would look like part of this kit. contents() reuses one scratch folder, so comparing
  // two builds in a test depends on this.
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  // GNU tar detects compression from the data, not the file name, so this call also reads a plain
  // tar that is named .tar.gz.
  test::run_subprocess({"tar", "-xf", kit.string(), "-C", scratch.string()});
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(scratch)) {
    // Keys are relative to scratch, so a test can look up a file by its member name, such as
    // "common/pool/a.deb".
    const std::string rel = fs::relative(e.path(), scratch).string();
    out[rel] = e.is_directory() ? "<dir>" : test::TempDir::read(e.path());
  }
  return out;
}

// Matches the name prefix of the builder's work folders. The iterator throws if base does not
// exist, so the folder must have been created before this is called.
bool any_work_folder(const fs::path& base) {
  for (const auto& e : fs::directory_iterator(base))
    if (e.path().filename().string().rfind("qvt_offline_", 0) == 0) return true;
  return false;
}

class OfflineKitBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    // This one must exist before nothing_left_behind() runs, since any_work_folder() iterates over
    // it.
    fs::create_directories(tmp / "var-tmp");
    fs::create_directories(tmp / "mirror");
    // Cache and work folders are moved under tmp and the network is reported as present, so a
    // build neither touches the machine's own folders nor depends on its connection.
    OfflineKitEnv env;
    env.cache_dir = (tmp / "cache").string();
    env.temp_dir = (tmp / "var-tmp").string();
    env.network_available = [] { return true; };
    set_offline_kit_env_for_tests(env);
    archive_seams::set_script_dir_for_tests(tmp.path().string());
    kernel("6.1.0-K");
    // kit() relies on this template: putting "1-8" in place of {ASTRA_BUILD} gives
    // Update_Astra_1-8.tar.gz. Change one and the other has to follow.
    build_catalog_tables(Json::parse(R"({
      "astra_build_catalog": {"1-8": {"codename": "1.8_x86-64"}, "1-7": {}},
      "offline_update_archive_name_template": "Update_Astra_{ASTRA_BUILD}.tar.gz"})"),
                         std::nullopt);
    // apt-get copies the mirror into the cache it is pointed at; dpkg knows no packages.
    fakes.add("apt-get", {0, "", "", {}, true,
                          "for a in \"$@\"; do case \"$a\" in Dir::Cache::archives=*) c=\"${a#*=}\";; esac; done\n"
                          "[ \"$1\" = dist-upgrade ] && cp " +
                              (tmp / "mirror").string() + "/*.deb \"$c\"/ 2>/dev/null\nexit 0"});
    fakes.add("dpkg", {0, ""});
    fakes.use_on_path();
    // The window is registered globally as well as passed to some builds. That is why log lines
    // can be checked even where the build gets nullptr for its window.
    set_gui_instance(&window);
  }
  // Everything set in SetUp is process-wide, so it is undone here. The window pointer has to go
  // before the fixture's members are destroyed, and a cancel flag left set would reach the next
  // test.
  void TearDown() override {
    set_gui_instance(nullptr);
    set_cancel_operation(false);
    // The sink in the cancel test captures that test's locals by reference, so it must not stay
    // installed after the test body ends.
    archive_seams::set_progress_sink({});
    archive_seams::set_script_dir_for_tests("");
    set_offline_kit_env_for_tests({});
    set_release_paths({});
    build_catalog_tables(Json::object(), std::nullopt);
  }
  // Plays a reboot into another kernel: the script is rewritten to print the new release whatever
  // its arguments, and the next build reads the release from it. Mode 0755 is needed for it to be
  // run.
  void kernel(const std::string& release) {
    tmp.write("uname", "#!/bin/sh\necho " + release + "\n", 0755);
    ReleasePaths paths;
    paths.kernel_release_program = (tmp / "uname").string();
    set_release_paths(paths);
  }
  void mirror(const std::map<std::string, std::string>& files) {
    // The mirror is replaced, not added to. With an empty map the folder stays absent, the fake
    // apt-get's cp fails silently, and the cache receives no package.
    fs::remove_all(tmp / "mirror");
    for (const auto& [name, data] : files) tmp.write("mirror/" + name, data);
  }
  fs::path kit() const { return tmp / "Kelmora/Update/Update_Astra_1-8.tar.gz"; }
  std::map<std::string, std::string> contents() { return kit_contents(kit(), tmp / "unpacked"); }
  // Holds after success, cancel and failure alike: no half-written archive beside the kit and no
  // work folder in the temp folder.
  bool nothing_left_behind() const {
    return !fs::exists(kit().string() + ".tmp") && !any_work_folder(tmp / "var-tmp");
  }

  // Must be declared before fakes, whose initializer uses it; members are built in declaration
  // order and destroyed in reverse.
  test::TempDir tmp;
  test::FakeTools fakes{tmp / "fakes"};  // inside tmp, so a sandbox sees it
  test::LogWindow window;
};

TEST_F(OfflineKitBuilder, FirstBuildThenRerunsOnTheSameAndAnotherKernel) {
  mirror({{"qvt-a_1_all.deb", "aaaa"}, {"linux-image-6.1.0-K_1_amd64.deb", "kernel K"}, {"shared_1_all.deb", "s"}});
  auto [ok, message] = build_offline_repo_archive("1-8", &window);
  ASSERT_TRUE(ok) << message;
  EXPECT_EQ(message, "Архив создан: " + kit().string());
  // The file name ends in .tar.gz, but the builder writes an uncompressed tar.
  EXPECT_EQ(_offline_archive_read_mode(kit().string()), OfflineReadMode::plain);
  auto first = contents();
  EXPECT_EQ(first["common/pool/qvt-a_1_all.deb"], "aaaa");
  EXPECT_EQ(first["kernel-6.1.0-K/pool/linux-image-6.1.0-K_1_amd64.deb"], "kernel K");
  auto manifest = _parse_manifest_content(first["manifest.txt"]);
  ASSERT_TRUE(manifest);
  // The kernel list comes from the running release, while the three records cover both pools: two
  // packages in common and one in kernel-6.1.0-K.
  EXPECT_EQ(manifest->kernels, std::vector<std::string>{"6.1.0-K"});
  EXPECT_EQ(manifest->value("astra_version"), "1-8");
  EXPECT_EQ(manifest->debs.size(), 3u);
  EXPECT_TRUE(window.logged("[OFFLINE] В common: 2 пакетов, в kernel-6.1.0-K: 1 пакетов"));
  EXPECT_TRUE(window.logged("[OFFLINE] Архив создан."));
  EXPECT_TRUE(nothing_left_behind());
  EXPECT_FALSE(fs::exists(tmp / "cache/qvt-a_1_all.deb"));  // emptied after success

  // The same files again: nothing added, the kit's contents unchanged.
  ASSERT_TRUE(build_offline_repo_archive("1-8", &window).first);
  EXPECT_TRUE(window.logged("[OFFLINE] Архив уже актуален."));
  // The comparison includes manifest.txt, so a rerun that merely rewrote the manifest differently
  // would fail too.
  EXPECT_EQ(contents(), first);

  // Kernel L: its kernel package and a differently sized common name go to kernel-L.
  kernel("6.1.0-L");
  // Four files, four outcomes. qvt-a matches common in name and size (4 bytes) and is skipped;
  // linux-image goes to kernel-L by its name; shared is 12 bytes against 1 in common, so it goes
  // to kernel-L; qvt-new is unknown and goes to common.
  mirror({{"qvt-a_1_all.deb", "aaaa"}, {"linux-image-6.1.0-L_1_amd64.deb", "kernel L"},
          {"shared_1_all.deb", "size differs"}, {"qvt-new_1_all.deb", "new"}});
  ASSERT_TRUE(build_offline_repo_archive("1-8", &window).first);
  auto second = contents();
  EXPECT_EQ(second["kernel-6.1.0-L/pool/linux-image-6.1.0-L_1_amd64.deb"], "kernel L");
  EXPECT_EQ(second["kernel-6.1.0-L/pool/shared_1_all.deb"], "size differs");
  // The copy in common keeps its old contents, because kernel K was packed with it. The newer file
  // lives beside it in kernel-L's pool.
  EXPECT_EQ(second["common/pool/shared_1_all.deb"], "s");
  EXPECT_EQ(second["common/pool/qvt-new_1_all.deb"], "new");
  EXPECT_EQ(second["kernel-6.1.0-K/pool/linux-image-6.1.0-K_1_amd64.deb"], "kernel K");
  EXPECT_FALSE(second.count("kernel-6.1.0-L/pool/qvt-a_1_all.deb"));
  // The new release is appended after the ones already in the manifest.
  EXPECT_EQ(_parse_manifest_content(second["manifest.txt"])->kernels,
            (std::vector<std::string>{"6.1.0-K", "6.1.0-L"}));
  // The two are linux-image and shared; the one in brackets is shared.
  EXPECT_TRUE(window.logged("[OFFLINE] Добавлено в kernel-6.1.0-L: 2 пакетов (из них с другим размером в common: 1)"));
  EXPECT_TRUE(window.logged("[OFFLINE] Пропущено дубликатов в common (имя+размер совпадают): 1"));
  EXPECT_TRUE(window.logged("[OFFLINE] Архив дополнен."));
  EXPECT_TRUE(window.logged("[OFFLINE] Размер архива: было "));
  EXPECT_TRUE(nothing_left_behind());
}

TEST_F(OfflineKitBuilder, GzipKitIsExtendedAndRewrittenPlain) {
  fs::create_directories(kit().parent_path());
  // A hand-made older kit, gzip-compressed by the last argument. Its manifest has no package
  // records although the pools hold files, so the old packages have to be carried over from the
  // archive itself.
  test::write_tar(kit().string(),
                  {test::tar_file("manifest.txt", "kernels=old\nastra_version=1-8\n\n[DEBS]\n[/DEBS]\n"),
                   test::tar_file("common/pool/old_1_all.deb", "old"),
                   test::tar_file("kernel-old/pool/linux-image-old_1_amd64.deb", "o")},
                  true);
  mirror({{"qvt-a_1_all.deb", "aaaa"}});
  ASSERT_TRUE(build_offline_repo_archive("1-8", nullptr).first);
  EXPECT_EQ(_offline_archive_read_mode(kit().string()), OfflineReadMode::plain);
  auto now = contents();
  EXPECT_EQ(now["common/pool/old_1_all.deb"], "old");
  EXPECT_EQ(now["common/pool/qvt-a_1_all.deb"], "aaaa");
  EXPECT_EQ(now["kernel-old/pool/linux-image-old_1_amd64.deb"], "o");
  // The running kernel joins the list even though the mirror offered no kernel package for it.
  EXPECT_EQ(_parse_manifest_content(now["manifest.txt"])->kernels, (std::vector<std::string>{"old", "6.1.0-K"}));
}

TEST_F(OfflineKitBuilder, CancelAfterAStageLeavesTheKitByteForByte) {
  mirror({{"qvt-a_1_all.deb", "aaaa"}});
  ASSERT_TRUE(build_offline_repo_archive("1-8", nullptr).first);
  // Raw bytes are kept instead of the unpacked contents, so even a repack with identical files
  // would be noticed.
  const std::string before = test::TempDir::read(kit());
  struct Case {
    const char* progress_text;  // the cancel comes while this stage runs
    const char* marker;
  } cases[] = {
      {"Подготовка автономного пакета: загрузка пакетов для компонентов...",
       "[TASK][CANCEL] OFFLINE: сборка отменена пользователем (после пакетов компонентов)"},
      {"Подготовка автономного пакета: загрузка установленных пакетов (--reinstall)...",
       "[TASK][CANCEL] OFFLINE: сборка отменена пользователем (после дозагрузки установленных)"},
  };
  // A component and, below, an installed package are needed so that both stages have something to
  // download. The fixture's catalog has no components and its dpkg lists nothing.
  build_catalog_tables(Json::parse(R"({
      "astra_build_catalog": {"1-8": {"codename": "1.8_x86-64"}},
      "offline_update_archive_name_template": "Update_Astra_{ASTRA_BUILD}.tar.gz",
      "components": [{"id": "c", "install_method": "package_manager", "command_name": "qvt-a"}]})"),
                       std::nullopt);
  fakes.add("dpkg", {0, "qvt-a install\n"});
  // qvt-a grows from 4 to 7 bytes and qvt-b is new, so a build that ran on despite the cancel
  // would change the kit.
  mirror({{"qvt-a_1_all.deb", "changed"}, {"qvt-b_1_all.deb", "b"}});
  for (const auto& c : cases) {
    // The flag stays set from the previous case and would cancel this build before it reached its
    // own stage.
    set_cancel_operation(false);
    // The builder reports its stage through this sink, which raises the flag when the text matches
    // exactly. The second case passes the component stage undisturbed, and the marker then shows
    // after which stage the cancel was noticed.
    archive_seams::set_progress_sink([&](const std::string&, const std::string& stage, int, int, const std::string&) {
      if (stage == c.progress_text) set_cancel_operation(true);
    });
    auto [ok, message] = build_offline_repo_archive("1-8", &window);
    EXPECT_FALSE(ok) << c.marker;
    EXPECT_EQ(message, "Отменено пользователем");
    EXPECT_TRUE(window.logged(c.marker)) << c.marker;
    EXPECT_EQ(test::TempDir::read(kit()), before) << c.marker;
    EXPECT_TRUE(nothing_left_behind()) << c.marker;
  }
}

// Each case supplies what the others lack, so the message can come from one cause: the empty-cache
// case has a name template, and the case without a template has a package.
TEST_F(OfflineKitBuilder, RefusalsComeBeforeAnyKitIsTouched) {
  struct Case {
    const char* what;
    std::optional<std::string> build;
    std::string catalog;
    std::string message;
  } cases[] = {
      {"no build", std::nullopt, R"({"astra_build_catalog": {"1-8": {"codename": "x"}}})",
       "Не удалось определить или поддержать сборку Astra (ASTRA_BUILD) по astra_build_catalog"},
      {"unsupported", "1-9", R"({"astra_build_catalog": {"1-8": {"codename": "x"}}})",
       "Сборка Astra не поддерживается конфигуратором (astra_build_catalog): 1-9"},
      {"no codename", "1-7", R"({"astra_build_catalog": {"1-7": {"codename": ""}}})", "Неизвестный codename для 1-7"},
      {"empty cache", "1-8",
       R"({"astra_build_catalog": {"1-8": {"codename": "x"}}, "offline_update_archive_name_template": "k.tar.gz"})",
       "В offline-cache APT нет .deb пакетов (" + (tmp / "cache").string() +
           "). Сначала выполните обновление системы или подключите репозитории и создайте архив снова."},
      {"no name template", "1-8", R"({"astra_build_catalog": {"1-8": {"codename": "x"}}})",
       "Не задан шаблон имени офлайн-архива (offline_update_archive_name_template) в каталоге"},
  };
  for (const auto& c : cases) {
    // Replaces the fixture's catalog, including its name template, so nothing from SetUp fills a
    // gap the case is meant to leave.
    build_catalog_tables(Json::parse(c.catalog), std::nullopt);
    // what is turned into a std::string because comparing it with a literal directly would compare
    // pointers. Both branches name the map type so that the conditional has one type.
    mirror(std::string(c.what) == "empty cache" ? std::map<std::string, std::string>{}
                                                : std::map<std::string, std::string>{{"a_1_all.deb", "a"}});
    auto [ok, message] = build_offline_repo_archive(c.build, nullptr);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    EXPECT_TRUE(nothing_left_behind()) << c.what;
  }
  // k.tar.gz is the name the empty-cache case would have given its kit.
  EXPECT_FALSE(fs::exists(tmp / "Kelmora/Update/k.tar.gz"));
}

TEST_F(OfflineKitBuilder, MissingScannerIsInstalledThroughTheCacheOrRefused) {
  // Starts from the fixture's settings, so the cache, the temp folder and the network answer stay
  // as SetUp made them.
  OfflineKitEnv env = offline_kit_env();
  // Neither the program name nor the fallback path can be found at first. The second apt-get
  // script creates the fallback, which is how the builder sees that the install worked.
  env.scanpackages_program = "qvt-no-such-scanpackages";
  env.scanpackages_fallback = (tmp / "installed/dpkg-scanpackages").string();
  set_offline_kit_env_for_tests(env);
  // Without network apt-get cannot install dpkg-dev.
  fakes.add("apt-get", {100, "", "E: Не удалось получить dpkg-dev\n"});
  auto [ok, message] = build_offline_repo_archive("1-8", nullptr);
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "Не найден dpkg-scanpackages. Установите пакет dpkg-dev (от root: apt-get install -y dpkg-dev).");
  auto calls = fakes.calls("apt-get");
  // One call means the build stopped at the failed install and did not go on to download packages.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.back(), "dpkg-dev");
  EXPECT_TRUE(window.logged("[OFFLINE] Ошибка установки dpkg-dev: E: Не удалось получить dpkg-dev"));
  EXPECT_TRUE(window.logged("[TASK][ERROR] OFFLINE: dpkg-scanpackages недоступен"));
  // An install that provides the tool goes on to a build.
  fakes.add("apt-get", {0, "", "", {}, true,
                        "for a in \"$@\"; do case \"$a\" in Dir::Cache::archives=*) c=\"${a#*=}\";; esac; done\n"
                        "if [ \"$1\" = install ] && [ \"${@: -1}\" = dpkg-dev ]; then mkdir -p " +
                            (tmp / "installed").string() + "; touch " + env.scanpackages_fallback +
                            "; echo dev > \"$c\"/dpkg-dev_1_all.deb; fi\nexit 0"});
  // The same two variables are assigned again through std::tie, as a second structured binding
  // could not reuse their names.
  std::tie(ok, message) = build_offline_repo_archive("1-8", nullptr);
  ASSERT_TRUE(ok) << message;
  // The mirror is empty, so this package can come only from the install: apt-get was pointed at
  // the private cache, and what it left there was packed. The newline is added by echo in the
  // script.
  EXPECT_EQ(contents()["common/pool/dpkg-dev_1_all.deb"], "dev\n");
}

TEST_F(OfflineKitBuilder, FullDiskWhilePackingKeepsTheOldKit) {
  QVT_REQUIRE_SANDBOX();
  test::SandboxOptions options;
  // The sandbox has to see tmp, which holds the fake tools, the mirror, the cache and the work
  // folders.
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(5);
  auto r = test::run_in_sandbox(
      [&]() -> int {
        // Results are collected here and handed back as the exit code, which is what the test
        // outside the sandbox checks.
        test::ChildChecks checks;
        fs::create_directories(kit().parent_path());
        // Just the kit's folder is small. The cache and work folder stay on the shared tmp, so
        // space runs out while the archive is being written and not earlier.
        if (::mount("tmpfs", kit().parent_path().c_str(), "tmpfs", 0, "size=256k") != 0) {
          std::perror("mount");
          return 90;
        }
        mirror({{"qvt-a_1_all.deb", std::string(60 * 1024, 'a')}});
        auto first = build_offline_repo_archive("1-8", nullptr);
        checks.expect(first.first, "first build: " + first.second);
        const std::string before = test::TempDir::read(kit());
        // The first kit, a little over 60 KiB, fits in 256 KiB. The second needs more than 260 KiB
        // on its own, and the old kit still occupies its share while the new one is written.
        mirror({{"qvt-a_1_all.deb", std::string(60 * 1024, 'a')}, {"qvt-big_1_all.deb", std::string(200 * 1024, 'b')}});
        auto second = build_offline_repo_archive("1-8", nullptr);
        checks.expect(!second.first, "the full disk fails the build");
        // Compared by prefix because the rest is the reason for the failure.
        checks.expect(second.second.rfind("Не удалось упаковать архив: ", 0) == 0, second.second);
        // This holds because the new archive is written under another name and the old kit is not
        // replaced until packing has succeeded.
        checks.expect(test::TempDir::read(kit()) == before, "old kit byte-identical");
        checks.expect(nothing_left_behind(), "no .tmp, no work folder");
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
