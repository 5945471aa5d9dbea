// The Wine packages archive on real apt: an apt root of the test kit pointed
// at the seed fixture's repository (three levels of dependencies). The full
// build runs in the system sandbox, where a real user exists to be handed the
// archive; the compact build, the refusals, the failures and the update-kit
// option run against the same repository outside it.
#include "repos/wine_packages_archive.h"

#include <archive_entry.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/config/catalog.h"
#include "support/fakes/handler_fixtures.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "support/apt/wine_seed_fixture.h"
#include "utils/kits/offline/offline_kit.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using Names = std::set<std::string>;

// Member name -> libarchive file type; {"<error>": 0} when unreadable.
std::map<std::string, int> members(const fs::path& archive) {
  std::map<std::string, int> out;
  TarReader reader;
  // The error takes the place of a name, so an unreadable archive fails a set comparison with its
  // reason in view, not as an empty set.
  if (!reader.open(archive.string())) return {{"<" + reader.error() + ">", 0}};
  archive_entry* entry = nullptr;
  while (reader.next(&entry) == TarReader::Next::entry)
    out[archive_entry_pathname(entry)] = static_cast<int>(archive_entry_filetype(entry));
  return out;
}

Names member_names(const fs::path& archive) {
  Names names;
  for (const auto& [name, type] : members(archive)) names.insert(name);
  return names;
}

void write_packages_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// names is taken by value, so the shared closure set given by a caller stays as it was.
Names with(Names names, std::initializer_list<std::string> more) {
  names.insert(more);
  return names;
}

bool work_folder_left(const fs::path& temp_root) {
  // With ec a missing temp_root gives an empty range instead of an exception, and the answer is
  // false.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(temp_root, ec))
    if (e.path().filename().string().starts_with(WINE_PREPARE_WORK_PREFIX)) return true;
  return false;
}

// preinstall_json is pasted in as raw JSON, so callers pass a whole value such as ["a"], [] or
// null. The tables built here outlive the call and stay until the next build, hence the reset in
// TearDown.
void use_catalog(const std::string& preinstall_json) {
  build_catalog_tables(Json::parse(R"({
    "astra_build_catalog": {"1-8": {}},
    "offline_update_archive_name_template": "Update_Astra_{ASTRA_BUILD}.tar.gz",
    "components": [{"id": "astra_wine_9", "dpkg_preinstall_packages": )" +
                                   preinstall_json + "}]}"),
                       std::string("1-8"));
}

// Wires one build of the archive to throwaway surroundings: kelmora holds the inputs and the
// output, temp_root takes the work folder, and apt reads its settings from root. The answers about
// network, sources and the Astra build come from settings, so that the host does not influence
// them. Tests change single answers or the catalog and then call build.
class WinePackagesArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fixture.repo.empty()) << fixture.error;
    std::string error;
    ASSERT_TRUE(test::point_apt_root_at(root, fixture.repo, &error)) << error;
    // apt-get is started as a child and inherits APT_CONFIG, which sends it to the test root
    // instead of the host's apt setup.
    env.set("APT_CONFIG", root.config_file().string());
    fs::create_directories(temp_root);
    fs::create_directories(kelmora / "Wine");
    settings.network_available = [] { return true; };
    settings.only_offline_repo_active = [] { return false; };
    settings.astra_build = [] { return std::optional<std::string>("1-8"); };
    settings.temp_root = temp_root.string();
    use_catalog(R"(["qvt-preinst"])");
    // The log is a member and the registered pointer is global, so TearDown must clear it before
    // the fixture goes.
    set_gui_instance(&log);
  }
  void TearDown() override {
    set_gui_instance(nullptr);
    build_catalog_tables(Json::object(), std::nullopt);
  }
  // A seed archive under Kelmora of the fixture's seeds and `extra` members.
  std::string seed_archive(const std::string& name, std::vector<test::TarEntry> extra = {}) {
    // The seeds are appended behind the extra members, so an archive with hostile entries puts
    // them in front of the good ones.
    for (const auto& file : fixture.seed_files())
      extra.push_back(test::tar_file(file, test::TempDir::read(fixture.seeds / file)));
    test::write_tar((kelmora / name).string(), extra, true);
    return name;
  }
  // Wine/needy.tar.bz2: one seed, qvt-needy, that depends on qvt-fonts.
  std::string needy_archive() {
    // The built file stays at tmp/needy/qvt-needy_1.0_all.deb, where
    // PreinstallNameWithoutAFileFails picks it up again under another name.
    test::DebSpec needy{.package = "qvt-needy", .depends = "qvt-fonts"};
    EXPECT_FALSE(test::build_deb(tmp / "needy", needy).empty());
    EXPECT_TRUE(test::run_subprocess({"tar", "-C", (tmp / "needy").string(), "-cjf",
                                      (kelmora / "Wine/needy.tar.bz2").string(), "--", "qvt-needy_1.0_all.deb"})
                    .ok());
    return "Wine/needy.tar.bz2";
  }
  std::pair<bool, std::string> build(const std::string& input, const std::string& mode = "full",
                                     bool exclude = false, bool update = true) {
    // The order differs from this helper's own: update goes before mode, and exclude after it.
    return prepare_wine_packages_with_deps(kelmora.string(), input, output.string(), update, mode, exclude, settings);
  }

  const test::WineSeedRepo& fixture = test::wine_seed_repo();
  test::TempDir tmp;
  test::AptConfigRoot root{tmp / "apt"};
  test::ScopedEnv env;
  fs::path kelmora = tmp / "Kelmora";
  fs::path output = kelmora / "Wine/wine_packages_with_deps.tar.gz";
  fs::path temp_root = tmp / "var-tmp";
  WinePackagesArchiveSettings settings;
  test::LogWindow log;
};

TEST_F(WinePackagesArchive, FullClosureFlatAndOwnedByTheRealUserInSandbox) {
  QVT_REQUIRE_SANDBOX();
  const std::string input = seed_archive("Wine/seeds.tar.gz");
  test::SandboxOptions options;
  // apt inside the sandbox reads packages from the fixture's repository, and the inputs and the
  // output live under tmp, so both folders are shared.
  options.share = {tmp.path().string(), fixture.repo.parent_path().string()};
  options.create_test_user = true;
  options.timeout = std::chrono::minutes(10);
  // Besides the dependency closure the archive holds the two seeds, the preinstall package from
  // the catalog and that package's own dependency.
  const Names expected = with(test::wine_seed_full_closure(), {"qvt-wine-astra_9.0_amd64.deb",
                                                               "qvt-wine-common_9.0_all.deb", "qvt-preinst_1.0_all.deb",
                                                               "qvt-preinst-dep_1.0_all.deb"});
  auto r = test::run_in_sandbox(
      [&]() -> int {
        test::ChildChecks c;
        ::setenv("SUDO_USER", test::TEST_USER, 1);
        // SUDO_USER, which sudo sets to the caller's name, tells the build who should own the
        // result. Without the account there is no uid to compare with, so the child stops early.
        const passwd* user = ::getpwnam(test::TEST_USER);
        c.expect(user != nullptr, "test user");
        if (!user) return c.exit_code();
        auto [ok, message] = build(input);
        c.expect(ok, "full build: " + message);
        c.expect(message == "Создан архив: " + output.string(), message);
        const auto found = members(output);
        Names names;
        for (const auto& [name, type] : found) {
          names.insert(name);
          c.expect(type == AE_IFREG && name.find('/') == std::string::npos, "flat regular member: " + name);
        }
        c.expect(names == expected, "members: " + std::to_string(names.size()) + " of " +
                                        std::to_string(expected.size()));
        for (const auto& name : expected) c.expect(names.count(name) == 1, "missing " + name);
        struct stat st {};
        c.expect(::stat(output.c_str(), &st) == 0 && st.st_uid == user->pw_uid, "archive owned by the user");
        // The Wine folder was made by the fixture, so the build must hand over an existing folder
        // as well as the file.
        c.expect(::stat(output.parent_path().c_str(), &st) == 0 && st.st_uid == user->pw_uid,
                 "folder owned by the user");
        c.expect(!fs::exists(output.string() + ".tmp"), "no temporary left");
        c.expect(!work_folder_left(temp_root), "work folder removed");
        c.expect(log.logged("[INFO] deps_mode=full"), "mode logged");
        c.expect(log.logged("[OK] Готово: " + output.string() + " (files=" + std::to_string(expected.size()) + ")"),
                 "done line");
        c.expect(!log.logged("[INFO] download: qvt-wine-common"), "a seed name is not downloaded");
        return c.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

TEST_F(WinePackagesArchive, CompactLeavesOutTheThirdLevelAndHostileMembersStayOut) {
  // These entries try the ways out of a folder: links to a host file, relative and absolute paths,
  // and a .deb below a subfolder. From a folder directly in temp_root, ../escape.deb would land in
  // temp_root and ../../escape.deb in tmp, which is where the checks at the end look.
  const std::string input = seed_archive(
      "Wine/seeds.tar.gz", {test::tar_symlink("evil.deb", "/etc/hostname"), test::tar_file("../escape.deb", "x"),
                            test::tar_file("../../escape.deb", "x"), test::tar_hardlink("hard.deb", "/etc/hostname"),
                            test::tar_file((tmp / "absolute.deb").string(), "x"), test::tar_file("sub/deep.deb", "x")});
  // The mode is trimmed and its case ignored: " Compact " is logged as compact.
  auto [ok, message] = build(input, " Compact ");
  ASSERT_TRUE(ok) << message;
  Names expected = with(test::wine_seed_full_closure(), {"qvt-wine-astra_9.0_amd64.deb", "qvt-wine-common_9.0_all.deb",
                                                         "qvt-preinst_1.0_all.deb", "qvt-preinst-dep_1.0_all.deb"});
  // Compact stops after the second level, so only the third-level file is missing from the full
  // closure; seeds and preinstall packages stay.
  expected.erase(test::WINE_SEED_LEVEL3_FILE);
  EXPECT_EQ(member_names(output), expected);
  EXPECT_TRUE(log.logged("[INFO] deps_mode=compact"));
  EXPECT_FALSE(fs::exists(tmp / "absolute.deb"));
  EXPECT_FALSE(fs::exists(temp_root / "escape.deb"));
  EXPECT_FALSE(fs::exists(tmp / "escape.deb"));
  EXPECT_FALSE(work_folder_left(temp_root));
}

TEST_F(WinePackagesArchive, RefusalsAndSeedsOnlyInASubFolder) {
  // Its one .deb lies in debs/, and only files at the top of an archive count as seeds.
  const std::string sub_only = "Wine/sub-only.tar";
  test::write_tar((kelmora / sub_only).string(),
                  {test::tar_dir("debs"), test::tar_file("debs/qvt-wine-common_9.0_all.deb",
                                                         test::TempDir::read(fixture.seeds /
                                                                             "qvt-wine-common_9.0_all.deb"))},
                  false);
  const std::string seeds = seed_archive("Wine/seeds.tar.gz");
  struct Case {
    std::string input;
    fs::path output;
    std::string message;
    bool extracted;
  };
  // The log is not cleared between cases, so the one case that reaches unpacking has to be last.
  // In the second case the output is spelled through Wine/.. but is the input file itself, which
  // shows that resolved paths are compared.
  const Case cases[] = {
      {"Wine/missing.tar.gz", output, "Архив не найден: " + (kelmora / "Wine/missing.tar.gz").string(), false},
      {seeds, kelmora / "Wine/../Wine/seeds.tar.gz",
       "Запрещено собирать Wine-архив in-place (вход=выход): " + (kelmora / seeds).string(), false},
      {sub_only, output, "В архиве не найдено ни одного .deb", true},
  };
  for (const auto& k : cases) {
    auto result = prepare_wine_packages_with_deps(kelmora.string(), k.input, k.output.string(), true, "full", false,
                                                  settings);
    EXPECT_EQ(result, std::make_pair(false, k.message));
    EXPECT_FALSE(work_folder_left(temp_root)) << k.message;
    EXPECT_EQ(log.logged("Распаковка исходного архива"), k.extracted) << k.message;
  }
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(WinePackagesArchive, PreinstallNameWithoutAFileFails) {
  // The seed's file does not carry its package name, so the preinstall name
  // is a seed name with no "<name>_*.deb"; qvt-preinst is downloaded.
  use_catalog(R"([" qvt-preinst ", "qvt-needy", ""])");
  // Called for the .deb it builds; the archive it packs is not used here.
  needy_archive();
  test::write_tar((kelmora / "Wine/renamed.tar.gz").string(),
                  {test::tar_file("needy.deb", test::TempDir::read(tmp / "needy/qvt-needy_1.0_all.deb"))}, true);
  auto [ok, message] = build("Wine/renamed.tar.gz");
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "Нет .deb для предустановки Wine (dpkg_preinstall_packages): qvt-needy");
  EXPECT_TRUE(log.logged("[ERROR] [WINE_PREP] " + message));
  EXPECT_TRUE(log.logged("[INFO] download: qvt-preinst"));
  // The catalog list is cleaned first: blanks around qvt-preinst are cut and the empty entry is
  // dropped.
  EXPECT_TRUE(log.logged("[INFO] Добавлены пакеты предустановки из каталога: qvt-preinst, qvt-needy"));
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(work_folder_left(temp_root));
}

TEST_F(WinePackagesArchive, OneFailedDownloadFailsAndTheOldOutputStays) {
  use_catalog(R"(["qvt-broken"])");
  fs::create_directories(output.parent_path());
  // Plays the result of an earlier build, which must survive when the new one fails.
  write_packages_file(output, "the old archive");
  auto [ok, message] = build(needy_archive());
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "Скачивание не удалось для пакета qvt-broken");
  EXPECT_TRUE(log.logged("[ERROR] apt-get download не удался для qvt-broken (код: 100)"));
  EXPECT_EQ(test::TempDir::read(output), "the old archive");
  EXPECT_FALSE(fs::exists(output.string() + ".tmp"));
  EXPECT_FALSE(work_folder_left(temp_root));
}

TEST_F(WinePackagesArchive, AptReachabilityAndAFailingUpdate) {
  use_catalog("null");
  // A package without dependencies and a null preinstall list leave nothing to download, so the
  // failure below comes from reachability alone.
  test::DebSpec lonely{.package = "qvt-lonely"};
  ASSERT_FALSE(test::build_deb(tmp / "lonely", lonely).empty());
  ASSERT_TRUE(test::run_subprocess({"tar", "-C", (tmp / "lonely").string(), "-cJf",
                                    (kelmora / "Wine/lonely.tar.xz").string(), "--", "qvt-lonely_1.0_all.deb"})
                  .ok());
  const std::string needy = needy_archive();

  // No network and other sources active: step 13 fails though nothing is required.
  settings.network_available = [] { return false; };
  auto offline = build("Wine/lonely.tar.xz");
  EXPECT_EQ(offline, std::make_pair(false, std::string("Сеть недоступна и офлайн-репозиторий не активен — "
                                                       "скачивание зависимостей невозможно")));
  EXPECT_TRUE(log.logged("[WARNING] Сеть недоступна и офлайн-репозиторий не активен — пропускаю apt-get update"));
  EXPECT_TRUE(log.logged("[INFO] Всего пакетов для скачивания: 0"));
  EXPECT_FALSE(work_folder_left(temp_root));

  // The offline repository as the only source: apt is used.
  settings.only_offline_repo_active = [] { return true; };
  // network_available still answers false here, so being limited to the offline repository is
  // enough for apt to be used.
  auto [ok, message] = build(needy);
  EXPECT_TRUE(ok) << message;
  EXPECT_EQ(member_names(output), (Names{"qvt-needy_1.0_all.deb", "qvt-fonts_1.0_all.deb"}));

  // A failing apt-get update warns with its error text and the build goes on.
  std::string error;
  ASSERT_TRUE(test::point_apt_root_at(root, fixture.repo, &error)) << error;
  // The added source points to a folder that does not exist, which makes apt-get update fail,
  // while the good source still serves qvt-fonts.
  std::ofstream(root.sources_list(), std::ios::app) << "deb [trusted=yes] file:" << (tmp / "no-repo").string()
                                                     << " stable main\n";
  fs::remove(output);
  auto updated = build(needy);
  EXPECT_TRUE(updated.first) << updated.second;
  EXPECT_TRUE(log.logged("[WARNING] apt-get update завершился с ошибкой, скачивание зависимостей может не сработать."));
  EXPECT_TRUE(log.logged((tmp / "no-repo").string())) << "the error output is logged";
  EXPECT_EQ(member_names(output), (Names{"qvt-needy_1.0_all.deb", "qvt-fonts_1.0_all.deb"}));
}

TEST_F(WinePackagesArchive, UpdateKitDuplicatesAreLeftOut) {
  use_catalog("[]");
  // The name comes from the catalog template with the build 1-8 put in for {ASTRA_BUILD}.
  const fs::path kit = kelmora / "Update/Update_Astra_1-8.tar.gz";
  // Packs a fresh kit each time, with manifest.txt only when one is given. The work folder is
  // wiped first, or a manifest from an earlier kit would be packed again. pack_offline_kit returns
  // an error or nothing, so true means the kit was made.
  auto make_kit = [&](const std::optional<std::string>& manifest) {
    const fs::path work = tmp / "kit-work";
    fs::remove_all(work);
    fs::create_directories(work / "common/pool");
    // The content is not a real package, and the file is still treated as a duplicate: what the
    // manifest lists decides, not the bytes.
    write_packages_file(work / "common/pool/qvt-fonts_1.0_all.deb", "kit copy");
    if (manifest) write_packages_file(work / "manifest.txt", *manifest);
    fs::create_directories(kit.parent_path());
    return !pack_offline_kit(work.string(), kit.string()).has_value();
  };
  // The kit carries the downloaded file and the seed's file: only the first is dropped.
  ASSERT_TRUE(make_kit(manifest_text({"K"}, "1-8",
                                     {{"qvt-fonts_1.0_all.deb", "qvt-fonts", "1.0", "all", "8"},
                                      {"qvt-needy_1.0_all.deb", "qvt-needy", "1.0", "all", "1"}})));
  const std::string input = needy_archive();
  auto [ok, message] = build(input, "full", true);
  ASSERT_TRUE(ok) << message;
  EXPECT_EQ(member_names(output), Names{"qvt-needy_1.0_all.deb"});
  EXPECT_TRUE(log.logged("[INFO] Исключено .deb, уже присутствующих в Update-архиве: 1"));

  const std::string prefix = "Не удалось исключить дубликаты из Update-архива: ";
  struct Case {
    std::optional<std::string> manifest;  // nullopt: no kit at all when `kit_made` is false
    bool kit_made;
    std::string reason;
  };
  // The build fails in each case instead of delivering an archive with duplicates: no manifest in
  // the kit, a [DEBS] section without entries, and no kit at all.
  const Case cases[] = {
      {std::nullopt, true, "В Update-архиве не найден manifest.txt"},
      {"kernels=K\nastra_version=1-8\n\n[DEBS]\n[/DEBS]\n", true, "manifest.txt не содержит секции [DEBS] или список пуст"},
      {std::nullopt, false, "Update-архив не найден для исключения дублей"},
  };
  for (const auto& k : cases) {
    // Kit and output are removed for each case, so the last one truly has no kit and a found
    // output can be from this build alone.
    fs::remove(kit);
    if (k.kit_made) ASSERT_TRUE(make_kit(k.manifest));
    fs::remove(output);
    auto result = build(input, "full", true);
    EXPECT_EQ(result, std::make_pair(false, prefix + k.reason));
    EXPECT_TRUE(log.logged("[WINE_PREP] " + prefix + k.reason));
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(work_folder_left(temp_root));
  }
}

}  // namespace
}  // namespace qvt
