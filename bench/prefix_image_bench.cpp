// Packing a 1 GiB prefix-like tree into a prefix image at level 6 and
// checking it (the project's pack-and-check: system tar, then `tar -tzf`
// and one in-process read through), alternating with what a shell would do:
// `tar -czf` followed by `tar -tzf` of the same tree. The project's fixed
// pauses (syncs, size settling) are skipped here and printed apart, so the
// ratio is the work alone. Fixture and outputs live in one folder (see
// bench_fixture.h), removed at the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "bench_fixture.h"
#include "handlers/wine/prefix_image.h"

namespace {

namespace fs = std::filesystem;
using namespace qvt::bench;

constexpr std::uint64_t TARGET_BYTES = 1ull << 30;

fs::path bench_dir() {
  static fs::path dir = make_bench_dir("prefix-image-bench");
  return dir;
}

// Folders of files from 1 KiB to 1 MiB (log-spread sizes, mixed content)
// and a few of 32 MiB, with a z: link to "/" as a real prefix has: 1 GiB.
fs::path make_prefix() {
  const fs::path root = bench_dir() / "prefix";
  if (fs::exists(root / "system.reg")) return root;
  fs::create_directories(root / "dosdevices");
  fs::create_symlink("/", root / "dosdevices/z:");
  MixedContent content(7);
  std::vector<char> buffer;
  auto write = [&](const fs::path& path, std::size_t size) {
    buffer.resize(size);
    content.fill(buffer.data(), size);
    std::ofstream(path, std::ios::binary).write(buffer.data(), static_cast<std::streamsize>(size));
    return size;
  };
  std::uint64_t total = write(root / "system.reg", 4 << 20);
  for (int i = 0; i < 8; ++i) total += write(root / ("big" + std::to_string(i) + ".dll"), 32 << 20);
  std::uint64_t sizes = 0x9e3779b9;
  for (int d = 0; total < TARGET_BYTES; ++d) {
    const fs::path folder = root / "drive_c/windows/dir" / std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < 40 && total < TARGET_BYTES; ++f) {
      sizes = sizes * 6364136223846793005ull + 1442695040888963407ull;
      const double scale = static_cast<double>(sizes >> 11) / static_cast<double>(1ull << 53);
      total += write(folder / ("f" + std::to_string(f) + ".dat"), static_cast<std::size_t>(1024.0 * std::pow(1024.0, scale)));
    }
  }
  return root;
}

void BM_PrefixImageLevel6(benchmark::State& state) {
  const fs::path prefix = make_prefix();
  const fs::path ours_out = bench_dir() / "ours.tar.gz";
  const fs::path tar_out = bench_dir() / "tar.tar.gz";
  qvt::PrefixImageSeams seams;
  seams.sleep = [](std::chrono::milliseconds) {};
  Samples ours, shell;
  int rep = 0;
  for (auto _ : state) {
    fs::remove(ours_out);
    fs::remove(tar_out);
    auto run_ours = [&] {
      ours.add(run_forked([&] {
        return qvt::_create_archive_system_tar_max_compression(prefix.string(), ours_out.string(),
                                                               std::chrono::steady_clock::now(), 6, seams)
                   ? 0
                   : 1;
      }));
    };
    auto run_shell = [&] {
      Run pack = run_command({"env", "GZIP=-6", "tar", "-czf", tar_out.string(), "-C", prefix.string(), "."});
      Run list = run_command({"tar", "-tzf", tar_out.string()});
      pack.seconds += list.seconds;
      pack.status = pack.status == 0 && list.status == 0 ? 0 : 1;
      shell.add(pack);
    };
    if (rep % 2 == 0) {
      run_ours();
      run_shell();
    } else {
      run_shell();
      run_ours();
    }
    state.SetIterationTime(ours.seconds.back());
    ++rep;
  }
  std::fprintf(stderr, "\nA %.2f GiB prefix tree, %zu repetitions (in %s)\n",
               static_cast<double>(TARGET_BYTES) / (1ull << 30), ours.seconds.size(), bench_dir().c_str());
  std::fprintf(stderr, "  image %.0f MB, shell archive %.0f MB\n", fs::file_size(ours_out) / 1e6,
               fs::file_size(tar_out) / 1e6);
  print_side("project pack + check (level 6)", ours);
  print_side("tar -czf + tar -tzf", shell);
  print_ratio("project / (tar -czf + tar -tzf)", ours, shell);
  std::fprintf(stderr, "  fixed pauses of the project per image, skipped above: 5 s between the syncs, 2 s after,"
                       " at least 1.5 s of size settling\n");
  state.counters["ours_over_shell_median"] = ours.median() / shell.median();
  if (!ours.all_ok || !shell.all_ok) state.SkipWithError("a pack or a check failed");
}
BENCHMARK(BM_PrefixImageLevel6)->Iterations(bench_repetitions())->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qvt::bench::run_then_remove(argc, argv, bench_dir); }
