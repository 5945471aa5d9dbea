/*
 * Puts catalog archives on disk in batches and deletes them again, with one result per id. A batch
 * first makes a single pass over the kit for whatever is missing, then goes through the ids one at
 * a time: file or kit, then download, then, for one kind of record, a local build. Each stage is
 * tried only if the ones before it gave no file, and the cancel flag is read again before the
 * local build. The dependency functions filter a parent's list down to missing archives and feed
 * it to the same batch.
 */
#include "handlers/archives/archive_download.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>

#include "core/base/state.h"
#include "core/base/slots.h"
#include "core/config/catalog.h"
#include "core/download/download_progress.h"
#include "core/download/downloader.h"
#include "core/log/print.h"
#include "handlers/archives/archive_lookup.h"
#include "core/text/strings.h"
#include "utils/credentials/smb_prompt.h"
#include "utils/kits/archive_catalog_paths.h"
#include "utils/kits/archive_offline_state.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_extract.h"
#include "utils/kits/monolith/monolith_format.h"
#include "utils/kits/offline/offline_kit_builder.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

const char* const CANCEL_TEXT = "Операция отменена пользователем";
const char* const NO_PATH_TEXT = "Не удалось определить путь архива";
constexpr std::size_t IMPLICIT_FAILURE_TEXT_LIMIT = 2000;

void gui_print(const std::string& text, const char* level) { universal_print(text, {"analysis", level, true}); }

bool download_is_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A zero-length file does not pass, so an empty leftover at the catalog path is asked of the kit
// again instead of counting as placed.
bool nonempty_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool exists(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// The first `limit` characters of a UTF-8 text.
std::string cut_characters(const std::string& text, std::size_t limit) {
  // Counts characters, not bytes, so a cut never splits a Cyrillic letter. Bytes of the form
  // 10xxxxxx continue a character and are skipped. With "Привет" and a limit of 2, the third lead
  // byte is found at index 4 and the first four bytes, "Пр", are returned.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == limit) return text.substr(0, i);
  }
  return text;
}

// The caller's progress manager as the kit reader takes it.
ArchiveProgressReport as_archive_report(const ProgressManagerRef& manager) {
  // An empty manager gives an empty function, so no wrapper is made around something that cannot
  // be called.
  if (!manager) return {};
  return [manager](const std::string& type, const std::string& stage, int stage_pct, int global_pct,
                   const std::string& details) {
    ProgressReport r;
    r.process_type = type;
    r.stage_name = stage;
    r.stage_progress = stage_pct;
    r.global_progress = global_pct;
    r.details = details;
    manager(r);
  };
}

// Batch pass: every archive that still lacks a file and may be in the kit, in
// one forward read of the kit. Its answers are not used: each file is tested
// again afterwards.
void materialize_batch_from_kit(const std::vector<std::string>& archive_ids) {
  gui_print("Подготовка автономных пакетов из монолита…", "INFO");
  try {
    // Keyed by id, so a repeated id is requested from the kit once.
    std::map<std::string, std::string> wanted;
    for (const auto& raw : archive_ids) {
      const std::string id = trim(raw);
      if (id.empty() || id == MONOLITH_ARCHIVE_ID) continue;
      auto resolved = resolve_catalog_archive_full_path(id);
      if (!resolved.path || nonempty_file(*resolved.path)) continue;
      wanted[id] = *resolved.path;
    }
    if (wanted.empty()) return;
    gui_print("Извлекаю автономные пакеты из монолита (" + std::to_string(wanted.size()) + " шт.)…", "INFO");
    materialize_archives_from_monolith_to_paths(wanted);
  } catch (const std::exception& e) {
    // Only a warning: place_one asks for each archive again and can still download it.
    gui_print(std::string("[WARNING] Монолит (батч-материализация автономных архивов): ") + e.what(), "WARNING");
  }
}

// The local build of the offline OS update kit as the last resort; the
// archive's file at its catalog path, or nothing.
std::optional<std::string> build_offline_update_kit_locally(const std::string& archive_id,
                                                            const ArchiveDownloadHooks& hooks) {
  try {
    auto [ok, message] = hooks.build_offline_update_kit
                             ? hooks.build_offline_update_kit()
                             : build_offline_repo_archive(std::nullopt, get_gui_instance());
    // The builder's ok is not enough: the archive must also lie at its catalog path with some
    // content. An ok build that left no such file falls through to the warning below and counts as
    // failed.
    if (ok) {
      auto state = archive_catalog_path_and_isfile(archive_id);
      if (state.full_path && nonempty_file(*state.full_path)) {
        archive_seams::hand_over(*state.full_path, false);
        return state.full_path;
      }
    }
    gui_print("[WARNING] Не удалось собрать офлайн-архив обновления локально: " +
                  (message.empty() ? std::string("неизвестная ошибка") : message),
              "WARNING");
  } catch (const std::exception& e) {
    gui_print(std::string("[ERROR] Ошибка fallback-сборки офлайн-архива обновления: ") + e.what(), "ERROR");
  }
  return std::nullopt;
}

// The stages run in a fixed order and the first file found ends the search. An exception from the
// kit or download stage leaves this function and is turned into a failed result by
// download_archives.
ArchiveResult place_one(const std::string& archive_id, UniversalDownloader& downloader,
                        const ProgressManagerRef& progress_manager, const EnabledSources& enabled,
                        bool allow_local_build, const ArchiveStartCallback& on_archive_start,
                        const ArchiveDownloadHooks& hooks) {
  // After a cancel the rest of the batch ends at once: a kit pass, a download
  // or a minutes-long local build per id would keep the operator waiting.
  if (get_cancel_operation()) return {archive_id, false, CANCEL_TEXT};

  ArchiveReady ready =
      ensure_catalog_archive_local_or_monolith(archive_id, as_archive_report(progress_manager), "wine_install");
  // A blocking error, or no catalog path to download to, ends this archive before its sources are
  // tried.
  if (ready.blocking_error || !ready.full_path) {
    gui_print("[WARNING] Архив с id '" + archive_id + "' не найден или не настроен. Пропуск.", "WARNING");
    return {archive_id, false, ready.blocking_error.value_or(NO_PATH_TEXT)};
  }
  const std::string path = *ready.full_path;
  const Json* record = find_archive(archive_id);
  const Json remote = _build_remote_source_from_archive(record ? *record : Json::object());

  // on_archive_start is not called for an archive that is already in place or came from the kit;
  // it announces a download.
  if (ready.file_ready) {
    archive_seams::hand_over(path, false);
    return {archive_id, true, path};
  }

  if (on_archive_start) {
    try {
      on_archive_start(archive_id);
    } catch (...) {
    }
  }
  ComponentDownloadResult downloaded = download_component_with_smb_gui(downloader, remote, archive_id, fs::path(path),
                                                                       progress_manager, enabled, hooks.download);
  const std::string got = downloaded.path ? downloaded.path->string() : "";
  // The downloader's ok is checked against the disk, and the path it reports is used, which need
  // not be the catalog path.
  if (downloaded.ok && !got.empty() && exists(got)) {
    archive_seams::hand_over(got, false);
    return {archive_id, true, got};
  }

  const bool offline_repo_kit = record && ArchiveRecord(*record).local_prepare_kind() == "offline_repo";
  // The cancel flag is read again because the operator may have cancelled during the download that
  // just failed.
  if (allow_local_build && offline_repo_kit && !get_cancel_operation()) {
    if (auto built = build_offline_update_kit_locally(archive_id, hooks)) return {archive_id, true, *built};
  }
  return {archive_id, false, downloaded.ok && !got.empty() ? got : "Ошибка загрузки"};
}

}  // namespace

std::optional<EnabledSources> _get_gui_download_settings() { return read_enabled_sources(); }

// Gives an archive record the shape of a component's remote_source, so that both go through the
// same download code; ComponentFiles::_find_named_archive uses it as well. A field that does not
// render to a text becomes an empty string.
Json _build_remote_source_from_archive(const Json& archive_record) {
  const ArchiveRecord archive(archive_record);
  auto rendered = [](const std::string& value) {
    Json out = render_archive_template_field(Json(value));
    return out.is_string() ? out.get<std::string>() : std::string();
  };
  Json rs = Json::object();
  rs["folder_path"] = rendered(archive.folder_path());
  rs["file_name"] = rendered(archive.file_name());
  rs["local_path"] = rendered(archive.local_path());
  rs["use_global_sources"] = archive.use_global_sources();
  rs["custom_sources"] = archive.custom_sources();
  rs["sha256"] = trim(archive.sha256());
  rs["download_to_local"] = true;
  return rs;
}

std::vector<ArchiveResult> download_archives(const std::vector<std::string>& archive_ids,
                                             const ProgressManagerRef& progress_manager,
                                             const std::optional<EnabledSources>& enabled_sources,
                                             bool allow_offline_update_local_build,
                                             const ArchiveStartCallback& on_archive_start,
                                             const ArchiveDoneCallback& on_archive_done,
                                             const ArchiveDownloadHooks& hooks) {
  std::vector<ArchiveResult> results;
  if (archive_ids.empty()) return results;

  // The caller's choice wins, then the window's tick boxes; with neither, the default-constructed
  // value stays.
  EnabledSources enabled;
  if (enabled_sources)
    enabled = *enabled_sources;
  else if (auto ticked = _get_gui_download_settings())
    enabled = *ticked;
  const ProgressManagerRef manager = progress_manager ? progress_manager : global_progress_manager_ref();
  // One downloader serves the whole batch, and the declined mark of the SMB prompt is cleared once
  // here, not per archive.
  UniversalDownloader downloader(hooks.settings);
  reset_smb_auth_dialog_declined();

  // Skipped after a cancel, but the loop below still runs, so the caller gets a failed result for
  // every id.
  if (!get_cancel_operation()) materialize_batch_from_kit(archive_ids);

  results.reserve(archive_ids.size());
  for (const auto& id : archive_ids) {
    ArchiveResult r;
    // Turns an exception into this archive's failure, so the rest of the batch goes on.
    try {
      r = place_one(id, downloader, manager, enabled, allow_offline_update_local_build, on_archive_start, hooks);
    } catch (const std::exception& e) {
      r = {id, false, e.what()};
    }
    results.push_back(r);
    if (on_archive_done) on_archive_done(r.archive_id, r.success, r.path_or_message);
  }
  return results;
}

std::vector<ArchiveResult> remove_archives(const std::vector<std::string>& archive_ids,
                                           const ArchiveDoneCallback& on_archive_done) {
  std::vector<ArchiveResult> results;
  results.reserve(archive_ids.size());
  for (const auto& id : archive_ids) {
    ArchiveResult r{id, false, ""};
    ArchivePathState state = archive_catalog_path_and_isfile(id);
    if (state.resolve_error || !state.full_path) {
      r.path_or_message = state.resolve_error.value_or(NO_PATH_TEXT);
    } else if (!download_is_file(*state.full_path)) {
      r = {id, true, "Файл отсутствует"};
    } else {
      const std::string path = *state.full_path;
      const std::string folder = fs::path(path).parent_path().string();
      std::string failure;
      if (::unlink(path.c_str()) != 0) {
        // errno is turned into text before hand_over can overwrite it. If the second unlink fails
        // too, this first error is the one reported.
        failure = std::strerror(errno);
        // A file the real user's tools locked down: hand it back and try once more.
        archive_seams::hand_over(path, false);
        archive_seams::hand_over(folder, false);
        if (::unlink(path.c_str()) == 0) failure.clear();
      }
      if (!failure.empty()) {
        gui_print("[ERROR] Не удалось удалить архив " + id + ": " + failure, "ERROR");
        r.path_or_message = failure;
      } else {
        archive_seams::hand_over(folder, false);
        // The archive is already gone, so trouble with its folder is swallowed and the removal
        // still counts as done.
        try {
          std::error_code ec;
          const fs::path abs = fs::absolute(folder, ec);
          // The root folder is never removed. rmdir refuses a folder that is not empty, so a file
          // added after the is_empty test stays.
          if (!ec && abs != abs.root_path() && fs::is_directory(abs, ec) && fs::is_empty(abs, ec) && !ec &&
              ::rmdir(abs.c_str()) == 0) {
            archive_seams::hand_over(abs.parent_path().string(), false);
            log_info("[INFO] Удалена пустая папка архива: " + abs.string());
          }
        } catch (...) {
        }
        r = {id, true, "Удалено"};
      }
    }
    results.push_back(r);
    if (on_archive_done) on_archive_done(r.archive_id, r.success, r.path_or_message);
  }
  return results;
}

std::vector<std::string> get_implicit_dependency_archive_ids(const std::string& parent_archive_id) {
  std::vector<std::string> out;
  const std::string parent = trim(parent_archive_id);
  if (parent.empty()) return out;
  const Json* record = find_archive(parent);
  if (!record || !record->is_object()) return out;
  for (const auto& item : ArchiveRecord(*record).implicit_dependency_archive_ids()) {
    // Trimmed before the comparison, so " a" and "a" count as one id and the first place in the
    // list is kept.
    std::string id = trim(item);
    if (id.empty() || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::pair<bool, std::string> ensure_implicit_dependency_archives_locally(const std::string& parent_archive_id,
                                                                         const ProgressManagerRef& progress_manager,
                                                                         const ArchiveDownloadHooks& hooks) {
  std::vector<std::string> missing;
  for (const auto& id : get_implicit_dependency_archive_ids(parent_archive_id))
    if (!archive_has_nonempty_file(id)) missing.push_back(id);
  // An unknown parent or one without dependencies also ends here, as a success.
  if (missing.empty()) return {true, ""};

  std::string failures;
  // The source choice is left to the window's tick boxes and the local build is allowed. If a
  // fails with "Ошибка загрузки" and b with no text, the result reads "a: Ошибка загрузки; b:
  // ошибка".
  for (const auto& r : download_archives(missing, progress_manager, std::nullopt, true, {}, {}, hooks)) {
    if (r.success) continue;
    if (!failures.empty()) failures += "; ";
    failures += r.archive_id + ": " + (r.path_or_message.empty() ? std::string("ошибка") : r.path_or_message);
  }
  if (failures.empty()) return {true, ""};
  return {false, cut_characters(failures, IMPLICIT_FAILURE_TEXT_LIMIT)};
}

}  // namespace qvt
