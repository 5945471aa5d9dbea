/*
 * Installs and removes the Wine application and its start script, with the catalog record's method
 * name choosing the path. For the application an installer is located in the cache, an archive, a
 * folder or a download, then run under Wine with a prepared environment and a time limit. For the
 * script a small bash file is written to or deleted from the user's home. Each install ends with
 * check_status, so a zero exit or a written file is not enough by itself. That check reads the
 * wineprefix member, which must hold the record's prefix before it runs.
 */
#include "handlers/wine/application_handler.h"

#include <glob.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/user_command.h"
#include "core/transfer/download_url.h"
#include "handlers/listed_paths_removal.h"
#include "handlers/wine/winetricks_manager.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"
#include "core/text/shell_quote.h"
#include "core/text/strings.h"
#include "core/platform/user_home_file.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// In Wine's override syntax "=d" disables a module. Without winemenubuilder no menu entries or
// file associations are made on the host, and without mshtml and mscoree Wine does not offer to
// install Gecko and Mono.
const char* const DLL_OVERRIDES = "winemenubuilder.exe=d;rundll32.exe=d;mshtml=d;mscoree=d";

// A script word: bare when made only of characters the shell takes as they
// are, else the one single-quote quoting.
std::string shell_word(const std::string& value) {
  // An empty value needs explicit quotes, or the word would vanish from the script. Otherwise
  // "/opt/wine/bin/wine" stays bare while "/home/u/My Prefix" is quoted. A tilde is quoted as well
  // and would not expand, so paths have to be expanded before they get here.
  if (value.empty()) return "''";
  for (unsigned char c : value)
    if (!std::isalnum(c) && std::string_view("_@%+=:,./-").find(static_cast<char>(c)) == std::string_view::npos)
      return shell_quote(value);
  return value;
}

bool exists(const std::string& path) {
  std::error_code ec;
  // An empty path is answered before the filesystem is asked, and a lookup error counts as absent.
  return !path.empty() && fs::exists(path, ec);
}

bool any_match(const std::string& pattern) {
  // Zero-initialised so that globfree has a valid structure to work on even when glob found
  // nothing or failed.
  glob_t found{};
  const bool hit = ::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0;
  globfree(&found);
  return hit;
}

// The non-blank lines among the first 20 of the installer's error output.
void log_error_output(const std::string& err) {
  std::istringstream in(err);
  std::string line;
  // Blank lines use up the limit too: 5 blank ones among the first 20 leave at most 15 in the log.
  // Bytes that are not valid UTF-8 are replaced before logging.
  for (int i = 0; i < 20 && std::getline(in, line); ++i)
    if (!trim(line).empty()) log_error("  " + utf8_lossy(line, "\xEF\xBF\xBD"));
}

}  // namespace

ApplicationHandler::ApplicationHandler(HandlerOptions options, ApplicationTimings timings)
    : ComponentHandler(std::move(options)), timings_(std::move(timings)) {}

void ApplicationHandler::pause(std::chrono::milliseconds duration) const {
  if (timings_.sleep)
    timings_.sleep(duration);
  else
    std::this_thread::sleep_for(duration);
}

// The name does not depend on the component id, so creation and removal meet at the same file.
std::string ApplicationHandler::start_script_path() const { return (fs::path(home()) / START_SCRIPT_NAME).string(); }

std::string ApplicationHandler::installer_cache_dir(const std::string& component_id) const {
  return (fs::path(home()) / ".cache" / "winetricks" / component_id).string();
}

std::string ApplicationHandler::start_script_text(const std::string& wineprefix, const std::string& wine) {
  // The star in Tovrix_64_* is left outside the quotes so that bash resolves the folder at each
  // start, and the script need not name the exact one. The prefix and "Program Files" are quoted
  // because they may hold spaces. Tovrix.exe is given without a path, so it relies on the cd
  // before it.
  return "#!/bin/bash\n"
         "\n"
         "export WINEPREFIX=" + shell_word(wineprefix) + "\n" +
         "export WINE=" + shell_word(wine) + "\n" +
         "export WINEDEBUG=\"-all\"\n"
         "\n"
         "cd \"${WINEPREFIX}\"/drive_c/\"Program Files\"/Pellitor/Tovrix_64_*/Tovrix/Common\n"
         "\"${WINE}\" Tovrix.exe";
}

std::vector<std::pair<std::string, std::string>> ApplicationHandler::installer_environment(
    const std::string& wineprefix, const std::string& bin_dir, const std::string& lib_dir) {
  // Kept as pairs because the caller needs two forms: quoted assignments in a shell command for
  // root, and plain KEY=value entries otherwise. WINE names the same binary that the caller
  // starts.
  return {{"WINEPREFIX", wineprefix},
          {"WINEDEBUG", "-all"},
          {"WINE", (fs::path(bin_dir) / "wine").string()},
          {"WINEARCH", "win64"},
          {"WINEBUILD", "x86_64"},
          {"WINEDLLOVERRIDES", DLL_OVERRIDES},
          {"WINEDLLPATH", lib_dir},
          {"DISPLAY", ":0"}};
}

bool ApplicationHandler::check_status(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  try {
    // An exception here is only a warning, so the wildcard test below still gets its chance to
    // find the application.
    if (check_component_status(component_id)) return true;
  } catch (const std::exception& e) {
    log_warning(std::string("Проверка статуса ") + component_id + ": " + e.what());
  }
  // Handles paths whose folder name varies, such as "drive_c/Program Files/Pellitor/Tovrix_64_*",
  // matched below the current prefix. Entries without a star or outside drive_c/ are left to the
  // check above.
  for (const auto& path : record.check_paths())
    if (path.starts_with("drive_c/") && path.find('*') != std::string::npos &&
        any_match((fs::path(wineprefix) / path).string()))
      return true;
  return false;
}

bool ApplicationHandler::install(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  auto steps = [&]() -> std::optional<bool> {
    // An application already present ends the run before the status changes, so the installer is
    // not started a second time.
    if (check_status(component_id, config)) return true;
    const std::string name = record.name(component_id);
    _update_status(component_id, ComponentTag::installing);
    log_info("Установка приложения: " + name);
    _update_progress("Установка " + name, 0, 0, "Подготовка к установке " + component_id);
    const std::string method = record.install_method();
    if (method == "wine_executable") return _install_wine_executable(component_id, config);
    if (method == "script_creation") return _install_script_creation(component_id, config);
    log_error("Неизвестный метод установки для " + component_id + ": " + method);
    return std::nullopt;
  };
  return run_in_frame("ApplicationHandler", "install", component_id, "Установка приложения", steps);
}

std::optional<std::string> ApplicationHandler::_find_installer_file(const std::string& component_id,
                                                                    const Json& config) {
  const ComponentRecord record(config);
  const std::string installer = record.installer_file();
  if (installer.empty()) {
    log_error("Для компонента " + component_id + " не указан параметр 'installer_file'");
    return std::nullopt;
  }
  const std::string cache_dir = installer_cache_dir(component_id);
  const std::string cache_path = (fs::path(cache_dir) / installer).string();
  // Trimmed and lowered so that a record with capitals or stray spaces still compares equal. An
  // empty value means that the record demands no checksum, and then a cached file is accepted as
  // it is.
  const std::string expected_sha = to_lower_ascii(trim(record.download_sha256()));
  if (exists(cache_path)) {
    // A cached installer that the record's checksum disowns is fetched again.
    if (expected_sha.empty() || WinetricksManager::_sha256(cache_path) == expected_sha) return cache_path;
    log_warning("Установщик в кэше не совпадает с download_sha256: " + cache_path);
  }

  const bool fallback = record.source_fallback();
  // Anything but "directory" puts the archive first. With priority "directory", fallback on and a
  // URL, the order is directory, archive, download; with fallback off it is the directory alone.
  // The download therefore comes last and never without fallback.
  std::vector<std::string> order = record.source_priority() == "directory"
                                       ? std::vector<std::string>{"directory", "archive"}
                                       : std::vector<std::string>{"archive", "directory"};
  if (!fallback) order.resize(1);
  const std::string url = record.download_url_text();
  if (!url.empty() && fallback) order.push_back("download");
  const std::string source_dir = record.source_dir();
  std::string folder_error;

  for (const auto& source : order) {
    if (source == "archive") {
      if (kelmora_dir().empty()) continue;
      auto found = component_files()._find_archive(kelmora_dir(), component_id);
      const std::string archive_name = component_files()._resolve_archive_name(component_id).value_or("");
      const std::string expected =
          source_dir.empty() ? kelmora_dir() : (fs::path(kelmora_dir()) / source_dir).string();
      auto archive = _resolve_archive_path_with_dialog(found.value_or(""), component_id, archive_name, expected);
      std::error_code ec;
      // continue moves on to the next source. With fallback off there is none, so the loop ends
      // and the common error at the bottom is logged.
      if (!archive || !fs::is_regular_file(*archive, ec)) continue;
      log_info("[INFO] Найден архив: " + *archive + ", извлечение установщика...");
      int extracted = 0;
      if (!ensure_user_home_folder(cache_dir, &folder_error)) {
        log_error("Кэш установщика недоступен: " + folder_error);
      } else {
        const auto plan = component_files()._get_component_extract_info(config, component_id);
        // Extraction goes to the parent of cache_dir, so the plan must place the file under the
        // component's folder. For id "app" and installer "setup.exe", the target is
        // ~/.cache/winetricks and the file is expected at ~/.cache/winetricks/app/setup.exe.
        extracted = component_files()._extract_from_archive(*archive, plan, component_id,
                                                            fs::path(cache_dir).parent_path().string());
      }
      // Existence alone would not do: a cached copy rejected by its checksum may still lie at this
      // path, so something must really have been extracted.
      if (extracted > 0 && exists(cache_path)) {
        log_info("[INFO] Установщик извлечен из архива: " + cache_path);
        return cache_path;
      }
      if (!fallback) return std::nullopt;
      log_warning("Установщик не найден в архиве, пробуем следующий источник...");
    } else if (source == "directory") {
      if (source_dir.empty()) continue;
      // Here source_dir is taken relative to the script folder, while the archive branch joins it
      // to kelmora_dir().
      const fs::path folder = fs::path(_get_script_dir()) / source_dir;
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) continue;
      const fs::path file = folder / installer;
      if (fs::is_regular_file(file, ec)) {
        log_info("[INFO] Найден установщик в папке: " + file.string());
        std::string error;
        // The folder check comes before the copy and shares its error text, so whichever step
        // fails is the one that gets logged.
        if (ensure_user_home_folder(cache_dir, &error) && copy_user_home_file(file.string(), cache_path, &error)) {
          log_info("[INFO] Установщик скопирован в кэш: " + cache_path);
          return cache_path;
        }
        log_error("Не удалось скопировать установщик в кэш: " + error);
        if (!fallback) return std::nullopt;
        continue;
      }
      if (!fallback) return std::nullopt;
      log_warning("Установщик не найден в папке, пробуем следующий источник...");
    } else {
      if (is_plain_http_url(url) && expected_sha.empty()) {
        // Plain HTTP can be changed on the way; an installer runs only when a checksum vouches for it.
        log_error("[ERROR] Установщик по ссылке http:// без download_sha256 не запускается: " +
                  mask_url_credentials(url));
        continue;
      }
      log_info("[INFO] Скачивание установщика из интернета: " + url);
      try {
        // Thrown rather than returned, so that an unusable cache folder is reported by the same
        // handler as a failed transfer.
        if (!ensure_user_home_folder(cache_dir, &folder_error)) throw std::runtime_error(folder_error);
        WinetricksManager manager(kelmora_dir());
        manager._download(url, cache_path, expected_sha, component_id, installer);
        fix_permissions(cache_path);
        if (exists(cache_path)) {
          log_info("[INFO] Установщик скачан: " + cache_path);
          return cache_path;
        }
      } catch (const std::exception& e) {
        log_error(std::string(" Ошибка скачивания установщика: ") + e.what());
        if (!fallback) return std::nullopt;
      }
    }
  }
  log_error(" Установщик не найден ни в одном источнике для компонента " + component_id);
  return std::nullopt;
}

// Answers with a plain bool, so each failing path sets the error status itself before it returns.
bool ApplicationHandler::_install_wine_executable(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  const std::string name = record.name(component_id);
  try {
    log_info("Установка исполняемого файла в Wine: " + component_id);
    auto installer = _find_installer_file(component_id, config);
    if (!installer || !exists(*installer)) {
      log_error("Установщик не найден для компонента " + component_id);
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    // Changes the handler's member, not a local copy: the Wine paths, the environment and the
    // closing check_status all read it. An empty record value keeps the prefix that was set
    // before.
    if (const std::string prefix = record.wineprefix_path(); !prefix.empty())
      wineprefix = expand_user_path(prefix);
    _update_progress("Установка " + name, 30, 30, "Запуск установщика...");

    const std::string source = record.wine_source();
    const std::string bin_dir = get_wine_bin_path(source, component_id, &config, wineprefix);
    const std::string lib_dir = get_wine_lib_path(source, component_id, &config, wineprefix);
    const auto variables = installer_environment(wineprefix, bin_dir, lib_dir);
    const std::string wine = (fs::path(bin_dir) / "wine").string();

    ChildLimits limits;
    limits.timeout = timings_.installer_limit;
    limits.now = timings_.now;
    // Cancel and Ctrl+C end the installer with its group, as a time-out does.
    limits.cancelled = [] { return get_cancel_operation(); };
    ChildRun run;
    if (::geteuid() == 0) {
      // As root the installer is handed to the real user, since a prefix filled by root would hold
      // files that user cannot change. If the user cannot be determined, the run stops instead of
      // continuing as root.
      const auto user = get_real_user();
      if (!user) {
        log_error("Не удалось определить реального пользователя для установки Tovrix");
        log_error("Tovrix не может устанавливаться от root!");
        _update_status(component_id, ComponentTag::error);
        return false;
      }
      log_info("Запуск установки Tovrix от пользователя: " + *user);
      std::string text;
      // The shell reads leading KEY=value words as the command's environment. Values and paths are
      // quoted because they may contain spaces; the keys are the fixed names from
      // installer_environment.
      for (const auto& [key, value] : variables) text += key + "=" + shell_quote(value) + " ";
      text += shell_quote(wine) + " " + shell_quote(*installer);
      run = run_user_command(*user, text, limits);
    } else {
      ChildStart start;
      // No shell is involved here, so the arguments and values go over unquoted; quotes would
      // become part of them.
      start.argv = {wine, *installer};
      for (const auto& [key, value] : variables) start.extra_env.push_back(key + "=" + value);
      run = ChildProcess::run(start, limits);
    }

    if (run.end == ChildRun::End::timed_out) {
      log_error("Превышено время ожидания установки Tovrix");
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    if (run.end == ChildRun::End::cancelled) {
      log_warning("Установка Tovrix прервана пользователем");
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    // Time-out and cancel were handled above, so this is a process that did not start or did not
    // end by itself. The throw leads to the shared handler below, which ends in the error status.
    if (!run.exited()) throw std::runtime_error(run.error.empty() ? "процесс не запущен" : run.error);
    if (run.exit_code != 0) {
      log_error("Установщик завершился с кодом: " + std::to_string(run.exit_code));
      log_error_output(run.err);
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    // The pause comes before the check so that files appearing shortly after the installer's exit
    // are still seen.
    pause(timings_.settle);
    if (check_status(component_id, config)) {
      log_info("Установщик Tovrix завершен успешно");
      _update_progress("Установка " + name, 100, 100, name + " установлен успешно");
      _update_status(component_id, ComponentTag::ok);
      return true;
    }
    log_error("Установщик завершился успешно, но Tovrix не установлен");
    log_error("Проверка статуса компонента не подтвердила установку");
  } catch (const std::exception& e) {
    log_error(std::string("Установка Tovrix: ") + e.what());
  }
  // Reached after an exception and after a zero exit that the status check did not confirm.
  _update_status(component_id, ComponentTag::error);
  return false;
}

bool ApplicationHandler::_install_script_creation(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  try {
    log_info("Создание скрипта запуска: " + component_id);
    std::string prefix = record.wineprefix_path();
    // The component's own prefix wins, and the tovrix_wineprefix record is only the substitute.
    // With neither there is nothing to write into the script, so the run fails.
    if (prefix.empty())
      if (const Json* main_prefix = find_component("tovrix_wineprefix"))
        prefix = ComponentRecord(*main_prefix).wineprefix_path();
    if (prefix.empty())
      throw std::runtime_error("Не задан wineprefix_path в конфигурации компонента " + component_id +
                               " и в tovrix_wineprefix.");
    // Has to happen before the script text is built, because shell_word would quote a tilde and
    // bash would then take it literally.
    prefix = expand_user_path(prefix);
    const std::string source = record.wine_source();
    const std::string wine = (fs::path(get_wine_bin_path(source, component_id, &config, prefix)) / "wine").string();

    const std::string path = start_script_path();
    std::string error;
    // Mode 0755 makes the script executable, so the user can start it directly.
    if (!write_user_home_file(path, start_script_text(prefix, wine), 0755, &error)) throw std::runtime_error(error);
    log_info("Создан скрипт запуска: " + path);
    // This branch only logs; it changes nothing about the file.
    if (::geteuid() == 0)
      if (auto user = get_real_user()) log_info("Установлен владелец скрипта: " + *user);

    if (check_status(component_id, config)) {
      _update_status(component_id, ComponentTag::ok);
      return true;
    }
    log_error("Скрипт создан, но проверка статуса не подтвердила установку");
  } catch (const std::exception& e) {
    log_error(std::string("Создание скрипта: ") + e.what());
  }
  _update_status(component_id, ComponentTag::error);
  return false;
}

bool ApplicationHandler::uninstall(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  auto steps = [&]() -> std::optional<bool> {
    _update_status(component_id, ComponentTag::removing);
    pause(std::chrono::milliseconds(100));
    log_info("Удаление приложения: " + record.name(component_id));
    const std::string method = record.uninstall_method();
    if (method == "wine_executable") return _uninstall_wine_executable(component_id, config);
    if (method == "script_removal") return _uninstall_script_removal(component_id, config);
    log_error("Неизвестный метод удаления для " + component_id + ": " + method);
    return std::nullopt;
  };
  return run_in_frame("ApplicationHandler", "uninstall", component_id, "Удаление приложения", steps);
}

bool ApplicationHandler::_uninstall_wine_executable(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  log_info("Удаление исполняемого файла из Wine: " + component_id);
  if (const std::string prefix = record.wineprefix_path(); !prefix.empty())
    wineprefix = expand_user_path(prefix);
  // The paths to delete come from the catalog's entry, not from the config passed in. An unknown
  // component gives an empty list.
  const Json* entry = find_component(component_id);
  const Json paths = entry ? ComponentRecord(*entry).uninstall_path_list() : Json::array();
  return remove_listed_paths(*this, component_id, config, paths);
}

bool ApplicationHandler::_uninstall_script_removal(const std::string& component_id, const Json& config) {
  try {
    log_info("Удаление скрипта запуска: " + component_id);
    const std::string path = start_script_path();
    std::error_code ec;
    // Looks at the link itself, so a dangling link at the script's path is removed too. A script
    // that is already gone is no failure.
    if (fs::exists(fs::symlink_status(path, ec))) {
      // remove can return false without an error when the file vanished in between, hence the
      // second message text.
      if (!fs::remove(path, ec) || ec) throw std::runtime_error(ec ? ec.message() : "файл не удален");
      log_info("Скрипт запуска удален: " + path);
    } else {
      log_info("Скрипт запуска не найден, пропускаем удаление");
    }
    ::sync();
    // Removal is judged by the same status check as installation: the component must no longer be
    // found before it is marked missing.
    if (!check_status(component_id, config)) {
      _update_status(component_id, ComponentTag::missing);
      return true;
    }
    log_error("Скрипт не удален (проверка статуса не подтвердила удаление)");
  } catch (const std::exception& e) {
    log_error(std::string("Удаление скрипта: ") + e.what());
  }
  _update_status(component_id, ComponentTag::error);
  return false;
}

}  // namespace qvt
