/*
 * Judges from two kernel-provided trees whether a network attempt makes sense: the routing table
 * must hold a default route, and some interface other than loopback must be active.
 * read_network_status gathers both facts afresh, NetworkStatusCache keeps the last answer under
 * its mutex, and network_available reduces that answer to yes or no. A file that cannot be read
 * counts as a missing fact, not as an error, so it leads to a negative answer.
 */
#include "core/transfer/network_status.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/text/strings.h"

namespace qvt {
namespace {

constexpr double CACHE_SECONDS = 1.0;

std::string read_trimmed(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return trim(ss.str());
}

bool has_default_route(const std::filesystem::path& route_file) {
  std::ifstream in(route_file);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // column headings
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, destination;
    if (fields >> iface >> destination && destination == "00000000") return true;
  }
  return false;
}

bool has_active_interface(const std::filesystem::path& net_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(net_dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const auto& entry = *it;
    if (entry.path().filename() == "lo") continue;
    std::error_code dir_ec;
    if (!std::filesystem::is_directory(entry.path(), dir_ec)) continue;  // follows links
    const std::string operstate = to_lower_ascii(read_trimmed(entry.path() / "operstate"));
    // Either sign is enough: an interface whose operstate is "unknown" still counts when its
    // carrier reads 1. An unreadable file gives an empty string, which matches neither.
    if (operstate == "up" || read_trimmed(entry.path() / "carrier") == "1") return true;
  }
  return false;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

NetworkStatus read_network_status(const std::filesystem::path& proc_root,
                                  const std::filesystem::path& sys_root) {
  NetworkStatus status;
  status.default_route = has_default_route(proc_root / "net" / "route");
  status.iface_up = has_active_interface(sys_root / "class" / "net");
  status.ok = status.default_route && status.iface_up;
  if (!status.default_route && !status.iface_up)
    status.reason = "нет маршрута по умолчанию и нет активного сетевого интерфейса";
  else if (!status.default_route)
    status.reason = "нет маршрута по умолчанию";
  else if (!status.iface_up)
    status.reason = "нет активного сетевого интерфейса";
  return status;
}

NetworkStatusCache::NetworkStatusCache(std::filesystem::path proc_root, std::filesystem::path sys_root,
                                       Clock clock)
    : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a missing clock is replaced before get() can use it.
  if (!clock_) clock_ = steady_seconds;
}

NetworkStatus NetworkStatusCache::get(bool force_refresh) {
  // The lock is held across the read so that concurrent callers read the system once.
  std::lock_guard lock(mutex_);
  // The time is taken before the read, so the age counts from its start. With a value taken at
  // 10.0, a call at 10.9 gets the stored copy and one at 11.0 reads again.
  double now = clock_();
  if (!force_refresh && value_ && now - value_time_ < CACHE_SECONDS) return *value_;
  value_ = read_network_status(proc_root_, sys_root_);
  value_time_ = now;
  return *value_;
}

NetworkStatus get_network_status(bool force_refresh) {
  static NetworkStatusCache cache;
  return cache.get(force_refresh);
}

bool network_available() {
  try {
    return get_network_status().ok;
  } catch (...) {
    return false;
  }
}

}  // namespace qvt
