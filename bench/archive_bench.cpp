// Extracting one ~500 MB .tar.gz of thousands of entries (mixed content) with
// the project's extractor, alternating with GNU `tar -xzf` (which runs gzip as
// a process of its own), beside the floors for its inflating: `igzip -dc` and
// zlib alone, each over the same bytes. Prints medians and minima, their
// ratios, the extractor's peak RSS, and whether the two trees are
// byte-identical (`diff -r`). Fixtures and outputs live in one folder (see
// bench_fixture.h), removed at the end.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

#include "bench_fixture.h"
#include "utils/kits/tar/tar_extract.h"

namespace {

namespace fs = std::filesystem;
using namespace qvt::bench;

constexpr int FOLDERS = 250;
constexpr int FILES_PER_FOLDER = 20;

fs::path bench_dir() {
  static fs::path dir = make_bench_dir("archive-bench");
  return dir;
}

// FOLDERS x FILES_PER_FOLDER files of 1 KiB .. 1 MiB (sizes spread evenly on
// a log scale, as in a Wine prefix: many small files, some large), and four
// of 16 MiB: about 780 MB, 500 MB compressed.
fs::path make_fixture() {
  auto path = bench_dir() / "prefix.tar.gz";
  if (fs::exists(path)) return path;
  TarGzWriter tar(path, 6);
  MixedContent content(5);
  std::uint64_t sizes = 0x1234567;
  tar.dir("pfx/");
  for (int d = 0; d < FOLDERS; ++d) {
    std::string folder = "pfx/drive_c/dir" + std::to_string(d) + "/";
    tar.dir(folder);
    for (int f = 0; f < FILES_PER_FOLDER; ++f) {
      sizes = sizes * 6364136223846793005ull + 1442695040888963407ull;
      double scale = static_cast<double>(sizes >> 11) / static_cast<double>(1ull << 53);  // 0..1
      auto size = static_cast<std::int64_t>(1024.0 * std::pow(1024.0, scale));
      tar.file(folder + "file" + std::to_string(f) + ".dat", size, content);
    }
  }
  for (int i = 0; i < 4; ++i) tar.file("pfx/big" + std::to_string(i) + ".bin", 16 << 20, content);
  tar.close();
  return path;
}

void BM_ExtractPrefixArchive(benchmark::State& state) {
  auto archive = make_fixture();
  auto ours_out = bench_dir() / "ours", tar_out = bench_dir() / "tar";
  Samples ours, tar, igzip, zlib;
  int rep = 0;
  for (auto _ : state) {
    fs::remove_all(ours_out);
    fs::remove_all(tar_out);
    fs::create_directories(tar_out);
    auto run_ours = [&] {
      ours.add(run_forked([&] { return qvt::extract_archive(archive.string(), ours_out.string()).success ? 0 : 1; }));
    };
    auto run_tar = [&] { tar.add(run_command({"tar", "-xzf", archive.string(), "-C", tar_out.string()})); };
    // Alternating which side goes first, so neither always finds the other's
    // pages in the cache.
    if (rep % 2 == 0) {
      run_ours();
      run_tar();
    } else {
      run_tar();
      run_ours();
    }
    igzip.add(run_command({"igzip", "-dc", archive.string()}));
    zlib.add(zlib_inflate_file(archive));
    state.SetIterationTime(ours.seconds.back());
    ++rep;
  }
  bool identical = run_command({"diff", "-r", "-q", ours_out.string(), tar_out.string()}).status == 0;

  double mb = static_cast<double>(fs::file_size(archive)) / 1e6;
  std::fprintf(stderr, "\nOne %.0f MB .tar.gz of %d entries, %zu repetitions (in %s)\n", mb,
               FOLDERS * (FILES_PER_FOLDER + 1) + 5, ours.seconds.size(), bench_dir().c_str());
  print_side("project extract_archive", ours);
  print_side("GNU tar -xzf", tar);
  print_side("floor: igzip -dc >/dev/null", igzip);
  print_side("floor: zlib alone", zlib);
  print_ratio("GNU tar / project (>= 5)", tar, ours);
  print_ratio("project / igzip -dc", ours, igzip);
  print_ratio("project / zlib alone", ours, zlib);
  std::fprintf(stderr, "  project throughput %.0f MB/s (compressed), peak RSS %.1f MiB (< 32)\n", mb / ours.median(),
               static_cast<double>(ours.peak_rss_kb) / 1024);
  std::fprintf(stderr, "  trees byte-identical to GNU tar's (diff -r): %s\n", identical ? "yes" : "NO");

  state.counters["tar_over_ours_median"] = tar.median() / ours.median();
  state.counters["tar_over_ours_min"] = tar.min() / ours.min();
  state.counters["ours_over_igzip_median"] = ours.median() / igzip.median();
  state.counters["peak_rss_MiB"] = static_cast<double>(ours.peak_rss_kb) / 1024;
  state.counters["identical"] = identical;
  if (!ours.all_ok || !tar.all_ok || !identical) state.SkipWithError("an extraction failed or the trees differ");
  fs::remove_all(ours_out);
  fs::remove_all(tar_out);
}
BENCHMARK(BM_ExtractPrefixArchive)->Iterations(bench_repetitions())->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qvt::bench::run_then_remove(argc, argv, bench_dir); }
