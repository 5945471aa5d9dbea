/*
 * Adds up used bytes over a list of mounts and repeats that measurement on a worker thread.
 * measure_disk_used filters the list and asks the passed-in function for each remaining mount. In
 * the sampler, request() sets a flag and wakes the thread, run() measures, and latest() returns
 * the last good figure. mutex_ guards the flags and the figure but is released while measuring.
 */
#include "core/progress/progress_disk_usage.h"

#include <pthread.h>
#include <sys/statvfs.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "core/log/print.h"

namespace qvt {
namespace {

const std::set<std::string, std::less<>> SKIPPED_FS_TYPES = {
    "tmpfs",      "proc",       "sysfs",     "devtmpfs", "devpts",    "cgroup",   "cgroup2",
    "overlay",    "squashfs",   "debugfs",   "securityfs", "mqueue",  "hugetlbfs", "tracefs",
    "fusectl",    "configfs",   "efivarfs",  "pstore",   "binfmt_misc",
    // Network and on-demand file systems: a dead server would stall statvfs.
    "cifs",       "smb3",       "smbfs",     "nfs",      "nfs4",      "ncpfs",    "afs",
    "ceph",       "glusterfs",  "9p",        "lustre",   "davfs",     "autofs",   "fuse",
};

bool skipped_type(std::string_view type) {
  if (type.empty() || type == "none") return true;
  if (type.starts_with("fuse.")) return true;  // sshfs, gvfs, rclone and other user-space mounts
  return SKIPPED_FS_TYPES.contains(type);
}

// /proc/mounts writes blanks and a few other bytes as \ooo.
std::string unescape_mount_field(const std::string& field) {
  // Octal 040 is 32, a blank: /mnt/My\040Disk becomes /mnt/My Disk, the name statvfs needs. A
  // backslash without three octal digits after it is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string oct = field.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(oct, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::optional<std::uint64_t> statvfs_used(const std::string& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  // f_bfree includes the blocks reserved for root, so the reserve does not count as used. 1000
  // blocks with 400 free at 4096 bytes give 2457600.
  return static_cast<std::uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

}  // namespace

DiskFigure measure_disk_used(const std::filesystem::path& mounts_file, const MountUsage& usage) {
  std::uint64_t sum = 0;
  std::ifstream in(mounts_file);
  std::string line;
  while (in && std::getline(in, line)) {
    std::istringstream fields(line);
    std::string device, mount_point, type;
    if (!(fields >> device >> mount_point >> type) || skipped_type(type)) continue;
    if (auto used = usage(unescape_mount_field(mount_point))) sum += *used;
  }
  if (sum > 0) return {sum, {}};
  if (auto root = usage("/")) return {*root, {}};
  return {std::nullopt, "не удалось измерить файловую систему /"};
}

DiskFigure measure_real_disk_used() { return measure_disk_used("/proc/mounts", statvfs_used); }

// thread_ is declared last in the class, so the mutex, the condition variable and the flags exist
// before run() uses them.
BackgroundDiskSampler::BackgroundDiskSampler(std::function<DiskFigure()> measure)
    : measure_(std::move(measure)), thread_([this] { run(); }) {}

// The join waits for a measurement under way, since run() looks at stop_ only between
// measurements.
BackgroundDiskSampler::~BackgroundDiskSampler() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void BackgroundDiskSampler::request() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
  }
  wake_.notify_all();
}

std::optional<std::uint64_t> BackgroundDiskSampler::latest() {
  std::lock_guard lock(mutex_);
  return latest_;
}

void BackgroundDiskSampler::run() {
  pthread_setname_np(pthread_self(), "ProgressDiskUse");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return wanted_ || stop_; });
    if (stop_) return;
    // Cleared before measuring, so a request that arrives meanwhile starts another round; several
    // such requests collapse into one.
    wanted_ = false;
    lock.unlock();
    DiskFigure figure;
    try {
      figure = measure_();
    } catch (const std::exception& e) {
      universal_print(std::string("[ERROR] Ошибка измерения диска: ") + e.what(), {"analysis", "ERROR", false});
    } catch (...) {
      universal_print("[ERROR] Ошибка измерения диска", {"analysis", "ERROR", false});
    }
    lock.lock();
    // A failed or throwing measurement leaves figure without bytes, and the last good value stays.
    if (figure.bytes) latest_ = figure.bytes;
  }
}

}  // namespace qvt
