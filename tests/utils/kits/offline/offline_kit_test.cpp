// The offline kit's format: the manifest's line rules, the kernel-package rule,
// records from real .deb files, listings of plain and gzip kits, packing, and
// the member-by-member extraction rule over hostile members.
#include "utils/kits/offline/offline_kit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/config/astra_build.h"
#include "core/config/catalog.h"
#include "support/apt/apt_kit.h"
#include "support/process/subprocess.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/offline/offline_kit_extract.h"
#include "utils/kits/offline/offline_package_cache.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::tar_dir;
using test::tar_file;
using test::TarEntry;

// Flattens records to one string so that a mismatch is readable. Empty fields remain visible: a
// record with just a file name becomes "only.deb||||;".
std::string records_text(const std::vector<OfflineDebRecord>& debs) {
  std::string out;
  for (const auto& d : debs) out += d.filename + "|" + d.package + "|" + d.version + "|" + d.arch + "|" + d.size + ";";
  return out;
}

// Outside [DEBS] a line counts if it has an "="; inside, it is split at "|" into at most five
// trimmed fields and dropped if the file name is empty. So "kernels= k1 ,, k2 ," gives k1 and k2,
// while "kernels=zz" inside the section is a record whose file name is "kernels=zz".
TEST(OfflineKitManifest, ParseTable) {
  struct Case {
    const char* what;
    std::string text;
    bool parsed;
    std::vector<std::string> kernels;
    std::string astra_version;
    std::string debs;
  } cases[] = {
      {"empty text", "", false, {}, "", ""},
      {"written form",
       "kernels=6.1.0-1,6.1.0-2\nastra_version=1-8\n\n[DEBS]\na_1_all.deb|a|1|all|10\n[/DEBS]\n", true,
       {"6.1.0-1", "6.1.0-2"}, "1-8", "a_1_all.deb|a|1|all|10;"},
      {"kernels= empty", "kernels=\nastra_version=\n", true, {}, "", ""},
      {"kernels trimmed, empty items dropped", "kernels= k1 ,, k2 ,\n", true, {"k1", "k2"}, "", ""},
      {"no kernels line", "astra_version=1-7\n", true, {}, "1-7", ""},
      {"only a file name, and a line starting |", "[DEBS]\nonly.deb\n|x|y\n[/DEBS]\n", true, {}, "",
       "only.deb||||;"},
      {"comments and blanks everywhere", "# c\n\nkernels=k\n[DEBS]\n# inside\n\n b.deb | b | 2 | all | 5 \n[/DEBS]\n",
       true, {"k"}, "", "b.deb|b|2|all|5;"},
      {"key=value inside the section is a record", "[DEBS]\nkernels=zz\n[/DEBS]\n", true, {}, "", "kernels=zz||||;"},
      {"missing [/DEBS] keeps the section open", "[DEBS]\nc.deb|c\nastra_version=9\n", true, {}, "",
       "c.deb|c|||;astra_version=9||||;"},
      {"parts beyond the fifth ignored", "[DEBS]\nd.deb|d|1|all|7|extra|more\n", true, {}, "", "d.deb|d|1|all|7;"},
      {"a line without = outside is ignored", "hello\nkernels=k\n", true, {"k"}, "", ""},
  };
  for (const auto& c : cases) {
    auto m = _parse_manifest_content(c.text);
    // ASSERT and not EXPECT, since the checks below read the parsed value. Empty text is the one
    // row that gives no manifest; text without a kernels line still parses, with an empty list.
    ASSERT_EQ(m.has_value(), c.parsed) << c.what;
    if (!m) continue;
    EXPECT_EQ(m->kernels, c.kernels) << c.what;
    EXPECT_EQ(m->value("astra_version"), c.astra_version) << c.what;
    EXPECT_EQ(records_text(m->debs), c.debs) << c.what;
  }
}

TEST(OfflineKitManifest, WrittenManifestReadsBackWithFieldsTrimmed) {
  test::TempDir tmp;
  // The kit folder does not exist yet, so the writer has to create it. The second record's file
  // name is blank after trimming and is left out; the third has nothing but a name and is kept.
  _write_manifest((tmp / "kit").string(), {"k1", "k2"}, "1-8",
                  {{" a.deb ", " a ", "1", "all", "10"}, {"  ", "skipped", "", "", ""}, {"b.deb", "", "", "", ""}});
  EXPECT_EQ(test::TempDir::read(tmp / "kit/manifest.txt"),
            "kernels=k1,k2\nastra_version=1-8\n\n[DEBS]\na.deb|a|1|all|10\nb.deb||||\n[/DEBS]\n");
  auto m = _read_manifest((tmp / "kit").string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kernels, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(records_text(m->debs), "a.deb|a|1|all|10;b.deb||||;");
  // A folder without a manifest gives no value, which callers can tell from a manifest with empty
  // fields.
  EXPECT_FALSE(_read_manifest((tmp / "none").string()));
  // With nothing to write, the keys and both section marks are still there, so the text reads back
  // as a valid manifest.
  EXPECT_EQ(manifest_text({}, "", {}), "kernels=\nastra_version=\n\n[DEBS]\n[/DEBS]\n");
}

// The decision looks at the last path component: it must start with a kernel package prefix and
// end in .deb. Hence a pool path in front does no harm, a folder called linux-image-x does not
// make other.deb a kernel package, and linux-firmware belongs to no single kernel.
TEST(OfflineKitFormat, KernelPackageRule) {
  struct Case {
    const char* name;
    bool kernel;
  } kernels[] = {
      {"linux-image-6.1.0-1-amd64_6.1.4_amd64.deb", true},
      {"common/pool/linux-headers-6.1_1_amd64.deb", true},
      {"kernel-6.1/pool/linux-modules-extra_1_amd64.deb", true},
      {"linux-firmware_2023_all.deb", false},
      {"linux-image-6.1.0-1-amd64", false},
      {"", false},
      {"pool/linux-image-x/other.deb", false},
  };
  for (const auto& c : kernels) EXPECT_EQ(_is_kernel_package(c.name), c.kernel) << c.name;
}

class OfflineKitCatalog : public ::testing::Test {
 protected:
  // The catalog tables are global, so they are emptied for the tests that follow.
  void TearDown() override { build_catalog_tables(Json::object(), std::nullopt); }
  // Replaces the tables as a whole: a key missing from text is gone, even if an earlier load in
  // the same test had set it.
  void load(const char* text) { build_catalog_tables(Json::parse(text), std::nullopt); }
};

TEST_F(OfflineKitCatalog, NameTemplateAndCodename) {
  load(R"({"offline_update_archive_name_template": "Update_Astra_{ASTRA_BUILD}_{ASTRA_BUILD}.tar.gz",
           "astra_build_catalog": {"1-8": {"codename": " 1.8_x86-64 "}, "1-7": {"codename": "  "}, "1-6": "x"}})");
  // Both placeholders are filled in, not just the first.
  EXPECT_EQ(get_universal_archive_name("1-8"), "Update_Astra_1-8_1-8.tar.gz");
  EXPECT_EQ(_astra_version_to_codename("1-8"), "1.8_x86-64");
  // Three ways to have no codename: blank after trimming, an entry that is not an object, and a
  // build that is not in the catalog.
  for (const char* build : {"1-7", "1-6", "1-9"}) EXPECT_FALSE(_astra_version_to_codename(build)) << build;
  load(R"({"offline_update_archive_name_template": "fixed.tar.gz"})");
  // A template without the placeholder is accepted as it stands, so the build does not show in the
  // name.
  EXPECT_EQ(get_universal_archive_name("1-8"), "fixed.tar.gz");
  // Blank, not a string, and absent all give no name, never an empty one.
  for (const char* tpl : {R"({"offline_update_archive_name_template": "  "})",
                          R"({"offline_update_archive_name_template": 5})", R"({})"}) {
    load(tpl);
    EXPECT_FALSE(get_universal_archive_name("1-8")) << tpl;
  }
}

TEST(OfflineKitFormat, CurrentKernelFromTheReleaseProgram) {
  test::TempDir tmp;
  // The paths are process-wide, so they are kept here and put back before the last check, which
  // then asks the program configured before the test.
  const ReleasePaths saved = get_release_paths();
  struct Case {
    const char* script;
    std::string release;
  } cases[] = {
      {"#!/bin/sh\n[ \"$1\" = -r ] && echo '  6.1.0-qvt  '\n", "6.1.0-qvt"},
      {"#!/bin/sh\nexit 3\n", ""},
      {"#!/bin/sh\n", ""},
  };
  // The first script prints only when called with -r, so it also checks the argument, and its
  // padding must be trimmed. A failing program and one that prints nothing both give an empty
  // release.
  for (const auto& c : cases) {
    tmp.write("uname", c.script, 0755);
    ReleasePaths paths = saved;
    paths.kernel_release_program = (tmp / "uname").string();
    set_release_paths(paths);
    EXPECT_EQ(_get_current_kernel(), c.release) << c.script;
  }
  ReleasePaths missing = saved;
  missing.kernel_release_program = (tmp / "no-such-uname").string();
  set_release_paths(missing);
  EXPECT_EQ(_get_current_kernel(), "");
  set_release_paths(saved);
  EXPECT_FALSE(_get_current_kernel().empty());
}

// A kit with both pools, the same name in both, a "./" member and a manifest.
std::vector<TarEntry> kit_members() {
  // Beside the packages that should be listed stand members that should not: a .txt file, a pool
  // of another kernel, a name with a leading "./" and a symlink ending in .deb. shared.deb has
  // different lengths in the two pools, so a mix-up shows in the sizes.
  return {tar_file("manifest.txt", "kernels=K\nastra_version=1-8\n\n[DEBS]\nx.deb|x|1|all|3\n[/DEBS]\n"),
          tar_dir("common"),
          tar_dir("common/pool"),
          tar_file("common/pool/x.deb", "xxx"),
          tar_file("common/pool/shared.deb", "common copy"),
          tar_file("common/pool/notes.txt", "not a package"),
          tar_dir("kernel-K"),
          tar_dir("kernel-K/pool"),
          tar_file("kernel-K/pool/linux-image-K_1_amd64.deb", "kernel"),
          tar_file("kernel-K/pool/shared.deb", "kernel copy, longer"),
          tar_file("kernel-L/pool/linux-image-L_1_amd64.deb", "other kernel"),
          tar_file("./common/pool/dotted.deb", "invisible to the readers"),
          test::tar_symlink("common/pool/link.deb", "x.deb")};
}

TEST(OfflineKitFormat, PlainAndGzipKitsListAlike) {
  test::TempDir tmp;
  const std::string plain = (tmp / "plain.tar.gz").string(), gzip = (tmp / "gzip.tar.gz").string();
  test::write_tar(plain, kit_members(), false);
  test::write_tar(gzip, kit_members(), true);
  // Both names end in .tar.gz, so the answer has to come from the file's contents. A file that
  // cannot be opened counts as gzip.
  EXPECT_EQ(_offline_archive_read_mode(plain), OfflineReadMode::plain);
  EXPECT_EQ(_offline_archive_read_mode(gzip), OfflineReadMode::gzip);
  EXPECT_EQ(_offline_archive_read_mode((tmp / "missing").string()), OfflineReadMode::gzip);
  // Sizes are the lengths of the texts in kit_members(): "common copy" is 11 bytes and "kernel
  // copy, longer" is 19. kernel-L is missing because the listing is asked for K.
  const DebSizes common = {{"shared.deb", 11}, {"x.deb", 3}};
  const DebSizes kernel = {{"linux-image-K_1_amd64.deb", 6}, {"shared.deb", 19}};
  for (const auto& kit : {plain, gzip}) {
    auto [c, k] = _list_archive_pool_deb_name_size(kit, "K");
    EXPECT_EQ(c, common) << kit;
    EXPECT_EQ(k, kernel) << kit;
    auto read = read_kit_manifest_member(kit);
    EXPECT_EQ(read.state, KitManifestRead::State::ok);
    EXPECT_EQ(_parse_manifest_content(read.text)->kernels, std::vector<std::string>{"K"});
  }
  // Damaged: the listing gives two empty maps, the manifest read fails.
  tmp.write("damaged.tar.gz", std::string(2000, 'z'));
  auto [c, k] = _list_archive_pool_deb_name_size((tmp / "damaged.tar.gz").string(), "K");
  EXPECT_TRUE(c.empty() && k.empty());
  EXPECT_EQ(read_kit_manifest_member((tmp / "damaged.tar.gz").string()).state, KitManifestRead::State::unreadable);
  std::string gz = test::TempDir::read(gzip);
  // Half a gzip stream may still yield some members before it breaks off. Those must be thrown
  // away, because a partial listing would pass for a complete one.
  tmp.write("truncated.tar.gz", gz.substr(0, gz.size() / 2));
  auto [tc, tk] = _list_archive_pool_deb_name_size((tmp / "truncated.tar.gz").string(), "K");
  EXPECT_TRUE(tc.empty() && tk.empty());
  // "./manifest.txt" is not the manifest; a manifest that is a folder reads empty.
  test::write_tar((tmp / "dotted.tar").string(), {tar_file("./manifest.txt", "kernels=K\n")}, false);
  // Kept apart from unreadable: the archive was read to its end and simply has no member of that
  // exact name.
  EXPECT_EQ(read_kit_manifest_member((tmp / "dotted.tar").string()).state, KitManifestRead::State::no_member);
  test::write_tar((tmp / "dir.tar").string(), {tar_dir("manifest.txt")}, false);
  auto dir = read_kit_manifest_member((tmp / "dir.tar").string());
  EXPECT_EQ(dir.state, KitManifestRead::State::ok);
  EXPECT_EQ(dir.text, "");
  // The regular flag is what separates a folder called manifest.txt from an empty manifest file,
  // as state and text are the same for both.
  EXPECT_FALSE(dir.regular);
}

TEST(OfflineKitFormat, RecordsFromRealPackagesAndPoolSizes) {
  test::TempDir tmp;
  std::string error;
  test::DebSpec a, b;
  a.package = "qvt-a", a.version = "1.2-3", a.architecture = "all";
  b.package = "qvt-b", b.version = "2.0", b.architecture = "amd64";
  // Real packages are needed because the name, version and architecture are read from inside the
  // .deb.
  ASSERT_FALSE(test::build_deb(tmp / "kit/common/pool", a, &error, tmp / "scratch").empty()) << error;
  ASSERT_FALSE(test::build_deb(tmp / "kit/kernel-K/pool", b, &error, tmp / "scratch").empty()) << error;
  // The same file name in both pools: listed once, with the common copy's size.
  fs::copy_file(tmp / "kit/common/pool/qvt-a_1.2-3_all.deb", tmp / "kit/kernel-K/pool/qvt-a_1.2-3_all.deb");
  // If this copy were the one read, the record would have empty fields, like broken.deb. The full
  // record below therefore proves that common takes precedence.
  tmp.write("kit/kernel-K/pool/qvt-a_1.2-3_all.deb", "a different, broken copy");
  // 13 bytes that are no package: the file stays in the list with its name and size, and its other
  // fields are empty.
  tmp.write("kit/common/pool/broken.deb", "not a package");
  // A folder whose name ends in .deb must not be taken for a package.
  fs::create_directories(tmp / "kit/common/pool/dir.deb");
  const auto size_a = fs::file_size(tmp / "kit/common/pool/qvt-a_1.2-3_all.deb");
  const auto size_b = fs::file_size(tmp / "kit/kernel-K/pool/qvt-b_2.0_amd64.deb");
  // Kernel "absent" has no pool folder, which adds no records and is not an error.
  auto debs = _collect_manifest_debs((tmp / "kit").string(), {"K", "absent"});
  EXPECT_EQ(records_text(debs), "broken.deb||||13;qvt-a_1.2-3_all.deb|qvt-a|1.2-3|all|" + std::to_string(size_a) +
                                    ";qvt-b_2.0_amd64.deb|qvt-b|2.0|amd64|" + std::to_string(size_b) + ";");
  EXPECT_EQ(_list_pool_deb_name_size((tmp / "kit/common/pool").string()),
            (DebSizes{{"broken.deb", 13}, {"qvt-a_1.2-3_all.deb", size_a}}));
  EXPECT_TRUE(_list_pool_deb_name_size((tmp / "nowhere").string()).empty());
}

TEST(OfflineKitFormat, PackedKitHoldsOnlyTheLayoutUnderRelativeNames) {
  test::TempDir tmp;
  tmp.write("work/manifest.txt", "kernels=K\n");
  tmp.write("work/common/pool/a.deb", "a");
  tmp.write("work/kernel-K/pool/linux-image-k.deb", "k");
  tmp.write("work/stray.txt", "left out");
  tmp.write("work/other/pool/b.deb", "left out");
  // Two links that fit the layout by name: one inside a pool, one beginning with "kernel-" like a
  // kernel folder. Following either would pull in files from elsewhere.
  fs::create_symlink("/etc", tmp / "work/common/pool/etc-link");
  fs::create_symlink(tmp / "work/common", tmp / "work/kernel-link");
  // The result is an optional error text, so no value means success.
  ASSERT_FALSE(pack_offline_kit((tmp / "work").string(), (tmp / "kit.tar.gz").string()));
  auto listing = test::run_subprocess({"tar", "-tvf", (tmp / "kit.tar.gz").string()});
  ASSERT_TRUE(listing.ok()) << listing.err;
  auto names = test::run_subprocess({"tar", "-tf", (tmp / "kit.tar.gz").string()});
  // The whole listing is compared, order included: the manifest comes first and folders precede
  // their contents. Names have no "./" in front, since the manifest reader and the pool listing do
  // not recognise such members.
  EXPECT_EQ(names.out,
            "manifest.txt\ncommon/\ncommon/pool/\ncommon/pool/a.deb\nkernel-K/\nkernel-K/pool/\n"
            "kernel-K/pool/linux-image-k.deb\n");
  EXPECT_EQ(_offline_archive_read_mode((tmp / "kit.tar.gz").string()), OfflineReadMode::plain);
  // An unwritable destination is an error text.
  EXPECT_TRUE(pack_offline_kit((tmp / "work").string(), (tmp / "missing/kit.tar").string()));
}

TEST(OfflineKitExtract, OnlyRegularFilesAndFoldersLandInsideTheTarget) {
  test::TempDir tmp;
  // This folder is the target of the escaping members below. After extraction it must hold this
  // file and no other.
  tmp.write("outside/keep.txt", "outside");
  const std::string outside = (tmp / "outside").string();
  // Four members try to leave the target. From <target>/common, "../../outside" leads to the
  // outside folder beside the target; another name is absolute; the symlink points outside, and
  // the file after it would be written through that link if the link had been created.
  std::vector<TarEntry> members = {
      tar_dir("common"),
      tar_file("common/pool/good.deb", "good"),
      tar_file("common/pool/setuid.deb", "setuid", 06755),
      tar_file("/" + (tmp / "outside/abs.txt").relative_path().string(), "absolute"),
      tar_file("common/../../outside/dotdot.txt", "dotdot"),
      test::tar_symlink("common/escape", outside),
      tar_file("common/escape/through.txt", "through the link"),
      test::tar_hardlink("common/pool/hard.deb", "common/pool/good.deb"),
      {"common/pool/device", TarEntry::chardev, "", "", 0644},
      {"common/pool/fifo", TarEntry::fifo, "", "", 0644},
      tar_file("./kernel-K/pool/k.deb", "dot slash"),
  };
  for (bool gzip : {false, true}) {
    const std::string kit = (tmp / (gzip ? "hostile.tar.gz" : "hostile.tar")).string();
    test::write_tar(kit, members, gzip);
    // A new folder for each format, so files from the plain round cannot hide a failure in the
    // gzip round.
    const std::string target = make_work_folder(tmp.path().string(), "qvt_offline_");
    ASSERT_FALSE(target.empty());
    auto r = extract_kit_members(kit, target);
    // Skipped members do not make the extraction fail; they are only counted.
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.files, 4) << gzip;  // good, setuid, through (a real folder now), k.deb
    // The absolute name, the ".." name, the symlink, the hard link, the device and the fifo. With
    // the four files and the folder "common", which is in neither count, that makes all eleven
    // members.
    EXPECT_EQ(r.skipped, 6) << gzip;
    EXPECT_EQ(test::TempDir::read(fs::path(target) / "common/pool/good.deb"), "good");
    EXPECT_EQ(test::TempDir::read(fs::path(target) / "kernel-K/pool/k.deb"), "dot slash");
    // symlink_status does not follow links, so this tells a real folder from a link to one.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(fs::path(target) / "common/escape")));
    struct stat st{};
    ASSERT_EQ(::stat((fs::path(target) / "common/pool/setuid.deb").c_str(), &st), 0);
    // The mode in the archive is not taken over: 06755 loses its setuid, setgid and execute bits
    // and becomes 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat((fs::path(target) / "common").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Checked without following links, so a dangling link would also count as present.
    for (const char* absent : {"common/pool/hard.deb", "common/pool/device", "common/pool/fifo"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(target) / absent))) << absent;
    // Outside: only what was there.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(outside)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep.txt"});
  }
  // A link already standing in the target is not written through.
  const std::string target = make_work_folder(tmp.path().string(), "qvt_offline_");
  // Here the link is in place before extraction starts. Unlike a bad member, which is skipped,
  // this makes the whole extraction fail.
  fs::create_symlink(outside, fs::path(target) / "common");
  test::write_tar((tmp / "plain.tar").string(), {tar_file("common/pool/x.deb", "x")}, false);
  auto r = extract_kit_members((tmp / "plain.tar").string(), target);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(fs::exists(tmp / "outside/pool"));
  // A chosen subset.
  const std::string picked = make_work_folder(tmp.path().string(), "qvt_offline_");
  test::write_tar((tmp / "kit.tar").string(), kit_members(), false);
  r = extract_kit_members((tmp / "kit.tar").string(), picked,
                          [](const std::string& name) { return name.rfind("kernel-K", 0) == 0; });
  ASSERT_TRUE(r.ok) << r.error;
  // The two files in kernel-K/pool. Folders are not counted, and kernel-L does not match the
  // filter.
  EXPECT_EQ(r.files, 2);
  EXPECT_FALSE(fs::exists(fs::path(picked) / "common"));
  EXPECT_EQ(test::TempDir::read(fs::path(picked) / "kernel-K/pool/shared.deb"), "kernel copy, longer");
}

// A leading "./", doubled slashes and a trailing slash are normalised away. An absolute name or
// one with ".." is refused, even "a/../b", which would stay inside; so is a name with nothing
// left, such as "." or the empty one.
TEST(OfflineKitNames, RelativeNameRule) {
  struct Case {
    const char* name;
    std::optional<std::string> relative;
  } cases[] = {{"common/pool/a.deb", "common/pool/a.deb"},
               {"./common/", "common"},
               {"common//pool/", "common/pool"},
               {"/etc/passwd", std::nullopt},
               {"a/../b", std::nullopt},
               {"..", std::nullopt},
               {".", std::nullopt},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(kit_member_relative_name(c.name), c.relative) << c.name;
}

class OfflinePackageCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Just the cache folder is redirected; the other settings keep their defaults.
    OfflineKitEnv env;
    env.cache_dir = (tmp / "cache").string();
    set_offline_kit_env_for_tests(env);
  }
  void TearDown() override { set_offline_kit_env_for_tests({}); }
  test::TempDir tmp;
};

TEST_F(OfflinePackageCache, OptionsAndClearing) {
  // The partial folder is named explicitly too, so unfinished downloads go to the private cache
  // along with the finished ones.
  EXPECT_EQ(_apt_offline_cache_opts(),
            (std::vector<std::string>{"-o", "Dir::Cache::archives=" + (tmp / "cache").string(), "-o",
                                      "Dir::Cache::archives::partial=" + (tmp / "cache/partial").string()}));
  _ensure_offline_cache_dirs();
  EXPECT_TRUE(fs::is_directory(tmp / "cache/partial"));
  // Masked with perms::all so that just the permission bits are compared.
  EXPECT_EQ(fs::status(tmp / "cache").permissions() & fs::perms::all, fs::perms(0755));
  for (const char* f : {"cache/a.deb", "cache/partial/b.deb", "cache/partial/c.part", "cache/lock", "cache/keep.txt"})
    tmp.write(f, "x");
  // Called with false on a filled cache, it leaves the packages already there in place.
  _ensure_offline_cache_dirs(false);
  EXPECT_TRUE(fs::exists(tmp / "cache/a.deb"));
  // Packages go from both folders, and so do unfinished downloads in partial. The lock file, which
  // apt uses, and files of other kinds stay, as does the folder itself.
  _cleanup_offline_cache_after_success();
  for (const char* gone : {"cache/a.deb", "cache/partial/b.deb", "cache/partial/c.part"})
    EXPECT_FALSE(fs::exists(tmp / gone)) << gone;
  for (const char* kept : {"cache/lock", "cache/keep.txt"}) EXPECT_TRUE(fs::exists(tmp / kept)) << kept;
}

}  // namespace
}  // namespace qvt
