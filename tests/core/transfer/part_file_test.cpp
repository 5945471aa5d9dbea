// PartFile rules: names per protocol, legacy migration, force_redownload and
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// the 12-hour staleness, the last two through download_file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "core/base/state.h"
#include "core/download/downloader.h"
#include "core/transfer/part_file.h"
#include "support/peers/http_test_server.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// The protocol is trimmed and lower-cased before it becomes a suffix, "https" shares the name of
// "http", and an empty protocol gives the plain ".part".
TEST(DownloadPartFile, NamesPerProtocol) {
  const fs::path d = "/x/D";
  struct {
    const char* protocol;
    const char* path;
  } cases[] = {{"ftp", "/x/D.ftp.part"}, {"http", "/x/D.http.part"},  {"HTTPS", "/x/D.http.part"},
               {" smb ", "/x/D.smb.part"}, {"git", "/x/D.git.part"}, {"gdrive", "/x/D.gdrive.part"},
               {"", "/x/D.part"}};
  for (const auto& c : cases) EXPECT_EQ(_get_temp_file_path(d, c.protocol), fs::path(c.path)) << c.protocol;

  using V = std::vector<fs::path>;
  // The plain ".part" is the legacy name. It is a candidate for ftp and http(s) but not for smb,
  // which does not resume.
  EXPECT_EQ(_get_temp_file_candidates(d, "ftp"), (V{"/x/D.ftp.part", "/x/D.part"}));
  EXPECT_EQ(_get_temp_file_candidates(d, "https"), (V{"/x/D.http.part", "/x/D.part"}));
  EXPECT_EQ(_get_temp_file_candidates(d, "smb"), (V{"/x/D.smb.part"}));
  // Names that coincide are listed once, in order of first mention, except that the legacy name
  // goes last: here "" precedes "smb" in the input but follows it in the result. An empty list
  // still yields the legacy name.
  EXPECT_EQ(_get_all_protocol_temp_files(d, {"https", "http", "ftp", "", "smb"}),
            (V{"/x/D.http.part", "/x/D.ftp.part", "/x/D.smb.part", "/x/D.part"}));
  EXPECT_EQ(_get_all_protocol_temp_files(d, {}), (V{"/x/D.part"}));
}

TEST(DownloadPartFile, LegacyMigrationOnlyWhenSpecificFileIsAbsent) {
  test::TempDir tmp;
  const auto d = tmp / "D";
  struct {
    const char* name;
    const char* protocol;
    bool specific_exists;
    const char* expected_suffix;
    bool legacy_left;
  } cases[] = {
      {"legacy only, ftp", "ftp", false, ".ftp.part", false},
      {"legacy only, https", "https", false, ".http.part", false},
      {"both present", "http", true, ".http.part", true},
      {"not resumable", "smb", false, ".smb.part", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left, since a surviving specific file would change the outcome
    // of the next one.
    fs::remove_all(tmp.path());
    fs::create_directories(tmp.path());
    tmp.write("D.part", "legacy");
    const auto specific = _get_temp_file_path(d, c.protocol);
    if (c.specific_exists) tmp.write(specific.filename().string(), "own");
    auto used = _migrate_legacy_resumable_temp_file(d, c.protocol);
    // The protocol's own path is returned in every row, including the smb one, where nothing was
    // moved and no file of that name exists.
    EXPECT_EQ(used, fs::path(d.string() + c.expected_suffix));
    EXPECT_EQ(fs::exists(tmp / "D.part"), c.legacy_left);
    if (!c.legacy_left) {
      EXPECT_EQ(test::TempDir::read(used), "legacy");
    }
  }
}

TEST(DownloadPartFile, OpenedWithoutFollowingLinksAndPrivateFromFirstByte) {
  test::TempDir tmp;
  tmp.write("target", "keep");
  fs::create_symlink(tmp / "target", tmp / "D.http.part");
  std::string error;
  // The open must fail on the link itself. Following it would let a download write into "target",
  // whose content is checked next.
  EXPECT_LT(open_part_file(tmp / "D.http.part", false, &error), 0);
  EXPECT_EQ(test::TempDir::read(tmp / "target"), "keep");

  ::umask(022);
  // Under the umask of 022 a file created with 0666 would end up as 0644, so 0600 shows that the
  // mode is asked for at creation.
  int fd = open_part_file(tmp / "new.part", false, &error);
  ASSERT_GE(fd, 0) << error;
  ::close(fd);
  struct stat st;
  ASSERT_EQ(::stat((tmp / "new.part").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Serves one file of 4000 equal letters as /D and downloads it to D in the temporary directory, so
// PartFiles with other contents are easy to tell apart in the result.
class DownloadPartFileFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cancel_operation(false);
    settings.real_user_home = [this] { return tmp.path(); };
    server.set_route("/D", {.body = data});
  }
  DownloadResult get(const std::string& url, bool force = false) {
    UniversalDownloader d(settings);
    DownloadOptions o;
    o.force_redownload = force;
    return d.download_file(url, dest, o);
  }
  test::TempDir tmp;
  DownloadSettings settings;
  test::HttpTestServer server;
  const std::string data = std::string(4000, 'd');
  fs::path dest = tmp / "D";
};

TEST_F(DownloadPartFileFlow, ForceRedownloadDeletesTheProtocolsCandidatesOnly) {
  // Without force these bytes could be resumed and would then stand at the start of the
  // destination.
  tmp.write("D.http.part", "junk-http");
  tmp.write("D.part", "junk-legacy");
  auto r = get(server.url("/D"), true);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
  EXPECT_FALSE(fs::exists(tmp / "D.part"));
  EXPECT_FALSE(fs::exists(tmp / "D.http.part"));

  // SMB with force deletes only its own PartFile (the transfer itself fails:
  // nothing listens on this address).
  tmp.write("D.smb.part", "junk-smb");
  // Written again because the HTTP run above removed both; this time they have to survive.
  tmp.write("D.part", "junk-legacy");
  tmp.write("D.http.part", "junk-http");
  r = get("smb://127.0.0.1/share/D", true);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(fs::exists(tmp / "D.smb.part"));
  // For smb the legacy file is no candidate, and the http one belongs to another protocol, so
  // force leaves both alone.
  EXPECT_TRUE(fs::exists(tmp / "D.part"));
  EXPECT_TRUE(fs::exists(tmp / "D.http.part"));
}

TEST_F(DownloadPartFileFlow, StalePartFileIsDeletedYoungOneResumed) {
  const auto base = std::chrono::system_clock::from_time_t(1700000000);
  struct {
    const char* name;
    std::chrono::seconds age;
    bool resumed;
  } cases[] = {{"11 h", std::chrono::hours(11), true},
               {"12 h + 1 s", std::chrono::hours(12) + std::chrono::seconds(1), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dest);
    auto part = tmp.write("D.http.part", "###");
    // The same second as `base`, so the file's age at download is exactly the row's `age`,
    // whatever the real time.
    timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(::utimes(part.c_str(), times), 0);
    settings.now = [&] { return base + c.age; };
    auto r = get(server.url("/D"));
    ASSERT_TRUE(r.ok) << r.text;
    // The three "#" are deliberately wrong bytes. If they were kept, the transfer resumed at
    // offset 3 and added the other 3997 of 4000; a deleted PartFile gives the server's bytes
    // alone.
    EXPECT_EQ(test::TempDir::read(dest), c.resumed ? "###" + data.substr(3) : data);
  }
  UniversalDownloader d(settings);
  EXPECT_FALSE(_cleanup_stale_part_files(tmp / "missing.part", download_now(settings)));
}

}  // namespace
}  // namespace qvt
