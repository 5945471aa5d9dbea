/*
 * Installs and removes single winetricks verbs in a Wine prefix and judges the outcome by what is
 * found afterwards, not by the command's result alone. Installing prepares and logs the cache,
 * runs the manager with a Wine binary taken from the component's dependencies, then looks for the
 * verb in winetricks.log and, failing that, asks the status check. Removing turns the component's
 * check paths into a list of files and folders, tests each for links and protected folders,
 * deletes it and lets the status check decide. The step methods return true on success and nullopt
 * on failure, and set the final status tag only on success.
 */
#include "handlers/wine/winetricks_handler.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* const CHECK = "[WINETRICKS CACHE CHECK] ";

// Bytes from 0x80 up belong to multi-byte UTF-8 characters; counting them as word characters keeps
// a verb from matching right beside a non-ASCII letter.
bool is_word_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

// Does not follow links, so a link whose destination is gone still counts as present and can be
// deleted.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A link to a folder is not a real folder here. In uninstall_steps such a link therefore goes to
// fs::remove, which drops the link itself and leaves its destination alone.
bool real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// True when a folder between `base` and `path` (the last part excluded) is a
// link: deleting there would reach outside.
bool passes_through_link(const fs::path& base, const fs::path& path) {
  const fs::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  // A path outside the base is refused just like one that crosses a link. With base /home/a, the
  // path /opt/x becomes ../../opt/x and starts with "..".
  if (rel.empty() || *rel.begin() == "..") return true;
  fs::path walk = base;
  std::size_t parts = static_cast<std::size_t>(std::distance(rel.begin(), rel.end()));
  std::size_t i = 0;
  for (const auto& part : rel) {
    // The last part is not tested: for a/b/c only a and a/b are looked at. The target itself may
    // be a link, since removing a link does not touch what it points to.
    if (++i >= parts) break;
    walk /= part;
    std::error_code ec;
    if (fs::is_symlink(walk, ec)) return true;
  }
  return false;
}

}  // namespace

WinetricksHandler::WinetricksHandler(HandlerOptions options, WinetricksTimings timings)
    : ComponentHandler(options), timings_(std::move(timings)), callback_(options.callback) {}

WinetricksHandler::~WinetricksHandler() = default;

WinetricksManager& WinetricksHandler::_get_winetricks_manager() {
  // Created on first use and then kept, so the cache check and the installation work with the same
  // manager and cache folder.
  if (!manager_) manager_ = std::make_unique<WinetricksManager>(kelmora_dir(), timings_);
  return *manager_;
}

// The configuration is ignored; the answer depends on the component id alone.
bool WinetricksHandler::check_status(const std::string& component_id, const Json&) {
  return check_component_status(component_id);
}

bool WinetricksHandler::names_verb(const std::string& text, const std::string& verb) {
  // An empty string is found at every position, so without this test an empty verb could pass as
  // installed.
  if (verb.empty()) return false;
  // Moves on by one character after a rejected match, so an early false hit does not hide a later
  // true one: in "corefonts2 corefonts" the second is accepted.
  for (std::size_t pos = text.find(verb); pos != std::string::npos; pos = text.find(verb, pos + 1)) {
    // A boundary is needed only where the verb itself begins or ends with a word character.
    // "dotnet4" is not found in "dotnet48", because the "8" continues the word, but it is found in
    // "dotnet4 corefonts".
    const bool start_ok = pos == 0 || !is_word_char(static_cast<unsigned char>(text[pos - 1])) ||
                          !is_word_char(static_cast<unsigned char>(verb.front()));
    const std::size_t end = pos + verb.size();
    const bool end_ok = end >= text.size() || !is_word_char(static_cast<unsigned char>(text[end])) ||
                        !is_word_char(static_cast<unsigned char>(verb.back()));
    if (start_ok && end_ok) return true;
  }
  return false;
}

std::optional<std::string> WinetricksHandler::_get_wine_path_from_dependencies(const std::string& component_id) const {
  try {
    // The first usable ancestor wins, so the order that the dependency graph returns decides which
    // Wine is used.
    for (const auto& ancestor : get_dependency_graph()->get_all_parents(component_id)) {
      auto record = get_component_data(ancestor);
      if (!record) continue;
      const ComponentRecord ancestor_record(*record);
      const std::string category = ancestor_record.category();
      const std::string path = ancestor_record.path();
      std::error_code ec;
      // Skips ancestors whose configured path is not an existing file, such as a package that is
      // not installed.
      if (path.empty() || !fs::is_regular_file(path, ec)) continue;
      if (category == "wine_packages") return path;
      // Apt packages of all kinds can be ancestors, so the path must also contain "wine", in upper
      // or lower case.
      if (category == "apt_packages" && to_lower_ascii(path).find("wine") != std::string::npos) return path;
    }
  } catch (...) {
  }
  return std::nullopt;
}

// Only writes to the log. The outcome is not returned, so a failed check does not stop the
// installation.
void WinetricksHandler::log_cache_check(const std::string& component_id, const Json& config, const std::string& verb) {
  const ComponentRecord record(config);
  const fs::path folder = fs::path(_get_winetricks_manager().cache_dir()) / verb;
  const bool exists = real_dir(folder);
  log_info(std::string(CHECK) + "========== ПРОВЕРКА КЭША ПЕРЕД УСТАНОВКОЙ ==========");
  log_info(std::string(CHECK) + "Компонент: " + component_id + " (command_name: " + verb + ")");
  log_info(std::string(CHECK) + "Путь к кэшу: " + folder.string());
  log_info(std::string(CHECK) + "Кэш существует: " + (exists ? "True" : "False"));
  const ComponentExtractInfo plan = get_component_extract_info(config, component_id);
  std::vector<std::string> missing;
  // In files mode each listed file must be found; in folder mode a single entry of whatever kind
  // is enough.
  bool passed = true;
  if (plan.extract_mode == "files") {
    log_info(std::string(CHECK) + "Режим извлечения: files");
    log_info(std::string(CHECK) + "Ожидаемые файлы: " + join(plan.files, ", "));
    for (const auto& file : plan.files) {
      std::error_code ec;
      // Only the file name counts, since files are expected directly in the verb's folder:
      // "x86/a.cab" is looked up as "a.cab".
      const fs::path p = folder / fs::path(file).filename();
      const bool found = fs::is_regular_file(p, ec);
      const auto size = found ? fs::file_size(p, ec) : 0;
      log_info(std::string(CHECK) + "  " + file + ": " + (found ? "НАЙДЕН" : "НЕ НАЙДЕН") + " (" +
               std::to_string(size) + " байт)");
      if (!found) {
        missing.push_back(file);
        passed = false;
      }
    }
  } else {
    log_info(std::string(CHECK) + "Режим извлечения: folder");
    log_info(std::string(CHECK) + "Ожидаемая папка: " + (plan.folders.empty() ? std::string("N/A") : plan.folders[0]));
    if (exists) {
      std::vector<std::string> names;
      std::error_code ec;
      // With the error code a folder that cannot be opened gives no names instead of an exception,
      // and is then reported as empty.
      for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
      log_info(std::string(CHECK) + "Файлов в кэше: " + std::to_string(names.size()));
      if (!names.empty()) {
        std::vector<std::string> first(names.begin(), names.begin() + std::min<std::size_t>(10, names.size()));
        log_info(std::string(CHECK) + "Файлы в кэше: " + join(first, ", ") + (names.size() > 10 ? "..." : ""));
      } else {
        log_warning(std::string(CHECK) + "Кэш пуст!");
        passed = false;
      }
    } else {
      log_warning(std::string(CHECK) + "Папка кэша не существует!");
      passed = false;
    }
  }
  if (passed) {
    log_info(std::string(CHECK) + "[OK] ПРОВЕРКА ПРОЙДЕНА: Все файлы в кэше");
  } else {
    // The list of missing files is filled in files mode only, so a failure in folder mode is
    // reported as an empty cache.
    log_warning(std::string(CHECK) + "[FAIL] ПРОВЕРКА НЕ ПРОЙДЕНА: Отсутствуют файлы: " +
                (missing.empty() ? std::string("кэш пуст") : join(missing, ", ")));
    if (record.source_fallback())
      log_warning(std::string(CHECK) + "Fallback включен - winetricks попытается скачать файлы из интернета");
    else
      log_error(std::string(CHECK) + "Fallback отключен - установка может завершиться ошибкой!");
  }
  log_info(std::string(CHECK) + "========== КОНЕЦ ПРОВЕРКИ КЭША ==========");
}

bool WinetricksHandler::install(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  const std::string name = record.name(component_id);
  log_info("Установка winetricks компонента: " + name);
  const std::string verb = record.winetricks_verb(component_id);
  // A failed preparation is only a warning: the installation goes on, and the cache check below
  // logs what is really there.
  try {
    _prepare_component_files(component_id, _get_winetricks_manager().cache_dir(), verb);
  } catch (const std::exception& e) {
    log_warning(std::string("Подготовка файлов компонента: ") + e.what());
  }
  _update_status(component_id, ComponentTag::installing);
  log_cache_check(component_id, config, verb);
  _update_progress("Установка " + name, 0, 0, "Подготовка к установке " + component_id);
  _update_progress("Установка " + name, 50, 0, "Установка через winetricks...");
  return run_in_frame("WinetricksHandler", "install", component_id, "Установка компонента через winetricks",
                      [&] { return install_steps(component_id, config, name, verb); });
}

std::optional<bool> WinetricksHandler::install_steps(const std::string& component_id, const Json& config,
                                                     const std::string& name, const std::string& verb) {
  // An empty string tells the manager that no dependency supplied a Wine binary.
  const std::string wine = _get_wine_path_from_dependencies(component_id).value_or("");
  // Progress messages go to the log in any case and to the caller's callback only if one was
  // given.
  auto callback = [this](const std::string& message) {
    log_info("[WinetricksManager] " + message);
    if (callback_) callback_(message);
  };
  if (!_get_winetricks_manager().install_wine_packages({verb}, wineprefix, wine, callback)) {
    log_error("Установка компонента " + name);
    return std::nullopt;
  }
  ::sync();
  // The log and the component's files are examined only after the sync and this pause, which give
  // late writes a moment to arrive.
  std::this_thread::sleep_for(200ms);
  bool installed = false;
  {
    std::ifstream in(fs::path(wineprefix) / "winetricks.log", std::ios::binary);
    std::ostringstream text;
    // A missing log leaves the text empty, so the verb is not found and the decision passes to the
    // status check.
    if (in) text << in.rdbuf();
    installed = names_verb(utf8_lossy(text.str()), verb);
  }
  // Naming the verb in the log is enough by itself; the status check is asked only when the log
  // does not name it.
  if (!installed) installed = check_status(component_id, config);
  if (installed) {
    log_info("Компонент " + name + " успешно установлен через winetricks");
    _update_progress("Установка " + name, 100, 0, name + " установлен успешно");
    _update_status(component_id, ComponentTag::ok);
    return true;
  }
  log_error("Команда winetricks завершилась успешно, но компонент " + name + " не установлен");
  log_error("Проверка статуса компонента не подтвердила установку");
  return std::nullopt;
}

// "drive_c/windows/a.dll" is placed under the prefix and "~/x/y" under the home folder, with the
// "~/" cut off so that the rest stays relative. Other paths come back unchanged.
std::string WinetricksHandler::resolve_check_path(const std::string& path) const {
  if (path.rfind("drive_c/", 0) == 0) return (fs::path(wineprefix) / path).string();
  if (path.rfind("~/", 0) == 0) return (fs::path(home()) / path.substr(2)).string();
  return path;
}

bool WinetricksHandler::uninstall(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  const std::string name = record.name(component_id);
  log_info("Удаление winetricks компонента: " + name);
  _update_status(component_id, ComponentTag::removing);
  std::this_thread::sleep_for(100ms);
  const auto check_paths = record.check_paths();
  // Without check paths there is nothing to tell which files belong to the component, so nothing
  // is deleted and only the status changes.
  if (check_paths.empty()) {
    log_warning("Не указаны check_paths для " + component_id + ", удаление невозможно");
    log_warning("Компонент " + name + " находится внутри WINEPREFIX и удалится вместе с ним");
    _update_status(component_id, ComponentTag::missing);
    return true;
  }
  // Both forms are needed later: uninstall_steps looks for folder names in the check path as
  // configured, but deletes by the resolved path.
  std::vector<std::pair<std::string, std::string>> existing;  // (check path, resolved)
  for (const auto& p : check_paths) {
    const std::string resolved = resolve_check_path(p);
    if (present(resolved)) existing.emplace_back(p, resolved);
  }
  if (existing.empty()) {
    log_info("Компонент " + name + " уже удален (файлы не найдены)");
    _update_status(component_id, ComponentTag::missing);
    return true;
  }
  return run_in_frame("WinetricksHandler", "uninstall", component_id, "Удаление winetricks компонента",
                      [&] { return uninstall_steps(component_id, config, name, existing); });
}

std::optional<bool> WinetricksHandler::uninstall_steps(
    const std::string& component_id, const Json& config, const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& existing) {
  const ComponentRecord record(config);
  // Must come before the deletions, as running programs could hold the files open or write them
  // again.
  stop_processes_before_removal(component_id, record.processes_to_stop());

  // Normalised because the comparisons with the prefix and the windows folder below go by path
  // text; a stray "." or ".." part would defeat them.
  const fs::path prefix = fs::path(wineprefix).lexically_normal();
  const fs::path windows = prefix / "drive_c" / "windows";
  std::vector<fs::path> targets;
  // Several files of one folder lead to the same target, which is kept once, in order of first
  // appearance.
  auto add = [&](const fs::path& p) {
    if (std::find(targets.begin(), targets.end(), p) == targets.end()) targets.push_back(p);
  };
  for (const auto& [check, resolved_text] : existing) {
    const fs::path resolved = fs::path(resolved_text).lexically_normal();
    if (real_dir(resolved)) {
      add(resolved);
      continue;
    }
    // Searches the configured path and not the resolved one, so a folder named "mono" somewhere
    // above the prefix cannot be taken for the component's.
    const fs::path rel = fs::path(check);
    // Returns the path up to and including the first part equal to the given name, or nullopt. For
    // "mono", drive_c/windows/mono/mono-2.0/bin/a.dll gives drive_c/windows/mono under the prefix,
    // so the whole runtime folder goes and not just the checked file.
    auto cut_after = [&](const std::string& part) -> std::optional<fs::path> {
      fs::path out;
      for (const auto& piece : rel) {
        out /= piece;
        if (piece == part) return check.rfind("drive_c/", 0) == 0 ? prefix / out : fs::path(resolve_check_path(out.string()));
      }
      return std::nullopt;
    };
    if (auto mono = cut_after("mono")) {
      add(*mono);
    } else if (auto net = cut_after("Microsoft.NET")) {
      // Tested before system32 and the shared-folder rule, which would otherwise settle for a
      // smaller or different target.
      add(*net);
    } else if (std::any_of(rel.begin(), rel.end(), [](const fs::path& p) { return p == "system32"; })) {
      // system32 is shared by the whole prefix, so only the checked file is taken, however deep
      // below system32 it lies.
      add(resolved);
    } else {
      // A shared Windows folder (windows itself or one directly below it,
      // such as Fonts) holds other components' files too: only the file goes.
      const fs::path folder = resolved.parent_path();
      // For drive_c/windows/Fonts/a.ttf the parent of the folder is windows, so only a.ttf goes.
      // For drive_c/Program Files/App/a.exe it is not, so the whole App folder goes. A check path
      // must therefore not name a file directly in a folder that other components use outside
      // windows.
      if (folder == windows || folder.parent_path() == windows)
        add(resolved);
      else
        add(folder);
    }
  }

  int removed = 0;
  for (const auto& target : targets) {
    // An earlier target may have taken this one with it, when one lies inside the other.
    if (!present(target)) continue;
    // The added "/" keeps /home/a/.wine2 from counting as inside /home/a/.wine. Targets outside
    // the prefix are measured against the home folder, and those outside both are refused by the
    // test below.
    const fs::path base = target.string().rfind(prefix.string() + "/", 0) == 0 ? prefix : fs::path(home());
    try {
      if (passes_through_link(base, target)) {
        log_error("Попытка удалить запрещенную директорию " + target.string() +
                  " заблокирована! Удаление корневых директорий запрещено в целях безопасности");
        continue;
      }
      if (real_dir(target)) {
        // Asked only for real folders, which are deleted with all their contents; a file or link
        // is removed singly without it.
        if (!_is_safe_to_remove_dir(target.string())) {
          log_error("Попытка удалить запрещенную директорию " + target.string() +
                    " заблокирована! Удаление корневых директорий запрещено в целях безопасности");
          continue;
        }
        fs::remove_all(target);
        log_info("  Удалена директория: " + target.string());
      } else {
        fs::remove(target);
        log_info("  Удален файл: " + target.string());
      }
      // Reached only after a deletion that did not throw; refused and failed targets are not
      // counted, and the loop goes on with the next one.
      ++removed;
    } catch (const std::exception& e) {
      log_warning("  ОШИБКА удаления " + target.string() + ": " + e.what());
    }
  }

  const fs::path cache = fs::path(home()) / ".cache" / "winetricks" / component_id;
  if (real_dir(cache) && _is_safe_to_remove_dir(cache.string())) {
    // Errors are swallowed through the error code, since leftovers in the cache have no bearing on
    // whether the component is removed.
    std::error_code ec;
    fs::remove_all(cache, ec);
    log_info("[WINETRICKS] Удалён кэш компонента: " + cache.string());
  }
  ::sync();
  // The status check decides, not the number of deletions: nothing removed can still be a success,
  // and many removals still fail if the component is detected afterwards. On failure the status
  // tag is left as it was.
  if (!check_status(component_id, config)) {
    if (removed > 0)
      log_info("Компонент " + name + " успешно удален (удалено " + std::to_string(removed) + " элементов)");
    else
      log_info("Компонент " + name + " не найден (возможно, уже удален)");
    _update_status(component_id, ComponentTag::missing);
    return true;
  }
  log_error("Компонент " + name + " не удален (проверка статуса не подтвердила удаление)");
  return std::nullopt;
}

}  // namespace qvt
