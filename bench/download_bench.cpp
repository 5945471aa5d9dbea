// download_file beside `curl -o` over loopback, HTTP and FTP, in one run:
// RUNS alternating pairs per protocol on a 1 GiB file, the ratios of the
// medians and minima of throughput printed (above 1: download_file is faster),
// and download_file's peak memory for 100 MiB and 1 GiB, each measured in a
// process of its own.
//
// The servers run in processes of their own: the tests' HTTP server in a
// forked child, pyftpdlib for FTP. The files (half text-like, half random) and
// both sides' outputs live on /dev/shm, so the disk measures neither.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/download/downloader.h"
#include "support/peers/ftp_test_server.h"
#include "support/peers/http_test_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr std::int64_t MIB = 1LL << 20;
constexpr std::int64_t BIG = 1024 * MIB;
constexpr std::int64_t MID = 100 * MIB;
constexpr int RUNS = 15;

// Half of every MiB log-like text, half random bytes.
void write_mixed_file(const fs::path& path, std::int64_t size) {
  std::mt19937_64 random(size);
  std::string block;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (std::int64_t done = 0; done < size; done += MIB) {
    block.clear();
    for (int line = 0; block.size() < MIB / 2; ++line)
      block += "2026-12-15 02:00:" + std::to_string(line % 60) + " [INFO] строка " + std::to_string(done + line) +
               " пакета wine-stable\n";
    block.resize(MIB / 2);
    while (block.size() < MIB) {
      const std::uint64_t word = random();
      block.append(reinterpret_cast<const char*>(&word), sizeof word);
    }
    (void)!::write(fd, block.data(), MIB);
  }
  ::close(fd);
}

// The tests' HTTP server in a forked child; it ends when the pipe to it closes.
class HttpServerProcess {
 public:
  explicit HttpServerProcess(const fs::path& root) {
    int port_pipe[2], stop_pipe[2];
    // Close-on-exec: the FTP server started later must not hold the stop pipe open.
    if (::pipe2(port_pipe, O_CLOEXEC) != 0 || ::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      {
        qvt::test::HttpTestServer server;
        for (const char* name : {"big.bin", "mid.bin"})
          server.set_route(std::string("/") + name, {.file = root / name});
        const int port = server.port();
        (void)!::write(port_pipe[1], &port, sizeof port);
        char c;
        while (::read(stop_pipe[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    stop_ = stop_pipe[1];
    if (::read(port_pipe[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
    ::close(port_pipe[0]);
  }
  ~HttpServerProcess() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  bool ok() const { return port_ > 0; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int port_ = 0;
};

struct Fixture {
  fs::path dir;
  std::unique_ptr<HttpServerProcess> http;
  std::unique_ptr<qvt::test::FtpTestServer> ftp;

  Fixture() {
    std::string tmpl = "/dev/shm/qvt-download-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "srv");
    write_mixed_file(dir / "srv/big.bin", BIG);
    write_mixed_file(dir / "srv/mid.bin", MID);
    // Forked before this process starts threads of its own.
    http = std::make_unique<HttpServerProcess>(dir / "srv");
    ftp = std::make_unique<qvt::test::FtpTestServer>(dir / "srv");
  }
  ~Fixture() {
    ftp.reset();
    http.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path out() const { return dir / "out.bin"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// Seconds of one download_file, or -1 when it failed.
double time_download_file(const std::string& url, const fs::path& out) {
  qvt::UniversalDownloader downloader;
  const auto begin = Clock::now();
  const auto r = downloader.download_file(url, out);
  const double s = seconds_since(begin);
  fs::remove(out);
  if (!r.ok) std::fprintf(stderr, "download_file: %s\n", r.text.c_str());
  return r.ok ? s : -1;
}

// Seconds of one `curl -sS -o`, started and waited for, or -1 when it failed.
double time_curl(const std::string& url, const fs::path& out) {
  std::vector<std::string> argv{"/usr/bin/curl", "-sS", "-o", out.string(), url};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto begin = Clock::now();
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = seconds_since(begin);
  fs::remove(out);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

struct Stats {
  double median = 0, min = 0;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front()};
}

void compare(benchmark::State& state, const char* protocol, const std::string& url) {
  const auto out = fixture().out();
  std::vector<double> ours, curl;
  for (auto _ : state) {
    if (time_download_file(url, out) < 0 || time_curl(url, out) < 0) {  // warm-up
      state.SkipWithError("a transfer failed");
      return;
    }
    for (int i = 0; i < RUNS; ++i) {
      const double a = time_download_file(url, out);
      const double b = time_curl(url, out);
      if (a < 0 || b < 0) {
        state.SkipWithError("a transfer failed");
        return;
      }
      ours.push_back(a);
      curl.push_back(b);
    }
  }
  const Stats o = stats(ours), c = stats(curl);
  const double gib = static_cast<double>(BIG) / (1 << 30);
  state.counters["ratio_median"] = c.median / o.median;
  state.counters["ratio_min"] = c.min / o.min;
  std::printf("%s 1 GiB: download_file median %.3f s (%.2f GiB/s), min %.3f s; curl -o median %.3f s (%.2f GiB/s), "
              "min %.3f s; throughput ratio median %.2fx, best runs %.2fx (%d alternating runs)\n",
              protocol, o.median, gib / o.median, o.min, c.median, gib / c.median, c.min, c.median / o.median,
              c.min / o.min, RUNS);
}

// Peak RSS (MiB) of a fresh process that downloads `url` once, or -1.
double download_peak_rss_mib(const std::string& url, const fs::path& out) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(time_download_file(url, out) < 0 ? 1 : 0);
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_PeakRssFlatInFileSize(benchmark::State& state) {
  auto& f = fixture();
  double mid = -1, big = -1;
  for (auto _ : state) {
    mid = download_peak_rss_mib(f.http->url("mid.bin"), f.out());
    big = download_peak_rss_mib(f.http->url("big.bin"), f.out());
  }
  if (mid < 0 || big < 0) {
    state.SkipWithError("a transfer failed");
    return;
  }
  state.counters["rss_100MiB"] = mid;
  state.counters["rss_1GiB"] = big;
  std::printf("peak RSS of download_file over HTTP: 100 MiB %.1f MiB, 1 GiB %.1f MiB (%+.1f%%)\n", mid, big,
              100.0 * (big - mid) / mid);
}
// First, while this process is still small: a forked child starts with its size.
BENCHMARK(BM_PeakRssFlatInFileSize)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpBesideCurl(benchmark::State& s) { compare(s, "HTTP", fixture().http->url("big.bin")); }
void BM_FtpBesideCurl(benchmark::State& s) { compare(s, "FTP", fixture().ftp->url("/big.bin")); }
BENCHMARK(BM_HttpBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FtpBesideCurl)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
