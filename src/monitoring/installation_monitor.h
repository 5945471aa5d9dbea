// Watches a Wine installation while it runs: time since the start, the Wine
// processes alive, the prefix's size, the machine's CPU load and network
// receive rate. A thread samples once a second and hands each sample to a
// callback, on that thread (a callback must not touch widgets).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

struct InstallationMonitorStatus {
  long long elapsed_time = 0;               // whole seconds since the start; 0 before it
  std::vector<std::string> wine_processes;  // distinct names, in order of first appearance
  long long wineprefix_size = 0;            // whole MB (1048576 bytes) below the prefix
  bool active = false;                      // a Wine process is alive
  int cpu_usage = 0;                        // 0..100 over all processors since the last sample
  double network_speed = 0.0;               // MB/s received over all interfaces, never negative
};

// Where the monitor reads and how it waits; the defaults are the machine's.
struct InstallationMonitorSources {
  std::filesystem::path proc_stat = "/proc/stat";
  std::filesystem::path proc_net_dev = "/proc/net/dev";
  std::function<std::chrono::steady_clock::time_point()> clock;  // empty: the steady clock
  // The pause between passes. Empty: a wait that a stop cuts short.
  std::function<void(std::chrono::milliseconds)> sleep;
  // `ps aux` output, nullopt when it failed. Empty: the real `ps`.
  std::function<std::optional<std::string>()> ps_output;
};

class InstallationMonitor {
 public:
  using Callback = std::function<void(const InstallationMonitorStatus&)>;

  // Takes the first CPU and network samples; starts nothing.
  explicit InstallationMonitor(std::filesystem::path wineprefix, Callback callback = nullptr,
                               InstallationMonitorSources sources = {});
  // Stops sampling.
  ~InstallationMonitor();
  InstallationMonitor(const InstallationMonitor&) = delete;
  InstallationMonitor& operator=(const InstallationMonitor&) = delete;

  // Starts the sampling thread "SystemMonitorThread" unless one is alive;
  // the elapsed time counts from here.
  void start_monitoring();
  // Ends sampling and waits up to 2 s for the thread.
  void stop_monitoring();
  bool is_monitoring() const;
  // One sample now; never fails.
  InstallationMonitorStatus get_status();

  // "<minutes> мин <seconds> сек".
  static std::string format_time(long long seconds);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The pieces of a sample, over text the caller read.
// `ps aux` output -> the distinct Wine commands (the eleventh field, when it is
// one of Wine's own executables or a Windows program under Wine's loader; words
// in the arguments do not count).
std::vector<std::string> wine_processes_from_ps(const std::string& ps_output);
// Bytes below a folder, linked folders not entered; 0 when it is missing.
std::uintmax_t folder_size_bytes(const std::filesystem::path& folder);
// The first line of /proc/stat -> its numbers; four zeros when it is not the "cpu" line.
std::vector<unsigned long long> cpu_sample_from_stat(const std::string& proc_stat);
// Load between two samples, 0..100; 0 unless both hold four numbers and the total grew.
int cpu_load_between(const std::vector<unsigned long long>& before, const std::vector<unsigned long long>& after);
// /proc/net/dev -> received bytes over all interfaces; 0 when unreadable.
unsigned long long received_bytes_from_net_dev(const std::string& proc_net_dev);

}  // namespace qvt
