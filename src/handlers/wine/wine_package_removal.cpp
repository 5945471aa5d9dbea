// Removal of a Wine build installed from a Debian package: the package state
// first (a broken package is installed again from its .deb so its scripts can
// run), the package system repaired, the package removed, then configured
// folders and paths cleaned; when the package manager fails, forced dpkg and
// apt removal and deleting the files by hand follow. The installed test decides.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "handlers/removal_guard.h"
#include "handlers/wine/wine_package_handler.h"
#include "handlers/wine/wine_processes.h"
#include "core/text/package_name.h"
#include "core/platform/paths.h"
#include "core/platform/real_user.h"
#include "core/text/strings.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Only the process type is set; the other options keep their defaults. The removal passes
// "install" for the repeated .deb install, its follow-up and apt --fix-broken, and "remove" for
// the other commands.
RunCommandOptions file_and_terminal(const std::string& type) {
  RunCommandOptions o;
  o.process_type = type;
  return o;
}

// The keep-conffile options go between head and tail because the tail may start with "--". After
// that mark apt would read them as package names: apt-get purge -y, then the options, then -- and
// the package.
std::vector<std::string> apt(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), APT_KEEP_CONFFILES.begin(), APT_KEEP_CONFFILES.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// symlink_status looks at the link itself, so a link whose target is gone still counts as present
// and can be deleted. Plain fs::exists would report it as absent and leave it behind.
bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The path with its parent folder's links resolved; empty when that fails.
fs::path with_real_parent(const fs::path& path) {
  // The last name stays unresolved on purpose: when it is a link, the link is deleted and not its
  // target. With /home/ann/.cache linked to /data, /home/ann/.cache/wine becomes /data/wine. A
  // path ending in a slash has no file name and gives the empty path, which callers skip.
  std::error_code ec;
  const fs::path parent = fs::weakly_canonical(path.parent_path(), ec);
  if (ec || path.filename().empty()) return {};
  return parent / path.filename();
}

// A comparison of normalised text that reads no disk, so both paths must already have their links
// resolved. With folder /home/ann/ the prefix is "/home/ann/": /home/ann/.wine passes, while
// /home/ann itself and /home/anna/x do not. The root folder contains nothing by this test.
bool strictly_inside(const fs::path& path, const fs::path& folder) {
  const std::string p = path.lexically_normal().string();
  std::string f = folder.lexically_normal().string();
  while (f.size() > 1 && f.back() == '/') f.pop_back();
  return f.size() > 1 && p.size() > f.size() + 1 && p.rfind(f + "/", 0) == 0;
}

// Under root this is the uid of the account the program works for, so {uid} in a cleanup path does
// not turn into 0. Without such an account, or without root, it is the process's own uid.
uid_t real_user_uid() {
  if (::geteuid() == 0)
    if (auto account = get_real_user_account()) return account->uid;
  return ::getuid();
}

}  // namespace

// The table header of dpkg -l is skipped because its lines begin with characters such as "|" or
// "+", which are no desired action. Without any package line the answer is "not_in_dpkg".
std::string package_state_from_listing(const std::string& listing) {
  for (const auto& raw : split(trim(listing), '\n')) {
    const std::string line = trim_right(raw);
    if (line.size() < 2) continue;
    // A package line: desired action, status and the error flag in columns 1-3.
    const char desired = line[0];
    const char status = line[1];
    // Trimming can take away a blank third column, so a missing one is read as no flag.
    const char flag = line.size() > 2 ? line[2] : ' ';
    // "rR": the reinstall-required flag right after the desired action.
    if (std::string_view("uihrp").find(desired) == std::string_view::npos ||
        std::string_view("ncHUFWtiR").find(status) == std::string_view::npos || (flag != ' ' && flag != 'R'))
      continue;
    if (status == 'R') return "broken";
    // The broken cases are tested before "installed" because "iiR" also has the status i. So "iU"
    // and "iF" are broken, "ii" is installed, and "rc", a removed package with its configuration
    // left, falls through to "not_in_dpkg".
    if (flag == 'R' || std::string_view("UFHWt").find(status) != std::string_view::npos) return "broken";
    if (status == 'i') return "installed";
    return "not_in_dpkg";
  }
  return "not_in_dpkg";
}

std::string WinePackageHandler::_check_package_state(const std::string& package_name) {
  // An invalid name never reaches the command line. "unknown" is kept for a dpkg that timed out or
  // did not run to its end; a non-zero exit code means dpkg does not list the package.
  if (!is_valid_package_name(package_name)) return "not_in_dpkg";
  ChildRun run = ChildProcess::run({"dpkg", "-l", "--", package_name}, settings_.package_list_limit);
  if (!run.exited()) {
    log_error("[UNINSTALL] Ошибка проверки состояния пакета: " +
              (run.end == ChildRun::End::timed_out ? std::string("таймаут") : run.error));
    return "unknown";
  }
  if (run.exit_code != 0) return "not_in_dpkg";
  return package_state_from_listing(run.out);
}

// The result is absolute, so it does not depend on the working folder and dpkg cannot take it for
// an option. A folder or a missing file gives nothing; a link to a regular file is accepted.
std::optional<std::string> WinePackageHandler::_find_package_file(const std::string&, const Json& config) const {
  const ComponentRecord record(config);
  const std::string value = record.package_file_text();
  if (value.empty()) return std::nullopt;
  fs::path path = value;
  if (path.is_relative()) path = fs::path(kelmora_dir().empty() ? get_kelmora_dir() : kelmora_dir()) / path;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  return fs::absolute(path).string();
}

bool WinePackageHandler::_is_removable_wine_dir(const std::string& dir_path) const {
  if (_is_safe_to_remove_dir(dir_path)) return true;
  if (dir_path.empty()) return false;
  std::error_code ec;
  // Links are resolved before the folder names are compared, so /opt/wine-x linked to /etc is
  // judged as /etc and refused. Parts that do not exist yet are kept as written.
  const fs::path real = fs::weakly_canonical(expand_user_path(dir_path), ec);
  if (ec) return false;
  auto part = real.begin();
  // Walks the parts "/", "opt" and the next name, testing for the end before each read. A bare
  // /opt ends at the third step and is refused.
  if (part == real.end() || *part != "/" || ++part == real.end() || *part != "opt" || ++part == real.end())
    return false;
  const std::string folder = part->string();
  // The name needs something after the five characters of "wine-": /opt/wine-9.0 and
  // /opt/wine-9.0/bin pass, /opt/wine- and /opt/wine do not.
  return folder.starts_with("wine-") && folder.size() > 5;
}

// A failed deletion is logged and the loop goes on with the next entry. False means that nothing
// was deleted, which also covers the case where nothing was there.
bool WinePackageHandler::_force_remove_files(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  log_info("[UNINSTALL] Принудительное удаление файлов компонента " + component_id + "...");
  std::vector<std::string> paths = record.check_paths();
  if (paths.empty() && !record.path().empty()) paths.push_back(record.path());
  bool removed = false;
  for (const auto& entry : paths) {
    // A check path goes only from a folder the guard allows, judged by its real path.
    const fs::path target = with_real_parent(expand_user_path(entry));
    if (target.empty() || !exists_no_follow(target)) continue;
    // The parent is judged, not the entry: /opt/wine-9.0/bin/wine passes through
    // /opt/wine-9.0/bin, while /opt/wine-9.0 itself passes only if the base guard allows /opt.
    if (!_is_removable_wine_dir(target.parent_path().string())) {
      log_warning("[UNINSTALL] Путь вне разрешённых папок не удаляется: " + entry);
      continue;
    }
    std::error_code ec;
    // The kind is read before the deletion, since it is needed for the log afterwards. A link to a
    // folder counts as a file here, and remove_all takes only the link.
    const bool folder = fs::is_directory(fs::symlink_status(target, ec));
    fs::remove_all(target, ec);
    if (ec) {
      log_warning("[UNINSTALL] Ошибка удаления " + target.string() + ": " + ec.message());
      continue;
    }
    log_info((folder ? "[UNINSTALL] Удалена директория: " : "[UNINSTALL] Удален файл: ") + target.string());
    removed = true;
  }
  // Here each folder is judged itself, not its parent. Folders that went with the check paths
  // above are skipped as absent.
  for (const auto& entry : record.uninstall_dirs()) {
    if (!_is_removable_wine_dir(entry)) continue;
    const std::string path = expand_user_path(entry);
    std::error_code ec;
    // Judged by its real path, removed at it.
    const fs::path target = _is_safe_to_remove_dir(entry) ? fs::path(path) : fs::weakly_canonical(path, ec);
    if (ec || !exists_no_follow(target)) continue;
    fs::remove_all(target, ec);
    if (ec) {
      log_warning("[UNINSTALL] Ошибка удаления " + target.string() + ": " + ec.message());
      continue;
    }
    log_info("[UNINSTALL] Удалена директория из uninstall_dirs: " + target.string());
    removed = true;
  }
  return removed;
}

// The missing status is set only after the installed test no longer finds the component; on false
// the status is left alone so the caller can try the next method. The flush and the pause let the
// deletions settle before the test.
bool WinePackageHandler::confirm_removed(const std::string& component_id, const Json& config) {
  ::sync();
  pause(300ms);
  if (check_status(component_id, config)) return false;
  _update_status(component_id, ComponentTag::missing);
  return true;
}

void WinePackageHandler::remove_cleanup_paths(const Json& config) {
  const ComponentRecord record(config);
  const std::string uid = std::to_string(real_user_uid());
  // The home folder is resolved too, because the entries are compared with it by their real
  // parents. An unresolved home that is itself a link would make every entry look outside.
  const fs::path home = fs::weakly_canonical(expand_user_path("~"));
  for (const auto& entry : record.uninstall_cleanup_paths()) {
    std::string text = entry;
    replace_all(text, "{uid}", uid);
    // Read from the text before expansion, as the expanded path no longer shows the tilde.
    const bool in_home = text.starts_with("~");
    fs::path path = expand_user_path(text);
    if (in_home) {
      // Root deletes here for the user: a link the user made must not aim it elsewhere.
      path = with_real_parent(path);
      // For ~/.local/share/x with .local linked to /srv, the path becomes /srv/share/x and is
      // refused. The home folder itself is refused as well.
      if (path.empty() || !strictly_inside(path, home)) {
        if (exists_no_follow(expand_user_path(text)))
          log_warning("[UNINSTALL] Путь ведёт за пределы домашней папки, не удаляется: " + text);
        continue;
      }
    }
    if (!exists_no_follow(path)) continue;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return;
    log_info("[UNINSTALL] Удалён путь: " + path.string());
  }
}

bool WinePackageHandler::uninstall(const std::string& component_id, const Json& config) {
  // The frame receives a pointer into this string, so it must live until the call returns.
  const std::string failure = "[ERROR] Ошибка удаления " + component_id;
  return run_in_frame("WinePackageHandler", "uninstall", component_id, failure.c_str(),
                      [&] { return uninstall_steps(component_id, config); });
}

// Returns true or nothing, never false: every failed removal ends as nothing and leaves the status
// to the frame.
std::optional<bool> WinePackageHandler::uninstall_steps(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  const std::string name = record.name(component_id);
  _update_status(component_id, ComponentTag::removing);
  pause(100ms);
  universal_print("Удаление компонента: " + name, {"analysis", "INFO", true});

  // The name is checked before processes are stopped or a package command runs, so a record with a
  // bad name leaves the system untouched.
  const auto package = checked_package_name(component_id, config);
  if (!package) return std::nullopt;

  std::vector<std::string> processes;
  if (_is_leaf_component(component_id)) {
    processes = catalog_processes_to_stop(component_id);
  } else {
    const auto all = _collect_all_processes_for_stop(component_id);
    processes.assign(all.begin(), all.end());
  }
  if (!processes.empty()) _stop_processes(processes, 30);

  const std::string method = record.package_install_method();
  log_info("[UNINSTALL] Проверка состояния пакета " + *package + " перед удалением...");
  const std::string state = _check_package_state(*package);
  const RunCommandOptions install_type = file_and_terminal("install");
  const RunCommandOptions remove_type = file_and_terminal("remove");

  // The installed test must also succeed, since a reinstall makes sense only while files are left.
  // "unknown" is not treated as broken and goes straight to the repair.
  if ((state == "broken" || state == "not_in_dpkg") && check_status(component_id, config)) {
    log_info("[UNINSTALL] Пакет " + *package +
             " в сломанном состоянии, но файлы существуют. Пробуем переустановить перед удалением...");
    if (auto deb = _find_package_file(component_id, config)) {
      log_info("[UNINSTALL] Найден .deb файл: " + *deb + ", переустанавливаем...");
      // dpkg knows no "--force-reinstreq" (it refuses the whole command);
      // installing over a package that requires reinstallation needs no force.
      if (_run_process({"dpkg", "--force-confdef", "--force-confold", "-i", *deb}, install_type) == 0) {
        log_info("[UNINSTALL] Пакет переустановлен, исправляем зависимости...");
        // apt can fetch missing dependencies, dpkg can only finish configuring what is unpacked.
        // The exit code is not read, because the general repair below runs in either case.
        if (method == "apt")
          _run_process(apt({"apt", "--fix-broken", "install", "-y"}, {}), install_type);
        else
          _run_process({"dpkg", "--configure", "-a"}, install_type);
      } else {
        log_warning("[UNINSTALL] Переустановка не удалась, пробуем удалить файлы вручную...");
      }
    } else {
      // Neither this case nor a failed reinstall ends the removal: the repair and the normal
      // removal are still tried, and deletion by hand comes only after they fail.
      log_warning("[UNINSTALL] .deb файл не найден, пробуем удалить файлы вручную...");
    }
  }

  // An interrupted or half-configured package can block the removal of another, so the repair runs
  // for every state. Its failure does not stop the removal.
  if (method == "apt") {
    if (_run_process(apt({"apt", "--fix-broken", "install", "-y"}, {}), install_type) == 0) {
      log_info("[UNINSTALL] Состояние пакетов исправлено через apt --fix-broken install");
    } else {
      log_info("[UNINSTALL] apt --fix-broken не помог. Пробуем dpkg --configure -a...");
      if (_run_process({"dpkg", "--configure", "-a"}, remove_type) == 0)
        log_info("[UNINSTALL] Состояние пакетов исправлено через dpkg --configure -a");
    }
  } else {
    log_info("[UNINSTALL] Для dpkg используем только dpkg --configure -a...");
    if (_run_process({"dpkg", "--configure", "-a"}, remove_type) == 0)
      log_info("[UNINSTALL] Состояние пакетов исправлено через dpkg --configure -a");
  }

  // dpkg --remove keeps configuration files, and the package then shows as "rc", which the state
  // check reads as "not_in_dpkg"; purge deletes them too.
  const int code = method == "dpkg" ? _run_process({"dpkg", "--remove", "--", *package}, remove_type)
                                    : _run_process(apt({"apt-get", "purge", "-y"}, {"--", *package}), remove_type);
  if (code == 0) {
    log_info("Пакет " + name + " удален успешно");
    for (const auto& entry : record.uninstall_dirs()) {
      if (!_is_removable_wine_dir(entry)) {
        log_error("Попытка удалить запрещенную директорию " + entry +
                  " заблокирована! Удаление корневых директорий запрещено в целях безопасности");
        continue;
      }
      std::error_code ec;
      const std::string path = expand_user_path(entry);
      const fs::path target = _is_safe_to_remove_dir(entry) ? fs::path(path) : fs::weakly_canonical(path, ec);
      if (ec || !exists_no_follow(target)) continue;
      fs::remove_all(target, ec);
      // A folder that cannot be deleted only gives a warning; the installed test below decides the
      // result.
      if (ec)
        log_warning("  Ошибка удаления директории " + entry + ": " + ec.message());
      else
        log_info("  Удалена директория: " + entry);
    }
    remove_cleanup_paths(config);
    // After a zero exit code this test is final: the forced methods below run only when the
    // package manager itself failed.
    if (confirm_removed(component_id, config)) return true;
    log_error("Пакет " + name + " не удален (проверка статуса не подтвердила удаление)");
    return std::nullopt;
  }

  log_warning("[UNINSTALL] Ошибка при удалении пакета " + *package + " (код: " + std::to_string(code) + ")");
  log_info("[UNINSTALL] Пробуем альтернативные методы удаления...");
  // Both halves must hold, in this order: if nothing could be deleted by hand, the installed test
  // is not repeated and the answer is false.
  auto files_left = [&](const std::string& message) {
    log_warning(message);
    return _force_remove_files(component_id, config) && confirm_removed(component_id, config);
  };
  // The force option lets dpkg remove a package marked as requiring reinstallation, which it
  // otherwise refuses. apt-get is tried only when this fails too.
  if (_run_process({"dpkg", "--remove", "--force-remove-reinstreq", "--", *package}, remove_type) == 0) {
    log_info("[UNINSTALL] Пакет " + *package + " удален из dpkg через dpkg --remove --force-remove-reinstreq");
    if (confirm_removed(component_id, config)) return true;
    if (files_left("[UNINSTALL] Пакет удален из dpkg, но файлы остались. Удаляем вручную...")) return true;
  } else {
    log_info("[UNINSTALL] dpkg --remove не помог. Пробуем apt-get remove --force-yes...");
    if (_run_process(apt({"apt-get", "remove", "--force-yes", "-y"}, {"--", *package}), remove_type) == 0) {
      log_info("[UNINSTALL] Пакет " + *package + " удален через apt-get remove --force-yes");
      if (confirm_removed(component_id, config)) return true;
      if (files_left("[UNINSTALL] Пакет удален, но файлы остались. Удаляем вручную...")) return true;
    }
  }
  // Also reached when a forced removal succeeded but its files_left call did not, so deletion by
  // hand can run twice. The second run counts only if it deletes something more.
  if (files_left("[UNINSTALL] Все методы удаления не сработали, пробуем принудительно удалить файлы..."))
    return true;
  log_error("Удаление пакета " + name + " не удалось");
  return std::nullopt;
}

}  // namespace qvt
