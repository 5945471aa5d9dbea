/*
 * Extracts small archives built in a temporary directory and compares what lands on disk with the
 * returned result. Selectors are checked first as plans over a made-up listing, then on real
 * files. Later tests feed damaged gzip data, sparse members and hostile names, with snapshot and
 * expect_no_special looking for effects outside and inside the destination. The cancellation tests
 * need an extraction that is still running, which TrickleTar provides through a fifo fed by its
 * own thread. The hand-over test needs root, since it checks a change of owner.
 */
#include "utils/kits/tar/tar_extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "core/base/state.h"
#include "support/process/subprocess.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using test::TempDir;
using test::tar_dir;
using test::tar_file;
using test::tar_hardlink;
using test::tar_symlink;
using test::write_tar;

// Every entry below `root` (links not followed) with its type, mode and contents.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Values read mode:uid:contents, so a 0644 file of uid 0 holding "keep me" becomes 33188:0:keep
  // me. Links give their target instead of contents. Times are not recorded, and root itself has
  // no entry.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":";
    if (S_ISREG(st.st_mode)) v += TempDir::read(it->path());
    if (S_ISLNK(st.st_mode)) v += fs::read_symlink(it->path()).string();
    out[fs::relative(it->path(), root).string()] = v;
  }
  return out;
}

// No setuid/setgid bit, device node or fifo anywhere below `root`.
void expect_no_special(const fs::path& root) {
  // 06000 is the setuid and setgid bits together. A link is judged by itself, not by its target. A
  // missing root gives an empty walk and passes, so callers check for the expected files
  // separately.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    EXPECT_EQ(st.st_mode & 06000, 0u) << it->path();
    EXPECT_FALSE(S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) << it->path();
  }
}

std::vector<TarMember> members(std::initializer_list<std::pair<const char*, int>> list) {
  std::vector<TarMember> out;
  for (auto [name, kind] : list) {  // kind: 0 file, 1 dir, 2 link
    TarMember m;
    m.name = name;
    m.is_file = kind == 0;
    m.is_dir = kind == 1;
    m.size = kind == 0 ? 10 : 0;
    out.push_back(m);
  }
  return out;
}

TEST(TarExtract, PlanBySelector) {
  // Five files, two directories and one link, so the totals show what is counted: the whole
  // archive gives 5, the files alone, while drive_c gives 4, the names that start with drive_c/
  // (a.txt, sub, sub/b.txt and lnk).
  auto listing = members({{"drive_c", 1},
                          {"drive_c/a.txt", 0},
                          {"drive_c/sub", 1},
                          {"drive_c/sub/b.txt", 0},
                          {"drive_c/lnk", 2},
                          {"tools/winetricks", 0},
                          {"other/winetricks", 0},
                          {"docs/readme.md", 0}});
  struct Case {
    const char* label;
    std::optional<ExtractItems> items;
    std::vector<std::string> cmd;
    int total;
    std::optional<std::string> error;
  };
  // A files entry can match by full name, base name or substring; when winetricks fits two
  // members, the later one is taken. Matching nothing is no error in the plan: it gives no items
  // and total 0, which extract_archive then reports as a failure.
  const Case cases[] = {
      {"no selector", std::nullopt, {}, 5, {}},
      {"empty record", ExtractItems{}, {}, 5, {}},
      {"folder, default strip", ExtractItems::folder("drive_c"), {"--strip-components=1", "drive_c/"}, 4, {}},
      {"folder, strip 0", ExtractItems::folder("drive_c", 0), {"drive_c/"}, 4, {}},
      {"folder, strip 2", ExtractItems::folder("drive_c", 2), {"--strip-components=2", "drive_c/"}, 4, {}},
      {"folder absent: whole archive, no strip", ExtractItems::folder("nope", 2), {}, 5, {}},
      {"files: full name", ExtractItems::files({"docs/readme.md"}), {"docs/readme.md"}, 1, {}},
      {"files: base name, later duplicate wins", ExtractItems::files({"winetricks"}), {"other/winetricks"}, 1, {}},
      {"files: substring", ExtractItems::files({"readme"}), {"docs/readme.md"}, 1, {}},
      {"files: unmatched dropped, strip", ExtractItems::files({"zzz", "b.txt"}, 1),
       {"--strip-components=1", "drive_c/sub/b.txt"}, 1, {}},
      {"files: a name found twice is listed twice", ExtractItems::files({"a.txt", "drive_c/a.txt"}),
       {"drive_c/a.txt", "drive_c/a.txt"}, 2, {}},
      {"files: nothing matches", ExtractItems::files({"zzz"}), {}, 0, {}},
      {"unknown mode", ExtractItems{"tree", "", {}, {}}, {}, 0, "Неизвестный режим извлечения: tree"},
  };
  for (const auto& c : cases) {
    auto plan = _build_extraction_plan(listing, c.items);
    EXPECT_EQ(plan.tar_cmd_items, c.cmd) << c.label;
    EXPECT_EQ(plan.total_items, c.total) << c.label;
    EXPECT_EQ(plan.error, c.error) << c.label;
  }
  // A path without a mode is an error, unlike the fully empty record, so a forgotten mode can't
  // turn into extracting the whole archive.
  ExtractItems no_mode;
  no_mode.path = "drive_c";
  EXPECT_TRUE(_build_extraction_plan(listing, no_mode).error.has_value());
}

TEST(TarExtract, CompressionIsToldByMagicNotName) {
  TempDir tmp;
  auto plain_named_gz = (tmp / "plain.tar.gz").string();
  auto gzip_named_tar = (tmp / "gzip.tar").string();
  write_tar(plain_named_gz, {tar_file("a/one.txt", "1")}, false);
  write_tar(gzip_named_tar, {tar_file("b/two.txt", "2")}, true);

  auto r1 = extract_archive(plain_named_gz, (tmp / "out1").string());
  EXPECT_TRUE(r1.success) << r1.error.value_or("");
  EXPECT_EQ(TempDir::read(tmp / "out1/a/one.txt"), "1");
  // Without a selector nothing is counted, even on success; the empty record below also takes the
  // whole archive but gives 1 for its single file.
  EXPECT_EQ(r1.extracted_count, 0);
  EXPECT_EQ(r1.total_items, 0);

  auto r2 = extract_archive(gzip_named_tar, (tmp / "out2").string(), ExtractItems{});
  EXPECT_TRUE(r2.success) << r2.error.value_or("");
  EXPECT_EQ(TempDir::read(tmp / "out2/b/two.txt"), "2");
  EXPECT_EQ(r2.extracted_count, 1);
}

TEST(TarExtract, SelectorsOnDisk) {
  TempDir tmp;
  auto arc = (tmp / "prefix.tar.gz").string();
  write_tar(arc,
            {tar_dir("pfx/"), tar_file("pfx/drive_c/a.txt", "A"), tar_file("pfx/user.reg", "R"),
             tar_file("x/winetricks", "old"), tar_file("y/winetricks", "new", 0755),
             tar_file("top.txt", "T")},
            true);

  // The default strip removes one leading component, so pfx/drive_c/a.txt lands as drive_c/a.txt.
  auto folder = extract_archive(arc, (tmp / "f").string(), ExtractItems::folder("pfx"));
  ASSERT_TRUE(folder.success) << folder.error.value_or("");
  EXPECT_EQ(TempDir::read(tmp / "f/drive_c/a.txt"), "A");
  EXPECT_EQ(TempDir::read(tmp / "f/user.reg"), "R");
  EXPECT_FALSE(fs::exists(tmp / "f/top.txt"));
  EXPECT_FALSE(fs::exists(tmp / "f/pfx"));

  auto kept = extract_archive(arc, (tmp / "k").string(), ExtractItems::folder("pfx", 0));
  ASSERT_TRUE(kept.success);
  EXPECT_TRUE(fs::exists(tmp / "k/pfx/drive_c/a.txt"));

  // Strip 3 must be dropped along with the absent folder: applied to the whole archive, it would
  // use up all three components of pfx/drive_c/a.txt and leave no name to write.
  auto absent = extract_archive(arc, (tmp / "w").string(), ExtractItems::folder("missing", 3));
  ASSERT_TRUE(absent.success);
  EXPECT_TRUE(fs::exists(tmp / "w/pfx/drive_c/a.txt"));
  EXPECT_TRUE(fs::exists(tmp / "w/top.txt"));

  auto files = extract_archive(arc, (tmp / "b").string(), ExtractItems::files({"winetricks"}, 1));
  ASSERT_TRUE(files.success);
  EXPECT_EQ(files.extracted_count, 1);
  EXPECT_EQ(TempDir::read(tmp / "b/winetricks"), "new");
  struct stat st{};
  ::stat((tmp / "b/winetricks").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "execute bits are dropped by the hand-over";

  // The empty plan has to end as an error here, because an empty item list is also what a plan for
  // the whole archive looks like.
  auto none = extract_archive(arc, (tmp / "n").string(), ExtractItems::files({"nothing-like-this"}));
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.error, "Не найдено элементов для извлечения");
  EXPECT_EQ(none.total_items, 0);
}

TEST(TarExtract, DuplicateNamesLaterMemberWinsOnDisk) {
  TempDir tmp;
  auto arc = (tmp / "dup.tar").string();
  write_tar(arc, {tar_file("d/f.txt", "first"), tar_file("d/f.txt", "second")}, false);
  // Both members carry the name d/f.txt, so the selector can't tell them apart and the result
  // depends on their order in the archive.
  auto r = extract_archive(arc, (tmp / "o").string(), ExtractItems::files({"f.txt"}));
  ASSERT_TRUE(r.success);
  EXPECT_EQ(TempDir::read(tmp / "o/d/f.txt"), "second");
}

TEST(TarExtract, UnreadableOrDamagedArchives) {
  TempDir tmp;
  auto missing = extract_archive((tmp / "none.tar.gz").string(), (tmp / "o").string());
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.error, std::string(std::strerror(ENOENT)));

  auto junk = tmp.write("junk.tar.gz", std::string(4096, 'x'));
  auto listed = extract_archive(junk.string(), (tmp / "o").string(), ExtractItems{});
  EXPECT_FALSE(listed.success);
  EXPECT_TRUE(listed.error && !listed.error->empty());

  auto whole = extract_archive(junk.string(), (tmp / "o").string());
  EXPECT_FALSE(whole.success);

  // A gzip stream cut in half.
  auto arc = (tmp / "cut.tar.gz").string();
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  write_tar(arc, {tar_file("a.bin", big), tar_file("b.bin", big)}, true);
  // Half the file keeps a valid gzip start but loses the trailer, so the failure comes after
  // unpacking has begun.
  fs::resize_file(arc, fs::file_size(arc) / 2);
  auto cut = extract_archive(arc, (tmp / "c").string());
  EXPECT_FALSE(cut.success);
  EXPECT_TRUE(cut.error && cut.error->rfind("Ошибка распаковки", 0) == 0) << cut.error.value_or("");
}

// The gzip layer under every reader: members back to back read as one
// stream; a wrong checksum or length, or a cut, fails the extraction with the
// reason, whether the archive is listed first (a selector) or not.
TEST(TarExtract, GzipMembersChecksumsAndCuts) {
  TempDir tmp;
  std::string big(200000, '\0');
  // 7919 mod 251 is 138 and 251 is prime, so the bytes step through a cycle of 251 different
  // values: 0, 138, 25 and so on. That length shares no factor with 512 or 4096, so a lost or
  // repeated block would change the contents compared below.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  auto plain = tmp / "plain.tar";
  write_tar(plain.string(), {tar_file("pfx/a.bin", big), tar_file("pfx/b.txt", "bee"), tar_file("pfx/c.bin", big)},
            false);
  const std::string tar_bytes = TempDir::read(plain);
  const std::string gz = test::gzip_bytes(tar_bytes);
  // from_end counts back from the end of the file, where gzip keeps a 4-byte CRC and then a 4-byte
  // length. Offset 8 hits the first CRC byte and offset 2 the third length byte; cutting 4 bytes
  // leaves the CRC but no length.
  auto flip = [](std::string s, std::size_t from_end) {
    s[s.size() - from_end] ^= 1;
    return s;
  };
  struct Case {
    const char* label;
    std::string file;
    const char* error;  // nullptr: extracts
  };
  // The joins between the three members, at 1000 and 151000, are not multiples of 512, so tar
  // blocks span two gzip members, and a reader that stopped at the first trailer would see a
  // truncated archive.
  const Case cases[] = {
      {"three members", test::gzip_bytes(tar_bytes.substr(0, 1000)) + test::gzip_bytes(tar_bytes.substr(1000, 150000)) +
                            test::gzip_bytes(tar_bytes.substr(151000)),
       nullptr},
      {"wrong CRC", flip(gz, 8), "неверная контрольная сумма gzip"},
      {"wrong length", flip(gz, 2), "неверная контрольная сумма gzip"},
      {"cut in the trailer", gz.substr(0, gz.size() - 4), "неожиданный конец данных gzip"},
      {"cut in the data", gz.substr(0, gz.size() * 2 / 3), "неожиданный конец данных gzip"},
  };
  for (const auto& c : cases) {
    auto arc = tmp.write("case.tar.gz", c.file).string();
    for (bool listed : {false, true}) {
      std::string label = std::string(c.label) + (listed ? " / selector" : " / whole");
      auto out = tmp / "out";
      // The directory is reused, so files left by the previous run could otherwise satisfy the
      // check of c.bin.
      fs::remove_all(out);
      auto r = listed ? extract_archive(arc, out.string(), ExtractItems::folder("pfx"))
                      : extract_archive(arc, out.string());
      if (!c.error) {
        EXPECT_TRUE(r.success) << label << ": " << r.error.value_or("");
        // c.bin is the last member, so its full contents show that the stream was read across the
        // gzip joins. The selector strips pfx/, hence the two names.
        EXPECT_TRUE(TempDir::read(out / (listed ? "c.bin" : "pfx/c.bin")) == big) << label;
      } else {
        EXPECT_FALSE(r.success) << label;
        EXPECT_NE(r.error.value_or("").find(c.error), std::string::npos) << label << ": " << r.error.value_or("");
      }
    }
  }
}

// A member of 512 stored bytes behind a 1 GiB hole, and a small one with
// holes inside and at its end: the bytes land where they belong, the holes stay
// holes on disk, and memory stays flat.
TEST(TarExtract, SparseMembersKeepTheirHolesAndMemoryFlat) {
  TempDir tmp;
  constexpr std::int64_t GIB = 1ll << 30;
  const std::string tail(512, 'x');
  // Bytes 0 to 3 hold "head" and 8192 to 8197 hold "middle"; the rest up to 20000 is hole, so the
  // file's size can't come from the last data write alone.
  auto small = test::tar_sparse("pfx/small.bin", 20000, {{0, "head"}, {8192, "middle"}});
  auto arc = (tmp / "sparse.tar.gz").string();
  write_tar(arc, {test::tar_sparse("pfx/big.bin", GIB + 512, {{GIB, tail}}), small}, true);
  auto out = tmp / "out";
  // Measured in a forked child and limited by growth, so memory the test program already holds
  // does not count. The limit of 64 MiB is far below the 1 GiB that holding the hole in memory
  // would take.
  auto run = test::run_forked_peak_rss([&] { return extract_archive(arc, out.string()).success ? 0 : 1; });
  EXPECT_EQ(run.result.exit_code, 0) << run.result.all();
  EXPECT_GT(run.start_rss_bytes, 0);
  EXPECT_GE(run.peak_rss_bytes, run.start_rss_bytes);
  EXPECT_LT(run.growth_bytes(), 64ll << 20);
  struct stat st{};
  ASSERT_EQ(::stat((out / "pfx/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, GIB + 512);
  // st_blocks counts 512-byte units; a hole written out in full would take about two million of
  // them.
  EXPECT_LT(st.st_blocks * 512, 16 << 20) << "the hole was written out";
  std::ifstream big(out / "pfx/big.bin", std::ios::binary);
  // Reads from GIB - 512 to GIB + 512: the last half block-pair of the hole, then the stored tail.
  big.seekg(GIB - 512);
  std::string last(1024, '\0');
  big.read(last.data(), 1024);
  EXPECT_TRUE(last == std::string(512, '\0') + tail);
  EXPECT_TRUE(TempDir::read(out / "pfx/small.bin") == test::sparse_contents(small));
}

// Each hostile archive is extracted into dest/ beside outside/; nothing outside
// may change and nothing special may appear inside.
TEST(TarExtract, HostileArchivesStayInside) {
  // entries is a function because some names contain the path of outside, which is known only once
  // the TempDir exists. success is the result of the whole extraction: refusing a member fails it,
  // while skipping a device node or replacing a link does not.
  struct Case {
    const char* label;
    std::function<std::vector<TarEntry>(const fs::path& outside)> entries;
    std::optional<ExtractItems> items;
    bool success;
    std::function<void(const fs::path& dest)> prepare;
    std::function<void(const fs::path& dest, const fs::path& outside)> check;
  };
  const Case cases[] = {
      {"option-like member name is never run",
       [](const fs::path& o) {
         // Given to tar as an argument, this name would be an option that runs touch on
         // outside/ran, with # hiding the rest from the shell. The part after the last slash is
         // winetricks, so the selector finds it by base name.
         return std::vector<TarEntry>{
             tar_file("--to-command=touch " + (o / "ran").string() + " #/winetricks", "WT")};
       },
       ExtractItems::files({"winetricks"}), true, nullptr,
       [](const fs::path& d, const fs::path& o) {
         EXPECT_FALSE(fs::exists(o / "ran"));
         EXPECT_EQ(TempDir::read(d / ("--to-command=touch " + (o / "ran").string() + " #/winetricks")), "WT");
       }},
      {"dot-dot member", [](const fs::path&) { return std::vector<TarEntry>{tar_file("../x", "X"), tar_file("ok", "1")}; },
       std::nullopt, false, nullptr,
       [](const fs::path& d, const fs::path& o) {
         // From dest, ../x would land beside outside, where the snapshot does not look.
         EXPECT_FALSE(fs::exists(o.parent_path() / "x"));
         EXPECT_EQ(TempDir::read(d / "ok"), "1") << "other members are still extracted";
       }},
      {"absolute member",
       [](const fs::path& o) { return std::vector<TarEntry>{tar_file((o / "abs").string(), "A")}; },
       std::nullopt, false, nullptr, [](const fs::path&, const fs::path& o) { EXPECT_FALSE(fs::exists(o / "abs")); }},
      {"link member pointing outside, then a file through it",
       [](const fs::path& o) {
         // A link may point anywhere; what is refused is writing a later member through it.
         return std::vector<TarEntry>{tar_symlink("evil", o.string()), tar_file("evil/pwned", "P")};
       },
       std::nullopt, false, nullptr,
       [](const fs::path& d, const fs::path& o) {
         EXPECT_TRUE(fs::is_symlink(d / "evil")) << "the link itself is created";
         EXPECT_FALSE(fs::exists(o / "pwned"));
       }},
      {"link member onto an outside file, then a file of the same name",
       [](const fs::path& o) {
         // Here the later member has the link's own name, so the link is replaced by a regular
         // file instead of being followed, and that counts as success.
         return std::vector<TarEntry>{tar_symlink("target", (o / "sentinel").string()), tar_file("target", "over")};
       },
       std::nullopt, true, nullptr,
       [](const fs::path& d, const fs::path&) {
         EXPECT_FALSE(fs::is_symlink(d / "target"));
         EXPECT_EQ(TempDir::read(d / "target"), "over");
       }},
      {"link already in the destination",
       [](const fs::path&) { return std::vector<TarEntry>{tar_file("lnk/pwned", "P")}; }, std::nullopt, false,
       nullptr, [](const fs::path&, const fs::path& o) { EXPECT_FALSE(fs::exists(o / "pwned")); }},
      {"hard link to a file outside",
       [](const fs::path& o) {
         // A hard link shares its inode with the target, so a later change of mode or owner inside
         // dest would reach the outside file. One target climbs with a dot-dot, the other is
         // absolute.
         return std::vector<TarEntry>{tar_hardlink("h1", "../outside/sentinel"),
                                      tar_hardlink("h2", (o / "sentinel").string())};
       },
       std::nullopt, false, nullptr,
       [](const fs::path& d, const fs::path&) {
         EXPECT_FALSE(fs::exists(d / "h1"));
         EXPECT_FALSE(fs::exists(d / "h2"));
       }},
      {"hard link through a link member",
       [](const fs::path& o) {
         // The target s/sentinel is relative and has no dot-dot, so checking the name alone is not
         // enough: it leaves dest only through the link s.
         return std::vector<TarEntry>{tar_symlink("s", o.string()), tar_hardlink("h", "s/sentinel")};
       },
       std::nullopt, false, nullptr, [](const fs::path& d, const fs::path&) { EXPECT_FALSE(fs::exists(d / "h")); }},
      {"device node and fifo are skipped",
       [](const fs::path&) {
         TarEntry dev{"dev/null2", TarEntry::chardev, "", "", 0666};
         TarEntry fifo{"dev/pipe", TarEntry::fifo, "", "", 0644};
         return std::vector<TarEntry>{dev, fifo, tar_file("dev/plain", "p")};
       },
       std::nullopt, true, nullptr,
       [](const fs::path& d, const fs::path&) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(d / "dev/null2")));
         EXPECT_FALSE(fs::exists(fs::symlink_status(d / "dev/pipe")));
         EXPECT_TRUE(fs::exists(d / "dev/plain"));
       }},
      {"setuid file, also when the extraction fails",
       [](const fs::path&) {
         // 06755 sets both special bits and ../boom makes the extraction fail, so the bits must be
         // gone on the failure path too; expect_no_special checks that.
         return std::vector<TarEntry>{tar_file("bin/su2", "#!", 06755), tar_dir("sg/"), tar_file("../boom", "b")};
       },
       std::nullopt, false, nullptr, [](const fs::path& d, const fs::path&) { EXPECT_TRUE(fs::exists(d / "bin/su2")); }},
      {"prefix image keeps dosdevices/z: -> /",
       [](const fs::path&) {
         // Absolute and dot-dot link targets are legitimate here. Reading win.ini through c: shows
         // that the relative link resolves, by way of dosdevices/../drive_c.
         return std::vector<TarEntry>{tar_file("pfx/drive_c/windows/win.ini", "[x]"),
                                      tar_symlink("pfx/dosdevices/c:", "../drive_c"),
                                      tar_symlink("pfx/dosdevices/z:", "/")};
       },
       std::nullopt, true, nullptr,
       [](const fs::path& d, const fs::path&) {
         EXPECT_EQ(fs::read_symlink(d / "pfx/dosdevices/z:"), fs::path("/"));
         EXPECT_EQ(TempDir::read(d / "pfx/dosdevices/c:/windows/win.ini"), "[x]");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    fs::path outside = tmp / "outside", dest = tmp / "dest";
    tmp.write("outside/sentinel", "keep me");
    fs::create_directories(dest);
    // Present in each case, but aimed at the member lnk/pwned, which would be written through it
    // into outside.
    fs::create_symlink(outside, dest / "lnk");
    if (c.prepare) c.prepare(dest);
    auto before = snapshot(outside);
    auto arc = (tmp / "hostile.tar.gz").string();
    write_tar(arc, c.entries(outside), true);

    auto r = extract_archive(arc, dest.string(), c.items);
    EXPECT_EQ(r.success, c.success) << r.error.value_or("");
    if (!c.success) {
      EXPECT_TRUE(r.error && r.error->rfind("Ошибка распаковки", 0) == 0) << r.error.value_or("");
    }
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_FALSE(fs::exists(tmp / "x"));
    expect_no_special(dest);
    c.check(dest, outside);
  }
}

// One ustar header block for a regular file.
std::string ustar_header(const std::string& name, std::uint64_t size, unsigned mode) {
  std::string h(512, '\0');
  // Overwrites as many bytes as v has, so the header stays 512 long and the zero fill ends the
  // short fields. Lengths are not checked: a name over 100 bytes would run into the mode field.
  auto put = [&h](std::size_t off, const std::string& v) { h.replace(off, v.size(), v); };
  char buf[32];
  put(0, name);
  std::snprintf(buf, sizeof buf, "%07o", mode);
  put(100, buf);
  put(108, "0000000");
  put(116, "0000000");
  // Eleven octal digits fill the size field up to its final zero byte: 1 << 32 gives 40000000000.
  std::snprintf(buf, sizeof buf, "%011llo", static_cast<unsigned long long>(size));
  put(124, buf);
  put(136, "14531464400");
  // The checksum sums the header with its own field counted as eight spaces, so the spaces must be
  // in place before the loop and the digits written after it.
  put(148, "        ");
  h[156] = '0';
  put(257, "ustar");
  put(263, "00");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(buf, sizeof buf, "%06o", sum);
  put(148, buf);
  h[155] = ' ';
  return h;
}

// A fifo that serves a plain tar of one endless member: its header, then zeros
// trickling in, so an extraction from it runs until it is cancelled.
class TrickleTar {
 public:
  // SIGPIPE is ignored for the whole process from here on; otherwise a write after the extraction
  // closes the fifo would end the test program instead of returning an error to serve.
  explicit TrickleTar(const fs::path& dir) : path_(dir / "slow.tar") {
    ::signal(SIGPIPE, SIG_IGN);
    ::mkfifo(path_.c_str(), 0600);
    // Declares 4 GiB: at 64 KiB per write and at least 2 ms between writes, that is 65536 writes
    // and over two minutes. The setuid mode lets the cancel test check that a half-written file
    // does not carry the bit.
    header_ = ustar_header("big.bin", 1ull << 32, 04755);
    // Started last, since serve uses the fifo and header_.
    writer_ = std::thread([this] { serve(); });
  }
  ~TrickleTar() {
    // serve looks at the flag between writes. A write blocked on a full fifo ends only when the
    // reader reads or closes, so the extraction must be over before this runs.
    stop_ = true;
    writer_.join();
  }
  std::string path() const { return path_.string(); }

 private:
  void serve() {
    std::string zeros(65536, '\0');
    int fd = -1;
    while (!stop_ && fd < 0) {
      // A non-blocking open for writing fails while nobody has the fifo open for reading, so it is
      // retried every 5 ms and stop_ is still noticed; a blocking open could wait forever if no
      // extraction starts.
      fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    // The flags were cleared above, so a full fifo makes writes wait instead of fail, which would
    // end the loop early.
    bool ok = ::write(fd, header_.data(), header_.size()) > 0;
    while (ok && !stop_) {
      ok = ::write(fd, zeros.data(), zeros.size()) > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  }
  fs::path path_;
  std::string header_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// The extraction runs in its own thread; these also run under ThreadSanitizer.
TEST(TarExtractThreads, CancelEndsExtractionPromptly) {
  TempDir tmp;
  TrickleTar slow(tmp.path());
  int polls = 0;
  std::vector<std::string> details;
  // Cancelled once the extraction is writing; from then on the end is prompt.
  std::chrono::steady_clock::time_point cancelled_at{};
  auto r = extract_archive(
      slow.path(), (tmp / "o").string(), std::nullopt, [&](int, const std::string& d) { details.push_back(d); },
      [&] {
        // The first poll never cancels and later ones wait for big.bin, so the cancel hits an
        // extraction that has already created its file.
        if (++polls < 2 || !fs::exists(tmp / "o/big.bin")) return false;
        cancelled_at = std::chrono::steady_clock::now();
        return true;
      });
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.error, "Операция отменена");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(20));
  ASSERT_GE(details.size(), 2u);
  EXPECT_EQ(details[0], "Распаковка архива...");
  EXPECT_EQ(details[1], "Распаковка...");
  EXPECT_TRUE(fs::exists(tmp / "o/big.bin")) << "what was written before the cancel stays";
  expect_no_special(tmp / "o");
}

TEST(TarExtractThreads, CancelFlagIsPolledWithoutCheck) {
  TempDir tmp;
  TrickleTar slow(tmp.path());
  // The flag is global and outlives the call, so it is cleared right after; left set, it could
  // cancel later extractions in this process.
  set_cancel_operation(true);
  auto r = extract_archive(slow.path(), (tmp / "o").string());
  set_cancel_operation(false);
  EXPECT_EQ(r.error, "Операция отменена");
}

TEST(TarExtract, HandOverGivesTreeToRealUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user 'nobody' on this host";
  TempDir tmp;
  fs::path dest = tmp / "dest";
  // Not in the archive and readable by root alone: the hand-over must cover the whole destination,
  // not just the extracted files, so 0600 becomes 0644 here too.
  tmp.write("dest/old/existing.txt", "e", 0600);
  tmp.write("target-outside", "t", 0600);
  // Changing owner or mode through this link would reach a file outside dest; the last checks
  // expect that file to be still root's and 0600.
  fs::create_symlink(tmp / "target-outside", dest / "link-out");
  auto arc = (tmp / "a.tar.gz").string();
  write_tar(arc, {tar_file("new/run.sh", "#!/bin/sh", 0755)}, true);

  ::setenv("SUDO_USER", "nobody", 1);
  auto r = extract_archive(arc, dest.string());
  ::unsetenv("SUDO_USER");
  ASSERT_TRUE(r.success) << r.error.value_or("");
  struct Want { const char* rel; unsigned mode; };
  // Files lose their execute bits, 0755 to 0644, while directories have 0755, since they can't be
  // entered without them.
  for (auto w : {Want{"new/run.sh", 0644}, Want{"old/existing.txt", 0644}, Want{"new", 0755}, Want{"old", 0755}}) {
    struct stat st{};
    ASSERT_EQ(::lstat((dest / w.rel).c_str(), &st), 0) << w.rel;
    EXPECT_EQ(st.st_uid, nobody->pw_uid) << w.rel;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.rel;
  }
  struct stat st{};
  ::stat(dest.c_str(), &st);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  ::stat((tmp / "target-outside").c_str(), &st);
  EXPECT_EQ(st.st_uid, 0u) << "a link's target keeps its owner";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qvt
