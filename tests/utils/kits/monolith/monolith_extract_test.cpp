/*
 * Builds small tar.gz kits in a temporary directory and checks how archives are looked up in a
 * kit's manifest and extracted from it. Two readers are exercised: a batch call that walks the kit
 * once in its stored order, and a single-archive call that reads to the end for the last
 * occurrence. The fixture points the library at the temporary directory and loads a small catalog,
 * so lookups by bare id find the kit there. Row marks and progress lines are recorded as they
 * happen, which lets a test compare whole sequences. The manifest cache, the catalog, the cancel
 * flag and the progress sink outlive a test, so set-up and tear-down reset them.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "support/process/subprocess.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "utils/kits/archive_row_marks.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_extract.h"
#include "utils/kits/monolith/monolith_format.h"
#include "utils/kits/monolith/monolith_manifest.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::kit_manifest;
using test::tar_file;
using test::tar_symlink;
using test::write_kit;

// The directory differs from the one dest() uses, so a member path from the manifest cannot pass
// for a destination path.
std::string member(const std::string& id) { return "Astra/Kelmora/" + id + ".tar.gz"; }

// Pseudo-random bytes that gzip can hardly shrink, so a member keeps about its full size inside
// the kit. The same seed gives the same bytes on every run.
std::string blob(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after a short
    // period, which would let gzip compress the data after all.
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// Records the row state after every mark: "P" waiting, "D" downloading,
// "E" failed, "" none. Posted calls run at once.
class MarkRecorder : public GuiInstance, public ArchiveRowMarkHost {
 public:
  std::vector<std::string> marks;
  ArchiveDownloadSets sets;
  // Runs the call before returning, so marks are complete and in order as soon as an extraction
  // returns, with no event loop to wait for.
  bool post_to_tk(std::function<void()> fn) override {
    fn();
    return true;
  }
  ArchiveDownloadSets* archive_download_sets() override { return &sets; }
  void update_single_component_row(const std::string& cell_id) override {
    // The cell id must start with ARCHIVE_ROW_PREFIX; what follows it is the archive id. The
    // letters are appended in a fixed order, so an id that is both waiting and failed reads "PE".
    std::string id = cell_id.substr(std::string(ARCHIVE_ROW_PREFIX).size()), state;
    if (sets.pending_download_archives.count(id)) state += "P";
    if (sets.downloading_archives.count(id)) state += "D";
    if (sets.download_error_archives.count(id)) state += "E";
    marks.push_back(id + "=" + state);
  }
  // The "=" in the compared prefix keeps "a" from matching a longer id. An empty list means the
  // row was not marked; a list holding "" means it was marked while in none of the sets.
  std::vector<std::string> of(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& m : marks)
      if (m.rfind(id + "=", 0) == 0) out.push_back(m.substr(id.size() + 1));
    return out;
  }
};

class RecordingApp : public MarkRecorder {};

class Monolith : public ::testing::Test {
 protected:
  // Lookups that take no kit path depend on the script directory set here, and the kit's file name
  // must match the local_path of "dunvale".
  void SetUp() override {
    archive_seams::set_script_dir_for_tests(tmp_.path().string());
    clear_monolith_manifest_cache();
    Json c;
    c["components"] = Json::array();
    c["archives"] = Json::array();
    c["archives"].push_back({{"id", "dunvale"}, {"local_path", "Dunvale.tar.gz"}, {"local_base", "root"}});
    for (const char* id : {"a", "b", "c", "d", "e", "f"})
      c["archives"].push_back({{"id", id}, {"local_path", std::string(id) + ".tar.gz"}});
    // Stands for an archive the catalog keeps out of the kit, so a request for it has to be
    // refused even when the kit holds its member.
    c["archives"].push_back({{"id", "solo"}, {"local_path", "solo.tar.gz"}, {"include_in_monolith", false}});
    build_catalog_tables(c, std::nullopt);
    archive_seams::set_progress_sink([this](const std::string&, const std::string& stage, int, int,
                                            const std::string& details) {
      // The line is stored before the hook runs, so progress_ already holds the report that the
      // hook reacts to.
      progress_.push_back(stage + " | " + details);
      if (on_progress_) on_progress_(stage, details);
    });
  }
  void TearDown() override {
    // The sink captures this fixture and has to go before the fixture does; a later report would
    // otherwise reach a destroyed object.
    archive_seams::set_progress_sink({});
    archive_seams::set_script_dir_for_tests("");
    build_catalog_tables(Json::object(), std::nullopt);
    clear_monolith_manifest_cache();
    // The cancel test leaves the flag set on purpose; without this reset the next extraction in
    // the same process would start out cancelled.
    set_cancel_operation(false);
  }
  std::string kit() const { return (tmp_ / "Dunvale.tar.gz").string(); }
  // The Kelmora directory does not exist at first, so a successful extraction also shows that
  // parent directories are created.
  std::string dest(const std::string& id) const { return (tmp_ / "Kelmora" / (id + ".tar.gz")).string(); }
  // A kit with members a..f in this order, each listed in the manifest.
  void standard_kit() {
    std::vector<std::pair<std::string, std::string>> listed;
    std::vector<test::TarEntry> members;
    // "solo" is stored and listed like the others, so a refusal of it comes from the catalog and
    // not from a missing member.
    for (const char* id : {"a", "b", "c", "d", "e", "f", "solo"}) {
      listed.emplace_back(id, member(id));
      members.push_back(tar_file(member(id), std::string("data of ") + id));
    }
    write_kit(kit(), kit_manifest(listed), members);
  }
  // Searches the whole temporary tree, since an unfinished copy could lie beside its destination.
  // An empty result after a failure shows that the unfinished copy was removed.
  std::vector<std::string> part_files() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(tmp_.path()))
      if (e.path().string().find(".part") != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  TempDir tmp_;
  std::vector<std::string> progress_;
  // Called from inside the extraction, on the thread that reports, which is how a test acts in the
  // middle of a copy.
  std::function<void(const std::string&, const std::string&)> on_progress_;
};

TEST_F(Monolith, ManifestLookupAndPresence) {
  write_kit(kit(), kit_manifest({{"a", " Astra\\\\Kelmora\\\\a.tar.gz "}, {"b", ""}, {"dunvale", "Astra/x"}}),
            {tar_file(member("a"), "A")});
  // The manifest text has outer spaces and backslashes; the lookup returns it trimmed and with
  // forward slashes, the form in which the tar stores the name.
  EXPECT_EQ(resolve_member_path_in_monolith(kit(), "a"), member("a"));
  EXPECT_EQ(resolve_member_path_in_monolith(kit(), "b"), std::nullopt) << "blank member_path";
  // The kit's own id resolves to nothing although the manifest gives it a path, so the kit is not
  // searched for inside itself.
  EXPECT_EQ(resolve_member_path_in_monolith(kit(), "dunvale"), std::nullopt);
  EXPECT_TRUE(monolith_has_archive_id(" a "));
  EXPECT_FALSE(monolith_has_archive_id("b"));
  EXPECT_FALSE(monolith_has_archive_id("dunvale"));
  EXPECT_FALSE(monolith_has_archive_id(""));
  // This answer comes from the catalog and not from the kit: an excluded id and the kit's own id
  // are refused, while an id the catalog does not know is allowed.
  EXPECT_FALSE(catalog_archive_should_use_monolith("solo"));
  EXPECT_TRUE(catalog_archive_should_use_monolith("not-in-catalog"));
  EXPECT_FALSE(catalog_archive_should_use_monolith("dunvale"));
  EXPECT_NO_THROW(log_monolith_manifest_for_debug());
}

TEST_F(Monolith, FirstMemberNotManifestMeansEveryArchiveAbsent) {
  test::write_tar(kit(), {tar_file(member("a"), "A"), tar_file(MONOLITH_MANIFEST_MEMBER_PATH, kit_manifest({{"a", member("a")}}))},
                  true);
  // A good manifest is present, but as the second member. Reading stops at the first one, so the
  // kit counts as having none.
  EXPECT_EQ(read_monolith_manifest(kit()), nullptr);
  EXPECT_FALSE(monolith_has_archive_id("a"));
  RecordingApp app;
  app.sets.pending_download_archives.insert("a");  // waiting for a download that follows
  app.sets.download_error_archives.insert("a");
  auto r = materialize_archives_from_monolith_to_paths({{"a", dest("a")}}, {}, {}, &app);
  EXPECT_EQ(r, (std::map<std::string, bool>{{"a", false}}));
  EXPECT_EQ(app.of("a"), std::vector<std::string>{"P"}) << "clear_error: the old error goes, the wait stays";
  EXPECT_FALSE(fs::exists(dest("a")));
}

// Overwrites the kit in place with same-length bytes and the old time: the
// cache cannot tell, so what it holds is what a reader gets.
void rewrite_keeping_facts(const std::string& path, const std::string& bytes) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  // Opening with in and out does not truncate, so shorter bytes would leave an old tail behind. A
  // failed ASSERT here leaves only this helper; the calling test goes on.
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(st.st_size));
  { std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << bytes; }
  // Writing moved the modification time, so both times are put back with their nanoseconds. The
  // change time cannot be restored, so the test relies on the cache not comparing it.
  timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST_F(Monolith, DamagedManifestIsCachedAsAbsentUntilTheFileChanges) {
  std::string good = kit_manifest({{"a", member("a")}});
  std::string bad = good;
  bad[bad.size() - 1] = '[';  // same length, no longer JSON
  write_kit(kit(), bad, {tar_file(member("a"), "A")}, 0);
  auto next = tmp_ / "next.tar.gz";
  // The good kit is built under another name, which leaves the damaged one untouched until its
  // absence is cached. Both must come out equally long, as rewrite_keeping_facts asserts.
  write_kit(next.string(), good, {tar_file(member("a"), "A")}, 0);

  EXPECT_EQ(get_cached_monolith_manifest(kit()), nullptr);
  rewrite_keeping_facts(kit(), TempDir::read(next));
  // read_monolith_manifest goes to the file on each call, while get_cached_monolith_manifest
  // answers from memory as long as size and time agree. The pair of checks separates the two.
  EXPECT_NE(read_monolith_manifest(kit()), nullptr) << "the file now holds a good manifest";
  EXPECT_EQ(get_cached_monolith_manifest(kit()), nullptr) << "but the cached absence stands";
  EXPECT_FALSE(monolith_has_archive_id("a"));

  struct stat st{};
  ::stat(kit().c_str(), &st);
  // Only the time moves, by five seconds; the bytes stay the same. That alone has to make the
  // cache read the manifest again.
  timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, 0}};
  ::utimensat(AT_FDCWD, kit().c_str(), later, 0);
  EXPECT_NE(get_cached_monolith_manifest(kit()), nullptr);
  EXPECT_TRUE(monolith_has_archive_id("a"));
}

TEST_F(Monolith, BatchRunsOnePassInKitOrderAndStopsAfterTheLastNeeded) {
  standard_kit();
  RecordingApp app;
  std::vector<std::string> extracted_calls, progress_calls;
  // The request mixes two wanted ids with three that must not be extracted. The blank id and the
  // kit's own id vanish from the results, while "solo" is reported as false.
  auto report = materialize_archives_from_monolith_report(
      {{"d", dest("d")}, {"b", dest("b")}, {"dunvale", dest("dunvale")}, {"solo", dest("solo")}, {" ", "x"}},
      [&](const std::string& id, int pct, const std::string& details) {
        progress_calls.push_back(id + " " + std::to_string(pct) + " " + details);
      },
      [&](const std::string& id, const std::string& path) { extracted_calls.push_back(id + "=" + path); }, &app);
  EXPECT_EQ(report.results, (std::map<std::string, bool>{{"b", true}, {"d", true}, {"solo", false}}));
  // The kit decides the order: "b" comes first because it is stored first.
  EXPECT_EQ(report.order, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(report.scanned_members, 5) << "manifest, a, b, c, d; e and f are never read";
  EXPECT_EQ(TempDir::read(dest("b")), "data of b");
  EXPECT_EQ(TempDir::read(dest("d")), "data of d");
  EXPECT_EQ(extracted_calls, (std::vector<std::string>{"b=" + dest("b"), "d=" + dest("d")}));
  // The total counts the archives to extract and not the ids asked for: one of two gives 50, two
  // of two gives 100.
  EXPECT_EQ(progress_calls, (std::vector<std::string>{"b 50 Извлечено 1 / 2", "d 100 Извлечено 2 / 2"}));
  EXPECT_EQ(app.of("b"), (std::vector<std::string>{"P", "D", ""}));
  EXPECT_TRUE(app.of("solo").empty()) << "an id kept out of the kit gets no mark";
  EXPECT_TRUE(part_files().empty());
}

TEST_F(Monolith, ExistingDestinationsAndMissingMembers) {
  standard_kit();
  tmp_.write("Kelmora/a.tar.gz", "local copy");
  tmp_.write("Kelmora/b.tar.gz", "");
  // "c" is listed but its member is a link; "ghost" is listed but missing.
  write_kit(kit(),
            kit_manifest({{"a", member("a")}, {"b", member("b")}, {"c", member("c")}, {"e", member("ghost")}}),
            {tar_file(member("a"), "kit a"), tar_file(member("b"), "kit b"), tar_symlink(member("c"), "/etc/passwd")});
  RecordingApp app;
  auto report = materialize_archives_from_monolith_report(
      {{"a", dest("a")}, {"b", dest("b")}, {"c", dest("c")}, {"e", dest("e")}, {"f", dest("f")}}, {}, {}, &app);
  EXPECT_EQ(report.results,
            (std::map<std::string, bool>{{"a", true}, {"b", true}, {"c", false}, {"e", false}, {"f", false}}));
  EXPECT_EQ(TempDir::read(dest("a")), "local copy") << "a non-empty destination is never overwritten";
  EXPECT_EQ(TempDir::read(dest("b")), "kit b") << "an empty one is extracted again";
  // symlink_status looks at the link itself; a plain exists would follow it and judge the target
  // instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest("c"))));
  EXPECT_EQ(app.of("c").back(), "E");
  EXPECT_EQ(app.of("e").back(), "E") << "listed but not in the tar";
  EXPECT_EQ(app.of("f"), std::vector<std::string>{""}) << "not in the manifest: clear_error only";
  EXPECT_TRUE(app.of("a").empty());
  // The manifest, a, b and c. Because the member for "e" never turns up, the pass cannot stop
  // early and runs to the end of the kit.
  EXPECT_EQ(report.scanned_members, 4);

  // Everything already there: the kit is not even looked for.
  fs::remove(kit());
  // "b" is non-empty by now, thanks to the batch above, so both destinations count as done
  // although the kit has been deleted.
  auto all_there = materialize_archives_from_monolith_to_paths({{"a", dest("a")}, {"b", dest("b")}});
  EXPECT_EQ(all_there, (std::map<std::string, bool>{{"a", true}, {"b", true}}));
  EXPECT_EQ(materialize_archives_from_monolith_to_paths({{"c", dest("c")}}, {}, {}, &app),
            (std::map<std::string, bool>{{"c", false}}));
  EXPECT_EQ(app.of("c").back(), "") << "no kit: clear_error";
}

TEST_F(Monolith, CancelDuringCopyLeavesNoPartAndClearsWaitingRows) {
  // Three MiB that barely compress, so the cancel lands while "b" still has plenty of data to
  // copy.
  std::string big = blob(3 << 20, 1);
  write_kit(kit(), kit_manifest({{"a", member("a")}, {"b", member("b")}, {"c", member("c")}}),
            {tar_file(member("a"), "small a"), tar_file(member("b"), big), tar_file(member("c"), "small c")});
  on_progress_ = [](const std::string& stage, const std::string&) {
    // Cancels once "b" reports progress. Kit order guarantees that "a" is finished by then and "c"
    // is not yet reached.
    if (stage == "Извлечение из монолита: b") set_cancel_operation(true);
  };
  RecordingApp app;
  auto report = materialize_archives_from_monolith_report({{"a", dest("a")}, {"b", dest("b")}, {"c", dest("c")}}, {},
                                                          {}, &app);
  EXPECT_TRUE(report.cancelled);
  EXPECT_EQ(report.results, (std::map<std::string, bool>{{"a", true}, {"b", false}, {"c", false}}));
  EXPECT_EQ(TempDir::read(dest("a")), "small a") << "what was written stays";
  EXPECT_FALSE(fs::exists(dest("b")));
  EXPECT_FALSE(fs::exists(dest("c")));
  EXPECT_TRUE(part_files().empty());
  EXPECT_EQ(app.of("b").back(), "") << "cleared, not failed";
  EXPECT_EQ(app.of("c").back(), "");
  EXPECT_EQ(progress_.back(), "Монолит: извлечение | Отменено пользователем");
}

TEST_F(Monolith, DamagedStreamLeavesNothingUnderAFinalName) {
  write_kit(kit(), kit_manifest({{"a", member("a")}, {"b", member("b")}}),
            {tar_file(member("a"), blob(2 << 20, 2)), tar_file(member("b"), "b")});
  // Two thirds of the kit ends inside "a": the manifest before it can still be read, but the copy
  // of "a" breaks off and "b" is out of reach.
  fs::resize_file(kit(), fs::file_size(kit()) * 2 / 3);
  RecordingApp app;
  auto r = materialize_archives_from_monolith_to_paths({{"a", dest("a")}, {"b", dest("b")}}, {}, {}, &app);
  EXPECT_EQ(r, (std::map<std::string, bool>{{"a", false}, {"b", false}}));
  EXPECT_FALSE(fs::exists(dest("a")));
  EXPECT_TRUE(part_files().empty());
  EXPECT_EQ(app.of("a").back(), "E");

  EXPECT_FALSE(materialize_archive_from_monolith_to_path("a", dest("a")));
  EXPECT_FALSE(fs::exists(dest("a")));
  EXPECT_TRUE(part_files().empty());

  // A wrong checksum shows only at the kit's end: the single-archive reader,
  // which reads the whole kit for the last occurrence, refuses what it copied.
  write_kit(kit(), kit_manifest({{"a", member("a")}}), {tar_file(member("a"), blob(100000, 4))});
  std::string bytes = TempDir::read(kit());
  // A gzip stream ends with a four-byte CRC followed by a four-byte length, so the eighth byte
  // from the end belongs to the CRC. Flipping one bit there leaves the packed data intact.
  bytes[bytes.size() - 8] ^= 1;
  tmp_.write("Dunvale.tar.gz", bytes);
  // The altered kit has the same length as before, so the cache is emptied rather than trusting
  // the file time to differ.
  clear_monolith_manifest_cache();
  EXPECT_FALSE(materialize_archive_from_monolith_to_path("a", dest("a")));
  EXPECT_FALSE(fs::exists(dest("a")));
  EXPECT_TRUE(part_files().empty());
}

TEST_F(Monolith, SingleArchiveTakesTheLastOccurrence) {
  write_kit(kit(), kit_manifest({{"a", member("a")}, {"b", member("b")}}),
            {tar_file(member("a"), "first"), tar_file(member("b"), "b"), tar_file(member("a"), "second"),
             tar_file(member("b"), "b2"), tar_symlink(member("b"), "/etc/passwd")});
  RecordingApp app;
  // The single-archive call takes no window argument, so its marks go to the global instance. That
  // pointer must be cleared before the local app is destroyed.
  set_gui_instance(&app);
  EXPECT_TRUE(materialize_archive_from_monolith_to_path("a", dest("a")));
  EXPECT_EQ(TempDir::read(dest("a")), "second");
  EXPECT_EQ(app.of("a"), (std::vector<std::string>{"P", "D", ""}));
  EXPECT_EQ(progress_.back(), "Извлечение из монолита: a | Готово: a.tar.gz");

  // An earlier regular "b" is no substitute: the last occurrence decides, even when it cannot be
  // extracted.
  EXPECT_FALSE(materialize_archive_from_monolith_to_path("b", dest("b"))) << "its last occurrence is a link";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest("b"))));
  EXPECT_EQ(app.of("b").back(), "E");
  EXPECT_FALSE(materialize_archive_from_monolith_to_path("c", dest("c")));
  EXPECT_EQ(app.of("c"), std::vector<std::string>{""});
  EXPECT_FALSE(materialize_archive_from_monolith_to_path("solo", dest("solo")));
  set_gui_instance(nullptr);
  EXPECT_TRUE(part_files().empty());
}

TEST_F(Monolith, ManifestReadStopsAtTheFirstMember) {
  write_kit(kit(), kit_manifest({{"a", member("a")}}), {tar_file(member("a"), blob(8 << 20, 3))}, 1);
  TarReader reader;
  // This reader is separate from the one read_monolith_manifest uses, so bytes_read counts just
  // the steps taken below.
  ASSERT_TRUE(reader.open(kit(), {64 * 1024, false}));
  EXPECT_NE(read_monolith_manifest(kit()), nullptr);
  // The reader itself: header and manifest bytes only.
  archive_entry* e;
  ASSERT_EQ(reader.next(&e), TarReader::Next::entry);
  char buf[4096];
  // Drains the manifest in 4 KiB pieces until read returns zero or an error; next() is not called
  // again, so the large member stays ahead.
  while (reader.read(buf, sizeof buf) > 0) {
  }
  // The bound is four times the 64 KiB passed to open, and a thirty-second of the 8 MiB member
  // behind the manifest.
  EXPECT_LE(reader.bytes_read(), 256u * 1024) << "of a " << fs::file_size(kit()) << "-byte kit";
}

// The last `size` bytes of a file, read without loading the rest.
std::string file_tail(const std::string& path, std::size_t size) {
  // The file must hold at least `size` bytes. Otherwise the seek fails, nothing is read and the
  // result stays all zeros.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  in.seekg(-static_cast<std::streamoff>(size), std::ios::end);
  std::string out(size, '\0');
  in.read(out.data(), static_cast<std::streamsize>(size));
  return out;
}

// A member of 512 stored bytes behind a 1 GiB hole: both kit readers put the
// bytes where they belong, leave the hole a hole and keep memory flat.
TEST_F(Monolith, SparseGigabyteMemberKeepsMemoryAndDiskFlat) {
  constexpr std::int64_t GIB = 1ll << 30;
  const std::string tail(512, 'x');
  // The manifest declares the expanded length, hole included: 1073741824 + 512 = 1073742336 bytes.
  write_kit(kit(), kit_manifest({{"a", member("a")}}, {{"a", GIB + 512}}),
            {test::tar_sparse(member("a"), GIB + 512, {{GIB, tail}})});
  struct Case {
    const char* label;
    std::string dest;
    std::function<bool(const std::string&)> extract;
  };
  // The two readers write to different paths, so the second cannot find the first one's file and
  // count it as done.
  const Case cases[] = {
      {"batch", dest("a"),
       [](const std::string& d) { return materialize_archives_from_monolith_to_paths({{"a", d}})["a"]; }},
      {"single", (tmp_ / "single" / "a.tar.gz").string(),
       [this](const std::string& d) { return _extract_member_to_path(kit(), member("a"), d, "a"); }},
  };
  for (const auto& c : cases) {
    // Each extraction runs in a forked child, so its peak memory is not mixed with that of earlier
    // tests. The exit code carries the result back.
    auto run = test::run_forked_peak_rss([&] { return c.extract(c.dest) ? 0 : 1; });
    EXPECT_EQ(run.result.exit_code, 0) << c.label << "\n" << run.result.all();
    // Checks that the measurement itself worked; with zeros for both figures the growth limit
    // below would pass without proving anything.
    EXPECT_GT(run.start_rss_bytes, 0) << c.label;
    EXPECT_GE(run.peak_rss_bytes, run.start_rss_bytes) << c.label;
    EXPECT_LT(run.growth_bytes(), 64ll << 20) << c.label;
    struct stat st{};
    ASSERT_EQ(::stat(c.dest.c_str(), &st), 0) << c.label;
    EXPECT_EQ(st.st_size, GIB + 512) << c.label;
    // st_size counts the hole but st_blocks counts only allocated space, in units of 512 bytes.
    // Less than 16 MiB allocated means the hole was kept.
    EXPECT_LT(st.st_blocks * 512, 16 << 20) << c.label << ": the hole was written out";
    // The window straddles the edge of the hole: 512 zeros, then the 512 stored bytes. Data
    // written at a wrong offset would show up here.
    EXPECT_TRUE(file_tail(c.dest, 1024) == std::string(512, '\0') + tail) << c.label;
  }
  EXPECT_TRUE(part_files().empty());
}

// What a member expands to is held against the size the manifest declares;
// 0 there means the builder did not know it. Holes and a trailing hole come
// out as zeros wherever the member is taken.
TEST_F(Monolith, MemberLargerThanItsManifestSizeIsRefused) {
  // "middle" ends at 8198, so 11802 zero bytes follow it up to the declared 20000. A reader that
  // stops after the last stored piece would produce a short file.
  auto sparse = test::tar_sparse(member("a"), 20000, {{0, "head"}, {8192, "middle"}});
  struct Case {
    const char* label;
    test::TarEntry entry;
    std::int64_t declared;
    bool taken;
  };
  const Case cases[] = {
      {"plain, as declared", tar_file(member("a"), std::string(600, 'p')), 600, true},
      {"plain, one byte over", tar_file(member("a"), std::string(600, 'p')), 599, false},
      {"plain, size unknown", tar_file(member("a"), std::string(600, 'p')), 0, true},
      {"sparse, as declared", sparse, 20000, true},
      {"sparse, stored size declared", sparse, static_cast<std::int64_t>(sparse.data.size()), false},
  };
  for (const auto& c : cases) {
    clear_monolith_manifest_cache();
    // Output of the previous case would count as an existing destination and report success
    // without extracting anything.
    fs::remove_all(tmp_ / "Kelmora");
    write_kit(kit(), kit_manifest({{"a", member("a")}, {"b", member("b")}}, {{"a", c.declared}}),
              {c.entry, tar_file(member("b"), "data of b")});
    // A negative sparse_size marks a plain entry, whose data is its content; a sparse one has to
    // be expanded with its holes first.
    const std::string expected = c.entry.sparse_size >= 0 ? test::sparse_contents(c.entry) : c.entry.data;

    RecordingApp app;
    auto batch = materialize_archives_from_monolith_to_paths({{"a", dest("a")}, {"b", dest("b")}}, {}, {}, &app);
    EXPECT_EQ(batch, (std::map<std::string, bool>{{"a", c.taken}, {"b", true}})) << c.label;
    EXPECT_EQ(app.of("a").back(), c.taken ? "" : "E") << c.label;
    if (c.taken) EXPECT_TRUE(TempDir::read(dest("a")) == expected) << c.label;
    if (!c.taken) EXPECT_FALSE(fs::exists(dest("a"))) << c.label;
    EXPECT_EQ(TempDir::read(dest("b")), "data of b") << c.label << ": the batch goes on past a refused member";

    // The batch may just have written this file, so it is removed to make the single reader
    // produce its own copy.
    fs::remove(dest("a"));
    EXPECT_EQ(materialize_archive_from_monolith_to_path("a", dest("a")), c.taken) << c.label;
    if (c.taken) EXPECT_TRUE(TempDir::read(dest("a")) == expected) << c.label;
    EXPECT_TRUE(part_files().empty()) << c.label;
  }
}

// Availability threads, the Tk thread and workers ask at once while the kit
// builder clears the cache.
class MonolithThreads : public Monolith {};

// Clearing the cache must cost no more than another read of the kit. The file does not change, so
// a lookup that misses "c" would have seen a half-filled or half-cleared cache.
TEST_F(MonolithThreads, CacheUnderConcurrentReaders) {
  standard_kit();
  std::atomic<int> found{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        if (monolith_has_archive_id("c")) ++found;
    });
  for (int i = 0; i < 20; ++i) clear_monolith_manifest_cache();
  // The threads capture locals of this test by reference, so they must end before the count is
  // read and before those locals go away.
  for (auto& r : readers) r.join();
  // Four threads with 50 lookups each give 200, so a single miss fails the test.
  EXPECT_EQ(found.load(), 200);
}

}  // namespace
}  // namespace qvt
