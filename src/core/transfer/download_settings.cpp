/*
 * Each helper uses the function stored in the settings and turns to the real system only when that
 * slot is empty, so callers need not test the slots themselves.
 */
#include "core/transfer/download_settings.h"

#include "core/transfer/network_status.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"

namespace qvt {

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
  try {
    return s.network_available ? s.network_available() : qvt::network_available();
  } catch (...) {
    // A gate that throws counts as no network, so callers get a plain yes or no.
    return false;
  }
}

}  // namespace qvt
