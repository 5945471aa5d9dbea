// UniversalDownloader: moves one remote file, named by a URL, onto a local
// path. The transfer goes into a PartFile beside the destination and is moved
// onto the destination by one rename only when complete (and, when digests are
// given, verified), so the destination never holds a partial file.
//
// No thread of its own: callers make one downloader per task and call it on a
// worker thread. Everything but the cancel and SMB login failures is returned.
//
// The pieces it is made of are used directly by whoever needs them: PartFile
// rules (core/transfer/part_file.h), transports (core/transfer/*_transport.h),
// digests (download_checksum.h), ~/.smbcredentials (download_smb_credentials.h),
// progress (download_progress.h), source checks (source_checks.h), version
// manifests and remote sizes (source_manifest.h). This object holds what lives
// longer than one call: its settings, its progress manager and the Google
// Drive caches.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/transfer/download_errors.h"
#include "core/transfer/download_settings.h"
#include "core/transfer/download_types.h"
#include "core/transfer/gdrive/gdrive_folders.h"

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

  const DownloadSettings& settings() const { return settings_; }
  // Google Drive public folders (gdrive_folders.h). The caches live as long as
  // this object and may be used from several threads; a session may not.
  GDriveFolders& gdrive() { return *gdrive_; }

  ProgressManagerRef progress_manager;

 private:
  DownloadSettings settings_;
  std::unique_ptr<GDriveFolders> gdrive_;
};

}  // namespace qvt
