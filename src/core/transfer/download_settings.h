// What a downloader needs from the rest of the program, with seams for tests:
// clocks, the real user's home, the hand-over to the real user, the network
// gate, the progress manager, the trust store and the transfer limits.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/base/constants.h"
#include "core/transfer/download_types.h"

namespace qvt {

struct DownloadSettings {
  // CA bundle for HTTPS; empty means the system's trust store.
  std::string ca_file;

  // HTTP: connection limit and idle limit (no bytes for this long).
  std::chrono::milliseconds http_timeout{std::chrono::seconds(TIMEOUT_DOWNLOAD)};
  // FTP: every operation, data transfer included.
  std::chrono::milliseconds ftp_timeout{std::chrono::seconds(5)};
  // SMB and git-raw: idle limits (the PartFile did not grow for this long).
  std::chrono::milliseconds smb_idle_timeout{std::chrono::seconds(TIMEOUT_DOWNLOAD)};
  std::chrono::milliseconds git_idle_timeout{std::chrono::seconds(TIMEOUT_DOWNLOAD)};
  // How often a child transfer is looked at.
  std::chrono::milliseconds poll_interval{200};

  std::string smbclient_program = "smbclient";
  std::string curl_program = "curl";
  // Folder of short-lived secret files (smbclient's authentication file).
  std::filesystem::path secret_temp_dir = "/var/tmp";

  // Google Drive hosts as "scheme://host[:port]": the web host (folder pages,
  // the download endpoint) and the content host (confirmation form targets).
  std::string gdrive_web_base = "https://drive.google.com";
  std::string gdrive_content_base = "https://drive.usercontent.google.com";
  // Google Drive cache lifetimes in seconds; 0 means the default (120, 300).
  int gdrive_listing_ttl_sec = 120;
  int gdrive_path_ttl_sec = 300;
  // Extra "[GDRIVE_DEBUG]" lines.
  bool gdrive_debug = DEBUG_MODE;

  // Wall clock for the age of a PartFile; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // The real user's home (for ~/.smbcredentials); empty means the default.
  std::function<std::filesystem::path()> real_user_home;
  // Hands a path to the real user; empty means the default.
  std::function<void(const std::filesystem::path&, bool recursive)> fix_permissions;
  // The network gate of the quick probe; empty means the default.
  std::function<bool()> network_available;
  // The object's own progress manager; empty means the process-wide one.
  ProgressManagerRef progress_manager;
};

// The defaults behind the empty seams above.
std::chrono::system_clock::time_point download_now(const DownloadSettings& s);
std::filesystem::path download_real_user_home(const DownloadSettings& s);
void download_fix_permissions(const DownloadSettings& s, const std::filesystem::path& p, bool recursive);
bool download_network_available(const DownloadSettings& s);

}  // namespace qvt
