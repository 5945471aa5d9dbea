/*
 * Finds an archive on disk for a component or for a given path, trying one place after another.
 * _find_archive goes through a component's folders, its catalog archive and its remote source;
 * given an empty path, _resolve_archive_path_with_dialog downloads once more and then asks the
 * operator. _find_named_archive starts from a path instead and works back to the catalog id.
 * Remote fetches meet in _download_from_remote_source, which reports failure as a value. Along the
 * way the archive's row is marked pending and downloading, then cleared or marked as failed, and
 * the members share settings_ and progress_.
 */
#include "handlers/archives/archive_lookup.h"

#include <filesystem>
#include <stdexcept>

#include "core/base/slots.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/process_state.h"
#include "handlers/archives/archive_download.h"
#include "handlers/component_files.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "utils/credentials/smb_prompt.h"
#include "utils/kits/archive_catalog_paths.h"
#include "utils/kits/archive_offline_state.h"
#include "utils/kits/archive_row_marks.h"
#include "utils/kits/archive_seams.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

const std::string LOG = "[INSTALL LOG] ";

// With the error_code form, a path that cannot be examined counts as no file instead of throwing.
// Links are followed, and an empty file passes.
bool lookup_is_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// Renames, or copies and removes across file systems.
void move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A rename cannot cross file systems, so that one error leads to a copy; any other is thrown.
  // The source is removed only after copy_file has returned, so a failed copy leaves it in place.
  // An existing target file is replaced either way.
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("перемещение", from, to, ec);
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from);
}

// Compares text after making both absolute and resolving "." and "..": "/k/x/../a.tar" equals
// "/k/a.tar". Links are not resolved, so two names of one file through a link count as different.
bool same_file_path(const std::string& a, const std::string& b) {
  std::error_code ec1, ec2;
  return fs::absolute(a, ec1).lexically_normal() == fs::absolute(b, ec2).lexically_normal();
}

// The remote source's canonical destination: its `local_path`, relative ones
// under the Kelmora folder; nothing when it is empty.
std::optional<std::string> canonical_destination(const Json& remote, const FileSourceSettings& settings) {
  const std::string local = trim(RemoteSourceRecord(remote).local_path(), BLANKS_AND_LINE_ENDS);
  if (local.empty()) return std::nullopt;
  // With the Kelmora folder "/k", a local_path "apps/a.tar" gives "/k/apps/a.tar", while
  // "/data/a.tar" is used unchanged. A relative path without a Kelmora folder gives nothing, and
  // the download then has no fixed destination.
  if (fs::path(local).is_absolute()) return local;
  const std::string kelmora = file_sources_kelmora_folder(settings);
  if (kelmora.empty()) return std::nullopt;
  return (fs::path(kelmora) / local).string();
}

std::string size_of(const std::string& path, const std::string& style) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return format_size(ec ? 0ULL : static_cast<unsigned long long>(size), style, true);
}

}  // namespace

std::optional<EnabledSources> read_enabled_sources() {
  // The cast looks for a second interface on the GUI object. A null pointer and a window that does
  // not implement the interface both give null here.
  auto* host = dynamic_cast<EnabledSourcesHost*>(get_gui_instance());
  if (!host) return std::nullopt;
  try {
    return host->source_checkboxes();
  } catch (...) {
    return std::nullopt;
  }
}

// The first name that is not empty wins, from the configured fields down to a derived one: a
// source_dir of "foo" gives "foo.tar.gz". No check is made that such a file exists; that is left
// to the search. An exception is logged and ends as no name.
std::optional<std::string> ComponentFiles::_resolve_archive_name(const std::string& component_id) {
  if (component_id.empty()) return std::nullopt;
  const Json* record = find_component(component_id);
  if (!record) return std::nullopt;
  try {
    const ComponentRecord component(*record);
    if (auto name = component.winetricks_archive_name(); !name.empty()) {
      log_info(LOG + "Имя архива из winetricks_archive_name: " + name);
      return name;
    }
    if (auto name = component.archive_name(); !name.empty()) {
      log_info(LOG + "Имя архива из archive_name: " + name);
      return name;
    }
    if (auto name = trim(component.remote_source().file_name(), BLANKS_AND_LINE_ENDS);
        !name.empty()) {
      log_info(LOG + "Имя архива из remote_source.file_name: " + name);
      return name;
    }
    if (auto dir = component.source_dir(); !dir.empty()) {
      const std::string name = dir + ".tar.gz";
      log_info(LOG + "Имя архива сформировано из source_dir: " + name);
      return name;
    }
    log_warning(LOG + "Не удалось определить имя архива для компонента " + component_id);
  } catch (const std::exception& e) {
    log_error(LOG + "Ошибка определения имени архива для " + component_id + ": " + e.what());
  }
  return std::nullopt;
}

// Rows belong to archive ids, so the component is mapped to its archive_id first, and one without
// it has no row to mark. A std::exception becomes a warning, because a failed mark must not break
// the lookup that called.
void ComponentFiles::_ui_mark_archive_row_for_component(const std::string& component_id, const std::string& state) {
  if (component_id.empty()) return;
  try {
    const Json* record = find_component(component_id);
    const std::string archive_id = record ? trim(ComponentRecord(*record).archive_id(), BLANKS_AND_LINE_ENDS) : "";
    if (archive_id.empty()) return;
    ui_mark_archive_download_state(get_gui_instance(), archive_id, state);
  } catch (const std::exception& e) {
    log_warning(LOG + "UI строки архива для " + component_id + ": " + e.what());
  }
}

// A missing name does not stop the search: the two folder steps are skipped, and the catalog
// archive and the remote source can still answer. A missing folder does stop it, before any place
// is tried.
std::optional<std::string> ComponentFiles::_find_archive(const std::string& kelmora_dir,
                                                         const std::string& component_id,
                                                         const std::string& archive_name,
                                                         const std::string& search_dir) {
  log_info(LOG + "========== ПОИСК АРХИВА ==========");
  log_info(LOG + "Компонент: " + component_id);
  log_info(LOG + "Kelmora директория: " + kelmora_dir);
  if (kelmora_dir.empty()) {
    log_error(LOG + "Kelmora директория не указана");
    return std::nullopt;
  }
  if (component_id.empty()) {
    log_error(LOG + "component_id не указан");
    return std::nullopt;
  }
  const Json* record = find_component(component_id);
  if (!record) {
    log_error(LOG + "Конфигурация компонента " + component_id + " не найдена");
    return std::nullopt;
  }

  std::string name = archive_name.empty() ? _resolve_archive_name(component_id).value_or("") : archive_name;
  // The caller's folder wins, then archive_group, then source_dir. It is joined below to the
  // Kelmora and the Dunvale folder; by the rules of path joining, an absolute one replaces them
  // and is searched as it stands.
  std::string folder = search_dir;
  if (folder.empty()) {
    folder = ComponentRecord(*record).archive_group();
    if (!folder.empty())
      log_info(LOG + "Используем archive_group для поиска: " + folder);
    else
      folder = ComponentRecord(*record).source_dir();
  }
  if (folder.empty()) {
    log_error(LOG + "Для компонента " + component_id +
              " не указан ни archive_group, ни source_dir в конфигурации");
    return std::nullopt;
  }
  log_info(LOG + "Имя архива: " + name);
  log_info(LOG + "Папка поиска: " + folder);
  const Json& remote = ComponentRecord(*record).remote_source().json();
  const bool has_remote = !remote.empty();
  if (has_remote) log_info(LOG + "Найден remote_source в конфигурации компонента");

  // 1. The Kelmora folder.
  const fs::path local_folder = fs::path(kelmora_dir) / folder;
  log_info(LOG + "Используем папку: " + local_folder.string());
  if (is_folder(local_folder)) {
    log_info(LOG + "Папка найдена: " + local_folder.string());
    // Only the exact name is looked for; other archives in the folder are not guessed at.
    if (!name.empty()) {
      const std::string candidate = (local_folder / name).string();
      log_info(LOG + "Ищем указанный архив: " + candidate);
      if (lookup_is_file(candidate)) {
        log_info(LOG + "Найден указанный архив: " + name + " (" + size_of(candidate, "en") + ") в " + folder);
        return candidate;
      }
      log_info(LOG + "Указанный архив не найден: " + name + " в " + local_folder.string());
      log_info(LOG + "В " + local_folder.string() + " нет '" + name + "', продолжаем поиск (Dunvale, remote_source)...");
    }
  } else {
    log_info(LOG + "Папка не найдена: " + local_folder.string());
  }

  // 2. The catalog archive: its own file, or taken from the Dunvale kit.
  const std::string archive_id = trim(ComponentRecord(*record).archive_id(), BLANKS_AND_LINE_ENDS);
  if (!archive_id.empty()) {
    try {
      _ui_mark_archive_row_for_component(component_id, "pending");
      _ui_mark_archive_row_for_component(component_id, "downloading");
      // The report drops the first argument, the process type, because progress_ takes four
      // values. It copies progress_, and stays empty when there is none.
      ArchiveProgressReport report;
      if (progress_)
        report = [progress = progress_](const std::string&, const std::string& stage, int stage_percent,
                                        int global_percent, const std::string& details) {
          progress(stage, stage_percent, global_percent, details);
        };
      ArchiveReady ready = ensure_catalog_archive_local_or_monolith(archive_id, report, "wine_install");
      if (ready.file_ready && ready.full_path && lookup_is_file(*ready.full_path)) {
        _ui_mark_archive_row_for_component(component_id, "clear");
        log_info(LOG + "Архив " + archive_id + " получен через каталог/монолит: " + *ready.full_path);
        return *ready.full_path;
      }
      // Even a blocking error is only logged here, since the Dunvale folder and the remote source
      // may still have the file. _find_named_archive stops at the same error.
      if (ready.blocking_error)
        log_warning(LOG + "Ошибка подготовки архива " + archive_id + " через каталог/монолит: " + *ready.blocking_error);
      // Lifts only an error mark: the row keeps showing the download.
      _ui_mark_archive_row_for_component(component_id, "clear_error");
    } catch (const std::exception& e) {
      log_warning(LOG + "Ошибка on-demand материализации архива " + archive_id + ": " + e.what());
      _ui_mark_archive_row_for_component(component_id, "clear_error");
    }
  }

  // 3. The Dunvale folder.
  if (!name.empty()) {
    // A folder that cannot be read counts as not having the archive, so the search moves on to the
    // remote source.
    try {
      const std::string dunvale = file_sources_dunvale_folder(settings_);
      if (!dunvale.empty()) {
        const std::string candidate = (fs::path(dunvale) / folder / name).string();
        if (lookup_is_file(candidate)) {
          log_info(LOG + "Архив найден в Dunvale: " + candidate);
          return candidate;
        }
      }
    } catch (...) {
    }
  }

  // 4. The remote source.
  if (!has_remote) return std::nullopt;
  log_info(LOG + "Архив не найден локально, пробуем скачать из remote_source...");
  // The name is needed for the final move into local_folder, so its absence ends the search before
  // anything is downloaded.
  const std::string file_name =
      name.empty() ? trim(RemoteSourceRecord(remote).file_name(), BLANKS_AND_LINE_ENDS) : name;
  if (file_name.empty()) {
    log_error(LOG + "Не указано имя файла для скачивания (ни archive_name, ни file_name в remote_source)");
    return std::nullopt;
  }
  const auto destination = canonical_destination(remote, settings_);
  log_info(LOG + "Начинаем скачивание файла " + file_name + " в " + destination.value_or("временную папку") + "...");
  _ui_mark_archive_row_for_component(component_id, "pending");
  _ui_mark_archive_row_for_component(component_id, "downloading");
  // Without a destination the download code chooses where the file goes, and the path it returns
  // decides what happens next.
  auto [downloaded, ok] = _download_from_remote_source(remote, destination, component_id);
  if (!ok || !downloaded) {
    log_error(LOG + "Не удалось скачать файл из remote_source");
    _ui_mark_archive_row_for_component(component_id, "error");
    return std::nullopt;
  }
  const std::string path = *downloaded;
  log_info(LOG + "Файл успешно скачан из remote_source: " + path);
  if (!lookup_is_file(path)) {
    log_error(LOG + "Скачанный файл не найден по пути: " + path);
    _ui_mark_archive_row_for_component(component_id, "error");
    return std::nullopt;
  }
  log_info(LOG + "Размер скачанного файла: " + size_of(path, "ru"));
  // A file already at its local_path stays there. Otherwise it goes to the folder searched in the
  // first step: with the Kelmora folder "/k", the folder "apps" and no local_path, "/tmp/a.tar"
  // becomes "/k/apps/a.tar", and the next lookup finds it without a download.
  if (destination && same_file_path(path, *destination)) {
    log_info(LOG + "Файл размещен в канонической папке: " + path);
    _ui_mark_archive_row_for_component(component_id, "clear");
    return path;
  }
  try {
    fs::create_directories(local_folder);
    fix_permissions(local_folder.string(), true);
    const fs::path target = local_folder / file_name;
    move_file(path, target);
    log_info(LOG + "Файл перемещен в целевую папку: " + target.string());
    if (lookup_is_file(target.string())) {
      _ui_mark_archive_row_for_component(component_id, "clear");
      return target.string();
    }
  } catch (const std::exception& e) {
    log_error(LOG + "Ошибка при перемещении файла в целевую папку: " + std::string(e.what()));
  }
  // When the move throws, the file is still where it was downloaded and can be used, so the row is
  // cleared and that path is returned.
  _ui_mark_archive_row_for_component(component_id, "clear");
  return path;
}

// A path that is already a regular file comes straight back. A path that is given but is not a
// file gives nothing: neither the download nor the dialog is tried for it, both being kept for an
// empty archive_path. Without component_id the download is skipped and only the dialog remains.
std::optional<std::string> ComponentFiles::_resolve_archive_path_with_dialog(const std::string& archive_path,
                                                                             const std::string& component_id,
                                                                             const std::string& archive_name,
                                                                             const std::string& expected_location) {
  if (lookup_is_file(archive_path)) return archive_path;

  // Once more from the remote source before the operator is asked.
  if (archive_path.empty() && !component_id.empty()) {
    try {
      const Json* record = find_component(component_id);
      static const Json NO_REMOTE = Json::object();
      const Json& remote = record ? ComponentRecord(*record).remote_source().json() : NO_REMOTE;
      if (!record) {
        log_info(LOG + "Конфигурация компонента не найдена, показываем диалог выбора файла");
      } else if (remote.empty()) {
        log_info(LOG + "remote_source не найден в конфигурации, показываем диалог выбора файла");
      } else {
        log_info(LOG + "Архив не найден локально, но есть remote_source - пробуем скачать перед показом диалога...");
        const std::string file_name =
            archive_name.empty() ? trim(RemoteSourceRecord(remote).file_name(), BLANKS_AND_LINE_ENDS) : archive_name;
        // The name is only tested and logged here; unlike in _find_archive, the move below goes to
        // the full destination and not to a folder plus this name.
        if (file_name.empty()) {
          log_info(LOG + "Не указано имя файла для скачивания, показываем диалог выбора файла");
        } else {
          const auto destination = canonical_destination(remote, settings_);
          log_info(LOG + "Начинаем скачивание файла " + file_name + " в " +
                   destination.value_or("временную папку") + "...");
          _ui_mark_archive_row_for_component(component_id, "pending");
          _ui_mark_archive_row_for_component(component_id, "downloading");
          auto [downloaded, ok] = _download_from_remote_source(remote, destination, component_id);
          if (ok && downloaded) {
            const std::string path = *downloaded;
            if (!lookup_is_file(path)) {
              log_error(LOG + "Скачанный файл не найден: " + path);
              _ui_mark_archive_row_for_component(component_id, "error");
            } else if (destination && same_file_path(path, *destination)) {
              log_info(LOG + "Файл размещен в канонической папке: " + path);
              _ui_mark_archive_row_for_component(component_id, "clear");
              return path;
            } else {
              // Without a destination the file is used from where it was downloaded.
              if (destination) {
                try {
                  const fs::path parent = fs::path(*destination).parent_path();
                  fs::create_directories(parent);
                  fix_permissions(parent.string(), true);
                  move_file(path, *destination);
                  fix_permissions(*destination, false);
                  _ui_mark_archive_row_for_component(component_id, "clear");
                  return *destination;
                } catch (const std::exception& e) {
                  log_warning(LOG + "Ошибка при перемещении файла: " + std::string(e.what()));
                }
              }
              _ui_mark_archive_row_for_component(component_id, "clear");
              return path;
            }
          } else {
            log_info(LOG + "Не удалось скачать файл из remote_source, показываем диалог выбора файла");
            _ui_mark_archive_row_for_component(component_id, "error");
          }
        }
      }
    } catch (const std::exception& e) {
      log_warning(LOG + "Ошибка при проверке remote_source: " + std::string(e.what()));
    }
  }

  // The operator's pick, in the window only.
  if (!archive_path.empty()) return std::nullopt;
  FilePicker* picker = file_picker();
  if (!picker || !picker->available()) return std::nullopt;

  log_info("Архив не найден автоматически");
  log_info("Открываем диалог выбора файла...");
  // Paused: the progress timer and the disk watch stop while the operator chooses.
  set_process_state(get_process_state(), true);
  std::optional<std::string> chosen;
  try {
    std::string start;
    if (!expected_location.empty()) {
      // Walks up to the nearest existing folder. For "/k/apps/a.tar" with only "/k" present, it
      // rejects the file and "/k/apps" and opens in "/k". The root is never chosen here; if
      // nothing fits, the Kelmora folder and then get_own_home are used.
      for (fs::path p = fs::path(expected_location).lexically_normal(); !p.empty() && p != p.root_path();
           p = p.parent_path()) {
        if (is_folder(p)) {
          start = p.string();
          break;
        }
        if (p.parent_path() == p) break;
      }
    }
    if (start.empty() && is_folder(kelmora_dir())) start = kelmora_dir();
    if (start.empty()) start = get_own_home();

    FileDialogRequest request;
    request.title = "Выберите архив для компонента '" + component_id + "'";
    if (!archive_name.empty()) request.title += "\n(Ожидался: " + archive_name + ")";
    request.initial_dir = start;
    request.file_types = {{"Архивы tar.gz", "*.tar.gz"},
                          {"Архивы tar", "*.tar"},
                          {"ZIP архивы", "*.zip"},
                          {"Deb пакеты", "*.deb"},
                          {"Все файлы", "*.*"}};
    FileDialogAnswer answer = picker->pick_file(request);
    // A cancelled dialog and an answer that is not a regular file end the same way. The chosen
    // archive is used where it lies; it is not moved or copied.
    if (answer && lookup_is_file(*answer)) {
      log_info("[OK] Пользователь выбрал архив: " + *answer);
      chosen = *answer;
    } else {
      log_info("Пользователь отменил выбор архива");
    }
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка при показе диалога выбора файла: ") + e.what());
  } catch (...) {
    log_error("Ошибка при показе диалога выбора файла: неизвестная ошибка");
  }
  // Both catch clauses above swallow what they get, so this line is reached after any outcome of
  // the dialog. A return added inside the try would leave the process paused.
  set_process_state(get_process_state(), false);
  return chosen;
}

// Goes the other way round from _find_archive: the path is known, and the catalog is searched for
// the archive that lives there. A catalog match opens the kit and the archive's sources; without
// one, only a file already on disk is accepted.
std::optional<std::string> ComponentFiles::_find_named_archive(const std::string& archive_path,
                                                               const std::string& component_id) {
  // Templates must be rendered before the comparison, as the catalog paths are compared in their
  // resolved form. If rendering gives no text, the raw path is used.
  const Json rendered = render_archive_template_field(Json(archive_path));
  fs::path wanted = rendered.is_string() ? rendered.get<std::string>() : archive_path;
  if (wanted.is_relative()) {
    try {
      wanted = fs::path(archive_seams::script_dir()) / wanted;
    } catch (const std::exception& e) {
      log_error(LOG + "Стартовая директория не определена: " + std::string(e.what()));
      return std::nullopt;
    }
  }
  // Both sides are normalised, so "/s/kits/../a.tar" matches a catalog path "/s/a.tar"; links are
  // not resolved.
  wanted = wanted.lexically_normal();
  std::string archive_id;
  // The first record with this path wins. Records without an id or a path cannot match.
  for (const auto& record : catalog_archives()) {
    const std::string id = ArchiveRecord(record).id();
    if (id.empty()) continue;
    ArchivePath path = resolve_catalog_archive_full_path(id);
    if (path.path && fs::path(*path.path).lexically_normal() == wanted) {
      archive_id = id;
      break;
    }
  }
  if (archive_id.empty()) {
    if (lookup_is_file(wanted.string())) return wanted.string();
    log_error(LOG + "Архив " + archive_path + " не найден: его нет ни на диске, ни в каталоге архивов");
    return std::nullopt;
  }
  log_info(LOG + "Архив " + archive_id + " нужен для " + component_id + ": " + wanted.string());

  // As the lookup of a component's own catalog archive: its file or the kit, then its sources.
  auto mark = [&](const char* state) {
    // Marks by archive id directly, since the archive found here need not be the component's own
    // archive_id. A failed mark is only logged.
    try {
      ui_mark_archive_download_state(get_gui_instance(), archive_id, state);
    } catch (const std::exception& e) {
      log_warning(LOG + "UI строки архива " + archive_id + ": " + e.what());
    }
  };
  std::optional<std::string> destination;
  try {
    mark("pending");
    mark("downloading");
    ArchiveProgressReport report;
    if (progress_)
      report = [progress = progress_](const std::string&, const std::string& stage, int stage_percent,
                                      int global_percent, const std::string& details) {
        progress(stage, stage_percent, global_percent, details);
      };
    ArchiveReady ready = ensure_catalog_archive_local_or_monolith(archive_id, report, "wine_install");
    if (ready.file_ready && ready.full_path && lookup_is_file(*ready.full_path)) {
      mark("clear");
      log_info(LOG + "Архив " + archive_id + " получен через каталог/монолит: " + *ready.full_path);
      return *ready.full_path;
    }
    // No file and no blocking error means the archive is just absent, and only then are its
    // sources tried, with the catalog path as the destination.
    if (ready.blocking_error) {
      log_error(LOG + "Ошибка подготовки архива " + archive_id + " через каталог/монолит: " + *ready.blocking_error);
      mark("clear_error");
      return std::nullopt;
    }
    destination = ready.full_path;
  } catch (const std::exception& e) {
    log_error(LOG + "Ошибка on-demand материализации архива " + archive_id + ": " + e.what());
    mark("clear_error");
    return std::nullopt;
  }
  const Json* record = find_archive(archive_id);
  if (!record) return std::nullopt;
  log_info(LOG + "Архив не найден локально, пробуем скачать " + archive_id + "...");
  auto [downloaded, ok] =
      _download_from_remote_source(_build_remote_source_from_archive(*record), destination, component_id);
  if (ok && downloaded && lookup_is_file(*downloaded)) {
    mark("clear");
    log_info(LOG + "Архив " + archive_id + " скачан: " + *downloaded);
    return downloaded;
  }
  log_error(LOG + "Не удалось скачать архив " + archive_id);
  mark("error");
  return std::nullopt;
}

std::pair<std::optional<std::string>, bool> ComponentFiles::_download_from_remote_source(
    const Json& remote_source_config, const std::optional<std::string>& local_path,
    const std::string& component_id) {
  // A std::exception becomes (nothing, false), the same answer as an ordinary failed download, so
  // the callers test only the pair.
  try {
    // Read anew for each download, so a tick changed between two attempts counts.
    const std::optional<EnabledSources> enabled = read_enabled_sources();
    ProgressManagerRef progress;
    // progress_ takes loose values and the download code a report, so this unpacks one into the
    // other; process_type is dropped. Without progress_ the reference stays empty.
    if (progress_)
      progress = [report = progress_](const ProgressReport& r) {
        report(r.stage_name, r.stage_progress, r.global_progress, r.details);
      };
    std::optional<fs::path> destination;
    if (local_path) destination = fs::path(*local_path);
    ComponentDownloadResult result = download_component_with_smb_gui(
        downloader(), remote_source_config, component_id, destination, progress, enabled,
        settings_.remote_hooks);
    // An ok without a path counts as failure, so true in the pair means that a path is set.
    if (!result.ok || !result.path) return {std::nullopt, false};
    return {result.path->string(), true};
  } catch (const std::exception& e) {
    log_error(std::string("[ERROR] Критическая ошибка скачивания: ") + e.what());
    return {std::nullopt, false};
  }
}

}  // namespace qvt
