// git-raw transfers: curl as a child process against the test HTTP server.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <gtest/gtest.h>

#include <thread>

#include "core/base/state.h"
#include "core/download/downloader.h"
#include "core/transfer/download_url.h"
#include "core/transfer/git_transport.h"
#include "core/transfer/part_file.h"
#include "support/peers/http_test_server.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Calls the git transfer directly, without download_file around it, so success leaves the bytes in
// `part` and no move to a destination follows. The cancel flag is not a member but process state,
// hence it is cleared both before and after each test.
class DownloadGit : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cancel_operation(false);
    settings.real_user_home = [this] { return tmp.path(); };
  }
  void TearDown() override { set_cancel_operation(false); }
  // Both optionals in play are taken as filled: a URL that does not parse must not be passed in
  // here.
  DownloadResult get(const std::string& url) {
    return _download_git(*parse_download_url(url), part, TransportContext{settings});
  }
  test::TempDir tmp;
  DownloadSettings settings;
  test::HttpTestServer server;
  // Has to stay below `tmp`, because members are initialised in order of declaration and this one
  // uses it.
  fs::path part = tmp / "out/QVT.git.part";
};

TEST_F(DownloadGit, SuccessSendsNoCacheHeadersAndMasksLogin) {
  server.set_route("/raw/master/QVT", {.body = "binary"});
  // Ten bytes, longer than the six of "binary", so appending to the old file or overwriting it
  // without truncation would show in the comparison below.
  tmp.write("out/QVT.git.part", "stale tail");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string url = server.url("/raw/master/QVT?t=1&r=2");
  url.insert(url.find("//") + 2, "tok:en-SECRET@");
  auto r = get(url);
  // Ends both captures before the first ASSERT, so that an early return cannot leave the streams
  // redirected.
  std::string log = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_EQ(r.text, part.string());
  EXPECT_EQ(test::TempDir::read(part), "binary");
  EXPECT_EQ(log.find("en-SECRET"), std::string::npos) << log;
  ASSERT_EQ(server.requests().size(), 1u);
  auto headers = server.requests()[0].headers;
  EXPECT_EQ(headers["cache-control"], "no-cache, no-store, must-revalidate");
  EXPECT_EQ(headers["user-agent"], "QVT-Morvane-Updater/1.0");
}

TEST_F(DownloadGit, NotFoundGivesCurlCode22AndNoPartFile) {
  auto r = get(server.url("/raw/master/missing"));
  EXPECT_FALSE(r.ok);
  // rfind with position 0 can match only at the start, which makes this a prefix test. Code 22 is
  // what curl returns under --fail for an HTTP status of 400 or more.
  EXPECT_EQ(r.text.rfind("Ошибка curl (код 22): ", 0), 0u) << r.text;
  EXPECT_NE(r.text.find("404"), std::string::npos) << r.text;
  EXPECT_FALSE(fs::exists(part));
}

// Idle limit, not a total: a stalled transfer ends, a slow steady one finishes.
TEST_F(DownloadGit, StalledTransferTimesOutSlowSteadyOneFinishes) {
  // Pieces come every 0.1 s, far inside the limit even on a loaded machine;
  // the whole takes longer than the limit.
  settings.git_idle_timeout = std::chrono::seconds(3);
  // 45 pieces of 1000 bytes at 0.1 s each take about 4.5 s, against an idle limit of 3 s.
  const std::string data(45000, 'g');
  server.set_route("/steady", {.body = data, .trickle_bytes = 1000,
                               .trickle_interval = std::chrono::milliseconds(100)});
  const auto start = std::chrono::steady_clock::now();
  auto r = get(server.url("/steady"));
  ASSERT_TRUE(r.ok) << r.text;
  // Shows that the run really outlasted the limit; without this, a total limit could pass
  // unnoticed.
  EXPECT_GT(std::chrono::steady_clock::now() - start, settings.git_idle_timeout);
  EXPECT_EQ(test::TempDir::read(part), data);

  server.set_route("/stall", {.body = data, .stall_after = 1000});
  r = get(server.url("/stall"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Таймаут скачивания Git");
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(DownloadGit, CancelEndsCurlAndDeletesPartFile) {
  server.set_route("/slow", {.body = std::string(100000, 's'), .trickle_bytes = 1000,
                             .trickle_interval = std::chrono::milliseconds(100)});
  // Waits for the first bytes on disk, so the cancel meets a running transfer. The whole body
  // would need about 10 s, which leaves time for it.
  std::thread canceller([this] {
    test::wait_until([this] { return part_file_size(part).value_or(0) > 0; });
    set_cancel_operation(true);
  });
  // An EXPECT rather than an ASSERT, so that join is reached even on failure; destroying a
  // joinable thread would end the process.
  EXPECT_THROW(get(server.url("/slow")), DownloadCancelled);
  canceller.join();
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(DownloadGit, CommandCarriesIdleLimitsAndNoTotalLimit) {
  settings.git_idle_timeout = std::chrono::seconds(300);
  auto argv = git_curl_command(*parse_download_url("https://raw.example/x"), "/tmp/p", settings);
  // Looks for an option directly followed by its value. Writing the bound as i + 1 < size keeps an
  // empty list from wrapping around.
  auto has = [&](const std::string& a, const std::string& b) {
    for (size_t i = 0; i + 1 < argv.size(); ++i)
      if (argv[i] == a && argv[i + 1] == b) return true;
    return false;
  };
  EXPECT_TRUE(has("--speed-time", "300"));
  EXPECT_TRUE(has("--speed-limit", "1"));
  // The "=" makes this the complete list, so curl follows redirects to https alone.
  EXPECT_TRUE(has("--proto-redir", "=https"));
  EXPECT_TRUE(has("-o", "/tmp/p"));
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--max-time"), argv.end());
  EXPECT_EQ(argv.back(), "https://raw.example/x");
}

}  // namespace
}  // namespace qvt
