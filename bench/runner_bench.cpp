// How fast the process runner streams a chatty child into the RAW log and the
// log files, beside the same child writing to /dev/null through the shell, and
// the program's peak memory meanwhile.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "core/process/process_runner.h"

extern char** environ;

namespace {

constexpr int LINES = 200000;
const std::string CHILD_SCRIPT =
    "seq -f 'Get:%g http://deb.example.org/astra stable/main amd64 libexample1 [1234 kB]' 1 " + std::to_string(LINES);

// Stands in for the window so the lines are not echoed to this terminal.
class QuietWindow : public qvt::GuiInstance, public qvt::PrintGuiTarget {
 public:
  std::shared_ptr<qvt::DualStreamLogger> dual_logger() override { return nullptr; }
  void gui_log(std::string_view) override {}
};

double peak_rss_mb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_RunnerStreamsIntoRawAndLogFiles(benchmark::State& state) {
  std::string tmpl = "/var/tmp/qvt-runner-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::filesystem::path dir = tmpl;
  auto logger = qvt::DualStreamLogger::create_default_logger((dir / "analysis_20260101_000000.log").string());
  qvt::set_global_dual_logger(logger);
  QuietWindow window;
  qvt::set_gui_instance(&window);
  logger->start_file_logging();
  qvt::UniversalProcessRunner runner;

  int failures = 0;
  for (auto _ : state) {
    if (runner.run_process({"sh", "-c", CHILD_SCRIPT}) != 0) ++failures;
    // Counted until the writer has the lines on disk, not only in memory.
    while (!logger->is_file_queue_empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  logger->stop_file_logging(true);
  state.counters["lines_per_second"] =
      benchmark::Counter(LINES, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["raw_lines_saved"] = static_cast<double>(logger->raw_saved_count());
  state.counters["peak_rss_MB"] = peak_rss_mb();
  if (failures != 0) state.SkipWithError("the child failed");

  qvt::set_gui_instance(nullptr);
  qvt::set_global_dual_logger(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RunnerStreamsIntoRawAndLogFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ShellPipesToDevNull(benchmark::State& state) {
  const std::string script = CHILD_SCRIPT + " > /dev/null";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.counters["lines_per_second"] =
      benchmark::Counter(LINES, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_ShellPipesToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
