/*
 * Checks the progress manager from a report to what the window shows. update_progress takes
 * reports from any thread, keeps the figures and hands refreshes to the view through the
 * scheduler, no more often than every 0.2 s, while a regular tick updates time and disk size.
 * Process state changes reach the manager through the global pointer and pause or resume it. The
 * tests move a manual clock and use a fake disk, so times and sizes are exact; run_posted()
 * delivers posted work, and advance() also runs what has become due.
 */
#include "core/progress/progress_manager.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "core/process/process_state.h"
#include "support/fakes/progress_fakes.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

using test::FakeDiskSampler;
using test::FakeScheduler;
using test::ManualClock;
using test::RecordingView;

constexpr std::uint64_t GIB = 1073741824ULL;
// The size label's MB is this binary unit: 2 * MIB more on the disk shows as "+2.00 MB".
constexpr std::uint64_t MIB = 1048576ULL;

// Holds the fakes and leaves building the manager to make(), so that a test can run with or
// without a window.
class ProgressManager : public ::testing::Test {
 protected:
  void SetUp() override {
    store_process_state(ProcessState::idle);
    store_process_paused(false);
    disk->value = 10 * GIB;
  }
  // The measure_disk callback captures the fixture, so the global pointer has to let go of the
  // manager before the fixture is gone.
  void TearDown() override {
    set_global_progress_manager(nullptr);
    store_process_state(ProcessState::idle);
    store_process_paused(false);
  }

  // Builds the manager and makes it the global one, which is how set_process_state finds it.
  // Without a window there is no scheduler and so no tick: the figures then come from the reports
  // alone.
  void make(bool window = true) {
    ProgressManagerOptions options;
    options.clock = clock.fn();
    options.proc_root = proc.path();  // empty: the gauges read nothing
    // Returns the same value as the sampler but counts its calls, so a test can tell which of the
    // two ways was used.
    options.measure_disk = [this] {
      ++disk_measured;
      return DiskFigure{disk->value, "нет данных"};
    };
    options.disk_sampler = disk;
    manager = std::make_shared<UniversalProgressManager>(options);
    set_global_progress_manager(manager);
    if (window) {
      manager->attach_window(view, scheduler);
      scheduler->advance(0);  // the first tick
    }
  }

  ManualClock clock;
  test::TempDir proc;
  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>(clock);
  std::shared_ptr<RecordingView> view = std::make_shared<RecordingView>();
  std::shared_ptr<FakeDiskSampler> disk = std::make_shared<FakeDiskSampler>();
  std::atomic<int> disk_measured{0};
  // Declared last and so destroyed first, while the fakes it works with still exist.
  std::shared_ptr<UniversalProgressManager> manager;
};

TEST_F(ProgressManager, BurstAfterRefreshGivesOneDelayedRefreshWithNewestValues) {
  make();
  scheduler->ui_thread = false;  // reports come from a worker
  const double t0 = clock();
  manager->update_progress("progress", "A", 0, 10);
  scheduler->run_posted();
  ASSERT_EQ(view->refreshes.size(), 1u);

  const char* stages[] = {"B", "C", "D"};
  const double percents[] = {20, 30, 40};
  // The three reports fall inside the 0.2 s after the refresh at t0. They share one delayed
  // refresh, due at t0 + 0.2, which shows D with 40; B and C are never seen.
  for (int i = 0; i < 3; ++i) {
    clock.set(t0 + 0.01 + 0.02 * i);  // 10, 30 and 50 ms after the refresh
    manager->update_progress("progress", stages[i], 0, percents[i]);
  }
  scheduler->run_posted();
  EXPECT_EQ(view->refreshes.size(), 1u) << "nothing shown within 0.2 s of the last refresh";

  scheduler->advance_to(t0 + 0.15);
  EXPECT_EQ(view->refreshes.size(), 1u);
  scheduler->advance_to(t0 + 0.25);
  ASSERT_EQ(view->refreshes.size(), 2u);
  EXPECT_EQ(view->refreshes[1].percent, 40);
  EXPECT_EQ(view->refreshes[1].stage, "D");

  scheduler->advance_to(t0 + 3);
  EXPECT_EQ(view->refreshes.size(), 2u) << "a refresh is never applied twice";
}

TEST_F(ProgressManager, ReportsAfterQuietPeriodShowAtOnce) {
  make();
  manager->update_progress("progress", "A", 0, 10);
  clock.set(clock() + 0.3);
  manager->update_progress("progress", "B", 0, 20);
  // The clock was only set, not advanced, so the second refresh must have been posted at once and
  // not left to a timer.
  scheduler->run_posted();
  ASSERT_EQ(view->refreshes.size(), 2u);
  EXPECT_EQ(view->refreshes[1].stage, "B");
}

TEST_F(ProgressManager, SystemUpdateShowsTheAverageOfItsPhases) {
  struct Case {
    std::optional<double> download, unpack, config;
    double global, shown;
  };
  // With all three phases known their mean replaces the reported figure: (100 + 50 + 0) / 3 = 50,
  // not 10. If one phase is missing, the reported figure is used as it is.
  const Case cases[] = {
      {100, 50, 0, 10, 50},
      {100, 100, 100, 0, 100},
      {150, 150, 150, 0, 100},  // never above 100
      {100, 50, std::nullopt, 7, 7},
  };
  make();
  for (const auto& c : cases) {
    // Steps past the 0.2 s limit, so that this report gets a refresh of its own.
    clock.set(clock() + 1);
    manager->update_progress("system_update", "Обновление", 0, c.global, "", {c.download, c.unpack, c.config, {}});
    scheduler->run_posted();
    EXPECT_EQ(view->refreshes.back().percent, c.shown);
    EXPECT_EQ(manager->global_progress(), c.shown);
  }
}

TEST_F(ProgressManager, StageLabelText) {
  struct Case {
    const char* type;
    const char* stage;
    const char* details;
    const char* shown;
  };
  // A download with details loses its leading "Загрузка: " once, and the details follow after a
  // dash. A second prefix stays, as in "Загрузка: x - 1 MB". Without details, or for another type,
  // the stage is shown unchanged.
  const Case cases[] = {
      {"download", "Загрузка: file.tar.gz", "5 MB / 10 MB", "file.tar.gz - 5 MB / 10 MB"},
      {"download", "Загрузка: Загрузка: x", "1 MB", "Загрузка: x - 1 MB"},
      {"download", "Загрузка: file.tar.gz", "", "Загрузка: file.tar.gz"},
      {"download", "Архив", "5 MB", "Архив - 5 MB"},
      {"wine_install", "Загрузка: file.tar.gz", "5 MB / 10 MB", "Загрузка: file.tar.gz"},
  };
  make();
  for (const auto& c : cases) {
    clock.set(clock() + 1);
    manager->update_progress(c.type, c.stage, 0, 5, c.details);
    scheduler->run_posted();
    EXPECT_EQ(view->stage_text, c.shown) << c.stage;
  }
}

TEST_F(ProgressManager, OnlySystemUpdateColoursTheStage) {
  make();
  manager->update_progress("system_update", "Обновление", 0, 5);
  clock.set(clock() + 1);
  manager->update_progress("progress", "Другое", 0, 5);
  scheduler->run_posted();
  // One entry for two reports: the plain one neither sets a colour nor takes the green away.
  EXPECT_EQ(view->stage_colors, std::vector<std::string>{"#006400"});
}

// A report may bring its own colour. A failure or warning colour holds for the
// reports that follow it (also when one of them replaces it before it was
// shown) until the next operation starts, which puts the resting grey back;
// the OS update's counts bring their green.
TEST_F(ProgressManager, AFailureColourHoldsUntilTheNextOperation) {
  make();
  ProgressExtras failed;
  failed.stage_color = STAGE_FAILURE_COLOR;
  manager->update_progress("system_update", "Скачано: 1 из 2", 0, 10);
  manager->update_progress("complete", "Ошибка", 0, 10, "", failed);  // within 0.2 s: waits
  manager->update_progress("component_install", "Ошибка", 0, 10);     // replaces it unseen
  scheduler->advance(1);
  // The "complete" text was never shown, yet its red reached the label along with the report that
  // replaced it.
  EXPECT_EQ(view->stage_colors, (std::vector<std::string>{"#006400", "red"}));
  struct Step {
    const char* type;
    bool with_failure_colour;
    std::vector<std::string> colours;  // what the label is told
  };
  // The steps build on each other, starting with a red label. An empty list means the label is not
  // told anything: the first "start" finds the grey that "reset" has just put back, while the
  // second one has to clear the red again.
  const Step steps[] = {
      {"progress", false, {}},       {"reset", false, {"grey"}}, {"start", false, {}},
      {"complete", true, {"red"}},   {"start", false, {"grey"}}, {"system_update", false, {"#006400"}},
  };
  for (const Step& step : steps) {
    view->stage_colors.clear();
    manager->update_progress(step.type, "Этап", 0, 0, "", step.with_failure_colour ? failed : ProgressExtras{});
    scheduler->advance(1);
    EXPECT_EQ(view->stage_colors, step.colours) << step.type;
  }
}

TEST_F(ProgressManager, CountAndPercentReachTheDetailedBars) {
  struct Case {
    const char* type;
    const char* stage;
    const char* details;
    std::optional<std::array<std::string, 2>> counts;
    double percent;
  };
  // A count needs the form "n / m (p%)". Spaces inside the numbers are dropped, so "1 234" becomes
  // "1234". A count without a percentage, or with one of 1000, is ignored. The system_update row
  // carries its count in the stage text, with the details empty.
  const Case cases[] = {
      {"progress", "Распаковка", "12 / 345 (3.5%)", std::array<std::string, 2>{"12", "345"}, 3.5},
      {"component_install", "x", "Пакеты: 1 234 / 5 678 (21%)", std::array<std::string, 2>{"1234", "5678"}, 21},
      {"system_update", "Настройка 7 / 8 (87.5%)", "", std::array<std::string, 2>{"7", "8"}, 87.5},
      {"progress", "x", "12 / 345", std::nullopt, 0},
      {"progress", "x", "12 / 345 (1000%)", std::nullopt, 0},
  };
  make();
  for (const auto& c : cases) {
    view->detailed_bars.clear();
    clock.set(clock() + 1);
    manager->update_progress(c.type, c.stage, 0, 5, c.details);
    scheduler->run_posted();
    if (!c.counts) {
      EXPECT_TRUE(view->detailed_bars.empty()) << c.details;
      continue;
    }
    ASSERT_EQ(view->detailed_bars.size(), 1u) << c.details;
    EXPECT_EQ(view->detailed_bars[0].unpack_count, (*c.counts)[0]);
    EXPECT_EQ(view->detailed_bars[0].total_packages, (*c.counts)[1]);
    EXPECT_DOUBLE_EQ(view->detailed_bars[0].unpack_progress, c.percent);
  }
}

TEST_F(ProgressManager, DetailLineOnlyWhileItsTabIsShown) {
  make();
  view->detail_tab_selected = false;
  manager->update_progress("progress", "x", 0, 5, "подробно");
  scheduler->run_posted();
  // detail_text is an optional, so this tells a line that was never written from one written
  // empty.
  EXPECT_FALSE(view->detail_text);

  view->detail_tab_selected = true;
  clock.set(clock() + 1);
  manager->update_progress("progress", "x", 0, 5, "");
  scheduler->run_posted();
  EXPECT_FALSE(view->detail_text) << "empty details are not written";
  clock.set(clock() + 1);
  manager->update_progress("progress", "x", 0, 5, "подробно");
  scheduler->run_posted();
  EXPECT_EQ(view->detail_text, "подробно");
}

TEST_F(ProgressManager, PauseFreezesTheTimeAndIsLeftOut) {
  make();
  scheduler->ui_thread = false;
  set_process_state(ProcessState::installing);
  manager->update_progress("start", "Установка", 0, 0);
  const double t0 = clock();
  // Changed after "start" has taken 10 GiB as the start figure, so the label shows the 2 MiB
  // difference.
  disk->value = 10 * GIB + 2 * MIB;
  scheduler->advance_to(t0 + 5);
  EXPECT_EQ(view->time_text, "5 сек");
  EXPECT_EQ(view->size_text, "+2.00 MB");

  // The pause lasts from t0 + 5 to t0 + 15. At t0 + 18 the time is therefore 18 - 10 = 8 s. The
  // start figure of the disk survives the pause, which is why the size returns to +2.00 MB.
  set_process_state(ProcessState::installing, true);
  scheduler->advance_to(t0 + 15);
  EXPECT_EQ(view->time_text, "5 сек") << "stands still during the pause";
  EXPECT_EQ(view->size_text, "0 B");

  set_process_state(ProcessState::installing);
  scheduler->advance_to(t0 + 18);
  EXPECT_EQ(view->time_text, "8 сек") << "the 10 s pause is not counted";
  EXPECT_EQ(view->size_text, "+2.00 MB");
}

TEST_F(ProgressManager, CompleteFreezesTheFigures) {
  make();
  scheduler->ui_thread = false;
  set_process_state(ProcessState::installing);
  manager->update_progress("start", "Установка", 0, 0);
  const double t0 = clock();
  scheduler->advance_to(t0 + 61);
  disk->value = 10 * GIB + 5 * MIB;
  manager->update_progress("complete", "Готово", 100, 100);
  EXPECT_EQ(manager->final_elapsed_time(), 61);
  EXPECT_EQ(manager->final_disk_used_mb(), 5);

  // Neither going idle nor a disk that grows to 20 GiB may alter the frozen result: 61 s and 5
  // MiB.
  set_process_state(ProcessState::idle);
  disk->value = 20 * GIB;
  scheduler->advance_to(t0 + 200);
  EXPECT_EQ(view->time_text, "1 мин 1 сек");
  EXPECT_EQ(view->size_text, "+5.00 MB");
}

TEST_F(ProgressManager, CancelFreezesLikeComplete) {
  make(false);
  manager->update_progress("start", "Установка", 0, 0);
  const double t0 = clock();
  clock.set(t0 + 3);
  // Less used space than at the start gives a negative figure; the difference is signed.
  disk->value = 10 * GIB - 3 * MIB;
  manager->update_progress("cancel", "Отменено", 0, 0);
  EXPECT_EQ(manager->final_elapsed_time(), 3);
  EXPECT_EQ(manager->final_disk_used_mb(), -3);
}

TEST_F(ProgressManager, SecondStartKeepsTheRunningTimer) {
  make(false);
  manager->update_progress("start", "Этап 1", 0, 0);
  auto started = manager->start_time();
  // The start time belongs to the whole operation, so a later "start" in the same run only reports
  // a new stage. Once "complete" has frozen the figures, the next "start" takes a new time and
  // drops the old result.
  clock.set(clock() + 5);
  manager->update_progress("start", "Этап 2", 0, 0);
  EXPECT_EQ(manager->start_time(), started);

  manager->update_progress("complete", "Готово", 100, 100);
  clock.set(clock() + 5);
  manager->update_progress("start", "Снова", 0, 0);
  EXPECT_EQ(manager->start_time(), clock()) << "a finished operation always starts fresh";
  EXPECT_FALSE(manager->final_elapsed_time());
}

TEST_F(ProgressManager, ResetClearsOnlyAtZeroPercent) {
  make();
  scheduler->ui_thread = false;
  manager->update_progress("start", "Установка", 0, 0);
  clock.set(clock() + 4);
  manager->update_progress("reset", "x", 0, 10);
  EXPECT_TRUE(manager->start_time()) << "reset with 10 % is a plain report";
  // Only this form clears: the type "reset" together with 0 percent. It drops the start time and
  // ends the disk count, and the labels return to zero.
  manager->update_progress("reset", "x", 0, 0);
  EXPECT_FALSE(manager->start_time());
  EXPECT_FALSE(manager->disk_monitoring_active());
  scheduler->advance(1);
  EXPECT_EQ(view->time_text, "0 сек");
  EXPECT_EQ(view->size_text, "0 B");
}

// A finished operation stands still while its state still runs (a pause and
// its end do not start the disk count again), and the next request that
// leaves the idle state without a report of its own is timed from its start.
TEST_F(ProgressManager, FinishedOperationStandsStillUntilTheNextRequest) {
  make();
  scheduler->ui_thread = false;
  set_process_state(ProcessState::installing);
  manager->update_progress("start", "Установка", 0, 0);
  const double t0 = clock();
  scheduler->advance_to(t0 + 3);
  manager->update_progress("complete", "Готово", 100, 100);
  // Resuming normally switches the disk count on again; after "complete" it must not, although the
  // state is still installing.
  set_process_state(ProcessState::installing, true);
  set_process_state(ProcessState::installing);
  EXPECT_FALSE(manager->disk_monitoring_active());
  disk->value = 11 * GIB;
  scheduler->advance_to(t0 + 10);
  EXPECT_EQ(view->time_text, "3 сек");
  // The frozen difference keeps its sign, "+0 B", unlike the plain "0 B" of a reset or a pause.
  EXPECT_EQ(view->size_text, "+0 B");

  set_process_state(ProcessState::idle);
  scheduler->advance_to(t0 + 100);
  set_process_state(ProcessState::installing);
  // Notices the busy state right away, so timing starts at t0 + 100 and shows 5 s at t0 + 105.
  // Waiting for the regular tick could start it later.
  manager->tick_now();
  scheduler->advance_to(t0 + 105);
  EXPECT_EQ(view->time_text, "5 сек");
  EXPECT_TRUE(manager->disk_monitoring_active());
  set_process_state(ProcessState::idle);
}

TEST_F(ProgressManager, BusyStateStartsTimingOnTheNextTick) {
  make();
  // Only the state is stored and no "start" is reported, so the tick has to notice that an
  // operation runs. It does so at t0 + 1, which is why t0 + 4 shows 3 s.
  store_process_state(ProcessState::updating);
  manager->update_progress("system_update", "Обновление", 0, 1);
  const double t0 = clock();
  scheduler->advance_to(t0 + 1);
  ASSERT_TRUE(manager->start_time());
  scheduler->advance_to(t0 + 4);
  EXPECT_EQ(view->time_text, "3 сек");
}

TEST_F(ProgressManager, UiThreadNeverMeasuresTheDiskItself) {
  make();
  scheduler->ui_thread = true;
  disk->forget();  // no figure yet: the start figure follows with the sampler's next one
  manager->update_progress("start", "Установка", 0, 0);
  EXPECT_TRUE(manager->disk_monitoring_active());
  // Gives a tick the chance to take the sampler's 10 GiB as the start figure before the value
  // grows; otherwise the added 1 MiB would already be part of it.
  scheduler->advance(2);
  disk->value = 10 * GIB + 1 * MIB;
  scheduler->advance(2);
  EXPECT_EQ(view->size_text, "+1.00 MB");
  manager->update_progress("complete", "Готово", 100, 100);
  EXPECT_EQ(manager->final_disk_used_mb(), 1);
  // Measuring can hang, for instance on a dead mount, so on the UI thread the figures come from
  // the sampler alone.
  EXPECT_EQ(disk_measured, 0);
}

TEST_F(ProgressManager, WithoutWindowOnlyFiguresAreKept) {
  make(false);
  manager->update_progress("start", "Установка", 0, 0);
  clock.set(clock() + 2);
  manager->update_progress("progress", "x", 0, 50);
  manager->update_progress("complete", "Готово", 100, 100);
  EXPECT_EQ(manager->final_elapsed_time(), 2);
  EXPECT_TRUE(view->refreshes.empty());
}

TEST_F(ProgressManager, FailedStartFigureLeavesDiskCountingOff) {
  make(false);
  disk->value.reset();
  // Time and disk are independent: the timer starts even though no start figure could be had.
  manager->update_progress("start", "Установка", 0, 0);
  EXPECT_TRUE(manager->start_time());
  EXPECT_FALSE(manager->disk_monitoring_active());
}

TEST_F(ProgressManager, CompleteAppliesAPendingRefreshAtOnce) {
  make();
  manager->update_progress("progress", "A", 0, 10);
  clock.set(clock() + 0.05);
  manager->update_progress("progress", "B", 0, 90);
  // B came 0.05 s after A and was waiting for the 0.2 s limit. "complete" does not let it be
  // replaced but has it shown first, then brings its own refresh.
  manager->update_progress("complete", "Готово", 100, 100);
  scheduler->run_posted();
  ASSERT_GE(view->refreshes.size(), 2u);
  EXPECT_EQ(view->refreshes[1].stage, "B");
  scheduler->advance(0.5);
  EXPECT_EQ(view->refreshes.back().stage, "Готово");
}

TEST_F(ProgressManager, GlobalManagerIsCreatedOnce) {
  // Drops the fixture's state of the global pointer, so the next call has to create a manager and
  // the one after it must return the same.
  set_global_progress_manager(nullptr);
  auto first = get_global_progress_manager();
  ASSERT_TRUE(first);
  EXPECT_EQ(get_global_progress_manager(), first);
}

// Reports from several workers while the UI thread ticks and applies refreshes.
TEST(ProgressManagerThreads, ConcurrentReportsEndWithTheNewestValues) {
  ManualClock clock;
  auto scheduler = std::make_shared<FakeScheduler>(clock);
  auto view = std::make_shared<RecordingView>();
  scheduler->ui_thread = false;
  ProgressManagerOptions options;
  options.clock = clock.fn();
  options.proc_root = "/nonexistent";
  options.measure_disk = [] { return DiskFigure{GIB, {}}; };
  options.disk_sampler = std::make_shared<FakeDiskSampler>();
  auto manager = std::make_shared<UniversalProgressManager>(options);
  manager->attach_window(view, scheduler);

  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        // Six of each worker's 300 reports are a "start", so starting, reporting and the pauses
        // below overlap between threads.
        manager->update_progress(i % 50 == 0 ? "start" : "progress", "w" + std::to_string(w), 0, i % 100);
        if (i % 100 == 0) manager->pause_timer(), manager->resume_timer();
      }
    });
  std::thread ui([&] {
    while (!done) scheduler->advance(0.05);
  });
  for (auto& t : workers) t.join();
  // Sent after the workers are joined, so it is certainly the newest report and its values must be
  // the last ones shown.
  manager->update_progress("progress", "последний", 0, 77);
  done = true;
  ui.join();
  // That report may still be held back by the 0.2 s limit when the UI loop ends; a full second
  // lets it through.
  scheduler->advance(1);
  ASSERT_FALSE(view->refreshes.empty());
  EXPECT_EQ(view->refreshes.back().stage, "последний");
  EXPECT_EQ(view->refreshes.back().percent, 77);
}

}  // namespace
}  // namespace qvt
