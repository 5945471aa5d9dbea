// The offline kit's pool listing (_list_archive_pool_deb_name_size, headers
// only) on a plain kit of 5 GiB (QVT_BENCH_KIT_GB) beside `tar -tf` of the
// same file, alternating, at least 5 repetitions: wall time and bytes read
// (rchar of /proc/<pid>/io). The kit is written once under QVT_BENCH_DIR
// (default /var/tmp: it is too large for memory) and removed at the end. The
// page cache is left warm for both sides; the bytes read tell the cold cost.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "utils/kits/offline/offline_kit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Sample {
  double seconds = 0;
  std::uint64_t bytes = 0;
};

std::uint64_t rchar_of(const std::string& io_file) {
  std::ifstream io(io_file);
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A plain kit: manifest, then packages of 1..3 MiB in the common pool and a few
// in a kernel pool, `total` bytes of package data in all.
void write_kit(const fs::path& path, std::uint64_t total) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  std::vector<char> block(3 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto add = [&](const std::string& name, std::size_t size) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_write_header(a, e);
    archive_entry_free(e);
    if (size) archive_write_data(a, block.data(), size);
  };
  add("manifest.txt", 0);
  std::uint64_t written = 0;
  for (int n = 0; written < total; ++n) {
    const std::size_t size = (1u << 20) + static_cast<std::size_t>((n * 7919u) % (2u << 20));
    const bool kernel = n % 50 == 0;
    add((kernel ? "kernel-6.1.0-bench/pool/linux-image-" : "common/pool/pkg") + std::to_string(n) + "_1.0_amd64.deb",
        size);
    written += size;
  }
  archive_write_close(a);
  archive_write_free(a);
}

Sample project_listing(const std::string& kit) {
  const std::uint64_t before = rchar_of("/proc/self/io");
  const auto t = Clock::now();
  auto [common, kernel] = qvt::_list_archive_pool_deb_name_size(kit, "6.1.0-bench");
  Sample s{std::chrono::duration<double>(Clock::now() - t).count(), rchar_of("/proc/self/io") - before};
  if (common.empty() || kernel.empty()) throw std::runtime_error("empty listing");
  return s;
}

Sample tar_listing(const std::string& kit) {
  const auto t = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("tar", "tar", "-tf", kit.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);  // still readable in /proc
  Sample s{std::chrono::duration<double>(Clock::now() - t).count(), rchar_of("/proc/" + std::to_string(pid) + "/io")};
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("tar -tf failed");
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const char* reps_env = std::getenv("QVT_BENCH_REPS");
  const int reps = std::max(5, reps_env ? std::atoi(reps_env) : 5);
  const char* gb_env = std::getenv("QVT_BENCH_KIT_GB");
  const double gb = gb_env ? std::atof(gb_env) : 5.0;
  const char* base = std::getenv("QVT_BENCH_DIR");
  std::string tmpl = std::string(base && *base ? base : "/var/tmp") + "/qvt-offline-kit-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return std::perror("mkdtemp"), 1;
  const fs::path dir(tmpl);
  const std::string kit = (dir / "Update_Astra_1-8.tar.gz").string();
  try {
    write_kit(kit, static_cast<std::uint64_t>(gb * (1ull << 30)));
    std::printf("kit: %s, %.2f GiB\n", kit.c_str(), static_cast<double>(fs::file_size(kit)) / (1ull << 30));
    std::vector<double> ours_t, tar_t;
    std::uint64_t ours_b = 0, tar_b = 0;
    for (int i = 0; i < reps; ++i) {
      Sample o = project_listing(kit);
      Sample t = tar_listing(kit);
      ours_t.push_back(o.seconds);
      tar_t.push_back(t.seconds);
      ours_b = o.bytes;
      tar_b = t.bytes;
    }
    std::printf("pool listing: median %.4f s, min %.4f s, %llu bytes read\n", median(ours_t),
                *std::min_element(ours_t.begin(), ours_t.end()), static_cast<unsigned long long>(ours_b));
    std::printf("tar -tf:      median %.4f s, min %.4f s, %llu bytes read\n", median(tar_t),
                *std::min_element(tar_t.begin(), tar_t.end()), static_cast<unsigned long long>(tar_b));
    std::printf("time ratio (listing / tar): median %.2f; bytes ratio %.3f\n", median(ours_t) / median(tar_t),
                static_cast<double>(ours_b) / static_cast<double>(std::max<std::uint64_t>(tar_b, 1)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
