// Public Google Drive folders read as an anonymous browser would: folder pages,
// folder paths walked by name from a base folder, files looked up by name, and
// the download of a file by its id (through the confirmation page Google Drive
// shows for files it cannot scan).
//
// Two caches per object: folder listings (120 s) and resolved folder paths
// (300 s). They are never evicted; a failed page fetch keeps serving the old
// listing. One mutex guards the maps and is held only for a map access, never
// while a page is fetched, so one object may serve several threads; a session
// belongs to one thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/transfer/download_settings.h"
#include "core/transfer/download_types.h"
#include "core/transfer/gdrive/gdrive_page.h"
#include "core/transfer/gdrive/gdrive_session.h"
#include "core/transfer/gdrive/gdrive_url.h"

namespace qvt {

struct GDriveFolderListing {
  std::optional<double> checked_at;  // epoch seconds of the fetch; unset for the empty listing
  std::vector<GDriveItem> items;
  std::map<std::string, std::vector<GDriveItem>> by_name;
};

class GDriveFolders {
 public:
  explicit GDriveFolders(DownloadSettings settings) : settings_(std::move(settings)) {}

  GDriveFolderListing _get_gdrive_folder_listing(const std::string& folder_id, GDriveSession* session = nullptr,
                                                 bool force_refresh = false);
  std::optional<std::string> _resolve_gdrive_folder_id_by_path(const std::string& base_folder_id,
                                                               const std::string& folder_path,
                                                               GDriveSession* session = nullptr,
                                                               bool log_missing = true);
  std::optional<GDriveItem> _find_gdrive_file_meta(const std::string& parent_folder_id, const std::string& folder_path,
                                                   const std::string& file_name, GDriveSession* session = nullptr,
                                                   bool log_missing = true);
  std::optional<std::string> _find_gdrive_file_id(const std::string& parent_folder_id, const std::string& folder_path,
                                                   const std::string& file_name, GDriveSession* session = nullptr,
                                                   bool log_missing = true);
  // The folder page, or nullopt for any failure (not logged).
  std::optional<std::string> _fetch_gdrive_folder_html(const std::string& folder_id, GDriveSession* session = nullptr);

  // "listing" 120, "path" 300 (or the settings' values), anything else 120.
  int _get_gdrive_cache_ttl(const std::string& kind) const;
  bool _is_gdrive_cache_fresh(std::optional<double> checked_at, int ttl_sec) const;

  // A gdrive:// file into the PartFile; (true, PartFile) or (false, message).
  // Never raises: a cancel gives (false, "Скачивание прервано пользователем").
  DownloadResult _download_gdrive(const GDriveUrl& url, const std::filesystem::path& part,
                                  const ProgressCallback& progress_callback, bool force_redownload = false);

  // The request that passes a confirmation page (the form, else `confirm`
  // with the download_warning cookie or "1"); nullopt for "too many users".
  std::optional<GDriveRequest> confirmation_step(const std::string& page,
                                                 const std::vector<std::pair<std::string, std::string>>& set_cookies,
                                                 const std::string& file_id) const;

  // The download endpoint's URL for a file id.
  std::string download_endpoint(const std::string& file_id) const;

 private:
  struct PathEntry {
    double checked_at = 0;
    std::string folder_id;
  };
  double now_seconds() const;
  void debug(const std::string& line) const;

  const DownloadSettings settings_;
  std::mutex mutex_;
  std::map<std::string, GDriveFolderListing> listing_cache_;
  std::map<std::pair<std::string, std::string>, PathEntry> path_cache_;
};

}  // namespace qvt
