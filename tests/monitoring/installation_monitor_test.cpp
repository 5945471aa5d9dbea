/*
 * Tests the sampling of CPU load, network speed, prefix size and wine processes, first through the
 * pure parsing functions and then through whole monitors. Sources such as the stat files, clock,
 * pause and ps output are injected where a test needs exact numbers, while one test reads the real
 * ps. Rates depend on the previous sample, so the order of file writes, clock steps and status
 * calls matters. The thread tests at the end step the monitoring loop pass by pass and check that
 * stopping joins it.
 */
#include "monitoring/installation_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "core/process/child_process.h"
#include "core/process/named_thread.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Replaces the whole content. The temporary stream closes at the end of the statement, so a
// monitor reading afterwards sees the full text.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Two header lines, then one row per interface where only the first number, the received bytes,
// varies. The lo row has a space after the colon and eth0 has none, so both layouts get parsed.
std::string net_dev(unsigned long long lo, unsigned long long eth) {
  return "Inter-|   Receive                                                |  Transmit\n"
         " face |bytes    packets errs drop fifo frame compressed multicast|bytes\n"
         "    lo: " + std::to_string(lo) + "      10    0    0    0     0          0         0 0\n"
         "  eth0:" + std::to_string(eth) + "  20    0    0    0     0          0         0 0\n";
}

long count_of(const std::vector<std::string>& names, const std::string& name) {
  return std::count(names.begin(), names.end(), name);
}

// Counts by thread name over the whole process, so a monitor left running by another test would be
// counted too.
long running_monitor_threads() {
  auto names = running_thread_names();
  return std::count(names.begin(), names.end(), "SystemMonitorThread");
}

TEST(InstallationMonitor, CpuLoadBetweenSamples) {
  using Sample = std::vector<unsigned long long>;
  struct Case {
    const char* what;
    Sample before, after;
    int load;
  };
  // Load is the non-idle share of the growth in the total, with idle as the fourth number. For
  // "whole part only" the total grows by 3 and idle by 1, so 2/3 gives 66. In the first clamped
  // case the total grows by 50 while idle falls by 50, which would be 200 percent.
  const Case cases[] = {
      {"half busy", {100, 0, 0, 100}, {150, 0, 0, 150}, 50},
      {"whole part only", {0, 0, 0, 0}, {2, 0, 0, 1}, 66},
      {"all idle", {0, 0, 0, 0}, {0, 0, 0, 100}, 0},
      {"total unchanged", {10, 0, 0, 10}, {10, 0, 0, 10}, 0},
      {"total shrank (counters reset)", {500, 0, 0, 500}, {20, 0, 0, 10}, 0},
      {"idle counter fell: clamped to 100", {100, 0, 0, 100}, {200, 0, 0, 50}, 100},
      {"idle grew past the total: clamped to 0", {100, 0, 0, 0}, {0, 0, 0, 150}, 0},
      {"fewer than four numbers", {1, 2, 3}, {4, 5, 6}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_load_between(c.before, c.after), c.load) << c.what;
}

TEST(InstallationMonitor, ReadsTheFirstCpuLineAndTheReceivedBytes) {
  using Sample = std::vector<unsigned long long>;
  EXPECT_EQ(cpu_sample_from_stat("cpu  4 0 2 10 1 0 0 0 0 0\ncpu0 1 1 1 1\n"), (Sample{4, 0, 2, 10, 1, 0, 0, 0, 0, 0}));
  // Parentheses build four zeros here, whereas braces would build the two values 4 and 0. A
  // per-core line is not accepted in place of the summary line.
  EXPECT_EQ(cpu_sample_from_stat("cpu0 1 2 3 4\n"), Sample(4, 0));
  // One bad number discards the whole line instead of keeping the part before it.
  EXPECT_EQ(cpu_sample_from_stat("cpu 1 x 3 4\n"), Sample(4, 0));
  EXPECT_EQ(cpu_sample_from_stat(""), Sample(4, 0));

  // The loopback interface counts; a counter glued to its colon too.
  EXPECT_EQ(received_bytes_from_net_dev(net_dev(1000, 123456789012ULL)), 1000ULL + 123456789012ULL);
  EXPECT_EQ(received_bytes_from_net_dev("header\nheader\n"), 0ULL);
  EXPECT_EQ(received_bytes_from_net_dev("h\nh\n  eth0: lots 1 2\n"), 0ULL);
}

TEST(InstallationMonitor, WineProcessesFromPsOutput) {
  const std::string ps =
      "USER  PID %CPU %MEM VSZ RSS TTY STAT START TIME COMMAND\n"
      "user  10 0.0 0.1 100 50 ? S 10:00 0:00 wine setup.exe /S\n"
      "user  11 0.0 0.1 100 50 ? S 10:00 0:00 /usr/bin/wineserver\n"
      "user  12 0.0 0.1 100 50 ? S 10:00 0:00 wine other.exe\n"
      "user  13 0.0 0.1 100 50 ? S 10:00 0:00 C:\\windows\\system32\\WINEDEVICE.EXE\n"
      "user  14 0.0 0.1 100 50 pts/0 S+ 10:00 0:00 grep wine\n"
      "user  15 0.0 0.1 100 50 ? S 10:00 wine\n"  // ten fields only
      "user  16 0.0 0.1 100 50 ? S 10:00 0:00 bash\n"
      "user  17 0.0 0.1 100 50 ? S 10:00 0:00 vim /home/user/wine-notes.txt\n"  // "wine" only in an argument
      "user  18 0.0 0.1 100 50 ? S 10:00 0:00 /home/user/Wine/tool\n"           // nor in a folder name
      "user  19 0.0 0.1 100 50 ? S 10:00 0:00 /usr/lib/wine/wine64-preloader x\n";
  // The expected list keeps the order of first appearance and the original spelling, without
  // arguments. The second "wine" row collapses into the first, and the upper-case name shows that
  // matching ignores case.
  EXPECT_EQ(wine_processes_from_ps(ps),
            (std::vector<std::string>{"wine", "/usr/bin/wineserver", "C:\\windows\\system32\\WINEDEVICE.EXE",
                                      "/usr/lib/wine/wine64-preloader"}));
}

TEST(InstallationMonitor, PrefixSizeCountsOnlyItsOwnFiles) {
  test::TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  EXPECT_EQ(folder_size_bytes(prefix), 0U);  // missing: no error

  write_file(prefix / "drive_c" / "a.bin", std::string(2 * 1048576, 'a'));
  write_file(prefix / "system.reg", std::string(1048576 - 1, 'r'));
  fs::create_directories(prefix / "dosdevices");
  // Links like those in a real prefix: following c: would count a.bin twice, and following z:
  // would walk the entire file system.
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices" / "c:");
  fs::create_directory_symlink("/", prefix / "dosdevices" / "z:");
  EXPECT_EQ(folder_size_bytes(prefix), 3U * 1048576 - 1);

  InstallationMonitor monitor(prefix, nullptr, {.ps_output = [] { return std::optional<std::string>(""); }});
  // The size is 3145727 bytes, one short of 3 MB, so rounding to nearest would give 3.
  EXPECT_EQ(monitor.get_status().wineprefix_size, 2);  // whole MB, rounded down
  // An empty optional stands for ps giving no output at all; it must read as no processes, and so
  // as not active.
  InstallationMonitor missing(dir.path() / "none", nullptr, {.ps_output = [] { return std::optional<std::string>(); }});
  const auto status = missing.get_status();
  EXPECT_EQ(status.wineprefix_size, 0);
  EXPECT_TRUE(status.wine_processes.empty());
  EXPECT_FALSE(status.active);
}

// A monitor over fixture files and a clock the test moves.
struct SampledMonitor {
  // Members are destroyed in reverse order, so the monitor goes first, while the clock value and
  // the folder it uses still exist. The paths below are built from dir, which therefore has to
  // stay ahead of them.
  test::TempDir dir;
  // Atomic because the monitoring thread can read the clock while the test moves it.
  std::atomic<Clock::time_point> now{Clock::time_point() + std::chrono::hours(1)};
  void advance(Clock::duration by) { now = now.load() + by; }
  fs::path stat = dir.path() / "stat";
  fs::path net = dir.path() / "net_dev";
  std::unique_ptr<InstallationMonitor> monitor;

  // Both files are written before the monitor is built, since construction already takes the first
  // sample. The clock lambda captures this, which ties the monitor to this object's address.
  SampledMonitor() {
    write_file(stat, "cpu 100 0 0 100\n");
    write_file(net, net_dev(0, 1048576));
    monitor = std::make_unique<InstallationMonitor>(
        dir.path() / "prefix", nullptr,
        InstallationMonitorSources{.proc_stat = stat,
                                   .proc_net_dev = net,
                                   .clock = [this] { return now.load(); },
                                   .ps_output = [] { return std::optional<std::string>(""); }});
  }
};

TEST(InstallationMonitor, SamplesAgainstTheLastOneOnTheInjectedClock) {
  SampledMonitor m;
  EXPECT_EQ(m.monitor->get_status().elapsed_time, 0);  // before any start

  // 50 ms later: no load, and the construction sample stays the base.
  write_file(m.stat, "cpu 150 0 0 120\n");
  m.advance(milliseconds(50));
  EXPECT_EQ(m.monitor->get_status().cpu_usage, 0);
  write_file(m.stat, "cpu 200 0 0 150\n");
  m.advance(milliseconds(950));
  // Had the 50 ms reading become the base, the total would have grown by 80 and idle by 30, giving
  // 62 instead.
  EXPECT_EQ(m.monitor->get_status().cpu_usage, 66);  // (150 - 50) / 150 from the first sample

  // Received 3 MB over 2 s since the last sample; a fallen counter never reads negative.
  m.advance(std::chrono::seconds(2));
  write_file(m.net, net_dev(1048576, 3 * 1048576));
  // Both interfaces are summed: the total goes from 1 MB to 4 MB, so 3 MB over 2 seconds is 1.5 MB
  // per second.
  EXPECT_DOUBLE_EQ(m.monitor->get_status().network_speed, 1.5);
  m.advance(std::chrono::seconds(1));
  write_file(m.net, net_dev(0, 10));
  EXPECT_DOUBLE_EQ(m.monitor->get_status().network_speed, 0.0);
  // No time passed: 0.
  EXPECT_DOUBLE_EQ(m.monitor->get_status().network_speed, 0.0);
  // Unreadable files give zeros, not a failure.
  fs::remove(m.stat);
  fs::remove(m.net);
  m.advance(std::chrono::seconds(1));
  const auto status = m.monitor->get_status();
  EXPECT_EQ(status.cpu_usage, 0);
  EXPECT_DOUBLE_EQ(status.network_speed, 0.0);
}

TEST(InstallationMonitor, FormatTime) {
  // Minutes do not roll over into hours: 3725 seconds is 62 * 60 + 5.
  const std::pair<long long, const char*> cases[] = {
      {0, "0 мин 0 сек"}, {59, "0 мин 59 сек"}, {60, "1 мин 0 сек"}, {125, "2 мин 5 сек"}, {3725, "62 мин 5 сек"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(InstallationMonitor::format_time(seconds), text);
}

TEST(InstallationMonitor, RealPsListsEachWineNameOnce) {
  std::vector<ChildProcess> children;
  for (const char* name : {"wine", "wine", "wineserver"}) {
    std::string error;
    // exec -a changes only the name shown in the command column; the program that runs is sleep,
    // so no wine installation is needed.
    auto child = ChildProcess::start({"bash", "-c", std::string("exec -a ") + name + " sleep 600"}, {}, &error);
    ASSERT_TRUE(child) << error;
    // Until the exec has happened, ps would still show the bash command line instead of the chosen
    // name.
    ASSERT_TRUE(test::wait_for_exec(child->pid(), "sleep"));
    children.push_back(std::move(*child));
  }
  InstallationMonitor monitor("/nonexistent-prefix");
  const auto status = monitor.get_status();
  EXPECT_EQ(count_of(status.wine_processes, "wine"), 1);
  EXPECT_EQ(count_of(status.wine_processes, "wineserver"), 1);
  EXPECT_TRUE(status.active);
}

// A pause the test steps through: each pass waits here until the test lets it go.
struct SteppedPause {
  std::mutex mutex;
  std::condition_variable changed;
  int pauses = 0;
  int released = 0;
  bool open = false;
  std::vector<milliseconds> lengths;

  // Records the requested length, announces the pass and blocks until it has been released. On the
  // second pass pauses is 2, so one earlier release is not enough and the thread waits for
  // another.
  void operator()(milliseconds length) {
    std::unique_lock lock(mutex);
    lengths.push_back(length);
    ++pauses;
    changed.notify_all();
    changed.wait(lock, [&] { return open || released >= pauses; });
  }
  // Returns false once the time limit is reached, so a stalled loop fails the test instead of
  // hanging it.
  bool wait_for_pauses(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, test::EVENT_LIMIT, [&] { return pauses >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    ++released;
    changed.notify_all();
  }
  void open_all() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(InstallationMonitorThreads, FailingCallbackStillOnePassPerPauseAndOneThread) {
  // Declared before the monitor so that it outlives the thread using it. It is handed over by
  // std::ref because its mutex makes it non-copyable and the test must share its counters.
  SteppedPause pause;
  std::atomic<int> calls{0};
  InstallationMonitor monitor(
      "/nonexistent-prefix",
      [&](const InstallationMonitorStatus&) {
        ++calls;
        throw std::runtime_error("callback failed");
      },
      {.sleep = std::ref(pause), .ps_output = [] { return std::optional<std::string>(""); }});
  monitor.start_monitoring();
  monitor.start_monitoring();  // a thread is alive: nothing more
  for (int pass = 1; pass <= 3; ++pass) {
    ASSERT_TRUE(pause.wait_for_pauses(pass));
    // The callback runs before the pause, so once pass n is waiting exactly n calls have happened,
    // even though each of them threw.
    EXPECT_EQ(calls.load(), pass);
    EXPECT_EQ(running_monitor_threads(), 1);
    pause.release();
  }
  // Must come before the stop: the thread may be blocked inside the pause, and joining it would
  // then never finish.
  pause.open_all();
  monitor.stop_monitoring();
  EXPECT_FALSE(monitor.is_monitoring());
  EXPECT_EQ(running_monitor_threads(), 0);
  std::lock_guard lock(pause.mutex);
  for (auto length : pause.lengths) EXPECT_EQ(length, milliseconds(1000));
}

TEST(InstallationMonitorThreads, StopJoinsTheThreadAndEachStartCountsAnew) {
  SampledMonitor m;
  for (int round = 0; round < 2; ++round) {
    m.monitor->start_monitoring();
    m.advance(std::chrono::seconds(125));
    // In the second round the clock stands 250 seconds past the first start, so 125 shows that
    // starting again resets the start time.
    EXPECT_EQ(m.monitor->get_status().elapsed_time, 125);
    EXPECT_TRUE(m.monitor->is_monitoring());
    m.monitor->stop_monitoring();  // ends the loop and joins the thread
    EXPECT_EQ(running_monitor_threads(), 0);
    EXPECT_FALSE(m.monitor->is_monitoring());
  }
}

}  // namespace
}  // namespace qvt
