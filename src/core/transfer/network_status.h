// Whether it is worth trying network resources, judged from local facts only:
// a default route and an active network interface. No outside host is contacted.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qvt {

struct NetworkStatus {
  bool ok = false;
  std::string reason;  // empty when ok
  bool default_route = false;
  bool iface_up = false;
};

// Reads the facts afresh from `<proc_root>/net/route` and `<sys_root>/class/net`.
NetworkStatus read_network_status(const std::filesystem::path& proc_root,
                                  const std::filesystem::path& sys_root);

// A value read from the given roots, kept for one second.
class NetworkStatusCache {
 public:
  using Clock = std::function<double()>;  // monotonic seconds

  NetworkStatusCache(std::filesystem::path proc_root = "/proc", std::filesystem::path sys_root = "/sys",
                     Clock clock = {});
  NetworkStatus get(bool force_refresh = false);

 private:
  std::filesystem::path proc_root_;
  std::filesystem::path sys_root_;
  Clock clock_;
  std::mutex mutex_;
  std::optional<NetworkStatus> value_;
  double value_time_ = 0.0;
};

// The process-wide cached answer over the real /proc and /sys.
NetworkStatus get_network_status(bool force_refresh = false);
// `ok` of get_network_status(); false on any failure.
bool network_available();

}  // namespace qvt
