// download_file's contract beyond the transports: unsupported schemes, the
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// atomic replace, log lines, checksums, ~/.smbcredentials, progress reports
// and the masking of logins.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/state.h"
#include "core/download/download_progress.h"
#include "core/download/downloader.h"
#include "core/transfer/download_checksum.h"
#include "core/transfer/smb/download_smb_credentials.h"
#include "core/transfer/download_url.h"
#include "core/transfer/part_file.h"
#include "support/peers/http_test_server.h"
#include "support/fakes/progress_fakes.h"
#include "support/files/temp_dir.h"
#include "core/platform/system_library.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

class DownloadCore : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cancel_operation(false);
    settings.real_user_home = [this] { return tmp.path(); };
  }
  test::TempDir tmp;
  DownloadSettings settings;
};

TEST_F(DownloadCore, UnsupportedSchemeWritesNoPartFile) {
  UniversalDownloader d(settings);
  for (const char* scheme : {"scp", "webdav"}) {
    auto r = d.download_file(std::string(scheme) + "://host/x", tmp / "sub/D");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, std::string("Неподдерживаемый протокол: ") + scheme);
  }
  EXPECT_TRUE(fs::is_directory(tmp / "sub"));
  EXPECT_TRUE(fs::is_empty(tmp / "sub"));
}

// libcurl is opened on the first transfer: without it a download says so and
// the program goes on. A fresh process (the library is loaded once per process)
// in its own mount namespace, with /dev/null bound over both of its flavours.
TEST_F(DownloadCore, MissingLibcurlIsReportedByTheDownload) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::vector<std::string> libraries;
  for (const char* name : {"libcurl.so.4", "libcurl-gnutls.so.4"})
    if (std::string path = system_library_path(name); !path.empty()) libraries.push_back(path);
  ASSERT_FALSE(libraries.empty());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dest = tmp / "D";
  auto body = [&] {
    bool hidden = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    for (const std::string& library : libraries)
      hidden = hidden && ::mount("/dev/null", library.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!hidden) {
      std::fprintf(stderr, "mount namespace: %s\n", std::strerror(errno));
      std::_Exit(2);
    }
    UniversalDownloader d(settings);
    for (const char* url : {"http://127.0.0.1:1/x", "ftp://127.0.0.1:1/x", "smb://srv/share/x"}) {
      const auto r = d.download_file(url, dest);
      std::fprintf(stderr, "%s -> %s\n", url, r.text.c_str());
      if (r.ok || r.text.rfind("Ошибка скачивания: библиотека libcurl недоступна: ", 0) != 0) std::_Exit(1);
    }
    std::_Exit(fs::exists(dest) ? 1 : 0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "libcurl.so.4 не найдена");
}

TEST_F(DownloadCore, UnexpectedErrorIsReturnedAsCriticalFailure) {
  tmp.write("file", "not a folder");
  UniversalDownloader d(settings);
  auto r = d.download_file("http://user:pw@127.0.0.1:1/x", tmp / "file/D");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("Критическая ошибка при скачивании: ", 0), 0u) << r.text;
  EXPECT_EQ(test::TempDir::read(tmp / "file"), "not a folder");
}

TEST_F(DownloadCore, SuccessReplacesDestinationAtomically) {
  test::HttpTestServer server;
  server.set_route("/D", {.body = "new content"});
  auto dest = tmp.write("D", "old content");
  int old_fd = ::open(dest.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  UniversalDownloader d(settings);
  auto r = d.download_file(server.url("/D"), dest);
  ASSERT_TRUE(r.ok) << r.text;
  // The old file was replaced by a rename, never rewritten in place.
  char buf[32] = {};
  ASSERT_GT(::pread(old_fd, buf, sizeof buf - 1, 0), 0);
  ::close(old_fd);
  EXPECT_STREQ(buf, "old content");
  EXPECT_EQ(test::TempDir::read(dest), "new content");
}

// A progress manager wins over the caller's callback.
TEST_F(DownloadCore, ProgressManagerGetsReportsOfTheTransfer) {
  test::HttpTestServer server;
  server.set_route("/file.bin", {.body = std::string(100000, 'p')});
  std::vector<ProgressReport> reports;
  bool callback_called = false;
  DownloadOptions opts;
  opts.progress_manager = [&](const ProgressReport& r) { reports.push_back(r); };
  opts.progress_callback = [&](std::uint64_t, std::uint64_t) { callback_called = true; };
  UniversalDownloader d(settings);
  ASSERT_TRUE(d.download_file(server.url("/file.bin"), tmp / "file.bin", opts).ok);
  ASSERT_FALSE(reports.empty());
  EXPECT_FALSE(callback_called);
  EXPECT_EQ(reports.back().stage_name, "Загрузка: file.bin (HTTP)");
  EXPECT_DOUBLE_EQ(reports.back().global_progress, 100.0);
}

// Without a manager of its own, a download shows on the process-wide panel.
TEST_F(DownloadCore, DownloadWithoutManagerReportsToGlobalPanel) {
  test::GlobalRecordingPanel panel;
  test::HttpTestServer server;
  server.set_route("/file.bin", {.body = std::string(100000, 'p')});
  bool callback_called = false;
  DownloadOptions opts;
  opts.progress_callback = [&](std::uint64_t, std::uint64_t) { callback_called = true; };
  UniversalDownloader d(settings);
  auto r = d.download_file(server.url("/file.bin"), tmp / "file.bin", opts);
  panel.flush();

  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_FALSE(callback_called);
  EXPECT_EQ(panel.manager->current_process(), "download");
  ASSERT_FALSE(panel.view->refreshes.empty());
  EXPECT_DOUBLE_EQ(panel.view->refreshes.back().percent, 100.0);
  EXPECT_EQ(panel.view->stage_text.rfind("file.bin (HTTP) - ", 0), 0u) << panel.view->stage_text;
}

TEST_F(DownloadCore, VersionFileDownloadLogsNeitherStartNorRename) {
  test::HttpTestServer server;
  server.set_route("/Version.txt", {.body = "APP_VERSION=V1\n"});
  server.set_route("/other", {.body = "x"});
  UniversalDownloader d(settings);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r1 = d.download_file(server.url("/Version.txt"), tmp / "Version.txt");
  std::string quiet = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r2 = d.download_file(server.url("/other"), tmp / "other");
  std::string loud = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r1.ok && r2.ok);
  for (const char* line : {"Начало скачивания", "Файл успешно переименован"}) {
    EXPECT_EQ(quiet.find(line), std::string::npos) << line;
    EXPECT_NE(loud.find(line), std::string::npos) << line;
  }
}

TEST_F(DownloadCore, VerifyChecksum) {
  auto file = tmp.write("f", "abc");
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string md5 = "900150983cd24fb0d6963f7d28e17f72";
  std::string upper_sha = sha;
  for (auto& c : upper_sha) c = static_cast<char>(std::toupper(c));
  struct {
    const char* name;
    fs::path path;
    std::string sha, md5;
    bool ok;
  } cases[] = {
      {"no digest, file", file, "", "", true},
      {"no digest, missing", tmp / "missing", "", "", false},
      {"sha256", file, sha, "", true},
      {"sha256 upper case", file, upper_sha, "", true},
      {"sha256 wins over a wrong md5", file, sha, std::string(32, '0'), true},
      {"wrong sha256", file, std::string(64, 'f'), md5, false},
      {"md5 only", file, "", md5, true},
      {"wrong md5", file, "", std::string(32, '0'), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_verify_checksum(c.path, c.sha, c.md5), c.ok) << c.name;
}

TEST_F(DownloadCore, SmbCredentialsFileIsPrivateAndNeverFollowsALink) {
  UniversalDownloader d(settings);
  EXPECT_FALSE(_find_smb_credentials_file(settings));
  auto elsewhere = tmp.write("elsewhere", "untouched");
  fs::create_symlink(elsewhere, tmp / ".smbcredentials");
  ::umask(022);
  ASSERT_TRUE(_ensure_smb_credentials_file(settings, "user1", "pa ss"));
  EXPECT_EQ(test::TempDir::read(elsewhere), "untouched");
  EXPECT_FALSE(fs::is_symlink(tmp / ".smbcredentials"));
  EXPECT_EQ(test::TempDir::read(tmp / ".smbcredentials"), "username=user1\npassword=pa ss\n");
  struct stat st;
  ASSERT_EQ(::stat((tmp / ".smbcredentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(_find_smb_credentials_file(settings), tmp / ".smbcredentials");
  // The last login written wins.
  ASSERT_TRUE(_ensure_smb_credentials_file(settings, "user2", "x"));
  EXPECT_EQ(test::TempDir::read(tmp / ".smbcredentials"), "username=user2\npassword=x\n");
}

TEST_F(DownloadCore, ProgressWrapperCountsOnlyBytesOfThisRun) {
  constexpr std::uint64_t MIB = 1048576;
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto now = t0;
  std::vector<ProgressReport> reports;
  auto cb = _create_download_progress_wrapper([&](const ProgressReport& r) { reports.push_back(r); }, "f.bin",
                                             "https", 4 * MIB, [&] { return now; });
  now = t0 + std::chrono::seconds(1);
  cb(7 * MIB, 10 * MIB);  // 3 MiB in 1 s, 3 MiB left
  now = t0 + std::chrono::seconds(2);
  cb(10 * MIB, 10 * MIB);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].process_type, "download");
  EXPECT_EQ(reports[0].stage_name, "Загрузка: f.bin (HTTPS)");
  EXPECT_DOUBLE_EQ(reports[0].stage_progress, 70.0);
  EXPECT_DOUBLE_EQ(reports[0].global_progress, 70.0);
  EXPECT_EQ(reports[0].details, "7.00 МБ / 10.0 МБ, 3.00 MB/s, осталось: 1 сек");
  EXPECT_EQ(reports[1].details, "10.0 МБ / 10.0 МБ, 3.00 MB/s");
  EXPECT_DOUBLE_EQ(reports[1].elapsed_time, 2.0);

  // At most ten reports a second; the one of the last byte always goes out.
  reports.clear();
  const auto t1 = t0 + std::chrono::seconds(10);
  now = t1;
  auto again = _create_download_progress_wrapper([&](const ProgressReport& r) { reports.push_back(r); }, "f.bin",
                                                "ftp", 0, [&] { return now; });
  for (int ms : {0, 10, 50, 99, 100, 150, 230}) {
    now = t1 + std::chrono::milliseconds(ms);
    again(static_cast<std::uint64_t>(ms + 1) * 1000, 10 * MIB);
  }
  again(10 * MIB, 10 * MIB);
  ASSERT_EQ(reports.size(), 4u);  // at 0, 100 and 230 ms, and the last byte
  EXPECT_DOUBLE_EQ(reports[1].elapsed_time, 0.1);
  EXPECT_DOUBLE_EQ(reports[3].stage_progress, 100.0);
  EXPECT_EQ(format_download_details(0, 0, 0, 0), "0 Б / 0 Б, 0 MB/s");
  EXPECT_EQ(format_download_details(MIB, 200 * MIB, 0, 1), "1.00 МБ / 200.0 МБ, 1.00 MB/s, осталось: 3.3 мин");
}

TEST(DownloadUrl, LoginsAreMasked) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"ftp://bob:secret@host/x", "ftp://***@host/x"},
      {"Ошибка: smb://u:p@srv/share и http://h/p", "Ошибка: smb://***@srv/share и http://h/p"},
      {"https://tok@host:8443/a@b", "https://***@host:8443/a@b"},
      {"no url here", "no url here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_credentials(c.in), c.out);
  EXPECT_EQ(strip_url_credentials("ftp://bob:secret@host:21/x"), "ftp://host:21/x");
  auto parsed = parse_download_url("ftp://bob:se%40cret@host:2121/dir/f.bin");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->host, "host");
  EXPECT_EQ(parsed->port, 2121);
  EXPECT_EQ(parsed->path, "/dir/f.bin");
  EXPECT_EQ(parsed->user.value_or(""), "bob");
  EXPECT_EQ(parsed->password.value_or(""), "se@cret");
}

}  // namespace
}  // namespace qvt
