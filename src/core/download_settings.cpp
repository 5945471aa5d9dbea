#include "core/download_settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qvt {
namespace {

std::filesystem::path home_of_uid(uid_t uid) {
  if (const passwd* pw = getpwuid(uid); pw && pw->pw_dir) return pw->pw_dir;
  if (const char* h = std::getenv("HOME")) return h;
  return "/root";
}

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
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    if (entry.path().filename() == "lo") continue;
    std::string state, carrier;
    std::ifstream(entry.path() / "operstate") >> state;
    std::ifstream(entry.path() / "carrier") >> carrier;
    if (state == "up" || carrier == "1") return true;
  }
  return false;
}

}  // namespace

std::chrono::system_clock::time_point download_now(const DownloadSettings& s) {
  return s.now ? s.now() : std::chrono::system_clock::now();
}

std::filesystem::path download_real_user_home(const DownloadSettings& s) {
  if (s.real_user_home) return s.real_user_home();
  const char* sudo_user = std::getenv("SUDO_USER");
  if (geteuid() == 0 && sudo_user && *sudo_user && std::string(sudo_user) != "root") {
    if (const passwd* pw = getpwnam(sudo_user); pw && pw->pw_dir) return pw->pw_dir;
  }
  return home_of_uid(geteuid());
}

void download_fix_permissions(const DownloadSettings& s, const std::filesystem::path& p, bool recursive) {
  if (s.fix_permissions) s.fix_permissions(p, recursive);
}

bool download_network_available(const DownloadSettings& s) {
  try {
    return s.network_available ? s.network_available() : local_network_up();
  } catch (...) {
    return false;
  }
}

}  // namespace qvt
