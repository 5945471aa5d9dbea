/*
 * Runs one URL-to-file download from start to finish. The scheme picks the transport, which fills
 * a part file; that file is checked against a digest if one was given, then renamed onto the
 * destination. Ordinary failures come back as a result with a message, while cancellation and SMB
 * login errors are rethrown to the caller.
 */
#include "core/download/downloader.h"

#include <cstdio>
#include <cstring>

#include "core/download/download_progress.h"
#include "core/log/print.h"
#include "core/transfer/curl_library.h"
#include "core/transfer/download_checksum.h"
#include "core/transfer/download_url.h"
#include "core/transfer/ftp_transport.h"
#include "core/transfer/http_transport.h"
#include "core/transfer/part_file.h"
#include "core/transfer/smb/smb_transport.h"

namespace qvt {
namespace {

bool is_resumable_scheme(const std::string& scheme) {
  return scheme == "ftp" || scheme == "http" || scheme == "https";
}

std::string unparsable_url_text(const std::string& scheme, const std::string& shown_url) {
  if (scheme == "smb") return "Некорректный SMB путь: отсутствует share и путь к файлу";
  if (scheme == "ftp") return "Ошибка FTP: некорректный адрес " + shown_url;
  return "Ошибка HTTP: некорректный адрес " + shown_url;
}

}  // namespace

// progress_manager is declared before settings_, so it is initialised first and reads settings
// before the move empties it. gdrive_ comes last because it is built from settings_. Reordering
// these members in the header would break this.
UniversalDownloader::UniversalDownloader(DownloadSettings settings)
    : progress_manager(settings.progress_manager ? settings.progress_manager : global_progress_manager_ref()),
      settings_(std::move(settings)),
      gdrive_(std::make_unique<GDriveFolders>(settings_)) {}

DownloadResult UniversalDownloader::download_file(const std::string& url, const std::filesystem::path& local_path,
                                                  const DownloadOptions& options) {
  const std::string scheme = url_scheme(url);
  // Silences the start and rename messages for such URLs; errors are still logged.
  const bool quiet = url.find("Version.txt") != std::string::npos;
  const std::string shown_url = mask_url_credentials(url);
  // Computed outside the try block so that the last handler can still name the file to delete.
  const auto own_part = _get_temp_file_path(local_path, scheme);
  try {
    const auto destination = std::filesystem::absolute(local_path);
    std::filesystem::create_directories(destination.parent_path());
    download_fix_permissions(settings_, destination.parent_path(), true);

    auto part = own_part;
    if (!options.force_redownload && is_resumable_scheme(scheme))
      part = _migrate_legacy_resumable_temp_file(local_path, scheme);
    // Goes through every candidate name, so an old leftover cannot be resumed later. A file that
    // can't be deleted is logged and the download goes on.
    if (options.force_redownload) {
      for (const auto& candidate : _get_temp_file_candidates(local_path, scheme)) {
        if (!part_file_size(candidate)) continue;
        std::string error;
        if (remove_part_file(candidate, &error))
          log_info("Удален .part файл для принудительной перезагрузки: " + candidate.string());
        else
          log_warning("Не удалось удалить .part файл " + candidate.string() + ": " + error);
      }
    }
    // Used here for the speed figure: bytes from an earlier run must not count as moved. For smb
    // and gdrive it stays 0.
    std::uint64_t resume_from = 0;
    if (!options.force_redownload && is_resumable_scheme(scheme)) resume_from = part_file_size(part).value_or(0);

    ProgressManagerRef manager = options.progress_manager ? options.progress_manager : progress_manager;
    ProgressCallback progress = options.progress_callback;
    // A manager, from the call or from this object, replaces options.progress_callback, which is
    // then not called.
    if (manager)
      progress = _create_download_progress_wrapper(manager, local_path.filename().string(), scheme, resume_from);

    if (!quiet) log_info("Начало скачивания: " + shown_url + " -> " + local_path.string());

    const DownloadAuth* auth = options.auth ? &*options.auth : nullptr;
    TransportContext ctx{settings_, auth, progress, options.force_redownload};
    DownloadResult result;
    const bool through_curl = scheme == "gdrive" || scheme == "ftp" || scheme == "http" || scheme == "https" ||
                              scheme == "smb";  // smb: libcurl parses its URL
    std::string curl_missing;
    if (through_curl && !load_curl_library(&curl_missing)) {
      const std::string text = "Ошибка скачивания: " + curl_missing;
      log_error(text);
      return {false, text};
    }
    if (scheme == "gdrive") {
      auto drive = GDriveUrl::parse(url);
      if (!drive) return {false, "Неподдерживаемый протокол: " + scheme};
      result = gdrive_->_download_gdrive(*drive, part, progress, options.force_redownload);
    } else if (scheme == "ftp" || scheme == "http" || scheme == "https" || scheme == "smb") {
      // Parsed once here; every transport works on the parsed form.
      auto parsed = parse_download_url(url);
      if (!parsed) return {false, unparsable_url_text(scheme, shown_url)};
      if (scheme == "ftp") result = _download_ftp(*parsed, part, ctx);
      else if (scheme == "smb") result = _download_smb(*parsed, part, ctx);
      else result = _download_http(*parsed, part, ctx);
    } else {
      return {false, "Неподдерживаемый протокол: " + scheme};
    }

    // A failed transfer keeps its part file here, so a later call can resume from it. Success
    // without a part file leaves nothing to check or rename, so the transport's result is passed
    // on.
    if (!result.ok || !part_file_size(part)) return result;
    if (!options.expected_sha256.empty() || !options.expected_md5.empty()) {
      // Checked before the rename, so a mismatch leaves an existing destination as it was. The bad
      // part file is deleted, or the next call would resume from it.
      if (!_verify_checksum(part, options.expected_sha256, options.expected_md5)) {
        remove_part_file(part);
        return {false, "Проверка целостности не пройдена: " + local_path.string()};
      }
    }
    // The part file lies beside the destination, so the rename replaces an existing file in one
    // step. If it fails, the completed part file stays on disk.
    if (::rename(part.c_str(), local_path.c_str()) != 0) {
      std::string text = std::string("Ошибка переименования файла: ") + std::strerror(errno);
      log_error(text);
      return {false, text};
    }
    download_fix_permissions(settings_, local_path, false);
    if (!quiet) log_info("Файл успешно переименован: " + part.string() + " -> " + local_path.string());
    return {true, local_path.string()};
  } catch (const DownloadCancelled&) {
    // The part file is kept, so a cancelled ftp or http download can be continued later.
    log_debug("Скачивание отменено пользователем: " + shown_url);
    throw;
  } catch (const SmbLoginError&) {
    throw;
  } catch (const std::exception& e) {
    // The exception text may quote the URL with its login, hence the masking. Unlike cancellation,
    // this path deletes the part file.
    std::string text = "Критическая ошибка при скачивании: " + mask_url_credentials(e.what());
    log_error(text);
    remove_part_file(own_part);
    return {false, text};
  }
}

}  // namespace qvt
