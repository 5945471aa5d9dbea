// Throughput of download_file over HTTP and FTP on loopback for a 1 GiB file,
// beside `curl -o` of the same file from the same servers in the same run, and
// peak memory (this process for download_file, the child for curl).
//
// Files live under /var/tmp and are deleted when the run ends.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/download/downloader.h"
#include "core/process/child_process.h"
#include "support/ftp_test_server.h"
#include "support/http_test_server.h"

namespace {

namespace fs = std::filesystem;
constexpr std::int64_t FILE_SIZE = 1LL << 30;

struct Fixture {
  fs::path dir;
  std::unique_ptr<qvt::test::HttpTestServer> http;
  std::unique_ptr<qvt::test::FtpTestServer> ftp;

  Fixture() {
    std::string tmpl = "/var/tmp/qvt-download-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "srv");
    // Real data (not a sparse file), written once.
    int fd = ::open((dir / "srv/big.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 + i / 4096);
    for (std::int64_t done = 0; done < FILE_SIZE; done += static_cast<std::int64_t>(block.size()))
      (void)!::write(fd, block.data(), block.size());
    ::close(fd);
    http = std::make_unique<qvt::test::HttpTestServer>();
    http->set_route("/big.bin", {.file = dir / "srv/big.bin"});
    ftp = std::make_unique<qvt::test::FtpTestServer>(dir / "srv");
  }
  ~Fixture() {
    http.reset();
    ftp.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path out() const { return dir / "out.bin"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double max_rss_mib(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void run_download_file(benchmark::State& state, const std::string& url) {
  auto& f = fixture();
  qvt::UniversalDownloader downloader;
  for (auto _ : state) {
    auto r = downloader.download_file(url, f.out());
    if (!r.ok) state.SkipWithError(r.text.c_str());
    state.PauseTiming();
    fs::remove(f.out());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE);
  state.counters["peak_rss_MiB"] = max_rss_mib(RUSAGE_SELF);
}

void run_curl(benchmark::State& state, const std::string& url) {
  auto& f = fixture();
  for (auto _ : state) {
    std::string error;
    auto child = qvt::ChildProcess::start({"curl", "-sS", "-o", f.out().string(), url}, {}, &error);
    if (!child) {
      state.SkipWithError(error.c_str());
      break;
    }
    while (!child->wait_for(std::chrono::seconds(1))) {
    }
    if (child->exit_code() != 0) state.SkipWithError(child->err().c_str());
    state.PauseTiming();
    fs::remove(f.out());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * FILE_SIZE);
  state.counters["peak_rss_MiB"] = max_rss_mib(RUSAGE_CHILDREN);
}

void BM_download_file_http(benchmark::State& s) { run_download_file(s, fixture().http->url("/big.bin")); }
void BM_curl_http(benchmark::State& s) { run_curl(s, fixture().http->url("/big.bin")); }
void BM_download_file_ftp(benchmark::State& s) { run_download_file(s, fixture().ftp->url("/big.bin")); }
void BM_curl_ftp(benchmark::State& s) { run_curl(s, fixture().ftp->url("/big.bin")); }

BENCHMARK(BM_download_file_http)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_curl_http)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_download_file_ftp)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_curl_ftp)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
