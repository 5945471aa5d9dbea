// Extraction throughput of one 1 GiB member (level-6 and stored gzip) beside
// GNU `tar -xzf` of the same file. Fixtures are made under /var/tmp by the
// benchmark and removed at the end. Counters: MiB/s of each and their ratio.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "utils/kits/tar_extract.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t MEMBER_SIZE = 1ll << 30;

fs::path bench_dir() {
  static fs::path dir = [] {
    std::string tmpl = "/var/tmp/qvt-archive-bench-XXXXXX";
    return fs::path(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

// Text-like data (compresses to about a third, as Wine prefixes do).
void fill(std::vector<char>& buf, unsigned& state) {
  static const char words[] = "wine prefix drive_c windows system32 dll exe registry user.reg ";
  for (auto& c : buf) {
    state = state * 1103515245u + 12345u;
    c = (state >> 24) < 200 ? words[(state >> 16) % (sizeof words - 1)] : static_cast<char>(state >> 16);
  }
}

std::string make_fixture(int level) {
  auto path = bench_dir() / ("member-l" + std::to_string(level) + ".tar.gz");
  if (fs::exists(path)) return path.string();
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", std::to_string(level).c_str());
  archive_write_open_filename(a, path.c_str());
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "pfx/drive_c/big.bin");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, MEMBER_SIZE);
  archive_write_header(a, e);
  archive_entry_free(e);
  std::vector<char> buf(1 << 20);
  unsigned state = 7;
  for (std::int64_t done = 0; done < MEMBER_SIZE; done += static_cast<std::int64_t>(buf.size())) {
    fill(buf, state);
    archive_write_data(a, buf.data(), buf.size());
  }
  archive_write_close(a);
  archive_write_free(a);
  return path.string();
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

void BM_ExtractOneGiBMember(benchmark::State& state) {
  int level = static_cast<int>(state.range(0));
  auto fixture = make_fixture(level);
  auto ours_dir = bench_dir() / "ours", tar_dir = bench_dir() / "tar";
  double ours_total = 0, tar_total = 0;
  for (auto _ : state) {
    fs::remove_all(ours_dir);
    fs::remove_all(tar_dir);
    fs::create_directories(tar_dir);
    ::sync();
    auto t0 = Clock::now();
    run({"tar", "-xzf", fixture, "-C", tar_dir.string()});
    double tar_s = seconds_since(t0);
    ::sync();
    t0 = Clock::now();
    auto r = qvt::extract_archive(fixture, ours_dir.string());
    double ours_s = seconds_since(t0);
    if (!r.success) state.SkipWithError(r.error.value_or("extract failed").c_str());
    ours_total += ours_s;
    tar_total += tar_s;
    state.SetIterationTime(ours_s);
  }
  double mib = static_cast<double>(MEMBER_SIZE) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["ours_MiBps"] = mib / ours_total;
  state.counters["tar_MiBps"] = mib / tar_total;
  state.counters["ours_vs_tar"] = tar_total / ours_total;
  fs::remove_all(ours_dir);
  fs::remove_all(tar_dir);
}
BENCHMARK(BM_ExtractOneGiBMember)->Arg(6)->Arg(0)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
