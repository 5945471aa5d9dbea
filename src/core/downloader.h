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
#include <optional>
#include <string>
#include <vector>

#include "core/download_errors.h"
#include "core/download_settings.h"
#include "core/download_types.h"
#include "core/download_url.h"
#include "core/sources.h"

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
  // SmbLoginError. Schemes: ftp, http, https, smb (gdrive is not served here).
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

  const DownloadSettings& settings() const { return settings_; }
  ProgressManagerRef progress_manager;

 private:
  DownloadSettings settings_;
};

}  // namespace qvt
