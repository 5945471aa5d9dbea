/*
 * Switches the listed DXVK DLLs of a Wine prefix off and on again, and reports whether they are
 * off. Install and uninstall go through dispatch, which picks switch_off or switch_on from the
 * record's operation type and mode; both start from read_setup, which turns the record into
 * checked paths. Apart from the status tags the state lives on disk: a renamed DLL marks the
 * toggle as applied, and a dated folder in the prefix root holds the copies. Switching on works
 * from such a folder, so it depends on an earlier switch-off having made one.
 */
#include "handlers/wine/wine_config_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/platform/atomic_write.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"
#include "utils/components/component_utils.h"
#include "utils/components/wine_builtin_dll.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// The facts of one toggle record as read_setup leaves them: a non-empty DLL list and a folder
// already proved to lie inside the prefix. Both switch directions and the status test build their
// paths from it, so they agree on which names to look at.
struct DllSetup {
  fs::path prefix;
  fs::path folder;
  std::vector<std::string> dlls;
  std::string suffix;
  // Zero or a negative value turns the size test in switch_off off; the marker test for Wine's own
  // builds still applies.
  long long min_size = DXVK_MIN_SIZE;
  // The start of the backup folder names. switch_off puts a time stamp after it and switch_on
  // searches by it, so a changed stem hides older backups.
  std::string stem;
};

// Looks at the entry itself, so a symbolic link is not regular even when it points to a regular
// file. An entry that cannot be read gives false.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

// Counts whatever occupies the name, a dangling link included, because a plain existence test
// would follow the link and report nothing there.
bool wine_config_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// True when `inner` (resolved) lies in or below `outer` (resolved).
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  // Resolves links in the part of the path that exists, so a folder linked to a place outside the
  // prefix is judged by its target and not by its spelling.
  const fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  // With b as /p, /p/drive_c gives "drive_c" and /p itself gives ".", which both pass; /q gives
  // "../q", whose first part is ".." and fails.
  auto rel = a.lexically_relative(b);
  return !rel.empty() && *rel.begin() != "..";
}

// A directory starting with "drive_c" is taken from the prefix root, another one from the Windows
// folder: "system32" becomes <prefix>/drive_c/windows/system32. Joining an absolute path would
// discard the prefix altogether, which is why read_setup tests the result with lies_within.
fs::path dll_folder(const fs::path& prefix, const Json& config) {
  const ComponentRecord record(config);
  const std::string dir = record.dll_directory();
  if (dir.rfind("drive_c", 0) == 0) return prefix / dir;
  return prefix / "drive_c" / "windows" / dir;
}

// The prefix and DLL folder of a toggle record; nothing (with the error lines)
// when one is missing. `quiet` leaves out all but the missing-prefix line.
std::optional<DllSetup> read_setup(const std::string& id, const Json& config, bool quiet) {
  const ComponentRecord record(config);
  DllSetup s;
  const std::string prefix = record.wineprefix_path();
  if (prefix.empty()) {
    log_error("Ошибка: wineprefix_path не указан в конфигурации");
    if (!quiet) log_error("Ошибка: WINEPREFIX не получен для " + id);
    return std::nullopt;
  }
  s.prefix = expand_user_path(prefix);
  s.dlls = record.dll_list();
  if (s.dlls.empty()) {
    if (!quiet) log_error("Ошибка: dll_list не указан в конфигурации компонента " + id);
    return std::nullopt;
  }
  s.folder = dll_folder(s.prefix, config);
  std::error_code ec;
  // The folder must be a folder of this prefix, not a way out of it.
  if (!fs::is_directory(s.folder, ec) || !lies_within(s.folder, s.prefix)) {
    if (!quiet) log_error("Директория с DLL не найдена: " + s.folder.string());
    return std::nullopt;
  }
  s.suffix = record.disabled_suffix();
  s.min_size = record.min_size();
  s.stem = record.backup_dir(id);
  return s;
}

// Copies a file as a whole (times and mode kept) for the account that gets
// what the program makes; never through a link at the target.
void copy_keeping_times(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) throw std::runtime_error("не удалось открыть " + from.string());
  std::ostringstream content;
  content << in.rdbuf();
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw std::runtime_error("не удалось прочитать " + from.string());
  AtomicWriteOptions options;
  // The mask keeps the permission, set-id and sticky bits and drops the file type bits that
  // st_mode also carries.
  options.mode = st.st_mode & 07777;
  options.times = std::array<struct timespec, 2>{st.st_atim, st.st_mtim};
  if (auto owner = get_handover_owner()) {
    options.owner_uid = owner->uid;
    options.owner_gid = owner->gid;
  }
  std::string error;
  // A failed write becomes an exception, which the loops of switch_off and switch_on catch for
  // each DLL, so one bad file does not stop the others.
  if (!write_file_atomic(to, content.str(), options, &error)) throw std::runtime_error(error);
}

// A backup folder of this stem: "<stem>_YYYYmmdd_HHMMSS" exactly.
bool is_backup_of(const std::string& name, const std::string& stem) {
  // The tail has 16 characters: "_20240131_235959" is 1 + 8 + 1 + 6, with the underscores at
  // positions 0 and 9. The exact length keeps a longer stem that merely begins with this one from
  // matching.
  if (name.size() != stem.size() + 16 || name.compare(0, stem.size(), stem) != 0) return false;
  const std::string tail = name.substr(stem.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const bool ok = (i == 0 || i == 9) ? tail[i] == '_' : (tail[i] >= '0' && tail[i] <= '9');
    if (!ok) return false;
  }
  return true;
}

// Wine's own DLLs that a switch-off once renamed are no DXVK switched off.
bool toggle_applied(const std::string& id, const Json& config) {
  // Quiet, because a status query on a prefix without the DLL folder is an ordinary case and
  // should not fill the log.
  auto s = read_setup(id, config, true);
  if (!s) return false;
  // One renamed DLL is enough, matching switch_off, which also succeeds when at least one DLL was
  // switched.
  return std::any_of(s->dlls.begin(), s->dlls.end(), [&](const std::string& dll) {
    const fs::path off = s->folder / (dll + s->suffix);
    return wine_config_present(off) && !is_wine_builtin_dll(off.string());
  });
}

// What this handler throws goes on to the installer, which reports it.
void pass_wine_config_failure_on(const std::exception&) { throw; }

}  // namespace

WineConfigHandler::WineConfigHandler(HandlerOptions options, std::function<std::time_t()> now)
    : ComponentHandler(std::move(options)), now_(std::move(now)) {
  // The lambda captures nothing, so the hook does not depend on this object and stays usable after
  // the handler is destroyed.
  set_wine_config_status_hook([](const std::string& id, const Json& record) {
    return ComponentRecord(record).operation_type() == "dxvk_toggle" && toggle_applied(id, record);
  });
}

WineConfigHandler::~WineConfigHandler() = default;

void WineConfigHandler::_update_status(const std::string& component_id, ComponentTag status) {
  if (auto* sink = status_manager()) sink->set(component_id, status);
}

bool WineConfigHandler::check_status(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  if (record.operation_type() != "dxvk_toggle") return false;
  return toggle_applied(component_id, config);
}

bool WineConfigHandler::install(const std::string& component_id, const Json& config) {
  if (check_status(component_id, config)) return true;
  _update_status(component_id, ComponentTag::installing);
  return run_in_frame("WineConfigHandler", "install", component_id, pass_wine_config_failure_on,
                      [&] { return dispatch(component_id, config, true); });
}

bool WineConfigHandler::uninstall(const std::string& component_id, const Json& config) {
  _update_status(component_id, ComponentTag::removing);
  return run_in_frame("WineConfigHandler", "uninstall", component_id, pass_wine_config_failure_on,
                      [&] { return dispatch(component_id, config, false); });
}

std::optional<bool> WineConfigHandler::dispatch(const std::string& id, const Json& config, bool installing) {
  const ComponentRecord record(config);
  const std::string type = record.operation_type();
  // Logs the reason and returns nothing, which tells the frame that the operation ended on an
  // error. A plain false is different: there the method has already set its own status.
  auto fail = [&](const std::string& line, bool warning) -> std::optional<bool> {
    if (warning)
      log_warning(line);
    else
      log_error(line);
    return std::nullopt;
  };
  if (type == "dxvk_toggle") {
    // "enable" swaps the directions: install switches on, removal off.
    const bool disable_mode = record.operation_mode() != "enable";
    // A mode other than "enable", an empty one included, counts as disable. For example, removal
    // in disable mode compares false with true and so runs switch_on.
    return installing == disable_mode ? switch_off(id, config) : switch_on(id, config);
  }
  if (type == "dll_override") return fail("DLL override операция пока не реализована для " + id, true);
  if (type == "registry_setting") return fail("Registry setting операция пока не реализована для " + id, true);
  if (type == "wine_env_var") return fail("Wine env var операция пока не реализована для " + id, true);
  if (type.empty())
    return fail("Ошибка: компонент " + id + " не имеет operation_type", false);
  return fail("Неизвестный тип операции: " + type, false);
}

std::optional<bool> WineConfigHandler::switch_off(const std::string& id, const Json& config) {
  auto s = read_setup(id, config, false);
  if (!s) return std::nullopt;
  // Read once before the loop, so all copies of a run land in the same folder.
  const std::time_t now = now_ ? now_() : std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  // The name must keep the form is_backup_of accepts, for example <stem>_20240131_235959, or
  // switch_on will not find the folder.
  const fs::path backup = s->prefix / (s->stem + "_" + stamp);
  bool backup_ready = false;

  int switched = 0;
  int skipped = 0;
  for (const auto& name : s->dlls) {
    const fs::path dll = s->folder / name;
    const fs::path off = s->folder / (name + s->suffix);
    try {
      // A missing DLL or a link is passed over without being counted, so the final warning speaks
      // of skipped files only for those that failed the size or marker test.
      if (!is_regular(dll)) continue;
      // Wine's own Direct3D: its PE builds pass any size test, so the marker tells.
      if ((s->min_size > 0 && static_cast<long long>(fs::file_size(dll)) < s->min_size) ||
          is_wine_builtin_dll(dll.string())) {
        ++skipped;
        continue;
      }
      // A rename replaces a file already at the target name, so stopping here keeps the one that
      // was put aside earlier.
      if (wine_config_present(off)) {
        ++switched;
        continue;
      }
      // Made at the first copy; a run within the same second reuses it.
      if (!backup_ready) {
        std::error_code ec;
        // create_directory returns false without an error when the folder is already there; the
        // second test accepts that case but refuses a link or a plain file under the name.
        if (!fs::create_directory(backup, ec) && !fs::is_directory(fs::symlink_status(backup, ec)))
          throw std::runtime_error("не удалось создать " + backup.string());
        fix_permissions(backup.string(), false);
        backup_ready = true;
      }
      // The copy must come before the rename. If it throws, the DLL is still under its own name
      // and nothing has been switched; the other order could leave a renamed DLL without a backup,
      // which switch_on would not restore.
      copy_keeping_times(dll, backup / name);
      fs::rename(dll, off);
      if (wine_config_present(off) && !wine_config_present(dll)) {
        ++switched;
        log_info("DLL отключен: " + name);
      } else {
        log_error("Ошибка: файл " + name + " не переименован корректно");
      }
    } catch (const std::exception& e) {
      log_error("Ошибка при отключении " + name + ": " + e.what());
    }
  }
  // A partial result counts as success, and the log line shows the share, such as 2 из 4.
  if (switched > 0) {
    log_info("Отключено DLL: " + std::to_string(switched) + " из " + std::to_string(s->dlls.size()));
    _update_status(id, ComponentTag::ok);
    return true;
  }
  log_warning(skipped > 0 ? "DLL не найдены для отключения (пропущено " + std::to_string(skipped) + " файлов)"
                          : std::string("DLL не найдены для отключения"));
  // Sets the status here and returns false, since finding nothing to switch is an outcome and not
  // an error for the frame to handle.
  _update_status(id, ComponentTag::missing);
  return false;
}

std::optional<bool> WineConfigHandler::switch_on(const std::string& id, const Json& config) {
  auto s = read_setup(id, config, false);
  if (!s) return std::nullopt;
  std::vector<std::string> backups;
  // This iterator throws when the prefix cannot be listed, and no try block here catches it, so
  // the exception leaves the method.
  for (const auto& entry : fs::directory_iterator(s->prefix)) {
    std::error_code ec;
    const std::string name = entry.path().filename().string();
    // The entry itself must be a folder; a link with a fitting name is not taken as a backup.
    if (fs::is_directory(entry.symlink_status(ec)) && is_backup_of(name, s->stem)) backups.push_back(name);
  }
  if (backups.empty()) {
    log_error("Резервные копии не найдены");
    return std::nullopt;
  }
  // Comparing names as text gives the newest because the stem is the same and the stamp has a
  // fixed width with the year first: _20240131_235959 sorts before _20240201_000000. The file
  // times of the folders play no part.
  const fs::path newest = s->prefix / *std::max_element(backups.begin(), backups.end());

  int restored = 0;
  for (const auto& name : s->dlls) {
    const fs::path dll = s->folder / name;
    const fs::path off = s->folder / (name + s->suffix);
    const fs::path copy = newest / name;
    try {
      // Both the renamed DLL and its copy in the newest folder are needed. A DLL held only by an
      // older backup stays switched off.
      if (!wine_config_present(off) || !is_regular(copy)) continue;
      // The content comes from the backup and not from the renamed file, which stays in place as a
      // fallback until the restored DLL has been seen.
      copy_keeping_times(copy, dll);
      if (!wine_config_present(dll)) {
        log_error("Ошибка: файл " + name + " не восстановлен");
        continue;
      }
      // Removing the renamed file is what ends the switched-off state, since toggle_applied looks
      // for that name.
      fs::remove(off);
      if (!wine_config_present(off) && wine_config_present(dll)) {
        ++restored;
        log_info("DLL восстановлен: " + name);
      } else {
        log_error("Ошибка: файл " + name + " не восстановлен корректно");
      }
    } catch (const std::exception& e) {
      log_error("Ошибка при восстановлении " + name + ": " + e.what());
    }
  }
  if (restored > 0) {
    log_info("Восстановлено DLL: " + std::to_string(restored) + " из " + std::to_string(s->dlls.size()));
    // The tag describes the toggle and not the DLLs: with them back in place, the switch-off is no
    // longer applied.
    _update_status(id, ComponentTag::missing);
    return true;
  }
  log_error("Не удалось восстановить DLL");
  return std::nullopt;
}

}  // namespace qvt
