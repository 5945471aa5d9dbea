// SMB transfers through smbclient against smbd in its own network namespace.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/state.h"
#include "core/download/downloader.h"
#include "core/download/source_probe.h"
#include "core/transfer/smb/download_smb_credentials.h"
#include "core/transfer/part_file.h"
#include "core/transfer/smb/smb_transport.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"


namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::SmbTestServer;

// Command lines of every process on the machine, NUL separators as blanks.
std::vector<std::string> all_cmdlines() {
  std::vector<std::string> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    for (auto& c : s)
      if (c == '\0') c = ' ';
    if (!s.empty()) out.push_back(s);
  }
  ::closedir(proc);
  return out;
}

// Watches every process's command line for a text while alive.
class CmdlineWatch {
 public:
  explicit CmdlineWatch(std::string needle) : needle_(std::move(needle)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        for (const auto& c : all_cmdlines())
          if (c.find(needle_) != std::string::npos) seen_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~CmdlineWatch() {
    stop_ = true;
    thread_.join();
  }
  bool seen() const { return seen_; }

 private:
  std::string needle_;
  std::atomic<bool> stop_{false}, seen_{false};
  std::thread thread_;
};

std::string pattern_smb_transport(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 11 + i / 113) % 26);
  return s;
}

class DownloadSmb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server.ok()) GTEST_SKIP() << "smbd test server unavailable: " << server.error();
    set_cancel_operation(false);
    settings.real_user_home = [this] { return tmp.path(); };
    settings.secret_temp_dir = tmp.path();
  }
  void TearDown() override {
    set_cancel_operation(false);
    server.freeze(false);
  }
  DownloadResult get(const std::string& url, DownloadOptions options = {}) {
    SmbTestServer::NetnsScope in_ns(server);
    EXPECT_TRUE(in_ns.ok());
    UniversalDownloader d(settings);
    return d.download_file(url, dest, options);
  }
  fs::path part() const { return _get_temp_file_path(dest, "smb"); }
  bool smbclient_running() const {
    for (const auto& c : all_cmdlines())
      if (c.find("smbclient") != std::string::npos && c.find(part().string()) != std::string::npos) return true;
    return false;
  }

  SmbTestServer server;
  test::TempDir tmp;
  DownloadSettings settings;
  fs::path dest = tmp / "out/file.bin";
};

TEST_F(DownloadSmb, GuestShareSuccessAndMissingFile) {
  const std::string data = pattern_smb_transport(300000);
  server.put(server.guest_dir() / "dir/file.bin", data);
  tmp.write("out/file.bin", "old content");
  tmp.write("out/file.bin.smb.part", "stale");
  std::optional<ProgressReport> last;
  DownloadOptions opts;
  opts.progress_manager = [&](const ProgressReport& r) { last = r; };
  auto r = get("smb://127.0.0.1/guest/dir/file.bin", opts);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);
  EXPECT_FALSE(fs::exists(part()));
  // 100 % of the size from smbclient's ls.
  ASSERT_TRUE(last.has_value());
  EXPECT_DOUBLE_EQ(last->global_progress, 100.0);

  r = get("smb://127.0.0.1/guest/dir/nope.bin");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Файл не найден на SMB сервере");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_EQ(test::TempDir::read(dest), data);
}

TEST_F(DownloadSmb, UserShareLoginAndPasswordNeverOnACommandLine) {
  const std::string data = pattern_smb_transport(50000);
  server.put(server.user_dir() / "f.bin", data);
  CmdlineWatch watch(SmbTestServer::PASSWORD);
  DownloadOptions opts;
  opts.auth = DownloadAuth{SmbTestServer::USER, SmbTestServer::PASSWORD, std::nullopt};
  auto r = get("smb://127.0.0.1/user/f.bin", opts);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), data);

  fs::remove(dest);
  opts.auth = DownloadAuth{SmbTestServer::USER, "wrong-password", std::nullopt};
  EXPECT_THROW(get("smb://127.0.0.1/user/f.bin", opts), SmbLoginError);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(watch.seen());
  // The temporary authentication files are gone.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(e.path().filename().string().find("qvt-smbauth-"), std::string::npos) << e.path();
}

TEST_F(DownloadSmb, CredentialsFileWinsOverTheGivenLogin) {
  server.put(server.user_dir() / "f.bin", "payload");
  UniversalDownloader d(settings);
  ASSERT_TRUE(_ensure_smb_credentials_file(settings, SmbTestServer::USER, SmbTestServer::PASSWORD));
  DownloadOptions opts;
  opts.auth = DownloadAuth{"someone", "else", std::nullopt};
  auto r = get("smb://127.0.0.1/user/f.bin", opts);
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(test::TempDir::read(dest), "payload");
}

TEST_F(DownloadSmb, CancelEndsTheProcessGroupAndDeletesPartFile) {
  server.put(server.guest_dir() / "big.bin", pattern_smb_transport(8 << 20));  // ~35 s at this rate
  ASSERT_TRUE(server.limit_rate(2000));
  std::chrono::steady_clock::time_point cancelled_at;
  DownloadOptions opts;
  opts.progress_manager = [&](const ProgressReport& r) {
    if (r.stage_progress > 0 && !get_cancel_operation()) {
      cancelled_at = std::chrono::steady_clock::now();
      set_cancel_operation(true);
    }
  };
  EXPECT_THROW(get("smb://127.0.0.1/guest/big.bin", opts), DownloadCancelled);
  auto took = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_LT(took, std::chrono::seconds(15));  // about 0.2 s poll + 0.5 s grace, at most ~3.5 s
  EXPECT_FALSE(smbclient_running());
  EXPECT_FALSE(fs::exists(part()));
}

// Idle limit, not a total (1): a transfer that stops moving ends, and nothing
// is left behind. The server is frozen once the first bytes are in; a start of
// smbclient that outlasts the limit on a loaded machine ends the same way.
TEST_F(DownloadSmb, StalledTransferTimesOut) {
  settings.smb_idle_timeout = std::chrono::seconds(3);
  server.put(server.guest_dir() / "slow.bin", pattern_smb_transport(800000));
  ASSERT_TRUE(server.limit_rate(800));  // ~100 KB/s
  DownloadOptions opts;
  opts.progress_manager = [&](const ProgressReport& r) {
    if (r.stage_progress > 0) server.freeze(true);
  };
  auto r = get("smb://127.0.0.1/guest/slow.bin", opts);
  server.freeze(false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Таймаут скачивания SMB");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(smbclient_running());
}

// Idle limit, not a total (2): a slow transfer that keeps moving finishes,
// although from its first bytes on it alone takes longer than the limit.
// A 64 KB piece lands about every 0.2 s, at most 0.5 s apart on an overloaded
// machine (load 40 on 8 cores), where smbclient's size query, start and login
// took up to 2 s. Those count as idle for the program too, so the limit holds
// them plus ten times the longest gap; the part measured here starts after them.
TEST_F(DownloadSmb, SlowSteadyTransferOutlastsTheIdleLimit) {
  settings.smb_idle_timeout = std::chrono::seconds(10);
  const std::string data = pattern_smb_transport(5'200'000);  // 13 s at the shaper's ~400 KB/s, longer when loaded
  server.put(server.guest_dir() / "slow.bin", data);
  ASSERT_TRUE(server.limit_rate(3200));
  std::optional<std::chrono::steady_clock::time_point> first_bytes;
  DownloadOptions opts;
  opts.progress_manager = [&](const ProgressReport& r) {
    if (r.stage_progress > 0 && !first_bytes) first_bytes = std::chrono::steady_clock::now();
  };
  auto r = get("smb://127.0.0.1/guest/slow.bin", opts);
  const auto finished = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.ok) << r.text;
  ASSERT_TRUE(first_bytes);
  EXPECT_GT(finished - *first_bytes, settings.smb_idle_timeout);
  EXPECT_EQ(test::TempDir::read(dest), data);
}

// With the real network gate: the namespace has a default route.
TEST_F(DownloadSmb, QuickProbeInsideTheNamespace) {
  SmbTestServer::NetnsScope in_ns(server);
  ASSERT_TRUE(in_ns.ok());
  const DownloadSettings settings;
  Json up = {{"type", "smb"}, {"params", {{"server", "127.0.0.1"}}}};
  Json other = {{"type", "smb"}, {"params", {{"server", "10.213.0.99"}}}};
  EXPECT_TRUE(check_source_available(SourceRecord(up), settings));
  EXPECT_FALSE(check_source_available(SourceRecord(other), settings));
}

TEST(DownloadSmbText, UrlsAndCommandValues) {
  std::string error;
  EXPECT_FALSE(parse_smb_url("smb://server", &error));
  EXPECT_EQ(error, "Некорректный SMB путь: отсутствует share и путь к файлу");
  EXPECT_FALSE(parse_smb_url("smb://server/share", &error));
  EXPECT_EQ(error, "Некорректный SMB путь: отсутствует путь к файлу");
  auto t = parse_smb_url("smb://srv/share/a/b c.bin", &error);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->server, "srv");
  EXPECT_EQ(t->share, "share");
  EXPECT_EQ(t->file_path, "a/b c.bin");

  for (const char* bad : {"a\"b", "a;b", "a\nb", "!cmd"}) EXPECT_TRUE(smb_command_value_error(bad)) << bad;
  for (const char* good : {"a/b c.bin", "x!y", "файл.tar.gz"}) EXPECT_FALSE(smb_command_value_error(good)) << good;

  // A refused value never reaches smbclient.
  test::TempDir tmp;
  DownloadSettings s;
  s.real_user_home = [&] { return tmp.path(); };
  s.smbclient_program = "/nonexistent/smbclient";
  UniversalDownloader d(s);
  auto r = d.download_file("smb://srv/share/a;b", tmp / "D");
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.text.find("недопустимые символы"), std::string::npos) << r.text;
}

TEST(DownloadSmbText, SizeFromLsOutput) {
  const std::string out =
      "  .                                   D        0  Mon Dec 14 14:22:54 2026\n"
      "  file.bin                            N   300000  Mon Dec 14 14:22:54 2026\n"
      "  s.bin A 1234 Mon Dec 1\n";
  EXPECT_EQ(parse_smb_ls_size(out, "file.bin"), 300000u);
  EXPECT_EQ(parse_smb_ls_size(out, "s.bin"), 1234u);
  EXPECT_EQ(parse_smb_ls_size(out, "absent.bin"), 0u);

  // Names of any bytes, and size columns that are no 64-bit number, give no size instead of an exception.
  const std::string odd =
      "  файл-\xff\xfe.bin                       N     4096  Mon Dec 14 14:22:54 2026\n"
      "  huge.bin                            N   99999999999999999999999  Mon Dec 14 14:22:54 2026\n"
      "  high.bin                            N   12\xd0\xb3  Mon Dec 14 14:22:54 2026\n";
  EXPECT_EQ(parse_smb_ls_size(odd, "файл-\xff\xfe.bin"), 4096u);
  EXPECT_EQ(parse_smb_ls_size(odd, "huge.bin"), 0u);
  EXPECT_EQ(parse_smb_ls_size(odd, "high.bin"), 0u);
}

}  // namespace
}  // namespace qvt
