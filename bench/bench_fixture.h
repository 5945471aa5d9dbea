// What the archive and kit benchmarks share: fixtures of mixed content
// (text-like and random halves), timed runs of a command or of a forked
// function with its peak memory, the floors (zlib alone, `igzip -dc`), and
// the summary of alternating repetitions, and their main.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvt::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Repetitions of each comparison: QVT_BENCH_REPS, at least 5.
inline int bench_repetitions() {
  const char* v = std::getenv("QVT_BENCH_REPS");
  int n = v ? std::atoi(v) : 5;
  return n < 5 ? 5 : n;
}

// A fresh folder for one benchmark's fixtures and outputs, removed by the
// caller. Under QVT_BENCH_DIR when set, otherwise /dev/shm: both sides write
// to the same file system, and the disk does not decide the figures.
inline fs::path make_bench_dir(const std::string& name) {
  const char* base = std::getenv("QVT_BENCH_DIR");
  std::string tmpl = std::string(base && *base ? base : "/dev/shm") + "/qvt-" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  return fs::path(tmpl);
}

// A benchmark executable's main: runs the benchmarks chosen on the command
// line, then removes the folder `dir()` made for their fixtures.
inline int run_then_remove(int argc, char** argv, fs::path (*dir)()) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(dir(), ec);
  return 0;
}

// Fills `size` bytes, alternating 64 KiB of text-like words (compresses to
// about a third) and 64 KiB of random bytes (does not compress); `state`
// carries on across calls so that no two blocks repeat.
class MixedContent {
 public:
  explicit MixedContent(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}

  void fill(char* data, std::size_t size) {
    static const char* const WORDS[] = {"wine ",   "prefix ", "drive_c ", "windows ", "system32 ", "dll ",
                                        "exe ",    "user.reg ", "HKEY_LOCAL_MACHINE\\", "Software\\", "=dword:",
                                        "\"Version\"", "0001 ", "\n", "[Setup]\n", "path="};
    constexpr std::size_t WORD_COUNT = sizeof WORDS / sizeof WORDS[0];
    for (std::size_t i = 0; i < size;) {
      std::size_t in_block = BLOCK - (position_ % BLOCK);
      std::size_t n = std::min(in_block, size - i);
      if ((position_ / BLOCK) % 2 == 0) {
        std::size_t end = i + n;
        while (i < end) {
          const char* w = WORDS[next() % WORD_COUNT];
          for (; *w && i < end; ++w) data[i++] = *w;
        }
      } else {
        std::size_t end = i + n;
        for (; i + 8 <= end; i += 8) {
          std::uint64_t r = next();
          std::memcpy(data + i, &r, 8);
        }
        for (; i < end; ++i) data[i] = static_cast<char>(next());
      }
      position_ += n;
    }
  }

 private:
  static constexpr std::size_t BLOCK = 64 * 1024;
  std::uint64_t next() {  // xorshift64*
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  std::uint64_t state_;
  std::uint64_t position_ = 0;
};

// A gzip tar (pax, as the project's kits and GNU tar both read) written with
// libarchive at the given gzip level.
class TarGzWriter {
 public:
  TarGzWriter(const fs::path& path, int level) : a_(archive_write_new()) {
    archive_write_set_format_pax_restricted(a_);
    archive_write_add_filter_gzip(a_);
    archive_write_set_filter_option(a_, "gzip", "compression-level", std::to_string(level).c_str());
    if (archive_write_open_filename(a_, path.c_str()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a_));
  }
  ~TarGzWriter() { close(); }

  void dir(const std::string& name) { header(name, AE_IFDIR, 0755, 0); }
  void file(const std::string& name, const std::string& bytes) {
    header(name, AE_IFREG, 0644, static_cast<std::int64_t>(bytes.size()));
    archive_write_data(a_, bytes.data(), bytes.size());
  }
  void file(const std::string& name, std::int64_t size, MixedContent& content) {
    header(name, AE_IFREG, 0644, size);
    std::vector<char> buf(1 << 20);
    for (std::int64_t done = 0; done < size;) {
      auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - done));
      content.fill(buf.data(), n);
      archive_write_data(a_, buf.data(), n);
      done += static_cast<std::int64_t>(n);
    }
  }
  void close() {
    if (!a_) return;
    archive_write_close(a_);
    archive_write_free(a_);
    a_ = nullptr;
  }

 private:
  void header(const std::string& name, unsigned type, int perm, std::int64_t size) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, static_cast<mode_t>(perm));
    archive_entry_set_mtime(e, 1700000000, 0);
    if (type == AE_IFREG) archive_entry_set_size(e, size);
    archive_write_header(a_, e);
    archive_entry_free(e);
  }
  archive* a_;
};

// A Dunvale kit for the kit benchmarks: the manifest first, then `count`
// members of `bytes` each (mixed content), named by `member_of(i)` and listed
// under the archive id `id_of(i)`; `level` is the gzip level.
inline void write_bench_kit(const fs::path& path, int count, std::int64_t bytes, int level,
                            const std::function<std::string(int)>& id_of,
                            const std::function<std::string(int)>& member_of) {
  std::string manifest = "{\"entries\": [";
  for (int i = 0; i < count; ++i)
    manifest += std::string(i ? ", " : "") + "{\"archive_id\": \"" + id_of(i) + "\", \"member_path\": \"" +
                member_of(i) + "\", \"size_bytes\": " + std::to_string(bytes) + "}";
  manifest += "]}";
  TarGzWriter tar(path, level);
  tar.file("Astra/Kelmora/Dunvale/.dunvale_manifest.json", manifest);
  MixedContent content(11);
  for (int i = 0; i < count; ++i) tar.file(member_of(i), bytes, content);
}

struct Run {
  double seconds = 0;
  long peak_rss_kb = 0;  // of the child
  int status = -1;       // exit code, -1 when killed
};

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

inline Run wait_child(pid_t pid, Clock::time_point started) {
  Run run;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.seconds = seconds_since(started);
  run.peak_rss_kb = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Runs a command (argv) with its standard output to `stdout_path`.
inline Run run_command(const std::vector<std::string>& argv, const std::string& stdout_path = "/dev/null") {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int fd = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) ::dup2(fd, 1);
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return wait_child(pid, t0);
}

// Runs `fn` in a forked child (its exit code is fn's result). The child first
// gives freed heap back and resets its high-water mark, so the peak is what
// `fn` took, not what the benchmark process holds.
inline Run run_forked(const std::function<int()>& fn) {
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (int fd = ::open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
      (void)!::write(fd, "5", 1);
      ::close(fd);
    }
    int code = 1;
    try {
      code = fn();
    } catch (...) {
    }
    ::_exit(code);
  }
  return wait_child(pid, t0);
}

// Inflates a gzip file (every member) with zlib alone and drops the bytes:
// the floor the project reached before it inflated with ISA-L.
inline Run zlib_inflate_file(const fs::path& path) {
  auto t0 = Clock::now();
  Run run;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return run;
  std::vector<unsigned char> in(1 << 20), out(1 << 20);
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  int ret = Z_OK;
  bool failed = false;
  while (!failed) {
    z.avail_in = static_cast<uInt>(std::fread(in.data(), 1, in.size(), f));
    if (z.avail_in == 0) break;
    z.next_in = in.data();
    while (z.avail_in > 0) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      ret = inflate(&z, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        inflateReset(&z);  // another member may follow
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        failed = true;
        break;
      }
    }
  }
  inflateEnd(&z);
  std::fclose(f);
  run.seconds = seconds_since(t0);
  run.status = failed ? 1 : 0;
  return run;
}

// The times of one side over the repetitions.
struct Samples {
  std::vector<double> seconds;
  long peak_rss_kb = 0;
  bool all_ok = true;

  void add(const Run& run) {
    seconds.push_back(run.seconds);
    peak_rss_kb = std::max(peak_rss_kb, run.peak_rss_kb);
    all_ok = all_ok && run.status == 0;
  }
  double median() const {
    auto v = seconds;
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double min() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
};

inline void print_side(const char* label, const Samples& s) {
  std::fprintf(stderr, "  %-34s median %8.3f s  min %8.3f s%s", label, s.median(), s.min(), s.all_ok ? "" : "  FAILED");
  if (s.peak_rss_kb) std::fprintf(stderr, "  peak RSS %.1f MiB", static_cast<double>(s.peak_rss_kb) / 1024);
  std::fprintf(stderr, "\n");
}

// `top`'s time over `bottom`'s, from the medians and from the minima.
inline void print_ratio(const char* label, const Samples& top, const Samples& bottom) {
  std::fprintf(stderr, "  %-34s median %7.2fx  min %7.2fx\n", label, top.median() / bottom.median(),
               top.min() / bottom.min());
}

}  // namespace qvt::bench
