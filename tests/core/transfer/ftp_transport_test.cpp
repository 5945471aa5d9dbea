// FTP transfers of download_file against pyftpdlib on 127.0.0.1.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <fstream>

#include "core/base/state.h"
#include "core/download/downloader.h"
#include "core/transfer/ftp_transport.h"
#include "core/transfer/part_file.h"
#include "support/peers/ftp_test_server.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Each letter comes from (i * 13 + i / 97 + seed) % 26: byte 0 is 'a', byte 1 is 'n', and byte 97
// is 'o' because i / 97 has gone up by one. That slow shift makes neighbouring blocks differ, so
// bytes written at a wrong offset are likely to show. Another seed moves every letter: with seed
// 7, byte 0 is 'h'.
std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 13 + i / 97 + seed) % 26);
  return s;
}

// The offsets of the REST commands a server logged, "REST 0" (libcurl's probe) left out.
std::vector<std::uint64_t> rest_offsets(const fs::path& command_log) {
  std::vector<std::uint64_t> out;
  // A log that cannot be opened reads as one without resumed transfers: the result is empty.
  std::ifstream in(command_log);
  // rfind with position 0 matches only at the start of the line, so "REST 1000" gives 1000 and a
  // REST further along a line is ignored.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("REST ", 0) == 0 && std::stoull(line.substr(5)) > 0) out.push_back(std::stoull(line.substr(5)));
  return out;
}

// gtest builds a new fixture for each test, so every case has its own directory, settings and
// served file. A case starts a server on srv, lets get() download to `dest` through the PartFile
// at part(), then compares the bytes on disk with `data`.
class DownloadFtp : public ::testing::Test {
 protected:
  // The cancel flag lives outside the fixture and outlasts it, so it is cleared here as well as in
  // TearDown.
  void SetUp() override {
    set_cancel_operation(false);
    settings.real_user_home = [this] { return tmp.path(); };
    // No case here waits for this limit; a loaded machine can keep the
    // server in Python from answering within the program's five seconds.
    settings.ftp_timeout = std::chrono::seconds(60);
    tmp.write("srv/data.bin", data);
  }
  // Runs even after a failed ASSERT, so a case that stops while the flag is set does not cancel
  // the next one.
  void TearDown() override { set_cancel_operation(false); }

  // Each call builds a new downloader, so a resume can rest only on what the previous call left on
  // disk. DownloadCancelled passes through to the caller.
  DownloadResult get(const std::string& url, DownloadOptions options = {}) {
    UniversalDownloader d(settings);
    return d.download_file(url, dest, options);
  }
  // Some cases write "out/data.bin.ftp.part" by hand, so that literal and this helper have to name
  // the same file.
  std::filesystem::path part() const { return _get_temp_file_path(dest, "ftp"); }

  // A PartFile at `path` as a download from `server` leaves it, with its record
  // of the server's file, cut to `keep` bytes that differ from the remote ones
  // (so an appended tail shows).
  void recorded_prefix(const test::FtpTestServer& server, const fs::path& path, size_t keep) {
    auto r = get(server.url("/data.bin"));
    ASSERT_TRUE(r.ok) << r.text;
    // The finished file is moved back to a PartFile name, because only a real download leaves the
    // record that a later resume needs.
    fs::rename(dest, path);
    fs::resize_file(path, keep);
    // Opening with in | out keeps the existing length, where out alone would truncate. '#' never
    // occurs in pattern(), so a kept prefix can be told from downloaded bytes.
    std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << std::string(keep, '#');
  }

  test::TempDir tmp;
  DownloadSettings settings;
  const std::string data = pattern(300000);
  // Initialized from `tmp`, so it must stay declared after it.
  std::filesystem::path dest = tmp / "out/data.bin";
};

TEST_F(DownloadFtp, FreshDownloadAndLoginFromUrlIsMaskedInLog) {
  test::FtpTestServer server(tmp / "srv", {.user = "bob", .password = "pw-XYZ"});
  ASSERT_TRUE(server.ok()) << server.error();
  // Both streams are captured before the download and read back before the first assertion, so
  // that a failure message is not swallowed by the capture.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = get(server.url("/data.bin", "bob:pw-XYZ"));
  std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
  EXPECT_EQ(log.find("pw-XYZ"), std::string::npos) << log;
  // The whole login in the URL is replaced by ***, while the user name may still appear on its
  // own; only the password must be absent.
  EXPECT_NE(log.find("ftp://***@127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("(User: bob)"), std::string::npos) << log;

  // A wrong password is a returned failure.
  std::filesystem::remove(dest);
  DownloadOptions opts;
  // This login comes through the options, not the URL, so the second way of passing credentials is
  // covered too.
  opts.auth = DownloadAuth{"bob", "nope", std::nullopt};
  r = get(server.url("/data.bin"), opts);
  EXPECT_FALSE(r.ok);
  // Only the prefix is compared; the text after it is left free.
  EXPECT_EQ(r.text.rfind("Ошибка FTP: ", 0), 0u) << r.text;
}

TEST_F(DownloadFtp, RestResumeAppendsToPartFile) {
  const fs::path log = tmp / "commands.log";
  test::FtpTestServer server(tmp / "srv", {.command_log = log});
  ASSERT_TRUE(server.ok()) << server.error();
  // This helper's full download goes into the same command log, but a transfer from byte 0 adds no
  // offset above zero, so the list checked below holds the resume alone.
  recorded_prefix(server, part(), 1000);
  auto r = get(server.url("/data.bin"));
  ASSERT_TRUE(r.ok) << r.text;
  // The '#' bytes must survive: they prove that the tail was appended and the file was not fetched
  // again from the start.
  EXPECT_EQ(test::TempDir::read(dest), std::string(1000, '#') + data.substr(1000));
  EXPECT_EQ(rest_offsets(log), std::vector<std::uint64_t>{1000});

  // The same prefix without a record of the server's file is not trusted.
  tmp.write("out/data.bin.ftp.part", std::string(1000, '#'));
  r = get(server.url("/data.bin"));
  ASSERT_TRUE(r.ok) << r.text;
  // Had the prefix been resumed, the file would start with 1000 '#' bytes.
  EXPECT_EQ(test::TempDir::read(dest), data);
}

TEST_F(DownloadFtp, LegacyPartFileIsMigratedAndResumed) {
  test::FtpTestServer server(tmp / "srv");
  ASSERT_TRUE(server.ok()) << server.error();
  // The older PartFile name lacks the "ftp" part that part() adds.
  recorded_prefix(server, tmp / "out/data.bin.part", 500);
  auto r = get(server.url("/data.bin"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), std::string(500, '#') + data.substr(500));
  EXPECT_FALSE(std::filesystem::exists(tmp / "out/data.bin.part"));
}

TEST_F(DownloadFtp, ServerRefusingRestRestartsFromZero) {
  test::FtpTestServer server(tmp / "srv", {.refuse_rest = true});
  ASSERT_TRUE(server.ok()) << server.error();
  recorded_prefix(server, part(), 1000);
  auto r = get(server.url("/data.bin"));
  ASSERT_TRUE(r.ok) << r.text;
  // The old prefix must be dropped before the restart; appending the full file to it would give
  // 301000 bytes beginning with '#'.
  EXPECT_EQ(test::TempDir::read(dest), data);
}

// A download is interrupted and the server's file is then replaced by another
// of the same size: the rerun starts from byte 0 and delivers exactly the new
// file. An unchanged file is resumed. With MDTM and, where MDTM is refused,
// with the date of the file's listing line.
TEST_F(DownloadFtp, ResumeOnlyWhileTheServerFileIsUnchanged) {
  const std::string other = pattern(data.size(), 7);
  // With equal contents the "replaced" cases would pass without proving anything.
  ASSERT_NE(other, data);
  struct Case {
    const char* what;
    bool refuse_mdtm;
    bool replace;
  } cases[] = {
      {"unchanged, MDTM", false, false},
      {"replaced, MDTM", false, true},
      {"unchanged, listing date", true, false},
      {"replaced, listing date", true, true},
  };
  const fs::path served = tmp / "srv/data.bin";
  const fs::path log = tmp / "commands.log";
  // The four cases share one fixture, so each first removes the result and the PartFile and writes
  // the original file again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dest);
    remove_part_file(part());
    tmp.write("srv/data.bin", data);
    // Both dates are set by hand and lie a day apart, 48 and 24 hours ago. Two writes moments
    // apart could show the same date in a listing that gives only minutes.
    const auto modified = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(served, modified);
    {
      // The slowed server leaves time for the callback to cancel before all 300000 bytes have
      // arrived.
      test::FtpTestServer slow(tmp / "srv", {.refuse_mdtm = c.refuse_mdtm, .rate = 100000});
      ASSERT_TRUE(slow.ok()) << slow.error();
      DownloadOptions opts;
      opts.progress_manager = [](const ProgressReport& r) {
        if (r.stage_progress > 10) set_cancel_operation(true);
      };
      EXPECT_THROW(get(slow.url("/data.bin"), opts), DownloadCancelled);
      // Left set, the flag would also cancel the rerun below.
      set_cancel_operation(false);
    }
    // A missing PartFile counts as 0 and fails the next check, so the rerun really has something
    // to resume.
    const std::uint64_t kept = part_file_size(part()).value_or(0);
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, data.size());
    if (c.replace) {
      tmp.write("srv/data.bin", other);
      fs::last_write_time(served, modified + std::chrono::hours(24));
    }

    // Drops the commands of the previous case, whose offsets would otherwise be counted here.
    fs::remove(log);
    test::FtpTestServer server(tmp / "srv", {.refuse_mdtm = c.refuse_mdtm, .command_log = log});
    ASSERT_TRUE(server.ok()) << server.error();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto r = get(server.url("/data.bin"));
    const std::string output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(test::TempDir::read(dest), c.replace ? other : data);
    // For an unchanged file the content is the same whether it was resumed or fetched again; only
    // the logged offset, equal to the kept length, proves the resume.
    EXPECT_EQ(rest_offsets(log), c.replace ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{kept});
    // Compares two booleans: the notice must appear when the file was replaced and must be absent
    // when it was not.
    EXPECT_EQ(output.find("файл на сервере изменился") != std::string::npos, c.replace) << output;
  }
}

TEST(DownloadFtpListing, EntryOfOneFile) {
  const std::string listing =
      "drwxr-xr-x   2 root     root         4096 Dec 14 21:52 dir\r\n"
      "-rw-r--r--   1 root     root       300000 Dec 14 21:52 data.bin\r\n"
      "-rw-r--r--   1 ftp      ftp          1234 Jan  5  2025 my file.txt\r\n"
      "-rw-r--r--   1 ftp      ftp           xyz Jan  5  2025 bad.bin\r\n"
      "total 12\r\n";
  // "file.txt" is only the tail of "my file.txt" and must not match it, "bad.bin" has a size that
  // is no number, and "12" comes from the "total" line. Runs of spaces in a date shrink to one:
  // "Jan  5  2025" becomes "Jan 5 2025".
  struct Case {
    const char* name;
    std::optional<std::uint64_t> size;
    const char* date;
  } cases[] = {
      {"data.bin", 300000, "Dec 14 21:52"},
      {"my file.txt", 1234, "Jan 5 2025"},
      {"file.txt", std::nullopt, ""},
      {"bad.bin", std::nullopt, ""},
      {"12", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto entry = ftp_listing_entry(listing, c.name);
    ASSERT_EQ(entry.has_value(), c.size.has_value()) << c.name;
    if (!entry) continue;
    EXPECT_EQ(entry->size, *c.size) << c.name;
    EXPECT_EQ(entry->date, c.date) << c.name;
  }
}

// A PartFile as long as the remote file is complete; a longer one is not this
// file and is discarded.
TEST_F(DownloadFtp, PartFileLengthAgainstRemoteSize) {
  test::FtpTestServer server(tmp / "srv");
  ASSERT_TRUE(server.ok()) << server.error();
  tmp.write("out/data.bin.ftp.part", data);
  auto r = get(server.url("/data.bin"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);

  // Five bytes too long: keeping this file would leave 300005 bytes instead of 300000.
  tmp.write("out/data.bin.ftp.part", data + "EXTRA");
  r = get(server.url("/data.bin"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
}

TEST_F(DownloadFtp, CancelRaisesAndKeepsPartFile) {
  test::FtpTestServer server(tmp / "srv", {.rate = 100000});
  ASSERT_TRUE(server.ok()) << server.error();
  // An earlier result at the destination must survive the cancel, so the unfinished bytes may go
  // only to the PartFile.
  tmp.write("out/data.bin", "old content");
  DownloadOptions opts;
  opts.progress_manager = [](const ProgressReport& r) {
    if (r.stage_progress > 10) set_cancel_operation(true);  // past 30 000 of 300 000 bytes
  };
  EXPECT_THROW(get(server.url("/data.bin"), opts), DownloadCancelled);
  EXPECT_GT(part_file_size(part()).value_or(0), 0u);
  EXPECT_LT(part_file_size(part()).value_or(0), data.size());
  EXPECT_EQ(test::TempDir::read(dest), "old content");
}

TEST_F(DownloadFtp, MissingFileAndDeadServerFail) {
  test::FtpTestServer server(tmp / "srv");
  ASSERT_TRUE(server.ok()) << server.error();
  auto r = get(server.url("/nope.bin"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("Ошибка FTP: ", 0), 0u) << r.text;
  // Nothing is expected to listen on port 1, so the connection itself fails; that too is a
  // returned result, not an exception.
  r = get("ftp://127.0.0.1:1/data.bin");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("Ошибка FTP: ", 0), 0u) << r.text;
}

}  // namespace
}  // namespace qvt
