// FTP transfers of download_file against pyftpdlib on 127.0.0.1.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include "core/base/state.h"
#include "core/download/downloader.h"
#include "core/transfer/part_file.h"
#include "support/ftp_test_server.h"
#include "support/temp_dir.h"

namespace qvt {
namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 13 + i / 97) % 26);
  return s;
}

class DownloadFtp : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cancel_operation(false);
    settings.real_user_home = [this] { return tmp.path(); };
    tmp.write("srv/data.bin", data);
  }
  void TearDown() override { set_cancel_operation(false); }

  DownloadResult get(const std::string& url, DownloadOptions options = {}) {
    UniversalDownloader d(settings);
    return d.download_file(url, dest, options);
  }
  std::filesystem::path part() const { return _get_temp_file_path(dest, "ftp"); }

  test::TempDir tmp;
  DownloadSettings settings;
  const std::string data = pattern(300000);
  std::filesystem::path dest = tmp / "out/data.bin";
};

TEST_F(DownloadFtp, FreshDownloadAndLoginFromUrlIsMaskedInLog) {
  test::FtpTestServer server(tmp / "srv", {.user = "bob", .password = "pw-XYZ"});
  ASSERT_TRUE(server.ok()) << server.error();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = get(server.url("/data.bin", "bob:pw-XYZ"));
  std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
  EXPECT_EQ(log.find("pw-XYZ"), std::string::npos) << log;
  EXPECT_NE(log.find("ftp://***@127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("(User: bob)"), std::string::npos) << log;

  // A wrong password is a returned failure.
  std::filesystem::remove(dest);
  DownloadOptions opts;
  opts.auth = DownloadAuth{"bob", "nope", std::nullopt};
  r = get(server.url("/data.bin"), opts);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("Ошибка FTP: ", 0), 0u) << r.text;
}

TEST_F(DownloadFtp, RestResumeAppendsToPartFile) {
  test::FtpTestServer server(tmp / "srv");
  ASSERT_TRUE(server.ok()) << server.error();
  // A prefix that differs from the remote file shows the tail was appended.
  tmp.write("out/data.bin.ftp.part", std::string(1000, '#'));
  auto r = get(server.url("/data.bin"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), std::string(1000, '#') + data.substr(1000));
}

TEST_F(DownloadFtp, LegacyPartFileIsMigratedAndResumed) {
  test::FtpTestServer server(tmp / "srv");
  ASSERT_TRUE(server.ok()) << server.error();
  tmp.write("out/data.bin.part", std::string(500, '#'));
  auto r = get(server.url("/data.bin"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), std::string(500, '#') + data.substr(500));
  EXPECT_FALSE(std::filesystem::exists(tmp / "out/data.bin.part"));
}

TEST_F(DownloadFtp, ServerRefusingRestRestartsFromZero) {
  test::FtpTestServer server(tmp / "srv", {.refuse_rest = true});
  ASSERT_TRUE(server.ok()) << server.error();
  tmp.write("out/data.bin.ftp.part", std::string(1000, '#'));
  auto r = get(server.url("/data.bin"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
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

  tmp.write("out/data.bin.ftp.part", data + "EXTRA");
  r = get(server.url("/data.bin"));
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
}

TEST_F(DownloadFtp, CancelRaisesAndKeepsPartFile) {
  test::FtpTestServer server(tmp / "srv", {.rate = 100000});
  ASSERT_TRUE(server.ok()) << server.error();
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
  r = get("ftp://127.0.0.1:1/data.bin");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("Ошибка FTP: ", 0), 0u) << r.text;
}

}  // namespace
}  // namespace qvt
