// UniversalDownloader: moves one remote file, named by a URL, onto a local
// path. The transfer goes into a PartFile beside the destination and is moved
// onto the destination by one rename only when complete (and, when digests are
// given, verified), so the destination never holds a partial file.
//
// No thread of its own: callers make one downloader per task and call it on a
// worker thread. Everything but the cancel and SMB login failures is returned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/sources.h"
#include "core/download/version_manifest.h"
#include "core/transfer/download_errors.h"
#include "core/transfer/download_settings.h"
#include "core/transfer/download_types.h"
#include "core/transfer/download_url.h"
#include "core/transfer/gdrive_folders.h"
#include "core/transfer/smb_query.h"

namespace qvt {

struct DownloadOptions {
  std::optional<DownloadAuth> auth;
  // Used only when no progress manager is available.
  ProgressCallback progress_callback;
  // Replaces the downloader's own progress manager for this call.
  ProgressManagerRef progress_manager;
  // Discards any PartFile and starts from byte 0.
  bool force_redownload = false;
  // Checked on the PartFile before it replaces the destination (SHA-256 wins).
  std::string expected_sha256;
  std::string expected_md5;
};

class UniversalDownloader {
 public:
  explicit UniversalDownloader(DownloadSettings settings = {});

  // (true, destination) or (false, message). Raises DownloadCancelled and
  // SmbLoginError. Schemes: ftp, http, https, smb, gdrive.
  DownloadResult download_file(const std::string& url, const std::filesystem::path& local_path,
                               const DownloadOptions& options = {});

  // git-raw: curl on a raw-file URL into its PartFile (no resume).
  DownloadResult _download_git(const std::string& url, const std::filesystem::path& part);

  // PartFile rules (see part_file.h).
  static std::string _normalize_temp_protocol(const std::string& protocol);
  static std::filesystem::path _get_temp_file_path(const std::filesystem::path& local_path,
                                                   const std::string& protocol = "");
  static std::vector<std::filesystem::path> _get_temp_file_candidates(const std::filesystem::path& local_path,
                                                                      const std::string& protocol = "");
  static std::vector<std::filesystem::path> _get_all_protocol_temp_files(
      const std::filesystem::path& local_path, const std::vector<std::string>& protocols = {});
  static std::filesystem::path _migrate_legacy_resumable_temp_file(const std::filesystem::path& local_path,
                                                                   const std::string& protocol);
  bool _cleanup_stale_part_files(const std::filesystem::path& temp_file, double max_age_hours = 12) const;

  ProgressCallback _create_download_progress_wrapper(ProgressManagerRef progress_manager,
                                                     const std::string& file_name, const std::string& protocol,
                                                     std::uint64_t resume_from = 0) const;
  static bool _verify_checksum(const std::filesystem::path& file_path, const std::string& expected_sha256 = "",
                               const std::string& expected_md5 = "");
  bool _ensure_smb_credentials_file(const std::string& username, const std::string& password) const;
  std::optional<std::filesystem::path> _find_smb_credentials_file() const;

  // The quick probe of a source (source_probe.h).
  bool check_source_available(const SourceRecord& source) const;
  static std::vector<std::string> _get_gdrive_base_folder_ids_from_source(const Json& source);

  // Google Drive public folders (gdrive_folders.h). The caches live as long as
  // this object and may be used from several threads; a session may not.
  DownloadResult _download_gdrive(const std::string& url, const std::filesystem::path& part,
                                  const ProgressCallback& progress_callback, bool force_redownload = false);
  static std::string _normalize_gdrive_folder_path(const std::string& path);
  static GDriveSessionPtr _create_gdrive_session();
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
  GDriveFolders& gdrive() { return *gdrive_; }

  // Source probes (source_checks.cpp). Never raise; false on any failure.
  // Reachability for the source check boxes (no network gate).
  bool check_source_availability(const SourceRecord& source) const;
  // Source id -> reachable over a source list (default COMPONENT_SOURCES_CONFIG).
  std::map<std::string, bool> check_all_sources_availability(const Json* sources = nullptr) const;
  // Whether the request's (`folder_path`, `file_name`) file exists, non-empty,
  // on the source; on Google Drive a listed file is present whatever its size.
  bool check_component_file_on_source(const SourceRecord& source, const Json& remote_source,
                                      GDriveSession* session = nullptr, bool log_missing = true);

  // Version manifest and remote size (source_manifest.cpp). Both raise
  // SmbLoginError for a refused SMB login; every other failure is nullopt.
  std::optional<VersionManifest> get_manifest_from_source(const SourceRecord& source,
                                                          const std::string& version_file = "");
  std::optional<std::uint64_t> get_file_size_from_source(const SourceRecord& source, const std::string& file_name);

  const DownloadSettings& settings() const { return settings_; }
  ProgressManagerRef progress_manager;

 private:
  SmbLogin smb_presence_login(const Json& source) const;
  SmbLogin smb_read_login(const Json& source) const;
  std::optional<VersionManifest> _get_manifest_from_smb(const SourceRecord& source, const std::string& file);
  std::optional<VersionManifest> _get_manifest_from_ftp(const SourceRecord& source, const std::string& file);
  std::optional<VersionManifest> _get_manifest_from_git(const SourceRecord& source, const std::string& file);
  std::optional<VersionManifest> _get_manifest_from_http(const SourceRecord& source, const std::string& file);
  std::optional<VersionManifest> _get_manifest_from_gdrive(const SourceRecord& source, const std::string& file);
  std::optional<std::uint64_t> _get_file_size_from_smb(const SourceRecord& source, const std::string& file);
  std::optional<std::uint64_t> _get_file_size_from_ftp(const SourceRecord& source, const std::string& file);
  std::optional<std::uint64_t> _get_file_size_from_git(const SourceRecord& source, const std::string& file);
  std::optional<std::uint64_t> _get_file_size_from_http(const SourceRecord& source, const std::string& file);
  std::optional<std::uint64_t> _get_file_size_from_gdrive(const SourceRecord& source, const std::string& file);

  DownloadSettings settings_;
  std::unique_ptr<GDriveFolders> gdrive_;
};

}  // namespace qvt
