// A configuration folder of 100,000 small files laid over a prefix by each
// copy strategy of the Wine application handler (the file count before, the
// monitor beside it, the ownership pass after; the cp monitor walks the
// prefix every 0.5 s), alternating with the bare tool on the same tree:
// rsync with the same arguments, `tar -c | tar -x` through a shell pipe, and
// `cp -a -R`. Fixture and outputs live in one folder (see bench_fixture.h),
// removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>

#include "bench_fixture.h"
#include "core/base/catalog_json.h"
#include "core/process/child_process.h"
#include "handlers/wine/wine_application_handler.h"

namespace {

namespace fs = std::filesystem;
using namespace qvt::bench;

constexpr int FILE_COUNT = 100000;

fs::path bench_dir() {
  static fs::path dir = make_bench_dir("folder-copy-bench");
  return dir;
}

// 100,000 files of 256 B to 8 KiB in folders of 100, with a z: link to "/".
fs::path make_source() {
  const fs::path root = bench_dir() / "source";
  if (fs::exists(root / "done")) return root;
  fs::create_directories(root / "dosdevices");
  fs::create_symlink("/", root / "dosdevices/z:");
  MixedContent content(11);
  std::vector<char> buffer;
  std::uint64_t sizes = 0x51ed27;
  for (int i = 0; i < FILE_COUNT; ++i) {
    const fs::path folder = root / "drive_c/windows/dir" / std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(folder);
    sizes = sizes * 6364136223846793005ull + 1442695040888963407ull;
    const std::size_t size = 256 + (sizes >> 33) % (8192 - 256);
    buffer.resize(size);
    content.fill(buffer.data(), size);
    std::ofstream(folder / ("f" + std::to_string(i) + ".dll"), std::ios::binary)
        .write(buffer.data(), static_cast<std::streamsize>(size));
  }
  std::ofstream(root / "done") << "";
  return root;
}

std::vector<std::string> bare_command(qvt::CopyStrategy strategy, const std::string& source, const std::string& dest) {
  switch (strategy) {
    case qvt::CopyStrategy::rsync: return qvt::rsync_copy_argv(source, dest);
    case qvt::CopyStrategy::tar: return {"sh", "-c", "tar -C \"$1\" -cf - . | tar -C \"$2\" -xf -", "sh", source, dest};
    case qvt::CopyStrategy::cp: return qvt::cp_copy_argv(source, dest);
  }
  return {};
}

void BM_FolderCopy(benchmark::State& state) {
  const auto strategy = static_cast<qvt::CopyStrategy>(state.range(0));
  const std::string tool = qvt::copy_strategy_name(strategy);
  if (qvt::find_program(tool).empty()) {
    state.SkipWithError((tool + " is not installed").c_str());
    return;
  }
  const fs::path source = make_source();
  const fs::path ours_out = bench_dir() / "ours";
  const fs::path bare_out = bench_dir() / "bare";
  qvt::HandlerOptions options;
  options.progress = [](const std::string&, double, double, const std::string&) {};
  qvt::WineApplicationHandler handler(options);
  Samples ours, bare;
  int rep = 0;
  for (auto _ : state) {
    fs::remove_all(ours_out);
    fs::remove_all(bare_out);
    fs::create_directories(ours_out);
    fs::create_directories(bare_out);
    auto run_ours = [&] {
      const auto started = Clock::now();
      const bool ok = strategy == qvt::CopyStrategy::rsync
                          ? handler._copy_with_rsync(source.string(), ours_out.string(), "bench", qvt::Json::object(), started)
                      : strategy == qvt::CopyStrategy::tar
                          ? handler._copy_with_tar(source.string(), ours_out.string(), "bench", qvt::Json::object(), started)
                          : handler._copy_with_cp(source.string(), ours_out.string(), "bench", qvt::Json::object(), started);
      Run run;
      run.seconds = seconds_since(started);
      run.status = ok ? 0 : 1;
      ours.add(run);
    };
    auto run_bare = [&] { bare.add(run_command(bare_command(strategy, source.string(), bare_out.string()))); };
    if (rep % 2 == 0) {
      run_ours();
      run_bare();
    } else {
      run_bare();
      run_ours();
    }
    state.SetIterationTime(ours.seconds.back());
    ++rep;
  }
  std::fprintf(stderr, "\n%d files copied with %s, %zu repetitions (in %s)\n", FILE_COUNT, tool.c_str(),
               ours.seconds.size(), bench_dir().c_str());
  print_side(("project " + tool).c_str(), ours);
  print_side(("bare " + tool).c_str(), bare);
  print_ratio(("project / bare " + tool).c_str(), ours, bare);
  state.counters["ours_over_bare_median"] = ours.median() / bare.median();
  if (!ours.all_ok || !bare.all_ok) state.SkipWithError("a copy failed");
}
BENCHMARK(BM_FolderCopy)
    ->Arg(static_cast<int>(qvt::CopyStrategy::rsync))
    ->Arg(static_cast<int>(qvt::CopyStrategy::tar))
    ->Arg(static_cast<int>(qvt::CopyStrategy::cp))
    ->Iterations(bench_repetitions())
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qvt::bench::run_then_remove(argc, argv, bench_dir); }
