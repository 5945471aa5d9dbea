/*
 * Installs, checks and removes desktop shortcut files. An install goes from the status check to
 * plan_shortcut, which turns the record into a form and a target or command, or an error, without
 * writing; _install_desktop_shortcut then checks the values, resolves the icon and writes the
 * file. The application_shortcut component takes a detour: its variants are each rewritten into an
 * ordinary record and sent through that same method. After a write or a removal a fresh look at
 * the files decides the component's status.
 */
#include "handlers/shortcuts/desktop_shortcut_handler.h"

#include <glob.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "handlers/shortcuts/desktop_entry.h"
#include "handlers/shortcuts/shortcut_icons.h"
#include "core/platform/paths.h"
#include "core/platform/real_user.h"
#include "core/platform/user_home_file.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

const char* const APPLICATION_SHORTCUT = "application_shortcut";

bool shortcut_is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

std::string absolute_from_cwd(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// The first match of a pattern in the order the folders list their entries.
std::optional<std::string> first_match(const std::string& pattern) {
  glob_t found{};
  std::optional<std::string> first;
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0) first = found.gl_pathv[0];
  globfree(&found);
  return first;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// A variant's own text, else the component's.
std::string variant_text_or(const ShortcutVariantRecord& variant, const ComponentRecord& component, const char* key) {
  // An empty text counts as not set, so a variant cannot blank out a component's value.
  std::string value = variant.text(key);
  return value.empty() ? component.text(key) : value;
}

}  // namespace

DesktopShortcutHandler::DesktopShortcutHandler(HandlerOptions options) : ComponentHandler(std::move(options)) {}

// Folders in the record's path are dropped, because callers put the file in the active desktop
// folder: "~/Desktop/App.desktop" gives "App.desktop".
std::string DesktopShortcutHandler::shortcut_file_name(const std::string& path) {
  if (path.find('/') == std::string::npos && path.find('~') == std::string::npos) return path;
  return fs::path(path).filename().string();
}

std::vector<Json> DesktopShortcutHandler::_get_application_shortcut_variants(const Json& config) const {
  std::vector<Json> out;
  const Json* variants = ComponentRecord(config).shortcut_variants();
  if (!variants || !variants->is_array()) return out;
  // Entries that are no objects or lack a binary name are skipped silently; a caller sees an empty
  // list for a missing, malformed or wholly unusable setting.
  for (const auto& v : *variants)
    if (v.is_object() && !ShortcutVariantRecord(v).binary_name().empty()) out.push_back(v);
  return out;
}

// Only variants whose program exists in the script folder count, and each of those needs its
// desktop file. With programs A and B configured and only A present, A's file alone decides; with
// neither present the answer is false. An exception also reads as not installed.
bool DesktopShortcutHandler::_check_application_shortcuts_status(const Json& config) const {
  try {
    const auto variants = _get_application_shortcut_variants(config);
    if (variants.empty()) return false;
    const fs::path desktop = _get_active_desktop_dir();
    bool any = false;
    for (const auto& v : variants) {
      const ShortcutVariantRecord variant(v);
      if (!shortcut_is_file(fs::path(_get_script_dir()) / variant.binary_name())) continue;
      any = true;
      if (!present(desktop / variant.desktop_file_name())) return false;
    }
    return any;
  } catch (...) {
    return false;
  }
}

bool DesktopShortcutHandler::check_status(const std::string& component_id, const Json& config) {
  if (component_id == APPLICATION_SHORTCUT) return _check_application_shortcuts_status(config);
  try {
    return check_component_status(component_id);
  } catch (const std::exception& e) {
    log_warning("Проверка статуса " + component_id + ": " + e.what());
    return false;
  }
}

bool DesktopShortcutHandler::install(const std::string& component_id, const Json& config) {
  auto steps = [&]() -> std::optional<bool> {
    // A shortcut that is already in place ends the install before any status change, so an
    // existing file is not rewritten.
    if (check_status(component_id, config)) return true;
    const std::string name = ComponentRecord(config).name("");
    _update_status(component_id, ComponentTag::installing);
    log_info("Установка ярлыка: " + name);
    _update_progress("Установка " + name, 0, 0, "Подготовка к установке " + component_id);
    return _install_desktop_shortcut(component_id, config);
  };
  return run_in_frame("DesktopShortcutHandler", "install", component_id, "Установка ярлыка", steps);
}

// Picks the form first, then fills the fields that form needs. A non-empty error makes the rest of
// the plan unusable, so callers have to test it before anything else.
ShortcutPlan DesktopShortcutHandler::plan_shortcut(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  ShortcutPlan plan;
  plan.file_name = shortcut_file_name(record.path());
  plan.name = record.shortcut_name();
  if (plan.name.empty()) plan.name = record.name("Application");
  if (plan.name.empty()) plan.name = "Application";

  const std::string url = record.url();
  const std::string folder = record.folder_path();
  const std::string script = record.script_path();
  const std::string executable = record.executable_path();
  const std::string command = record.command();
  plan.form = record.desktop_entry_type();
  // An explicit type is taken as it stands. Otherwise url, folder and script outrank executable
  // and command: a record with both a url and a command becomes a Link. With none of the five, the
  // shortcut type chooses.
  if (plan.form.empty()) {
    if (!url.empty() || !folder.empty() || !script.empty())
      plan.form = "Link";
    else if (!executable.empty() || !command.empty())
      plan.form = "Application";
    else
      plan.form = record.shortcut_type() == "folder" ? "Link" : "Application";
  }

  if (plan.form == "Link") {
    if (!url.empty()) {
      plan.target = url;
    } else if (!script.empty()) {
      std::string path;
      if (script.find('~') != std::string::npos) {
        path = expand_user_path(script);
      } else if (script.starts_with("/")) {
        path = script;
      } else {
        // A relative script is looked for in the script folder first, then from the current
        // folder; if neither has it, the error names the second path.
        const fs::path below_start = fs::path(_get_script_dir()) / script;
        path = present(below_start) ? below_start.string() : absolute_from_cwd(script);
      }
      if (!present(path)) {
        plan.error = "Скрипт не найден: " + path;
        return plan;
      }
      plan.target = path;
    } else if (!folder.empty()) {
      const std::string expanded = expand_user_path(folder);
      if (expanded.starts_with("file://") || expanded.starts_with("http://") || expanded.starts_with("https://"))
        plan.target = expanded;
      else
        plan.target = "file://" + absolute_from_cwd(expanded);
    } else {
      plan.error = "url, script_path или folder_path не указан в конфигурации для типа 'Link'";
    }
    return plan;
  }

  const std::string args = record.executable_args();
  // A ready command outranks the executable and goes into Exec unchanged, so it must already carry
  // its own quoting; executable_args is not added to it.
  if (!command.empty()) {
    plan.exec = command;
    plan.working_dir = record.working_dir();
  } else if (!executable.empty()) {
    const std::string own_prefix = record.wineprefix_path();
    // A prefix in the record overrides the handler's current one, both when asking for the Wine
    // folder and in WINEPREFIX.
    const std::string prefix = own_prefix.empty() ? wineprefix : expand_user_path(own_prefix);
    const std::string source = record.wine_source();
    std::string wine;
    if (source == "system") {
      wine = shortcut_is_file("/usr/bin/wine") ? "/usr/bin/wine" : find_program("wine");
      if (wine.empty()) {
        plan.error = "wine не найден в системе";
        return plan;
      }
    } else {
      wine = (fs::path(get_wine_bin_path(source, component_id, &config, prefix)) / "wine").string();
    }
    if (executable.starts_with("drive_c/")) {
      std::string relative = executable;
      if (executable.find_first_of("*?") != std::string::npos) {
        const std::string pattern = (fs::path(prefix) / executable).string();
        auto match = first_match(pattern);
        if (!match) {
          plan.error = "Исполняемый файл не найден по шаблону: " + pattern;
          return plan;
        }
        relative = fs::path(*match).lexically_relative(prefix).string();
      }
      // Continuing the example, drive_c/ is cut off and the slashes are turned, giving App
      // 2\app.exe and, with the drive, C:\App 2\app.exe.
      const std::string windows = replace_all(relative.substr(std::string("drive_c/").size()), "/", "\\");
      plan.exec = "env " + desktop_exec_argument("WINEPREFIX=" + prefix, true) + " " +
                  desktop_exec_argument(wine, true) + " " + desktop_exec_argument("C:\\" + windows, true);
      // Arguments are appended raw, so the record has to supply them already quoted for Exec.
      if (!args.empty()) plan.exec += " " + args;
      const fs::path program = fs::path(prefix) / relative;
      // The folder is given through Wine's drive link: /home/u/.wine/drive_c/App 2 becomes
      // /home/u/.wine/dosdevices/c:/App 2. A program directly in drive_c keeps the plain path,
      // because its parent has no slash after drive_c.
      plan.working_dir = replace_all(program.parent_path().string(), "/drive_c/", "/dosdevices/c:/");
      plan.icon_source = program.string();
    } else {
      // A native program goes by path when that file exists; otherwise its last component is
      // searched by name, so a missing tools/foo can still run an installed foo. That second
      // branch leaves icon_source empty, and no icon is extracted for it.
      const std::string path = absolute_from_cwd(executable);
      if (present(path)) {
        plan.exec = desktop_exec_argument(path, true);
        plan.working_dir = record.working_dir();
        if (plan.working_dir.empty()) plan.working_dir = fs::path(path).parent_path().string();
        plan.icon_source = path;
      } else if (const std::string bare = fs::path(path).filename().string(); !find_program(bare).empty()) {
        plan.exec = desktop_exec_argument(bare, true);
        plan.working_dir = record.working_dir();
      } else {
        plan.error = "Исполняемый файл не найден: " + path;
        return plan;
      }
      if (!args.empty()) plan.exec += " " + args;
    }
  } else {
    plan.error = "executable_path, script_path или command не указан в конфигурации";
    return plan;
  }
  if (plan.exec.empty()) plan.error = "Не удалось определить команду запуска";
  return plan;
}

bool DesktopShortcutHandler::_install_desktop_shortcut(const std::string& component_id, const Json& config) {
  try {
    log_info("Создание ярлыка рабочего стола: " + component_id);
    const ComponentRecord record(config);
    // Each variant also comes back through here as a record of its own; that record has no
    // shortcut_variants, so it skips this branch and is written as a single shortcut.
    if (component_id == APPLICATION_SHORTCUT) {
      const Json* variants = record.shortcut_variants();
      if (variants && variants->is_array()) return _install_application_shortcuts(component_id, config);
    }
    // An empty path would give an empty file name and aim the write at the desktop folder itself.
    if (record.path().empty()) {
      log_error("path не указан в конфигурации");
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    const ShortcutPlan plan = plan_shortcut(component_id, config);
    if (!plan.error.empty()) {
      log_error(plan.error);
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    std::string text;
    std::string bad_key;
    if (plan.form == "Link") {
      DesktopLinkEntry entry{plan.name, record.comment(), plan.target, record.icon()};
      bad_key = desktop_entry_control_key(entry);
      text = desktop_link_text(entry);
    } else {
      DesktopApplicationEntry entry;
      entry.name = plan.name;
      entry.exec = plan.exec;
      entry.terminal = record.terminal();
      entry.comment = record.comment();
      entry.path = plan.working_dir;
      entry.categories = record.categories();
      bad_key = desktop_entry_control_key(entry);
      // Resolving an icon may install packages and write a cache file, so it waits until the other
      // values have passed; the second check then covers the icon just found.
      if (bad_key.empty()) entry.icon = resolve_shortcut_icon(component_id, config, plan.icon_source, _get_script_dir());
      if (bad_key.empty()) bad_key = desktop_entry_control_key(entry);
      text = desktop_application_text(entry);
    }
    if (!bad_key.empty()) throw std::runtime_error("значение " + bad_key + " содержит управляющие символы");

    const std::string path = (fs::path(_get_active_desktop_dir()) / plan.file_name).string();
    std::string error;
    if (!write_user_home_file(path, text, 0755, &error)) throw std::runtime_error(error);
    log_info("Создан ярлык: " + path);
    if (::geteuid() == 0)
      if (auto user = get_real_user()) log_info("Установлен владелец ярлыка: " + *user);

    // For a variant the status check belongs to the caller: the record here has lost its variants,
    // and checking it would report not installed.
    if (component_id == APPLICATION_SHORTCUT) return true;
    if (check_status(component_id, config)) {
      _update_status(component_id, ComponentTag::ok);
      return true;
    }
    log_error("Ярлык создан, но проверка статуса не подтвердила установку");
  } catch (const std::exception& e) {
    log_error(std::string("Создание ярлыка: ") + e.what());
  }
  _update_status(component_id, ComponentTag::error);
  return false;
}

bool DesktopShortcutHandler::_install_application_shortcuts(const std::string& component_id, const Json& config) {
  const auto variants = _get_application_shortcut_variants(config);
  if (variants.empty()) {
    log_error("shortcut_variants не настроен для application_shortcut");
    _update_status(component_id, ComponentTag::error);
    return false;
  }
  const ComponentRecord component(config);
  // Counts programs found and shortcuts written. Three variants with two programs and one failed
  // write give 2 and 1, and the status check at the end decides.
  int present = 0, written = 0;
  for (const auto& v : variants) {
    const ShortcutVariantRecord variant(v);
    const std::string binary = variant.binary_name();
    const fs::path program = fs::path(_get_script_dir()) / binary;
    if (!shortcut_is_file(program)) {
      log_warning("Бинарник не найден, ярлык пропущен: " + binary);
      continue;
    }
    ++present;
    // Each variant starts from the component's full record. shortcut_variants must go or the call
    // below would come straight back here, and command must go because it would outrank
    // executable_path.
    Json record = config;
    for (const char* key : {"shortcut_variants", "script_path", "command"}) record.erase(key);
    // Fixing the form keeps an inherited url or folder from turning the launcher into a Link.
    record["desktop_entry_type"] = "Application";
    record["path"] = variant.desktop_file_name();
    std::string name = variant_text_or(variant, component, "shortcut_name");
    if (name.empty()) name = component.name("Application");
    record["shortcut_name"] = name.empty() ? "Application" : name;
    for (const char* key : {"icon", "comment", "categories"}) record[key] = variant_text_or(variant, component, key);
    record["terminal"] = variant.terminal();
    record["executable_path"] = program.string();
    // A failed variant sets the error status but does not stop the others; the final status is set
    // after the loop.
    if (_install_desktop_shortcut(component_id, record)) ++written;
  }
  if (present == 0) {
    log_warning("Не найдено подходящих бинарников для создания ярлыков application_shortcut");
    // No program to link to is not a failure: the result is true while the component is marked
    // missing.
    _update_status(component_id, ComponentTag::missing);
    return true;
  }
  if (written == 0) {
    // The programs are there but no shortcut could be written (no desktop folder).
    log_error("Не удалось создать ни одного ярлыка application_shortcut");
    _update_status(component_id, ComponentTag::error);
    return false;
  }
  if (_check_application_shortcuts_status(config)) {
    _update_status(component_id, ComponentTag::ok);
    return true;
  }
  _update_status(component_id, ComponentTag::error);
  return false;
}

bool DesktopShortcutHandler::uninstall(const std::string& component_id, const Json& config) {
  auto steps = [&]() -> std::optional<bool> {
    _update_status(component_id, ComponentTag::removing);
    log_info("Удаление ярлыка: " + ComponentRecord(config).name(""));
    return _uninstall_desktop_shortcut(component_id, config);
  };
  return run_in_frame("DesktopShortcutHandler", "uninstall", component_id, "Удаление ярлыка", steps);
}

bool DesktopShortcutHandler::_uninstall_desktop_shortcut(const std::string& component_id, const Json& config) {
  log_info("Удаление ярлыка рабочего стола: " + component_id);
  const fs::path desktop = _get_active_desktop_dir();
  // Turns each failure into an exception, so the two callers below need only one error path each.
  // A link is removed itself, not its target.
  auto remove_file = [&](const fs::path& file) {
    // Root deletes only in a desktop folder that really is in the home.
    std::string error;
    if (!user_home_folder_ok(desktop.string(), &error)) throw std::runtime_error(error);
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw std::runtime_error(ec.message());
  };
  if (component_id == APPLICATION_SHORTCUT) {
    const auto variants = _get_application_shortcut_variants(config);
    if (variants.empty()) {
      log_error("shortcut_variants не настроен для application_shortcut");
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    try {
      // Files of all usable variants are removed, including those whose program is gone, which the
      // status check would pass over.
      for (const auto& v : variants) {
        const fs::path file = desktop / ShortcutVariantRecord(v).desktop_file_name();
        std::error_code ec;
        // The link itself is looked at, so a dangling link, which a plain existence test would
        // miss, is removed as well.
        if (!fs::exists(fs::symlink_status(file, ec))) continue;
        remove_file(file);
        log_info("Ярлык рабочего стола удален: " + file.string());
      }
      ::sync();
      if (!_check_application_shortcuts_status(config)) {
        _update_status(component_id, ComponentTag::missing);
        return true;
      }
    } catch (const std::exception& e) {
      log_error(std::string("Удаление ярлыков приложения: ") + e.what());
    }
    _update_status(component_id, ComponentTag::error);
    return false;
  }

  try {
    const std::string path = ComponentRecord(config).path();
    if (path.empty()) {
      log_error("path не указан в конфигурации");
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    const fs::path file = desktop / shortcut_file_name(path);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) {
      remove_file(file);
      log_info("Ярлык рабочего стола удален: " + file.string());
    } else {
      log_info("Ярлык рабочего стола не найден, пропускаем удаление");
    }
    ::sync();
    // Success needs the check to fail now; if the component still counts as installed, control
    // falls through to the error status.
    if (!check_status(component_id, config)) {
      _update_status(component_id, ComponentTag::missing);
      return true;
    }
    log_error("Ярлык не удален (проверка статуса не подтвердила удаление)");
  } catch (const std::exception& e) {
    log_error(std::string("Удаление ярлыка: ") + e.what());
  }
  _update_status(component_id, ComponentTag::error);
  return false;
}

}  // namespace qvt
