/*
 * Replays log files into a DualStreamLogger and checks line texts, loading, pace, pause, stop and
 * a load in mid-pass. A replay runs in its own thread, and GatedSleeper takes the place of its
 * sleep: a line delay blocks until the test grants a permit, so the test knows where the thread
 * stands when it acts. Replayed lines are read from the raw buffer. The simulator's own messages
 * are read from the analysis buffer of the global logger, which the tests that need it set first
 * and reset to null at the end.
 */
#include "interactive/log_replay_simulator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/log/log_line.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given. The temporary stream closes at the end of the statement,
// so the file is complete before anything loads it.
void write_replay_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Line delays wait for the test's permits and are recorded; the pause's
// 0.1 s steps pass at once (after a short real nap).
struct GatedSleeper {
  // Guards all the fields below except cv, as the replay thread and the test both use them.
  std::mutex mutex;
  std::condition_variable cv;
  // Each line delay uses up one, unless the gate is open.
  int permits = 0;
  // Once set it stays set, and line delays pass without using permits.
  bool open = false;
  // Grows across all replays of one simulator and is not reset between them.
  std::vector<double> line_delays;
  // True from the moment a delay is recorded until it is let through.
  bool waiting = false;

  LogReplaySimulator::Sleeper sleeper() {
    return [this](double seconds) {
      // Length alone tells the two kinds of sleep apart. A line delay is 0.01 s divided by the
      // speed, so at speed 1 it is 0.01 and is gated; at speed 0.1 or less it would pass as a
      // pause step.
      if (seconds >= 0.1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return;
      }
      std::unique_lock lock(mutex);
      line_delays.push_back(seconds);
      waiting = true;
      // The test thread may be waiting in wait_for_delay on this same condition variable.
      cv.notify_all();
      cv.wait(lock, [&] { return open || permits > 0; });
      if (!open) --permits;
      waiting = false;
    };
  }
  void grant(int n = 1) {
    std::lock_guard lock(mutex);
    permits += n;
    cv.notify_all();
  }
  void open_all() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
  // Waits until the replay thread has asked for its `n`th line delay.
  void wait_for_delay(std::size_t n) {
    std::unique_lock lock(mutex);
    // The count alone would stay true after the delay has passed; waiting also makes sure that the
    // thread is being held right now.
    cv.wait(lock, [&] { return line_delays.size() >= n && waiting; });
  }
};

std::vector<std::string> raw_texts(const DualStreamLogger& logger) {
  std::vector<std::string> out;
  // A stamp such as 2026-01-01 10:00:00.123 has 23 characters; two brackets and a space make 26. A
  // shorter line would make substr throw.
  for (const auto& line : logger.get_raw_buffer()) out.push_back(line.substr(26));  // past "[stamp] "
  return out;
}

bool analysis_has_log_replay_simulator(const DualStreamLogger& logger, const std::string& text) {
  for (const auto& line : logger.get_analysis_buffer())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

TEST(LogReplaySimulator, LineText) {
  // One bracketed prefix is cut, and only at the start of the line, when it is closed and text
  // follows. So "[INFO]" after the stamp stays, as do "[abc" and the brackets inside "x [y] z".
  struct Case {
    std::string line, text;
  } cases[] = {
      {"[2026-01-01 10:00:00.123] [INFO] text\n", "[INFO] text"},
      {"  Get:1 http://deb bookworm InRelease\r\n", "Get:1 http://deb bookworm InRelease"},
      {"[abc\n", "[abc"},
      {"[2026-01-01 10:00:00.123]\n", "[2026-01-01 10:00:00.123]"},  // nothing after the stamp: kept whole
      {"x [y] z", "x [y] z"},
      {" \n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replay_line_text(c.line), c.text) << c.line;
}

TEST(LogReplaySimulator, LoadCountsLinesAndRefusesWhatIsNotUtf8) {
  test::TempDir dir;
  auto logger = std::make_shared<DualStreamLogger>();
  set_global_dual_logger(logger);
  LogReplaySimulator sim;
  EXPECT_EQ(sim.get_progress().total, 0u);
  write_replay_file(dir / "f.log", "one\n\nthree");
  EXPECT_EQ(sim.load_log_file((dir / "f.log").string()), 3u);
  // Each line keeps its newline, an empty line counts, and the last line counts without a newline.
  EXPECT_EQ(sim.log_lines(), (std::vector<std::string>{"one\n", "\n", "three"}));
  EXPECT_TRUE(analysis_has_log_replay_simulator(*logger, "[REPLAY] Загружено 3 строк из f.log"));
  // The byte 0xFF cannot occur in UTF-8. The valid first line does not help: the whole file is
  // refused.
  write_replay_file(dir / "bad.log", "ok\n\xff\xfe\n");
  EXPECT_EQ(sim.load_log_file((dir / "bad.log").string()), 0u);
  EXPECT_EQ(sim.load_log_file((dir / "missing.log").string()), 0u);
  EXPECT_TRUE(analysis_has_log_replay_simulator(*logger, "[REPLAY_ERROR] Ошибка загрузки лога: "));
  EXPECT_EQ(sim.log_lines().size(), 3u) << "a failed load keeps the lines";
  // An empty file also gives 0, so the returned count alone does not tell it from a failure.
  write_replay_file(dir / "empty.log", "");
  EXPECT_EQ(sim.load_log_file((dir / "empty.log").string()), 0u);
  set_global_dual_logger(nullptr);
}

// Pause, a new pace while paused, resume, and the end; then a stop while
// paused, which still writes the line it waited on and reports the count.
TEST(LogReplaySimulatorThreads, PaceFollowsSpeedAndStopWhilePausedReportsTheCount) {
  test::TempDir dir;
  auto logger = std::make_shared<DualStreamLogger>();
  set_global_dual_logger(logger);
  GatedSleeper gate;
  // The sleeper holds a pointer to gate, so gate is declared first and destroyed last.
  LogReplaySimulator sim(gate.sleeper());
  write_replay_file(dir / "f.log", "[2026-01-01 10:00:00.123] [INFO] a\nb\nc\n");
  ASSERT_EQ(sim.load_log_file((dir / "f.log").string()), 3u);
  std::vector<double> percents;
  std::mutex percents_mutex;
  sim.replay(logger, 2.0, [&](double p) {
    // The callback runs while the test may still be going on in its own thread, so both take this
    // lock around the list.
    std::lock_guard lock(percents_mutex);
    percents.push_back(p);
  });
  EXPECT_TRUE(sim.is_playing());
  gate.wait_for_delay(1);
  sim.pause();
  // The thread is already inside its first delay when the pause comes. The permit lets that line
  // be written, and the pause holds the thread before the next one.
  gate.grant();
  ASSERT_TRUE(test::wait_until([&] { return sim.get_progress().current == 1; }));
  sim.set_speed(5.0);
  EXPECT_EQ(raw_texts(*logger), (std::vector<std::string>{"[INFO] a"})) << "nothing more while paused";
  sim.resume();
  gate.grant(2);
  ASSERT_TRUE(test::wait_until([&] { return !sim.is_playing(); }));
  EXPECT_EQ(raw_texts(*logger), (std::vector<std::string>{"[INFO] a", "b", "c"}));
  {
    std::lock_guard lock(gate.mutex);
    ASSERT_EQ(gate.line_delays.size(), 3u);
    EXPECT_DOUBLE_EQ(gate.line_delays[0], 0.01 / 2.0);
    // The first delay was asked for at speed 2, giving 0.005 s. The speed changed during the
    // pause, before the second delay was worked out, so the other two are 0.002 s.
    EXPECT_DOUBLE_EQ(gate.line_delays[1], 0.01 / 5.0);
    EXPECT_DOUBLE_EQ(gate.line_delays[2], 0.01 / 5.0);
  }
  {
    std::lock_guard lock(percents_mutex);
    EXPECT_EQ(percents.size(), 3u);
    EXPECT_DOUBLE_EQ(percents.back(), 100.0);
  }
  // Waited for rather than checked at once, so the test does not rely on this message coming
  // before is_playing turns false.
  EXPECT_TRUE(test::wait_until([&] { return analysis_has_log_replay_simulator(*logger, "[REPLAY] Завершено: 3/3 строк"); }));
  const ReplayProgress done = sim.get_progress();
  EXPECT_EQ(done.current, 3u);
  EXPECT_DOUBLE_EQ(done.percent, 100.0);

  // Stopped while paused before its second line.
  logger->clear_raw_buffer(false);
  sim.replay(logger, 1.0);
  // The first pass used delays 1 to 3, so the fourth is the first one of this pass.
  gate.wait_for_delay(4);
  sim.pause();
  gate.grant();
  ASSERT_TRUE(test::wait_until([&] { return sim.get_progress().current == 1; }));
  sim.stop();
  // Opening the gate lets the stopped thread through whatever line delay it still asks for, so it
  // can reach its end.
  gate.open_all();
  EXPECT_TRUE(test::wait_until([&] { return analysis_has_log_replay_simulator(*logger, "[REPLAY] Завершено: 2/3 строк"); }));
  EXPECT_FALSE(sim.is_playing());
  EXPECT_EQ(raw_texts(*logger), (std::vector<std::string>{"[INFO] a", "b"}));
  set_global_dual_logger(nullptr);
}

// A load during a pass ends that pass: it writes nothing more and leaves the
// new file's counts alone.
TEST(LogReplaySimulatorThreads, LoadDuringAPassStopsIt) {
  test::TempDir dir;
  auto logger = std::make_shared<DualStreamLogger>();
  set_global_dual_logger(logger);
  GatedSleeper gate;
  LogReplaySimulator sim(gate.sleeper());
  write_replay_file(dir / "f.log", "a\nb\nc\n");
  write_replay_file(dir / "g.log", "x\ny\n");
  ASSERT_EQ(sim.load_log_file((dir / "f.log").string()), 3u);
  sim.replay(logger);
  gate.wait_for_delay(1);
  // The thread is still held in the delay for "a" when the new file comes in.
  ASSERT_EQ(sim.load_log_file((dir / "g.log").string()), 2u);
  EXPECT_FALSE(sim.is_playing());
  gate.open_all();
  // The old pass reports against its own three lines. The "a" it was holding is still written but
  // no longer counted, hence 0 of 3.
  EXPECT_TRUE(test::wait_until([&] { return analysis_has_log_replay_simulator(*logger, "[REPLAY] Завершено: 0/3 строк"); }));
  EXPECT_EQ(raw_texts(*logger), (std::vector<std::string>{"a"}));
  EXPECT_EQ(sim.get_progress().current, 0u);
  EXPECT_EQ(sim.get_progress().total, 2u);
  set_global_dual_logger(nullptr);
}

}  // namespace
}  // namespace qvt
