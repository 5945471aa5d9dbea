// The Dunvale kit reader against GNU tar and its floors, in one run: batches
// of N in {1, 5, 20} archives from a 50-member kit (4 MiB members of mixed
// content), alternating with N separate `tar -xzf kit member` runs, beside
// `igzip -dc` and zlib alone inflating the whole kit; and the bytes a manifest
// read takes from a multi-GB kit. Fixtures and outputs live in one folder
// (see bench_fixture.h), removed at the end. QVT_BENCH_INFLATER=zlib measures
// the project with the inflater of a system without ISA-L.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "bench_fixture.h"
#include "core/config/catalog.h"
#include "utils/kits/monolith/monolith_extract.h"
#include "utils/kits/monolith/monolith_manifest.h"
#include "utils/kits/tar/gzip_stream.h"

namespace {

namespace fs = std::filesystem;
using namespace qvt::bench;

// Together 200 MiB once inflated. picks() relies on this count to spread its choices.
constexpr int KIT_MEMBERS = 50;
constexpr std::int64_t MEMBER_BYTES = 4 << 20;

fs::path bench_dir() {
  static fs::path dir = make_bench_dir("monolith-bench");
  return dir;
}

// Padded to two digits, so 3 becomes "m03". The catalog ids, member names and output file names
// all derive from it.
std::string id_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%02d", i);
  return buf;
}
// The full name inside the kit. tar is given this same string, and it extracts to that path below
// its target folder.
std::string member_of(int i) { return "Astra/Kelmora/Pack/" + id_of(i) + ".tar.gz"; }

void write_kit(const fs::path& path, int count, std::int64_t bytes, int level) {
  write_bench_kit(path, count, bytes, level, id_of, member_of);
}

// Points the dunvale entry at the given kit and each member's local_path into the "out" folder,
// where BM_KitBatch collects the project's files.
void use_catalog(const fs::path& kit) {
  qvt::Json c;
  c["components"] = qvt::Json::array();
  c["archives"] = qvt::Json::array();
  c["archives"].push_back({{"id", "dunvale"}, {"local_path", kit.string()}});
  for (int i = 0; i < KIT_MEMBERS; ++i)
    c["archives"].push_back({{"id", id_of(i)}, {"local_path", (bench_dir() / "out" / (id_of(i) + ".tar.gz")).string()}});
  qvt::build_catalog_tables(c, std::nullopt);
  // A manifest remembered from before the catalog change must not serve the runs that follow.
  qvt::clear_monolith_manifest_cache();
}

fs::path standard_kit() {
  auto kit = bench_dir() / "Dunvale.tar.gz";
  // The kit is written once and shared by the three batch sizes, while the catalog is set on each
  // call.
  if (!fs::exists(kit)) write_kit(kit, KIT_MEMBERS, MEMBER_BYTES, 6);
  use_catalog(kit);
  return kit;
}

// N archives spread over the kit, the last one near its end.
std::vector<int> picks(int n) {
  std::vector<int> out;
  // Steps down from the last member by a whole-number stride: n = 5 gives 49, 39, 29, 19, 9, and n
  // = 20 has stride 2 and ends at 11. n must not exceed KIT_MEMBERS, or the stride becomes 0 and
  // the same index repeats.
  for (int k = 0; k < n; ++k) out.push_back(KIT_MEMBERS - 1 - k * (KIT_MEMBERS / n));
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_KitBatch(benchmark::State& state) {
  auto kit = standard_kit();
  int n = static_cast<int>(state.range(0));
  auto out = bench_dir() / "out", tar_out = bench_dir() / "tar";
  Samples ours, tar, igzip, zlib;
  int rep = 0;
  for (auto _ : state) {
    // Both outputs are cleared so that each repetition writes new files. tar's folder is created
    // again because tar -C needs an existing one.
    fs::remove_all(out);
    fs::remove_all(tar_out);
    fs::create_directories(tar_out);
    auto run_ours = [&] {
      ours.add(run_forked([&] {
        std::map<std::string, std::string> request;
        for (int i : picks(n)) request[id_of(i)] = (out / (id_of(i) + ".tar.gz")).string();
        // A partial batch counts as a failure: the number extracted has to equal n.
        return qvt::materialize_archives_from_monolith_report(request).extracted == n ? 0 : 1;
      }));
    };
    auto run_tar = [&] {
      // The n runs are folded into one sample. They follow one another, so their times add up
      // while the peak memory is the largest single one; one failed run marks the whole batch as
      // failed.
      Run all;
      all.status = 0;
      for (int i : picks(n)) {
        Run one = run_command({"tar", "-xzf", kit.string(), "-C", tar_out.string(), member_of(i)});
        all.seconds += one.seconds;
        all.peak_rss_kb = std::max(all.peak_rss_kb, one.peak_rss_kb);
        if (one.status != 0) all.status = one.status;
      }
      tar.add(all);
    };
    if (rep % 2 == 0) {
      run_ours();
      run_tar();
    } else {
      run_tar();
      run_ours();
    }
    // The floors inflate the whole kit whatever n is, and run once per repetition after the
    // alternating pair.
    igzip.add(run_command({"igzip", "-dc", kit.string()}));
    zlib.add(zlib_inflate_file(kit));
    state.SetIterationTime(ours.seconds.back());
    ++rep;
  }
  // Compares what the last repetition left in both folders, which is why they are deleted further
  // down and not inside the loop.
  bool identical = true;
  for (int i : picks(n))
    identical = identical && read_file(out / (id_of(i) + ".tar.gz")) == read_file(tar_out / member_of(i));

  std::fprintf(stderr, "\nKit batch of %d from %d members (kit %.0f MB, %s), %zu repetitions (in %s)\n", n,
               KIT_MEMBERS, static_cast<double>(fs::file_size(kit)) / 1e6, qvt::gzip_inflater_name(),
               ours.seconds.size(), bench_dir().c_str());
  print_side("project batch", ours);
  print_side(("GNU tar -xzf, " + std::to_string(n) + " runs").c_str(), tar);
  print_side("floor: igzip -dc kit >/dev/null", igzip);
  print_side("floor: zlib alone, kit", zlib);
  print_ratio("project / igzip -dc (<= 1.25)", ours, igzip);
  print_ratio("project / zlib alone", ours, zlib);
  print_ratio("tar runs / project (>= 15)", tar, ours);
  std::fprintf(stderr, "  files identical to GNU tar's: %s\n", identical ? "yes" : "NO");

  state.counters["ours_over_igzip_median"] = ours.median() / igzip.median();
  state.counters["tar_over_ours_median"] = tar.median() / ours.median();
  state.counters["identical"] = identical;
  // Failed extractions or differing bytes turn the result into an error. The goals named in the
  // ratio labels are printed for the reader and not enforced.
  if (!ours.all_ok || !tar.all_ok || !identical) state.SkipWithError("an extraction failed or the files differ");
  fs::remove_all(out);
  fs::remove_all(tar_out);
}
BENCHMARK(BM_KitBatch)->Arg(1)->Arg(5)->Arg(20)->Iterations(bench_repetitions())->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Linux counts in rchar the bytes handed over by read calls, page cache hits included, so a cached
// kit does not hide the cost. The key is read together with its colon; 0 comes back if the entry
// is not found.
std::uint64_t read_chars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

void BM_ManifestReadOnMultiGbKit(benchmark::State& state) {
  auto kit = bench_dir() / "Big.tar.gz";
  if (!fs::exists(kit)) write_kit(kit, 3, 1ll << 30, 0);  // 3 GiB stored
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // The read stays in this process, since /proc/self/io would not show what a running child
    // reads. The counter keeps the difference of the last iteration.
    auto before = read_chars();
    auto manifest = qvt::read_monolith_manifest(kit.string());
    bytes = read_chars() - before;
    if (!manifest) state.SkipWithError("no manifest");
  }
  // Set beside bytes_read, this shows how small a part of the kit a manifest read touches.
  state.counters["kit_bytes"] = static_cast<double>(fs::file_size(kit));
  state.counters["bytes_read"] = static_cast<double>(bytes);
  fs::remove(kit);
}
BENCHMARK(BM_ManifestReadOnMultiGbKit)->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const char* inflater = std::getenv("QVT_BENCH_INFLATER");
  // Has to happen before the benchmarks start, so that all project runs use the chosen inflater.
  // Any other value leaves the default choice, and the batch report prints the name in use.
  if (inflater && std::string(inflater) == "zlib") qvt::_set_gzip_zlib_only(true);
  return qvt::bench::run_then_remove(argc, argv, bench_dir);
}
