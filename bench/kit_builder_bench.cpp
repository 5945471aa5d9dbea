// The Dunvale kit builder at gzip levels 0, 1 and 6 on 1 GiB of archives that
// are already compressed (QVT_BENCH_ARCHIVE_MB, default 1024, in 16 files),
// alternating with `tar -cf - <files> | gzip -<level>` of the same files: time,
// MB/s and size of each. And the clean-up's kit check (the whole kit read and
// checked) on a multi-GB kit (QVT_BENCH_KIT_GB, default 3) beside `gzip -t`.
// Fixtures and outputs live in one folder (see bench_fixture.h), removed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench_fixture.h"
#include "core/config/catalog.h"
#include "handlers/archives/monolith_builder.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_manifest.h"
#include "utils/kits/space_cleanup.h"

namespace {

namespace fs = std::filesystem;
using namespace qvt::bench;

// The total size is split evenly over these files: with the default of 1024 MiB each one holds 64
// MiB. The count also drives the catalog entries and tar's file list, so the two sides pack the
// same set.
constexpr int ARCHIVES = 16;

fs::path bench_dir() {
  // A function-local static, so the folder is made on the first call and later calls, the one for
  // removal included, get the same path.
  static fs::path dir = make_bench_dir("kit-builder-bench");
  return dir;
}

std::int64_t archive_bytes_total() {
  // An unset, non-numeric, zero or negative value falls back to 1024. The widening to 64 bits
  // comes before the shift, since MiB counts from 2048 up would overflow a 32-bit int.
  const char* v = std::getenv("QVT_BENCH_ARCHIVE_MB");
  const long mb = v ? std::atol(v) : 1024;
  return static_cast<std::int64_t>(mb > 0 ? mb : 1024) << 20;
}

std::string id_of(int i) { return "pkg" + std::to_string(i); }
// Relative to Kelmora, for example "Pack/pkg3.tar.gz". The file on disk, the catalog's local_path
// and tar's argument are all built from this one string and have to agree.
std::string rel_of(int i) { return "Pack/" + id_of(i) + ".tar.gz"; }

// The start folder: Kelmora with ARCHIVES files of random bytes (what a
// compressed archive looks like to gzip), and the catalog naming them.
fs::path start_folder() {
  // The files are written once per process, on the first call; the catalog and the seams below are
  // set again on each call.
  static fs::path start = [] {
    fs::path s = bench_dir() / "start";
    const std::int64_t each = archive_bytes_total() / ARCHIVES;
    std::vector<char> buf(1 << 20);
    // A fixed seed gives the same bytes in each run, and the state carries on from file to file so
    // that their contents differ. It must not be zero, because the shifts and xors below would
    // then stay at zero for good.
    std::uint64_t x = 0x12345;
    for (int i = 0; i < ARCHIVES; ++i) {
      fs::path file = s / "Kelmora" / rel_of(i);
      fs::create_directories(file.parent_path());
      FILE* f = std::fopen(file.c_str(), "wb");
      for (std::int64_t done = 0; done < each;) {
        for (std::size_t k = 0; k + 8 <= buf.size(); k += 8) {
          // An xorshift step. The multiplication below scrambles the output word and is not fed
          // back into x.
          x ^= x >> 12;
          x ^= x << 25;
          x ^= x >> 27;
          const std::uint64_t v = x * 0x2545F4914F6CDD1Dull;
          std::memcpy(buf.data() + k, &v, 8);
        }
        // Cuts the last block to what is left. With QVT_BENCH_ARCHIVE_MB=24 each file gets 1.5
        // MiB: one full 1 MiB write, then one of 512 KiB.
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(each - done, static_cast<std::int64_t>(buf.size())));
        std::fwrite(buf.data(), 1, n, f);
        done += static_cast<std::int64_t>(n);
      }
      std::fclose(f);
    }
    return s;
  }();
  qvt::Json c;
  c["components"] = qvt::Json::array();
  // The entry with the output role is the kit itself; BM_KitBuild looks for the result under the
  // same name in the start folder. The loop below adds the archives to be packed.
  c["archives"] = qvt::Json::array(
      {{{"id", "dunvale"}, {"local_path", "Dunvale.tar.gz"}, {"local_base", "root"}, {"monolith_role", "output"}}});
  for (int i = 0; i < ARCHIVES; ++i) c["archives"].push_back({{"id", id_of(i)}, {"local_path", rel_of(i)}});
  qvt::build_catalog_tables(c, std::nullopt);
  qvt::archive_seams::set_script_dir_for_tests(start.string());
  // Takes any arguments and drops them, so progress reports do not mix with the printed results.
  qvt::archive_seams::set_progress_sink([](auto&&...) {});
  return start;
}

// `tar -cf - <files> | gzip -<level> > out`, as two processes joined by a pipe.
Run tar_pipe_gzip(const fs::path& cwd, const std::vector<std::string>& files, int level, const fs::path& out) {
  // Taken before the pipe and both forks, so process start-up counts towards the pipeline's time.
  auto t0 = Clock::now();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  pid_t tar = ::fork();
  if (tar == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    // Changes the folder of the child alone, which lets tar take the names relative to the start
    // folder, such as Kelmora/Pack/pkg0.tar.gz.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<std::string> argv = {"tar", "-cf", "-"};
    argv.insert(argv.end(), files.begin(), files.end());
    // execvp wants a null-terminated array of mutable pointers. They point into argv's strings, so
    // argv must not change after this.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  pid_t gzip = ::fork();
  if (gzip == 0) {
    ::dup2(pipe_fds[0], 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    // gzip has no level 0, so its fastest level stands in for it; the printed label makes the same
    // substitution.
    std::string flag = "-" + std::to_string(level == 0 ? 1 : level);
    ::execlp("gzip", "gzip", flag.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // The parent has closed both its pipe ends by now. If it still held the write end, gzip would
  // never see the end of its input and the second wait would hang.
  Run a = wait_child(tar, t0);
  Run b = wait_child(gzip, t0);
  // A failure of tar outranks gzip's own status, since gzip can end with 0 on a truncated stream:
  // tar 2 and gzip 0 give 2.
  b.status = a.status != 0 ? a.status : b.status;
  return b;
}

void BM_KitBuild(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const fs::path start = start_folder();
  const fs::path kit = start / "Dunvale.tar.gz", theirs = bench_dir() / "tar-gzip.tar.gz";
  std::vector<std::string> files;
  for (int i = 0; i < ARCHIVES; ++i) files.push_back("Kelmora/" + rel_of(i));
  Samples ours, tar;
  int rep = 0;
  for (auto _ : state) {
    auto run_ours = [&] {
      // The builder's success flag becomes an exit status, 0 for success, which is what all_ok is
      // judged by after the loop.
      ours.add(run_forked([&] { return qvt::build_project_monolith_archive(nullptr, qvt::EnabledSources{}, level).first ? 0 : 1; }));
    };
    auto run_tar = [&] { tar.add(tar_pipe_gzip(start, files, level, theirs)); };
    // Even repetitions start with the project, odd ones with tar, so neither side keeps the
    // advantage of files the other has just pulled into the page cache.
    if (rep % 2 == 0) {
      run_ours();
      run_tar();
    } else {
      run_tar();
      run_ours();
    }
    // With UseManualTime the reported time is what is set here: the project's latest run. The
    // pipeline's time goes into its own samples.
    state.SetIterationTime(ours.seconds.back());
    ++rep;
  }
  // Decimal megabytes, unlike the MiB of the environment variable: the default 1024 MiB is about
  // 1074 MB here.
  const double mb = static_cast<double>(archive_bytes_total()) / 1e6;
  std::fprintf(stderr, "\nKit build at level %d from %.0f MB of compressed archives (%d files), %zu repetitions\n",
               level, mb, ARCHIVES, ours.seconds.size());
  print_side("project build_project_monolith_archive", ours);
  print_side(("tar -cf - | gzip -" + std::to_string(level == 0 ? 1 : level)).c_str(), tar);
  print_ratio("tar|gzip / project", tar, ours);
  std::fprintf(stderr, "  project %.0f MB/s, kit %.1f MB;  tar|gzip %.0f MB/s, %.1f MB\n", mb / ours.median(),
               static_cast<double>(fs::file_size(kit)) / 1e6, mb / tar.median(),
               static_cast<double>(fs::file_size(theirs)) / 1e6);
  state.counters["project_MBps"] = mb / ours.median();
  state.counters["tar_gzip_MBps"] = mb / tar.median();
  // Above 1 the project is faster: 12 s for the pipeline against 8 s gives 1.5.
  state.counters["tar_over_ours_median"] = tar.median() / ours.median();
  state.counters["kit_MB"] = static_cast<double>(fs::file_size(kit)) / 1e6;
  state.counters["tar_gzip_MB"] = static_cast<double>(fs::file_size(theirs)) / 1e6;
  if (!ours.all_ok || !tar.all_ok) state.SkipWithError("a build failed");
  // Removed after its size has been read above. The kit stays in the start folder, where the next
  // level builds again.
  fs::remove(theirs);
}
BENCHMARK(BM_KitBuild)->Arg(0)->Arg(1)->Arg(6)->Iterations(bench_repetitions())->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_CleanupKitCheck(benchmark::State& state) {
  const char* v = std::getenv("QVT_BENCH_KIT_GB");
  const double gb = v ? std::atof(v) : 3;
  const fs::path kit = bench_dir() / "Big.tar.gz";
  const int members = 3;
  // The requested size is shared out before compression: 3 GiB over three members is 1 GiB each.
  if (!fs::exists(kit))
    write_bench_kit(kit, members, static_cast<std::int64_t>(gb * (1ll << 30)) / members, 1,
                    [](int i) { return "m" + std::to_string(i); },
                    [](int i) { return "Astra/Kelmora/Pack/m" + std::to_string(i) + ".tar.gz"; });
  Samples ours, gzip;
  int rep = 0;
  for (auto _ : state) {
    auto run_ours = [&] {
      ours.add(run_forked([&] {
        auto m = qvt::_read_kit_members(kit.string());
        // The reader must return a result and list one entry more than the data members, so 4
        // here; anything else counts as a failed run.
        return m && m->size() == members + 1 ? 0 : 1;
      }));
    };
    // gzip -t inflates the whole file and verifies its checksum without writing output, which
    // makes it a fair measure for a full check.
    auto run_gzip = [&] { gzip.add(run_command({"gzip", "-t", kit.string()})); };
    if (rep % 2 == 0) {
      run_ours();
      run_gzip();
    } else {
      run_gzip();
      run_ours();
    }
    state.SetIterationTime(ours.seconds.back());
    ++rep;
  }
  // The compressed size on disk, so the MB/s below are compressed bytes too. It has to be read
  // before the kit is removed.
  const double mb = static_cast<double>(fs::file_size(kit)) / 1e6;
  std::fprintf(stderr, "\nClean-up kit check on a %.0f MB kit (level 1), %zu repetitions\n", mb, ours.seconds.size());
  print_side("project kit check (whole kit)", ours);
  print_side("gzip -t", gzip);
  print_ratio("gzip -t / project", gzip, ours);
  std::fprintf(stderr, "  project %.0f MB/s (compressed)\n", mb / ours.median());
  state.counters["gzip_t_over_ours_median"] = gzip.median() / ours.median();
  state.counters["ours_MBps"] = mb / ours.median();
  if (!ours.all_ok || !gzip.all_ok) state.SkipWithError("a check failed");
  // Frees several gigabytes at once instead of at the end of the program; a further call would
  // find no kit and write it anew.
  fs::remove(kit);
}
BENCHMARK(BM_CleanupKitCheck)->Iterations(bench_repetitions())->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return qvt::bench::run_then_remove(argc, argv, bench_dir); }
