/*
 * Checks the building of one gzip kit from the program's executables and the catalog's archives,
 * and the way back from the kit to single files. A fixture lays out a start folder, a catalog, a
 * loopback server and an old kit; the build tests change that state, run a build and read the
 * result through GNU tar, the manifest reader and the recorded row events. The start folder,
 * catalog tables, progress sink, cancel flag and manifest cache are set through free functions, so
 * they are reset between builds. The last test takes digests before a clean-up and compares them
 * after restoring from the kit.
 */
#include "handlers/archives/monolith_builder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "support/fakes/archive_row_fakes.h"
#include "support/files/random_file.h"
#include "support/machine/sandbox.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/peers/loopback_downloads.h"
#include "support/process/subprocess.h"
#include "support/files/tar_fixture.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_manifest.h"
#include "utils/kits/space_cleanup.h"
#include "core/platform/real_user.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::catalog_archive;
using test::HttpTestServer;
using test::LogCapture;
using test::RecordingArchiveRows;
using test::TempDir;

// Text that compresses well, so the level shows in the kit's size.
std::string words(std::size_t size) {
  std::string out;
  while (out.size() < size) out += "wine prefix drive_c windows system32 ";
  // The loop stops up to one phrase past the wanted size; the cut makes it exact, so a file of
  // words(200000) can be checked against a size_bytes of 200000.
  out.resize(size);
  return out;
}

// Sets the access and modification times to the same whole second, so a test of which file is
// newest does not depend on how fast the files were written.
void set_mtime(const fs::path& file, time_t when) {
  struct utimbuf t{when, when};
  ::utime(file.c_str(), &t);
}

struct Member {
  std::string mode;  // "-rwxr-xr-x"
  std::string name;
};

// GNU tar's verbose listing: mode, owner, size, date, time, then the name.
std::vector<Member> list_kit(const fs::path& kit) {
  auto r = test::run_subprocess({"tar", "-tzvf", kit.string()});
  EXPECT_TRUE(r.ok()) << r.all();
  std::vector<Member> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, name;
    fields >> mode >> owner >> size >> date >> time;
    // The name is the rest of the line, not the next word, so a name with a space such as "Пакеты
    // Вайн.tar.gz" stays in one piece. For a symbolic link tar appends the target here, so a link
    // stored as a link would also fail a comparison of names.
    std::getline(fields >> std::ws, name);
    out.push_back({mode, name});
  }
  return out;
}

// Reads in pieces of 1 MiB, so the 200 MB archive of the round trip is never held in memory whole.
// A file that cannot be opened gives "unreadable", which no hex digest equals.
std::string sha256_of_file(const fs::path& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return "unreadable";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  // fread gives 0 both at the end of the file and on a read error, and either ends the loop.
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) EVP_DigestUpdate(ctx, buf.data(), n);
  std::fclose(f);
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  // Two hex digits and the closing null; a byte of 10 is written as "0a", so the digest keeps a
  // fixed length.
  char two[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    hex += two;
  }
  return hex;
}


// A start folder with a catalog, one archive only on a loopback HTTP source,
// and the window as a recording host with a post queue.
class MonolithBuild : public testing::Test {
 protected:
  // Also called by hand, once for each case of EndsWithoutSuccessLeaveTheOldKit, so it has to
  // bring everything the build reads back to a known state and not rely on a new fixture object.
  void SetUp() override {
    set_cancel_operation(false);
    archive_seams::set_script_dir_for_tests(dir_.path().string());
    // Each report is stored as "stage | details" and then passed to on_progress_, which is looked
    // up at the time of the call. A test can therefore set the hook after SetUp() and act, for
    // instance cancel, at an exact step of the build.
    archive_seams::set_progress_sink([this](const std::string& type, const std::string& stage, int, int,
                                            const std::string& details) {
      progress_.push_back(stage + " | " + details);
      if (on_progress_) on_progress_(type, stage, details);
    });
    // The kit's path can be the same as in an earlier case, so a manifest remembered for that path
    // must be dropped first.
    clear_monolith_manifest_cache();
    // The priorities differ from the order of the list: b has 10, a 20, zero 30 and u 40, so the
    // packing order must be b, a, zero, with u last if it could be had. The kit's own entry and
    // solo must stay out.
    use_catalog(Json::array({
        catalog_archive("dunvale", "Dunvale.tar.gz", {{"local_base", "root"}, {"monolith_role", "output"}}),
        catalog_archive("a", "Pkg/a.tar.gz", {{"sort_priority", 20}}),
        catalog_archive("b", "Pkg/b.tar.gz", {{"sort_priority", 10}}),
        catalog_archive("zero", "Pkg/zero.tar.gz", {{"sort_priority", 30}}),
        catalog_archive("solo", "Pkg/solo.tar.gz", {{"include_in_monolith", false}}),
        catalog_archive("u", "Pkg/u.tar.gz", {{"sort_priority", 40}}),
    }));
    net_.globals = Json::array({test::LoopbackDownloads::http_source("web", 1, server_.port())});
    hooks_.settings = net_.settings();
    hooks_.download = net_.hooks();
    // b is not in the Kelmora folder, so the build has to fetch it. u is missing there too and its
    // only source answers 404, which makes it the one archive that cannot be packed.
    server_.set_route("/files/pkg/b.tar.gz", {.body = words(300000)});
    server_.set_route("/files/pkg/u.tar.gz", {.status = 404});
    // a: a link in the Kelmora folder to a file elsewhere.
    dir_.write("elsewhere/a-real.tar.gz", words(200000));
    fs::create_directories(kelmora() / "Pkg");
    fs::create_symlink(dir_ / "elsewhere/a-real.tar.gz", kelmora() / "Pkg/a.tar.gz");
    dir_.write("Kelmora/Pkg/zero.tar.gz", "");
    dir_.write("Kelmora/Pkg/solo.tar.gz", "never packed");
    // The modes 0700 and 0600 both differ from the 0755 expected in the kit, so the build must set
    // the mode itself. Auto exists only under its published name and Min not at all, hence two
    // executables of three.
    dir_.write("QVT-Morvane", "#!/bin/sh\n", 0700);
    dir_.write("QVT-Morvane-Auto-1-8", "#!/bin/sh\nauto\n", 0600);
    // An old kit, already read once.
    test::write_kit(kit().string(), test::kit_manifest({{"old", "Astra/Kelmora/old.tar.gz"}}),
                    {test::tar_file("Astra/Kelmora/old.tar.gz", "old")});
    // The bytes are kept so that a failed build can be shown to have left the kit alone. Reading
    // the manifest on the next line puts the old one in the cache, so a build that forgot to
    // refresh the cache would still find "old".
    old_kit_ = TempDir::read(kit());
    ASSERT_TRUE(get_cached_monolith_manifest(kit().string()));
  }
  void TearDown() override {
    set_cancel_operation(false);
    // The sink holds a pointer to this fixture and must be removed before the fixture is
    // destroyed.
    archive_seams::set_progress_sink({});
    archive_seams::set_script_dir_for_tests("");
    build_catalog_tables(Json::object(), std::nullopt);
    clear_monolith_manifest_cache();
  }
  // Replaces the whole catalog; entries from an earlier call do not remain.
  void use_catalog(const Json& archives) {
    Json c;
    c["components"] = Json::array();
    c["archives"] = archives;
    build_catalog_tables(c, std::nullopt);
  }
  fs::path kelmora() const { return dir_ / "Kelmora"; }
  fs::path kit() const { return dir_ / "Dunvale.tar.gz"; }
  // Runs one build with the log captured, then runs the work the build posted for the window. The
  // row events are complete only after run_posted(), so tests look at rows_ after this returns.
  std::pair<bool, std::string> build(int level, std::string* log = nullptr) {
    LogCapture capture;
    auto r = build_project_monolith_archive(&rows_, EnabledSources{}, level, hooks_);
    const std::string out = capture.finish();
    if (log) *log = out;
    rows_.run_posted();
    return r;
  }

  // Members are initialised in the order of declaration: dir_ must stay ahead of net_, whose
  // initialiser uses its path.
  TempDir dir_;
  HttpTestServer server_;
  test::LoopbackDownloads net_{dir_ / "net"};
  ArchiveDownloadHooks hooks_;
  RecordingArchiveRows rows_;
  std::vector<std::string> progress_;
  // Empty unless a test sets it; the sink checks for that before each call.
  std::function<void(const std::string&, const std::string&, const std::string&)> on_progress_;
  std::string old_kit_;
};

TEST_F(MonolithBuild, PacksInOrderAndMarksTheRows) {
  // The temporary name is already taken when the build starts; the build must still succeed and
  // leave no file under that name.
  dir_.write("Dunvale.tar.gz.tmp", "left over from an interrupted build");
  std::string log;
  // Level 12 is above gzip's highest, so the progress text checked below must show 9.
  auto [ok, summary] = build(12, &log);
  ASSERT_TRUE(ok) << summary << "\n" << log;
  // Four archives count: a, b, zero and u, of which u is missing, so 3 of 4. Neither solo nor the
  // kit itself is counted. The five payload entries are those three archives and two executables;
  // the manifest is not one of them.
  EXPECT_EQ(summary, "Монолитный архив создан: " + kit().string() +
                         " | вошло архивов каталога: 3 из 4 | бинарников: 2 из 3 | записей в манифесте (payload): 5");
  EXPECT_NE(std::find(progress_.begin(), progress_.end(),
                      "Подготовка | Проверка путей и параметров сборки (сжатие: 9)..."),
            progress_.end());
  EXPECT_NE(log.find("[MONOLITH] Недоступны при сборке (не вошли в монолит), архивов: 1 — u"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[MONOLITH] Отсутствующие бинарники: QVT-Morvane-Min"), std::string::npos);
  EXPECT_NE(log.find("[MONOLITH] Бинарник QVT-Morvane-Auto-1-8 добавлен как QVT-Morvane-Auto"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "Dunvale.tar.gz.tmp"));

  // The manifest, the executables (0755), then the archives in the window's
  // order; a link is stored as its content; solo, u and the kit stay out.
  const auto members = list_kit(kit());
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Astra/Kelmora/Dunvale/.dunvale_manifest.json", "Astra/QVT-Morvane",
                                             "Astra/QVT-Morvane-Auto", "Astra/Kelmora/Pkg/b.tar.gz",
                                             "Astra/Kelmora/Pkg/a.tar.gz", "Astra/Kelmora/Pkg/zero.tar.gz"}));
  // Stops the test here if a member is missing, because the lines below index into the list.
  ASSERT_EQ(members.size(), 6u);
  EXPECT_EQ(members[0].mode, "-rw-r--r--");
  EXPECT_EQ(members[1].mode, "-rwxr-xr-x");
  EXPECT_EQ(members[2].mode, "-rwxr-xr-x");
  EXPECT_EQ(members[4].mode[0], '-') << "the link became a regular member";

  auto manifest = read_monolith_manifest(kit().string());
  ASSERT_TRUE(manifest);
  const Json& entries = (*manifest)["entries"];
  ASSERT_EQ(entries.size(), 5u);
  // The manifest does not list itself, so entry 0 describes member 1, and so on to entry 4 and
  // member 5.
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]["member_path"], names[i + 1]);
  EXPECT_EQ(entries[0]["archive_id"], "__binary__");
  EXPECT_EQ(entries[2]["archive_id"], "b");
  // This is the size of the file the link points to, not of the link. The next line shows that an
  // empty archive is packed like any other and not taken for a missing one.
  EXPECT_EQ(entries[3]["size_bytes"], 200000);
  EXPECT_EQ(entries[4]["size_bytes"], 0);
  // The lookup right after the build reads the new manifest.
  EXPECT_EQ(resolve_member_path_in_monolith(kit().string(), "b"), "Astra/Kelmora/Pkg/b.tar.gz");
  // The old manifest was cached in SetUp(), so this lookup would still succeed if the build had
  // not replaced the cached copy.
  EXPECT_EQ(resolve_member_path_in_monolith(kit().string(), "old"), std::nullopt);

  // Rows and flag, as the UI thread saw them.
  EXPECT_EQ(rows_.events.front(), "flag=1");
  EXPECT_EQ(rows_.events.back(), "flag=0");
  EXPECT_EQ(rows_.of("dunvale"), (std::vector<std::string>{"P", "D", ""}));
  EXPECT_EQ(rows_.of("a"), (std::vector<std::string>{"", ""}));
  // a was on disk and shows blanks only. b and u were not, and go through the same states up to
  // the last one: b ends blank, while u, answered with 404, ends in "E".
  EXPECT_EQ(rows_.of("b"), (std::vector<std::string>{"", "P", "P", "D", ""}));
  EXPECT_EQ(rows_.of("u"), (std::vector<std::string>{"", "P", "P", "D", "E"}));
  EXPECT_TRUE(rows_.of("solo").empty());
  EXPECT_FALSE(rows_.sets._monolith_building_dunvale);
}

TEST_F(MonolithBuild, LevelIsLimitedAndAlwaysGzip) {
  // Without b, the 200000 compressible bytes of a make up nearly the whole kit, so its size
  // reflects the level alone.
  server_.set_route("/files/pkg/b.tar.gz", {.status = 404});
  ASSERT_TRUE(build(-1).first);
  const auto stored = fs::file_size(kit());
  EXPECT_EQ(TempDir::read(kit()).substr(0, 2), "\x1f\x8b");
  // A level of -1 is raised to 0, where gzip stores the data as it is, so the kit must be larger
  // than its 200000 bytes of content. The magic bytes show that it is still gzip.
  EXPECT_GT(stored, 200000u) << "level 0 stores";
  EXPECT_NE(std::find(progress_.begin(), progress_.end(),
                      "Подготовка | Проверка путей и параметров сборки (сжатие: 0)..."),
            progress_.end());
  ASSERT_TRUE(build(9).first);
  // The first kit has more than 200000 bytes, so the limit is at least 10000; the repeated phrase
  // compresses far below that.
  EXPECT_LT(fs::file_size(kit()), stored / 20);
}

// Each case changes a fresh fixture through arrange, runs one build and must end with the given
// text, the old kit byte for byte, no temporary file, and the kit's row on "E".
TEST_F(MonolithBuild, EndsWithoutSuccessLeaveTheOldKit) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string expected;
  };
  // Shared by the cases that cancel from outside the build. It must be joined before the next case
  // assigns to it, since assigning to a std::thread that is still joinable ends the program.
  std::thread canceller;
  const std::vector<Case> cases = {
      {"nothing to pack",
       [&] {
         // With the kit as the only catalog entry and both executables removed, there is nothing
         // left to pack.
         use_catalog(Json::array(
             {catalog_archive("dunvale", "Dunvale.tar.gz", {{"local_base", "root"}, {"monolith_role", "output"}})}));
         fs::remove(dir_ / "QVT-Morvane");
         fs::remove(dir_ / "QVT-Morvane-Auto-1-8");
       },
       "Не удалось добавить ни одного файла в монолитный архив"},
      {"cancel while an archive downloads",
       [&] {
         // The server keeps its answer back, so the download cannot finish before the cancel. The
         // thread waits for the request, sets the flag and only then releases the answer; the
         // other order would let the download win. The case before this one has no archive to
         // fetch, so the first request seen is this case's own.
         server_.hold_answers();
         canceller = std::thread([&] {
           test::wait_until([&] { return !server_.requests().empty(); });
           set_cancel_operation(true);
           server_.release_answers();
         });
       },
       "Операция отменена пользователем"},
      {"cancel before packing",
       [&] {
         on_progress_ = [](const std::string&, const std::string& stage, const std::string&) {
           // The flag is set from within the progress report, so the cancel falls on this stage
           // with no waiting or timing.
           if (stage == "Подготовка списка бинарников") set_cancel_operation(true);
         };
       },
       "Операция отменена пользователем"},
      {"cancel during packing",
       [&] {
         on_progress_ = [](const std::string&, const std::string&, const std::string& details) {
           // Only the count of packed files is compared, not the total, so the cancel lands after
           // the third member whatever the total is.
           if (details.rfind("Упаковка файлов: 3 / ", 0) == 0) set_cancel_operation(true);
         };
       },
       "Операция отменена пользователем"},
      {"cancel while the last member is copied",
       [&] {
         // The last member is big and does not compress; the cancel comes once
         // its own bytes are reaching the temporary file.
         test::write_random_file(kelmora() / "Pkg/zero.tar.gz", 32u << 20, 7);
         const fs::path tmp = dir_ / "Dunvale.tar.gz.tmp";
         // Holds the size of the temporary file at the moment the last member begins; -1 means
         // that moment has not come. The hook and the thread both own it, so neither depends on
         // how long the other lives.
         auto before_last = std::make_shared<std::atomic<std::int64_t>>(-1);
         on_progress_ = [tmp, before_last](const std::string&, const std::string&, const std::string& details) {
           // Five of six files are done, so what is written from now on belongs to the sixth.
           if (details == "Упаковка файлов: 5 / 6") {
             std::error_code ec;
             before_last->store(static_cast<std::int64_t>(fs::file_size(tmp, ec)));
           }
         };
         canceller = std::thread([tmp, before_last] {
           test::wait_until([&] { return before_last->load() >= 0; });
           // Random data hardly shrinks, so 1 MiB of growth means about 1 MiB of the last member
           // has been copied. The wait also ends when the file cannot be read any more, for
           // example because the build has already finished with it.
           test::wait_until([&] {
             std::error_code ec;
             const auto size = fs::file_size(tmp, ec);
             return ec || static_cast<std::int64_t>(size) > before_last->load() + (1 << 20);
           });
           set_cancel_operation(true);
         });
       },
       "Операция отменена пользователем"},
      {"cancel after the last member, before the kit is replaced",
       [&] {
         // At 6 of 6 all the data is written but the old kit is still in place, the last point at
         // which a cancel can keep it.
         on_progress_ = [](const std::string&, const std::string&, const std::string& details) {
           if (details == "Упаковка файлов: 6 / 6") set_cancel_operation(true);
         };
       },
       "Операция отменена пользователем"},
      {"no catalog path for the kit",
       [&] { use_catalog(Json::array({catalog_archive("a", "Pkg/a.tar.gz")})); },
       "Архив не найден в каталоге"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // TearDown() and SetUp() are run by hand around an emptied folder, because earlier cases
    // change the files, the catalog and the hook. The framework's own calls surround the whole
    // test, not each case.
    TearDown();
    rows_.events.clear();
    progress_.clear();
    on_progress_ = {};
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    SetUp();
    c.arrange();
    auto [ok, text] = build(6);
    // The thread may still be about to set the flag, so it is joined before the results are
    // checked.
    if (canceller.joinable()) canceller.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, c.expected);
    EXPECT_FALSE(fs::exists(dir_ / "Dunvale.tar.gz.tmp"));
    // Compared with == inside EXPECT_TRUE so that a failure does not print two binary kits.
    EXPECT_TRUE(TempDir::read(kit()) == old_kit_) << "the old kit is untouched";
    ASSERT_FALSE(rows_.events.empty());
    EXPECT_EQ(rows_.events.front(), "flag=1");
    EXPECT_EQ(rows_.of("dunvale").back(), "E");
    EXPECT_FALSE(rows_.sets._monolith_building_dunvale);
  }
}

TEST_F(MonolithBuild, ExecutableChoice) {
  const fs::path start = dir_ / "start";
  struct Case {
    const char* what;
    // The times are fixed by the case; for these rules only their order matters.
    std::vector<std::pair<std::string, time_t>> files;  // name, modification time
    const char* canonical;
    // A bare file name, or nothing when no file may stand in.
    std::optional<std::string> expected;
  };
  // The exact name wins whatever its age; failing that, the newest published build of the same
  // variant is taken. In the fourth case QVT-Morvane-1-7 wins with time 1000 over four files with
  // 3000, because another variant or a longer suffix rules those out before age is compared.
  const std::vector<Case> cases = {
      {"the exact name wins over a newer build",
       {{"QVT-Morvane", 1000}, {"QVT-Morvane-1-8", 2000}}, "QVT-Morvane", "QVT-Morvane"},
      {"a published build of the variant stands in", {{"QVT-Morvane-1-8", 1000}}, "QVT-Morvane", "QVT-Morvane-1-8"},
      {"the newest published build", {{"QVT-Morvane-1-8", 1000}, {"QVT-Morvane-1-7", 2000}}, "QVT-Morvane",
       "QVT-Morvane-1-7"},
      {"another variant or a self-update leftover never stands in",
       {{"QVT-Morvane-1-7", 1000}, {"QVT-Morvane-Auto-1-7", 3000}, {"QVT-Morvane-1-8.tmp.full", 3000},
        {"QVT-Morvane-1-8.qvt_up_old", 3000}, {"QVT-Morvane-Min", 3000}},
       "QVT-Morvane", "QVT-Morvane-1-7"},
      {"nothing of the variant", {{"QVT-Morvane-Auto-1-7", 3000}, {"QVT-Morvane-Auto", 3000}}, "QVT-Morvane",
       std::nullopt},
      {"the Auto variant's own build", {{"QVT-Morvane-Auto-1-8", 1000}, {"QVT-Morvane-1-8", 2000}},
       "QVT-Morvane-Auto", "QVT-Morvane-Auto-1-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files of the case before would otherwise still be candidates.
    fs::remove_all(start);
    fs::create_directories(start);
    for (const auto& [name, when] : c.files) {
      dir_.write("start/" + name, name);
      // Set after the write, which would itself move the time to now.
      set_mtime(start / name, when);
    }
    auto got = _find_binary_source(start.string(), c.canonical);
    EXPECT_EQ(got, c.expected ? std::optional<std::string>((start / *c.expected).string()) : std::nullopt);
  }
  LogCapture capture;
  // A folder that does not exist gives an empty result and a logged error, not an exception.
  EXPECT_EQ(_find_binary_source((dir_ / "missing").string(), "QVT-Morvane"), std::nullopt);
  EXPECT_NE(capture.finish().find("[MONOLITH] Ошибка поиска бинарника QVT-Morvane:"), std::string::npos);
}

// Build the kit (fetching the one archive only the HTTP source has), clean up,
// stop the server, and restore every archive from the kit alone, as root for
// the real user qvttest.
TEST(MonolithRoundTrip, BuildCleanUpAndRestoreInTheSandbox) {
  QVT_REQUIRE_SANDBOX();
  test::SandboxOptions options;
  options.create_test_user = true;
  options.timeout = std::chrono::minutes(10);
  // As a member the path is "Astra/Kelmora/Deep/" with 19 bytes, this folder with 110 and
  // "/long.tar.gz" with 12: 141 in all, more than the 100-byte name field of a tar header holds.
  const std::string long_dir(110, 'd');
  auto r = test::run_in_sandbox(
      [&]() -> int {
        test::ChildChecks checks;
        ::setenv("SUDO_USER", test::TEST_USER, 1);
        const fs::path start = "/var/tmp/qvt-roundtrip/start";
        const fs::path kel = start / "Kelmora";
        fs::create_directories(kel);
        archive_seams::set_script_dir_for_tests(start.string());
        archive_seams::set_progress_sink([](auto&&...) {});

        // Six archives: one only on the HTTP source, a Cyrillic name, a member
        // path over 100 bytes, 200 MB that do not compress.
        struct Item {
          std::string id, local_path;
          int sort;
        };
        // The sort values rise with the position in the list, so the order of items is also the
        // order expected in the kit. The list of expected members below relies on this.
        const std::vector<Item> items = {
            {"web", "Net/web.tar.gz", 10},
            {"wine", "Вайн/Пакеты Вайн.tar.gz", 20},
            {"long", "Deep/" + long_dir + "/long.tar.gz", 30},
            {"big", "Big/big.bin", 40},
            {"a", "Pkg/a.tar.gz", 50},
            {"b", "Pkg/b.tar.gz", 60},
        };
        Json archives = Json::array(
            {catalog_archive("dunvale", "Dunvale.tar.gz", {{"local_base", "root"}, {"monolith_role", "output"}})});
        for (const auto& it : items)
          archives.push_back(catalog_archive(it.id, it.local_path, {{"sort_priority", it.sort}}));
        Json c;
        c["components"] = Json::array();
        c["archives"] = archives;
        build_catalog_tables(c, std::nullopt);

        auto server = std::make_unique<HttpTestServer>();
        // The six sizes all differ, so an archive restored under the wrong name cannot match its
        // digest.
        test::write_random_file("/var/tmp/qvt-roundtrip/served/web.tar.gz", 1 << 20, 1);
        server->set_route("/files/pkg/web.tar.gz", {.file = "/var/tmp/qvt-roundtrip/served/web.tar.gz"});
        test::write_random_file(kel / "Вайн/Пакеты Вайн.tar.gz", 300000, 2);
        test::write_random_file(kel / ("Deep/" + long_dir + "/long.tar.gz"), 100000, 3);
        test::write_random_file(kel / "Big/big.bin", 200ull << 20, 4);
        test::write_random_file(kel / "Pkg/a.tar.gz", 5000, 5);
        test::write_random_file(kel / "Pkg/b.tar.gz", 7000, 6);
        // Min is present only as a published build, yet the kit must hold it as plain
        // QVT-Morvane-Min. The mode 0700 must become 0755.
        for (const char* exe : {"QVT-Morvane", "QVT-Morvane-Auto", "QVT-Morvane-Min-1-7"}) {
          std::ofstream(start / exe) << "#!/bin/sh\necho " << exe << "\n";
          ::chmod((start / exe).c_str(), 0700);
        }
        TempDir net_dir;
        test::LoopbackDownloads net(net_dir.path());
        net.globals = Json::array({test::LoopbackDownloads::http_source("web", 1, server->port())});
        ArchiveDownloadHooks hooks;
        hooks.settings = net.settings();
        hooks.download = net.hooks();

        // There is no window this time, so the build has to work without rows to mark. Level 1
        // spends little effort on the 200 MB that do not compress anyway.
        auto [ok, summary] = build_project_monolith_archive(nullptr, EnabledSources{}, 1, hooks);
        checks.expect(ok, "build: " + summary);
        const fs::path kit = start / "Dunvale.tar.gz";
        checks.expect(resolve_member_path_in_monolith(kit.string(), "web") == "Astra/Kelmora/Net/web.tar.gz",
                      "a lookup right after the build reads the new manifest");

        // GNU tar's view: manifest, executables 0755, archives in the window's order.
        std::vector<std::string> expected = {"Astra/Kelmora/Dunvale/.dunvale_manifest.json", "Astra/QVT-Morvane",
                                             "Astra/QVT-Morvane-Auto", "Astra/QVT-Morvane-Min"};
        for (const auto& it : items) expected.push_back("Astra/Kelmora/" + it.local_path);
        const auto members = list_kit(kit);
        std::vector<std::string> names;
        for (const auto& m : members) names.push_back(m.name);
        checks.expect(names == expected, "member order");
        for (std::size_t i = 1; i < 4 && i < members.size(); ++i)
          checks.expect(members[i].mode == "-rwxr-xr-x", "executable mode " + members[i].mode);
        auto manifest = read_monolith_manifest(kit.string());
        // The kit has ten members: the manifest, three executables and six archives. The manifest
        // leaves itself out, so it must have nine entries.
        checks.expect(manifest && (*manifest)["entries"].size() == expected.size() - 1, "one entry per member");
        for (std::size_t i = 1; manifest && i < expected.size() && i - 1 < (*manifest)["entries"].size(); ++i)
          checks.expect((*manifest)["entries"][i - 1]["member_path"] == expected[i], "entry " + expected[i]);

        std::map<std::string, std::string> digests;
        // Taken after the build, which has put web in the Kelmora folder, and before the clean-up
        // deletes the files. These digests are what the restored archives are measured against.
        for (const auto& it : items) digests[it.id] = sha256_of_file(kel / it.local_path);

        // The clean-up deletes exactly the kit's archives; a .part link to a
        // system file goes as a link, a temporary folder that links to /etc is
        // a failed delete.
        const std::string passwd_before = TempDir::read("/etc/passwd");
        // The owner and mode recorded here serve twice: after the clean-up, and at the end after
        // the attempt to reach the file through a linked folder.
        struct stat passwd_st{};
        ::stat("/etc/passwd", &passwd_st);
        fs::create_symlink("/etc/passwd", kel / "Net/passwd.part");
        fs::create_directory_symlink("/etc", "/tmp/qvt_offline_x");
        const CleanupResult cleaned = deep_cleanup_space();
        checks.expect(!cleaned.skipped_local_archives, "clean-up ran on the kit");
        checks.expect(cleaned.failed_deletes == 1, "the linked temporary folder is a failed delete: " +
                                                       std::to_string(cleaned.failed_deletes));
        // Six archives and the .part link make seven. The kit, the executables and the link to
        // /etc are not in that number.
        checks.expect(cleaned.deleted_files == 7,
                      "six archives and the link deleted: " + std::to_string(cleaned.deleted_files));
        struct stat passwd_after{};
        // symlink_status looks at the link itself. Asking about the path directly would follow the
        // link and find /etc/passwd still there.
        checks.expect(!fs::exists(fs::symlink_status(kel / "Net/passwd.part")), "the .part link is gone");
        checks.expect(TempDir::read("/etc/passwd") == passwd_before && ::stat("/etc/passwd", &passwd_after) == 0 &&
                          passwd_after.st_uid == passwd_st.st_uid && passwd_after.st_mode == passwd_st.st_mode,
                      "/etc/passwd keeps its content, owner and mode");
        checks.expect(fs::is_directory("/etc/apt"), "/etc was not walked");
        for (const auto& it : items) checks.expect(!fs::exists(kel / it.local_path), "deleted " + it.local_path);
        checks.expect(fs::is_regular_file(kit) && fs::is_regular_file(start / "QVT-Morvane"), "kit and programs stay");

        // From here the HTTP source no longer answers, so web too can come back only from the kit.
        server.reset();
        // The parent test cuts the output at this marker, so messages logged during the build and
        // the clean-up are not counted with those of the restore. The flush puts the marker out
        // before anything written later by another route.
        std::printf("=== RESTORE ===\n");
        std::fflush(stdout);
        int started = 0;
        std::vector<std::string> ids;
        for (const auto& it : items) ids.push_back(it.id);
        // All six are asked for in one call, which lets a single pass over the kit serve them all;
        // the count at the end of the test depends on it.
        auto results = download_archives(
            ids, [](const ProgressReport&) {}, EnabledSources{}, true, [&](const std::string&) { ++started; }, {},
            hooks);
        checks.expect(started == 0, "on_archive_start never called");
        auto owner = lookup_account(test::TEST_USER);
        for (std::size_t i = 0; i < items.size(); ++i) {
          const fs::path file = kel / items[i].local_path;
          // The index is checked first, so a result list that is too short fails the check and
          // does not read past its end. Results are expected in the order of the ids.
          checks.expect(i < results.size() && results[i].success, "restored " + items[i].id);
          checks.expect(sha256_of_file(file) == digests[items[i].id], "byte-identical " + items[i].id);
          struct stat st{};
          checks.expect(owner && ::stat(file.c_str(), &st) == 0 && st.st_uid == owner->uid,
                        "handed to the real user: " + items[i].id);
        }
        // Nothing outside the start folder and the home is handed over, also
        // through a link among the folders.
        fs::create_directories("/var/tmp/qvt-outside");
        test::write_random_file("/var/tmp/qvt-outside/o.tar.gz", 1000, 7);
        // With this link the catalog path Etc/passwd looks as if it lay inside the Kelmora folder
        // but leads to /etc/passwd. Judging by the text of the path alone would give a system file
        // to the user.
        fs::create_directory_symlink("/etc", kel / "Etc");
        archives.push_back(catalog_archive("outside", "/var/tmp/qvt-outside/o.tar.gz"));
        archives.push_back(catalog_archive("etc", "Etc/passwd"));
        // The catalog object holds its own copy of the list, so the two new entries count only
        // after this assignment and a rebuild of the tables.
        c["archives"] = archives;
        build_catalog_tables(c, std::nullopt);
        auto placed = download_archives({"outside", "etc"}, [](const ProgressReport&) {}, EnabledSources{}, false, {},
                                        {}, hooks);
        // Both files already exist, so success is expected without a download. That makes a change
        // of owner the thing to look for in the next two checks.
        checks.expect(placed.size() == 2 && placed[0].success && placed[1].success, "both files were there");
        struct stat o{}, p{};
        checks.expect(::stat("/var/tmp/qvt-outside/o.tar.gz", &o) == 0 && o.st_uid == 0, "outside stays root's");
        checks.expect(::stat("/etc/passwd", &p) == 0 && p.st_uid == passwd_st.st_uid && p.st_mode == passwd_st.st_mode,
                      "/etc/passwd is not handed over through the link");
        std::printf("=== END ===\n");
        std::fflush(stdout);
        return checks.exit_code();
      },
      options);
  // Checked first because a child that died early may not have printed the marker, and substr
  // would then throw on the failed search.
  ASSERT_EQ(r.exit_code, 0) << r.all();
  const std::string restore = r.out.substr(r.out.find("=== RESTORE ==="));
  // Counts how often a pass over the kit starts. Each search resumes one byte after the last hit,
  // so none is counted twice.
  std::size_t passes = 0;
  for (auto pos = restore.find("[MONOLITH_MATERIALIZE] Старт"); pos != std::string::npos;
       pos = restore.find("[MONOLITH_MATERIALIZE] Старт", pos + 1))
    ++passes;
  EXPECT_EQ(passes, 1u) << "one kit pass restores all six";
  EXPECT_EQ(restore.find("извлечён из монолита"), std::string::npos) << "no archive taken alone";
}

}  // namespace
}  // namespace qvt
