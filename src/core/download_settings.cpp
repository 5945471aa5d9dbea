/*
 * Gives the download code its clock, home folder, permission fixer and network test. Each function
 * prefers the callable set in DownloadSettings and otherwise uses the real system, so a caller can
 * replace one of them alone.
 */
#include "core/download_settings.h"

#include <fstream>
#include <sstream>

#include "utils/permissions.h"
#include "utils/real_user.h"

namespace qvt {
namespace {

// Default route in the routing table and an interface other than lo that is up;
// no host is contacted.
bool local_network_up() {
  bool route = false;
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, dest;
    if (fields >> iface >> dest && dest == "00000000") route = true;
  }
  if (!route) return false;
  std::error_code ec;
  // With `ec` a folder that cannot be opened gives an empty loop, and so false.
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    if (entry.path().filename() == "lo") continue;
    std::string state, carrier;
    std::ifstream(entry.path() / "operstate") >> state;
    std::ifstream(entry.path() / "carrier") >> carrier;
    // Some drivers leave operstate at "unknown" on a working link, so the carrier counts too. An
    // unreadable file leaves its text empty.
    if (state == "up" || carrier == "1") return true;
  }
  return false;
}

}  // namespace

std::chrono::system_clock::time_point download_now(const DownloadSettings& s) {
  return s.now ? s.now() : std::chrono::system_clock::now();
}

std::filesystem::path download_real_user_home(const DownloadSettings& s) {
  return s.real_user_home ? s.real_user_home() : std::filesystem::path(get_real_user_home());
}

void download_fix_permissions(const DownloadSettings& s, const std::filesystem::path& p, bool recursive) {
  if (s.fix_permissions)
    s.fix_permissions(p, recursive);
  else
    fix_permissions(p.string(), recursive);
}

bool download_network_available(const DownloadSettings& s) {
  // An exception from either test counts as no network.
  try {
    return s.network_available ? s.network_available() : local_network_up();
  } catch (...) {
    return false;
  }
}

}  // namespace qvt
