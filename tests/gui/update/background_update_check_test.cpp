/*
 * Runs the background update check against a release served over loopback HTTP and inspects what
 * it leaves behind. The fixture prepares an installed file, one source and the options; each test
 * then sets the network status, runs the check and reads the stored summary, the captured log and
 * the hand-off count. The summary slot is shared by the whole process, so it is emptied before and
 * after each test.
 */
#include "gui/update/background_update_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/log/dual_stream_logger.h"
#include "support/apt/apt_kit.h"
#include "support/peers/http_test_server.h"
#include "support/files/log_capture.h"
#include "support/peers/loopback_downloads.h"
#include "support/peers/release_fixture.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "updater/update_summary_slot.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::LoopbackDownloads;

bool contains_background_update_check(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// An installed V5.5.400 and one HTTP source offering V5.6.0; the network
// status is the test's.
class BackgroundUpdateCheckThreads : public ::testing::Test {
 protected:
  BackgroundUpdateCheckThreads() : loopback_(dir_.path() / "net") {
    std::ofstream(install(), std::ios::binary) << "old";
    test::write_release(dir_.path() / "rel", "V5.6.0", "", {{"QVT-Morvane-1-8", "new"}});
    test::serve_folder(http_, "/rel", dir_.path() / "rel");
    sources_ = Json::array({LoopbackDownloads::http_source("main", 1, http_.port(), "/rel")});
    options_.updater.current_path = install();
    options_.updater.install_binary_dir = dir_.path();
    // A fixed platform, matching the suffix of QVT-Morvane-1-8, keeps the outcome independent of
    // the machine running the test.
    options_.updater.detect_platform = [] { return std::optional<std::string>("1-8"); };
    options_.updater.download_settings = loopback_.settings();
    options_.updater.update_sources = &sources_;
    options_.updater.settings_path = (dir_.path() / ".settings.json").string();
    options_.version = "V5.5.400";
    options_.build_time = "2026-04-30 16:16";
    set_update_summary(std::nullopt);
  }
  // The slot is cleared in the body, while the members a stored updater may refer to still exist.
  ~BackgroundUpdateCheckThreads() override { set_update_summary(std::nullopt); }

  fs::path install() const { return dir_.path() / "QVT-Morvane"; }

  // loopback_ and the release are placed under this folder, so it is declared first, which also
  // makes it the last member destroyed.
  test::TempDir dir_;
  LoopbackDownloads loopback_;
  test::HttpTestServer http_;
  Json sources_;
  test::ScopedEnv variant_{"QVT_UI_VARIANT", std::nullopt};
  test::TestReleaseTrust trust_;
  BackgroundUpdateCheckOptions options_;
};

TEST_F(BackgroundUpdateCheckThreads, NetworkDownStoresTheGateSummaryWithoutHandOff) {
  options_.network_status = [] { return NetworkStatus{false, "нет маршрута по умолчанию", false, true}; };
  std::atomic<int> hand_offs{0};
  test::LogCapture capture;
  // Joining lets this check finish before the next one starts, so the two do not compete for the
  // slot.
  check_updates_gui(nullptr, 0, options_).join();
  run_background_update_check(options_, [&] { return ++hand_offs, true; });
  const std::string log = capture.finish();

  const auto summary = get_update_summary();
  ASSERT_TRUE(summary.has_value());
  EXPECT_FALSE(summary->has_update);
  EXPECT_EQ(summary->reason, "network_unavailable");
  EXPECT_EQ(summary->message, "Сеть недоступна (нет маршрута по умолчанию) — проверка обновлений пропущена");
  EXPECT_EQ(summary->current_version, "V5.5.400");
  EXPECT_EQ(summary->current_build_time, "2026-04-30 16:16");
  EXPECT_FALSE(summary->best_source.has_value());
  EXPECT_TRUE(summary->sources_info.empty() && summary->update_sources.empty() && summary->available_sources.empty());
  EXPECT_EQ(summary->updater, nullptr);
  EXPECT_EQ(hand_offs.load(), 0);
  EXPECT_TRUE(contains_background_update_check(log, "[UPDATE] Сеть недоступна (нет маршрута по умолчанию) — проверка обновлений пропущена"))
      << log;
  EXPECT_TRUE(http_.requests().empty()) << "no source was contacted";

  // A default status also counts as offline, and its empty reason is replaced by a general wording
  // inside the brackets. The empty callback is acceptable because this path makes no hand-off.
  options_.network_status = [] { return NetworkStatus{}; };
  test::LogCapture quiet;
  run_background_update_check(options_, {});
  quiet.finish();
  EXPECT_EQ(get_update_summary()->message, "Сеть недоступна (сеть недоступна) — проверка обновлений пропущена");
}

TEST_F(BackgroundUpdateCheckThreads, NewerSourceStoresTheSummaryThenHandsOffOnce) {
  options_.network_status = [] { return NetworkStatus{true, "", true, true}; };
  std::atomic<int> hand_offs{0};
  bool summary_ready_at_hand_off = false;
  test::LogCapture capture;
  // The slot is read inside the callback because a look after the run could not tell whether the
  // summary was stored before or after the hand-off.
  run_background_update_check(options_, [&] {
    const auto s = get_update_summary();
    summary_ready_at_hand_off = s && s->has_update;
    ++hand_offs;
    return true;
  });
  const std::string log = capture.finish();
  EXPECT_EQ(hand_offs.load(), 1) << log;
  EXPECT_TRUE(summary_ready_at_hand_off) << "the summary is stored before the hand-off";
  const auto summary = get_update_summary();
  // V5.6.0 has to rank above V5.5.400 although its last number is 0 against 400. ASSERT stops the
  // test here, since the lines below dereference best_source.
  ASSERT_TRUE(summary && summary->has_update) << log;
  EXPECT_EQ(summary->best_source->id, "main");
  EXPECT_EQ(summary->best_source->version, "V5.6.0");
  ASSERT_NE(summary->updater, nullptr);
  EXPECT_EQ(summary->updater->current_version, "V5.5.400");
  EXPECT_FALSE(summary->updater->smb_user.has_value()) << "no login is asked for";

  // A hand-off that cannot be posted is only logged.
  test::LogCapture refused;
  run_background_update_check(options_, [] { return false; });
  // Only the prefix is matched; the reason after the colon is left open.
  EXPECT_TRUE(contains_background_update_check(refused.finish(), "Ошибка callback on_update_check_finished: "));
}

}  // namespace
}  // namespace qvt
