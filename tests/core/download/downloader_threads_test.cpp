// One downloader shared by several threads (as the update check does), each
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// thread downloading its own destination.
#include <gtest/gtest.h>

#include <thread>

#include "core/base/state.h"
#include "core/download/downloader.h"
#include "support/peers/http_test_server.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

// Index i gives each thread its own route, body and destination, so a mix-up inside the shared
// downloader shows up as a wrong length or letter: i = 2 expects 200002 bytes of 'c'.
TEST(DownloadThreads, ParallelDownloadsOnOneDownloader) {
  set_cancel_operation(false);
  test::TempDir tmp;
  test::HttpTestServer server;
  DownloadSettings settings;
  settings.real_user_home = [&] { return tmp.path(); };
  UniversalDownloader shared(settings);
  constexpr int N = 4;
  for (int i = 0; i < N; ++i) server.set_route("/f" + std::to_string(i), {.body = std::string(200000 + i, 'a' + i)});
  std::vector<DownloadResult> results(N);
  std::vector<std::thread> threads;
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] {
      // An exception leaving a thread function would end the whole test program, so it becomes a
      // failed result that is reported after the join.
      try {
        // Each thread writes one slot of a vector sized beforehand, so no lock is needed.
        results[i] = shared.download_file(server.url("/f" + std::to_string(i)), tmp / ("d" + std::to_string(i)));
      } catch (...) {
        results[i] = {false, "exception"};
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(results[i].ok) << results[i].text;
    EXPECT_EQ(test::TempDir::read(tmp / ("d" + std::to_string(i))), std::string(200000 + i, 'a' + i));
  }
}

}  // namespace
}  // namespace qvt
