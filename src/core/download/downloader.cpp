#include "core/download/downloader.h"

#include <cstdio>
#include <cstring>

#include "core/download/download_progress.h"
#include "core/download/source_probe.h"
#include "core/log/print.h"
#include "core/transfer/download_checksum.h"
#include "core/transfer/download_smb_credentials.h"
#include "core/transfer/ftp_transport.h"
#include "core/transfer/git_transport.h"
#include "core/transfer/http_transport.h"
#include "core/transfer/part_file.h"
#include "core/transfer/smb_transport.h"

namespace qvt {
namespace {

bool is_resumable_scheme(const std::string& scheme) {
  return scheme == "ftp" || scheme == "http" || scheme == "https";
}

}  // namespace

UniversalDownloader::UniversalDownloader(DownloadSettings settings)
    : progress_manager(settings.progress_manager ? settings.progress_manager : global_progress_manager_ref()),
      settings_(std::move(settings)),
      gdrive_(std::make_unique<GDriveFolders>(settings_)) {}

DownloadResult UniversalDownloader::download_file(const std::string& url, const std::filesystem::path& local_path,
                                                  const DownloadOptions& options) {
  const std::string scheme = url_scheme(url);
  const bool quiet = url.find("Version.txt") != std::string::npos;
  const std::string shown_url = mask_url_credentials(url);
  const auto own_part = get_temp_file_path(local_path, scheme);
  try {
    const auto destination = std::filesystem::absolute(local_path);
    std::filesystem::create_directories(destination.parent_path());
    download_fix_permissions(settings_, destination.parent_path(), true);

    auto part = own_part;
    if (!options.force_redownload && is_resumable_scheme(scheme))
      part = migrate_legacy_resumable_temp_file(local_path, scheme);
    if (options.force_redownload) {
      for (const auto& candidate : get_temp_file_candidates(local_path, scheme)) {
        if (!part_file_size(candidate)) continue;
        std::string error;
        if (remove_part_file(candidate, &error))
          log_info("Удален .part файл для принудительной перезагрузки: " + candidate.string());
        else
          log_warning("Не удалось удалить .part файл " + candidate.string() + ": " + error);
      }
    }
    std::uint64_t resume_from = 0;
    if (!options.force_redownload && is_resumable_scheme(scheme)) resume_from = part_file_size(part).value_or(0);

    ProgressManagerRef manager = options.progress_manager ? options.progress_manager : progress_manager;
    ProgressCallback progress = options.progress_callback;
    if (manager)
      progress = _create_download_progress_wrapper(manager, local_path.filename().string(), scheme, resume_from);

    if (!quiet) log_info("Начало скачивания: " + shown_url + " -> " + local_path.string());

    const DownloadAuth* auth = options.auth ? &*options.auth : nullptr;
    TransportContext ctx{settings_, auth, progress, options.force_redownload};
    DownloadResult result;
    if (scheme == "ftp") {
      auto parsed = parse_download_url(url);
      if (!parsed) return {false, "Ошибка FTP: некорректный адрес " + shown_url};
      result = download_ftp(*parsed, part, ctx);
    } else if (scheme == "http" || scheme == "https") {
      result = download_http(url, part, ctx);
    } else if (scheme == "smb") {
      result = download_smb(url, part, ctx);
    } else if (scheme == "gdrive") {
      result = _download_gdrive(url, part, progress, options.force_redownload);
    } else {
      return {false, "Неподдерживаемый протокол: " + scheme};
    }

    if (!result.ok || !part_file_size(part)) return result;
    if (!options.expected_sha256.empty() || !options.expected_md5.empty()) {
      if (!verify_checksum(part, options.expected_sha256, options.expected_md5)) {
        remove_part_file(part);
        return {false, "Проверка целостности не пройдена: " + local_path.string()};
      }
    }
    if (::rename(part.c_str(), local_path.c_str()) != 0) {
      std::string text = std::string("Ошибка переименования файла: ") + std::strerror(errno);
      log_error(text);
      return {false, text};
    }
    download_fix_permissions(settings_, local_path, false);
    if (!quiet) log_info("Файл успешно переименован: " + part.string() + " -> " + local_path.string());
    return {true, local_path.string()};
  } catch (const DownloadCancelled&) {
    log_debug("Скачивание отменено пользователем: " + shown_url);
    throw;
  } catch (const SmbLoginError&) {
    throw;
  } catch (const std::exception& e) {
    std::string text = "Критическая ошибка при скачивании: " + mask_url_credentials(e.what());
    log_error(text);
    remove_part_file(own_part);
    return {false, text};
  }
}

DownloadResult UniversalDownloader::_download_git(const std::string& url, const std::filesystem::path& part) {
  TransportContext ctx{settings_, nullptr, {}, false};
  return download_git(url, part, ctx);
}

std::string UniversalDownloader::_normalize_temp_protocol(const std::string& protocol) {
  return normalize_temp_protocol(protocol);
}

std::filesystem::path UniversalDownloader::_get_temp_file_path(const std::filesystem::path& local_path,
                                                               const std::string& protocol) {
  return get_temp_file_path(local_path, protocol);
}

std::vector<std::filesystem::path> UniversalDownloader::_get_temp_file_candidates(
    const std::filesystem::path& local_path, const std::string& protocol) {
  return get_temp_file_candidates(local_path, protocol);
}

std::vector<std::filesystem::path> UniversalDownloader::_get_all_protocol_temp_files(
    const std::filesystem::path& local_path, const std::vector<std::string>& protocols) {
  return get_all_protocol_temp_files(local_path, protocols);
}

std::filesystem::path UniversalDownloader::_migrate_legacy_resumable_temp_file(
    const std::filesystem::path& local_path, const std::string& protocol) {
  return migrate_legacy_resumable_temp_file(local_path, protocol);
}

bool UniversalDownloader::_cleanup_stale_part_files(const std::filesystem::path& temp_file,
                                                    double max_age_hours) const {
  return cleanup_stale_part_files(temp_file, download_now(settings_), max_age_hours);
}

ProgressCallback UniversalDownloader::_create_download_progress_wrapper(ProgressManagerRef manager,
                                                                        const std::string& file_name,
                                                                        const std::string& protocol,
                                                                        std::uint64_t resume_from) const {
  return create_download_progress_wrapper(std::move(manager), file_name, protocol, resume_from);
}

bool UniversalDownloader::_verify_checksum(const std::filesystem::path& file_path,
                                           const std::string& expected_sha256, const std::string& expected_md5) {
  return verify_checksum(file_path, expected_sha256, expected_md5);
}

bool UniversalDownloader::_ensure_smb_credentials_file(const std::string& username,
                                                       const std::string& password) const {
  try {
    return write_smb_credentials_file(download_real_user_home(settings_), username, password);
  } catch (const std::exception& e) {
    log_warning(std::string("Ошибка сохранения учетных данных SMB: ") + e.what());
    return false;
  }
}

std::optional<std::filesystem::path> UniversalDownloader::_find_smb_credentials_file() const {
  return find_smb_credentials_file(download_real_user_home(settings_));
}

bool UniversalDownloader::check_source_available(const SourceRecord& source) const {
  return qvt::check_source_available(source, settings_);
}

std::vector<std::string> UniversalDownloader::_get_gdrive_base_folder_ids_from_source(const Json& source) {
  return get_gdrive_base_folder_ids_from_source(source);
}

DownloadResult UniversalDownloader::_download_gdrive(const std::string& url, const std::filesystem::path& part,
                                                     const ProgressCallback& progress_callback,
                                                     bool force_redownload) {
  return gdrive_->_download_gdrive(url, part, progress_callback, force_redownload);
}

std::string UniversalDownloader::_normalize_gdrive_folder_path(const std::string& path) {
  return qvt::_normalize_gdrive_folder_path(path);
}

GDriveSessionPtr UniversalDownloader::_create_gdrive_session() { return GDriveSession::create(); }

GDriveFolderListing UniversalDownloader::_get_gdrive_folder_listing(const std::string& folder_id,
                                                                    GDriveSession* session, bool force_refresh) {
  return gdrive_->_get_gdrive_folder_listing(folder_id, session, force_refresh);
}

std::optional<std::string> UniversalDownloader::_resolve_gdrive_folder_id_by_path(const std::string& base_folder_id,
                                                                                  const std::string& folder_path,
                                                                                  GDriveSession* session,
                                                                                  bool log_missing) {
  return gdrive_->_resolve_gdrive_folder_id_by_path(base_folder_id, folder_path, session, log_missing);
}

std::optional<GDriveItem> UniversalDownloader::_find_gdrive_file_meta(const std::string& parent_folder_id,
                                                                      const std::string& folder_path,
                                                                      const std::string& file_name,
                                                                      GDriveSession* session, bool log_missing) {
  return gdrive_->_find_gdrive_file_meta(parent_folder_id, folder_path, file_name, session, log_missing);
}

std::optional<std::string> UniversalDownloader::_find_gdrive_file_id(const std::string& parent_folder_id,
                                                                     const std::string& folder_path,
                                                                     const std::string& file_name,
                                                                     GDriveSession* session, bool log_missing) {
  return gdrive_->_find_gdrive_file_id(parent_folder_id, folder_path, file_name, session, log_missing);
}

}  // namespace qvt
