// Used disk bytes for the progress panel's disk growth figure, and a sampler
// that measures them off the UI thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qvt {

struct DiskFigure {
  std::optional<std::uint64_t> bytes;
  std::string error;  // why `bytes` is missing
};

// Used bytes of one mounted file system; nothing when it cannot be measured.
using MountUsage = std::function<std::optional<std::uint64_t>(const std::string& mount_point)>;

// Sum of the used bytes of every mounted local file system in `mounts_file`
// (the /proc/mounts format). Pseudo file systems are skipped, and so are network
// and FUSE file systems, whose figures can stall for minutes on a dead server.
// A mount that cannot be measured is skipped; a sum of 0 or an unreadable list
// gives the used bytes of "/".
DiskFigure measure_disk_used(const std::filesystem::path& mounts_file, const MountUsage& usage);

// measure_disk_used over the real /proc/mounts with statvfs.
DiskFigure measure_real_disk_used();

// Takes disk figures when asked and keeps the newest. Never blocks the caller.
class DiskSampler {
 public:
  virtual ~DiskSampler() = default;
  virtual void request() = 0;
  virtual std::optional<std::uint64_t> latest() = 0;
};

// Measures on its own thread; a measurement that hangs only delays later figures.
class BackgroundDiskSampler : public DiskSampler {
 public:
  explicit BackgroundDiskSampler(std::function<DiskFigure()> measure);
  ~BackgroundDiskSampler() override;
  void request() override;
  std::optional<std::uint64_t> latest() override;

 private:
  void run();

  std::function<DiskFigure()> measure_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
  bool stop_ = false;
  std::optional<std::uint64_t> latest_;
  std::thread thread_;
};

}  // namespace qvt
