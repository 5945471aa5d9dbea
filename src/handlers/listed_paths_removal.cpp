/*
 * Deletes the files and folders that a component's configuration lists, then lets the handler's
 * status check decide the outcome. Each entry is resolved against the prefix, the home folder or
 * the root, and must pass the checks on existence, location and, for folders, the handler's
 * removal guard before it is deleted. A refused or failed entry is logged and counted, and the
 * loop goes on. The handler's `wineprefix` must be set before the call, since "drive_c/" entries
 * are built on it.
 */
#include "handlers/listed_paths_removal.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/base/component_tag.h"
#include "core/log/print.h"
#include "core/platform/path_within.h"
#include "core/platform/paths.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// realpath needs the whole path to exist, so a missing part gives nothing.
std::optional<std::string> real_path(const fs::path& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// The entry's parent folder must really lie in `base`: a link on the way
// (the prefix's dosdevices/z: -> /, a user's ~/x -> /etc) must not carry the
// removal outside. Unknown parents count as inside: the path is missing then.
bool parent_stays_inside(const fs::path& path, const std::string& base) {
  // Both sides are resolved, because the base may itself be reached through a link. With ~/x ->
  // /etc, the entry ~/x/hosts has the real parent /etc, outside the home folder, and is refused.
  auto real_base = real_path(base);
  auto real_parent = real_path(path.parent_path());
  if (!real_parent) return true;
  return real_base && path_within(*real_parent, *real_base);
}

}  // namespace

bool remove_listed_paths(ComponentHandler& handler, const std::string& component_id, const Json& config,
                         const Json& uninstall_paths) {
  try {
    if (!uninstall_paths.is_array() || uninstall_paths.empty()) {
      log_error("Для компонента " + component_id + " не указан параметр 'uninstall_paths'");
      log_error("Удаление невозможно без явного указания объектов для удаления (безопасность)");
      handler._update_status(component_id, ComponentTag::error);
      return false;
    }
    int removed = 0;
    int errors = 0;
    for (const Json& entry : uninstall_paths) {
      // Malformed entries are skipped without counting as errors.
      if (!entry.is_string() || entry.get<std::string>().empty()) {
        log_warning("Пропускаем некорректный путь: " + (entry.is_string() ? entry.get<std::string>() : entry.dump()));
        continue;
      }
      const std::string written = entry.get<std::string>();
      fs::path path;
      std::string base;
      // "drive_c/App" becomes <prefix>/drive_c/App, and the prefix is the base it must stay in.
      if (written.starts_with("drive_c/")) {
        base = handler.wineprefix;
        path = fs::path(base) / written;
      } else if (written.starts_with("/")) {
        // An absolute path has no base, so the parent check below does not apply to it.
        path = written;
      } else if (written.starts_with("~/")) {
        base = handler.home();
        path = expand_user_path(written);
      } else {
        log_error("Неподдерживаемый формат пути: " + written);
        ++errors;
        continue;
      }
      std::error_code ec;
      // Looks at the entry itself, not at a link's target: a dangling link exists here, and a link
      // to a folder is not a directory, so it ends in the last branch and stays in place.
      const auto status = fs::symlink_status(path, ec);
      if (!fs::exists(status)) {
        log_info("Объект не найден (пропускаем): " + path.string());
        continue;
      }
      if (!base.empty() && !parent_stays_inside(path, base)) {
        log_error("Попытка удалить запрещенную директорию " + path.string() +
                  " заблокирована! Путь выходит за пределы " + base);
        ++errors;
        continue;
      }
      if (fs::is_directory(status)) {
        if (!handler._is_safe_to_remove_dir(path.string())) {
          log_error("Попытка удалить запрещенную директорию " + path.string() +
                    " заблокирована! Удаление корневых директорий запрещено в целях безопасности");
          ++errors;
          continue;
        }
        // remove_all deletes links inside the tree without following them.
        fs::remove_all(path, ec);
        if (ec) {
          log_error("Ошибка удаления " + path.string() + ": " + ec.message());
          ++errors;
          continue;
        }
        log_info("Удалена директория: " + path.string());
        ++removed;
      } else if (fs::is_regular_file(status)) {
        // remove gives false with no error code when the file vanished after the check, hence the
        // fallback text.
        if (!fs::remove(path, ec) || ec) {
          log_error("Ошибка удаления " + path.string() + ": " + (ec ? ec.message() : std::string("не удален")));
          ++errors;
          continue;
        }
        log_info("Удален файл: " + path.string());
        ++removed;
      } else {
        log_warning("Объект не является файлом или директорией: " + path.string());
      }
    }
    if (errors > 0)
      log_warning("При удалении возникло " + std::to_string(errors) + " ошибок");
    else if (removed == 0)
      log_warning("Не найдено объектов для удаления для компонента " + component_id);

    ::sync();
    // The status check alone decides: a component no longer detected is reported missing and gives
    // true, even when some entries failed or nothing was found.
    if (!handler.check_status(component_id, config)) {
      handler._update_status(component_id, ComponentTag::missing);
      return true;
    }
    log_error("Компонент не удален (проверка статуса не подтвердила удаление)");
    handler._update_status(component_id, ComponentTag::error);
    return false;
  } catch (const std::exception& e) {
    log_error(std::string("Удаление Wine приложения: ") + e.what());
    handler._update_status(component_id, ComponentTag::error);
    return false;
  }
}

}  // namespace qvt
