// The process runner beside a shell pipe: `seq 1000000` through the runner
// (into the RAW log, its file and the console echo, as in console mode) and
// `sh -c 'seq 1000000 | cat >/dev/null'`, alternating for QVT_BENCH_REPS
// repetitions (at least 5). A runner run counts until the writer has its lines
// in the file; after each, both the file and the console copy are checked
// complete and in order. Prints the ratio of the line rates (runner to pipe)
// of the medians and of the minima. Files under QVT_BENCH_DIR (default /dev/shm).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_fixture.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "core/process/process_runner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long LINES = 1000000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Wall time of the shell pipe, or -1 when it failed.
double shell_pipe_ms() {
  const std::string script = "seq " + std::to_string(LINES) + " | cat >/dev/null";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = ms_since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// True when the numbers 1..LINES are the lines of `file` that `number_of` finds
// a number in, in order, and no such line is missing or extra.
template <typename NumberOf>
bool numbers_complete(const fs::path& file, NumberOf number_of, std::string* why) {
  std::ifstream in(file, std::ios::binary);
  long expected = 1;
  for (std::string line; std::getline(in, line);) {
    const long n = number_of(line);
    if (n < 0) continue;
    if (n != expected) {
      *why = file.filename().string() + ": " + std::to_string(n) + " where " + std::to_string(expected) + " was due";
      return false;
    }
    ++expected;
  }
  if (expected != LINES + 1) {
    *why = file.filename().string() + ": " + std::to_string(expected - 1) + " lines of " + std::to_string(LINES);
    return false;
  }
  return true;
}

long digits_only(std::string_view text) {
  if (text.empty() || text.size() > 9) return -1;
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// One run through the runner, in console mode: the console echo goes to a file
// for the time of the run. Wall time, or -1 (with `why`) when it failed or a log
// is incomplete.
double runner_ms(const fs::path& dir, int round, std::string* why) {
  const fs::path raw = dir / ("raw_" + std::to_string(round) + ".log");
  const fs::path analysis = dir / ("analysis_" + std::to_string(round) + ".log");
  const fs::path console = dir / ("console_" + std::to_string(round) + ".txt");
  auto logger = std::make_shared<qvt::DualStreamLogger>(qvt::DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE, raw.string(),
                                                        analysis.string());
  qvt::set_global_dual_logger(logger);
  if (!logger->start_file_logging()) {
    *why = "file logging did not start";
    return -1;
  }
  qvt::UniversalProcessRunner runner;

  std::fflush(stdout);
  const int saved_stdout = ::dup(1);
  const int console_fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(console_fd, 1);
  ::close(console_fd);
  const auto start = Clock::now();
  const int code = runner.run_process({"seq", std::to_string(LINES)});
  while (!logger->is_file_queue_empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  const double took = ms_since(start);
  std::fflush(stdout);
  ::dup2(saved_stdout, 1);
  ::close(saved_stdout);

  logger->stop_file_logging(true);
  qvt::set_global_dual_logger(nullptr);
  if (code != 0) {
    *why = "seq ended with " + std::to_string(code);
    return -1;
  }
  // "[YYYY-mm-dd HH:MM:SS.mmm] [INFO] N"
  auto raw_number = [](const std::string& line) {
    return line.size() > 33 && line.compare(26, 7, "[INFO] ") == 0 ? digits_only(std::string_view(line).substr(33))
                                                                   : -1;
  };
  if (!numbers_complete(raw, raw_number, why)) return -1;
  if (!numbers_complete(console, [](const std::string& line) { return digits_only(line); }, why)) return -1;
  std::error_code ec;
  for (const auto& f : {raw, analysis, console}) fs::remove(f, ec);
  return took;
}

struct Stats {
  double median = 0;
  double min = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front()};
}

void BM_RunnerBesideShellPipe(benchmark::State& state) {
  const fs::path dir = qvt::bench::make_bench_dir("runner");
  const int reps = qvt::bench::bench_repetitions();
  std::vector<double> runner, shell;
  std::string why;
  for (auto _ : state) {
    // One warm-up of each, not counted.
    if (runner_ms(dir, 0, &why) < 0 || shell_pipe_ms() < 0) break;
    for (int i = 1; i <= reps; ++i) {
      const double a = runner_ms(dir, i, &why);
      const double b = shell_pipe_ms();
      if (a < 0 || b < 0) break;
      runner.push_back(a);
      shell.push_back(b);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (runner.size() != static_cast<std::size_t>(reps)) {
    state.SkipWithError(("a run failed: " + (why.empty() ? std::string("the shell pipe") : why)).c_str());
    return;
  }
  const Stats r = stats(runner), s = stats(shell);
  // Line rates: the ratio of rates is the inverse ratio of times.
  const double ratio_median = s.median / r.median;
  const double ratio_min = s.min / r.min;
  state.counters["runner_median_ms"] = r.median;
  state.counters["pipe_median_ms"] = s.median;
  state.counters["rate_ratio_median"] = ratio_median;
  state.counters["rate_ratio_min"] = ratio_min;
  std::printf("seq %ld through the runner: median %.1f ms (%.2f M lines/s), min %.1f ms; "
              "sh -c 'seq | cat >/dev/null': median %.1f ms (%.2f M lines/s), min %.1f ms; "
              "line rate ratio median %.2fx, min %.2fx (%d alternating runs); "
              "RAW file and console complete and in order\n",
              LINES, r.median, LINES / r.median / 1000, r.min, s.median, LINES / s.median / 1000, s.min, ratio_median,
              ratio_min, reps);
}
BENCHMARK(BM_RunnerBesideShellPipe)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
