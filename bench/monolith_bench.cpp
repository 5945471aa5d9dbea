// The Dunvale kit reader: batches of N in {1, 5, 20} archives from a
// 50-member kit beside N separate `tar -xzf kit member` runs, and the bytes a
// manifest read takes from a multi-GB kit. Fixtures are made under /var/tmp
// and removed at the end.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/config/catalog.h"
#include "utils/kits/monolith_extract.h"
#include "utils/kits/monolith_manifest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int KIT_MEMBERS = 50;
constexpr std::size_t MEMBER_BYTES = 4 << 20;

fs::path bench_dir() {
  static fs::path dir = [] {
    std::string tmpl = "/var/tmp/qvt-monolith-bench-XXXXXX";
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

std::string id_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "m%02d", i);
  return buf;
}
std::string member_of(int i) { return "Astra/Kelmora/Pack/" + id_of(i) + ".tar.gz"; }

void fill(std::vector<char>& buf, unsigned& state) {
  for (auto& c : buf) {
    state = state * 1103515245u + 12345u;
    c = (state >> 24) < 160 ? "abcdefgh "[(state >> 16) % 9] : static_cast<char>(state >> 16);
  }
}

// The manifest first, then `count` members of `bytes` each (level: gzip level).
void write_kit(const fs::path& path, int count, std::int64_t bytes, int level) {
  std::string manifest = "{\"entries\": [";
  for (int i = 0; i < count; ++i)
    manifest += std::string(i ? ", " : "") + "{\"archive_id\": \"" + id_of(i) + "\", \"member_path\": \"" +
                member_of(i) + "\", \"size_bytes\": " + std::to_string(bytes) + "}";
  manifest += "]}";
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", std::to_string(level).c_str());
  archive_write_open_filename(a, path.c_str());
  auto header = [&](const std::string& name, std::int64_t size) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, size);
    archive_write_header(a, e);
    archive_entry_free(e);
  };
  header("Astra/Kelmora/Dunvale/.dunvale_manifest.json", static_cast<std::int64_t>(manifest.size()));
  archive_write_data(a, manifest.data(), manifest.size());
  std::vector<char> buf(1 << 20);
  unsigned state = 11;
  for (int i = 0; i < count; ++i) {
    header(member_of(i), bytes);
    for (std::int64_t done = 0; done < bytes; done += static_cast<std::int64_t>(buf.size())) {
      fill(buf, state);
      auto n = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), bytes - done);
      archive_write_data(a, buf.data(), static_cast<std::size_t>(n));
    }
  }
  archive_write_close(a);
  archive_write_free(a);
}

void use_catalog(const fs::path& kit) {
  qvt::Json c;
  c["components"] = qvt::Json::array();
  c["archives"] = qvt::Json::array();
  c["archives"].push_back({{"id", "dunvale"}, {"local_path", kit.string()}});
  for (int i = 0; i < KIT_MEMBERS; ++i)
    c["archives"].push_back({{"id", id_of(i)}, {"local_path", (bench_dir() / "out" / (id_of(i) + ".tar.gz")).string()}});
  qvt::build_catalog_tables(c, std::nullopt);
  qvt::clear_monolith_manifest_cache();
}

fs::path standard_kit() {
  auto kit = bench_dir() / "Dunvale.tar.gz";
  if (!fs::exists(kit)) write_kit(kit, KIT_MEMBERS, MEMBER_BYTES, 6);
  use_catalog(kit);
  return kit;
}

int run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// N archives spread over the kit, the last one near its end.
std::vector<int> picks(int n) {
  std::vector<int> out;
  for (int k = 0; k < n; ++k) out.push_back(KIT_MEMBERS - 1 - k * (KIT_MEMBERS / n));
  return out;
}

void BM_BatchVsSeparateTar(benchmark::State& state) {
  auto kit = standard_kit();
  int n = static_cast<int>(state.range(0));
  auto out = bench_dir() / "out", tar_out = bench_dir() / "tar";
  double ours = 0, tar = 0;
  int scanned = 0;
  for (auto _ : state) {
    fs::remove_all(out);
    fs::remove_all(tar_out);
    fs::create_directories(tar_out);
    std::map<std::string, std::string> request;
    for (int i : picks(n)) request[id_of(i)] = (out / (id_of(i) + ".tar.gz")).string();
    auto t0 = Clock::now();
    auto report = qvt::materialize_archives_from_monolith_report(request);
    ours += seconds_since(t0);
    scanned = report.scanned_members;
    if (report.extracted != n) state.SkipWithError("batch did not extract every archive");
    t0 = Clock::now();
    for (int i : picks(n)) run({"tar", "-xzf", kit.string(), "-C", tar_out.string(), member_of(i)});
    tar += seconds_since(t0);
    state.SetIterationTime(seconds_since(t0));
  }
  state.counters["batch_s"] = ours / static_cast<double>(state.iterations());
  state.counters["tar_runs_s"] = tar / static_cast<double>(state.iterations());
  state.counters["tar_runs_over_batch"] = tar / ours;
  state.counters["scanned_members"] = scanned;
  fs::remove_all(out);
  fs::remove_all(tar_out);
}
BENCHMARK(BM_BatchVsSeparateTar)->Arg(1)->Arg(5)->Arg(20)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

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
  if (!fs::exists(kit)) write_kit(kit, 3, 1ll << 30, 0);  // 3 GiB of stored data
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto before = read_chars();
    auto manifest = qvt::read_monolith_manifest(kit.string());
    bytes = read_chars() - before;
    if (!manifest) state.SkipWithError("no manifest");
  }
  state.counters["kit_bytes"] = static_cast<double>(fs::file_size(kit));
  state.counters["bytes_read"] = static_cast<double>(bytes);
  fs::remove(kit);
}
BENCHMARK(BM_ManifestReadOnMultiGbKit)->Iterations(5)->Unit(benchmark::kMicrosecond);

// One 1 GiB member taken from a kit beside `tar -xzf kit member`.
void BM_KitOneGiBMember(benchmark::State& state) {
  int level = static_cast<int>(state.range(0));
  auto kit = bench_dir() / ("One-l" + std::to_string(level) + ".tar.gz");
  if (!fs::exists(kit)) write_kit(kit, 1, 1ll << 30, level);
  use_catalog(kit);
  auto out = bench_dir() / "out", tar_out = bench_dir() / "tar";
  double ours = 0, tar = 0;
  for (auto _ : state) {
    fs::remove_all(out);
    fs::remove_all(tar_out);
    fs::create_directories(tar_out);
    ::sync();
    auto t0 = Clock::now();
    run({"tar", "-xzf", kit.string(), "-C", tar_out.string(), member_of(0)});
    tar += seconds_since(t0);
    ::sync();
    t0 = Clock::now();
    auto r = qvt::materialize_archives_from_monolith_to_paths({{id_of(0), (out / "m00.tar.gz").string()}});
    double s = seconds_since(t0);
    ours += s;
    if (!r[id_of(0)]) state.SkipWithError("kit extraction failed");
    state.SetIterationTime(s);
  }
  double mib = 1024.0 * static_cast<double>(state.iterations());
  state.counters["ours_MiBps"] = mib / ours;
  state.counters["tar_MiBps"] = mib / tar;
  state.counters["ours_vs_tar"] = tar / ours;
  fs::remove_all(out);
  fs::remove_all(tar_out);
  fs::remove(kit);
}
BENCHMARK(BM_KitOneGiBMember)->Arg(6)->Arg(0)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
