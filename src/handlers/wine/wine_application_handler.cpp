/*
 * Installs and removes Windows applications in a Wine prefix, either by copying a prepared tree
 * from a folder or archive or by running an installer under wine. `install` may copy first and
 * then branches on the install method; in both branches `check_status`, not the copy or the exit
 * code, decides success. The member `wineprefix` is shared state: a record with its own prefix
 * overwrites it, and the later steps read it. Copies from a folder and from an archive both finish
 * with the owner and mode pass over the prefix. Removal stops the application's processes first
 * and then deletes the listed paths.
 */
#include "handlers/wine/wine_application_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/transfer/download_url.h"
#include "core/process/user_command.h"
#include "handlers/listed_paths_removal.h"
#include "handlers/wine/wine_processes.h"
#include "handlers/wine/winetricks_manager.h"
#include "core/platform/path_within.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"
#include "core/text/shell_quote.h"
#include "core/text/strings.h"
#include "core/platform/user_home_file.h"
#include "utils/components/component_utils.h"
#include "utils/kits/tar/tar_extract.h"

namespace qvt {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The cast truncates towards zero, so 58.8 is reported as 58 and a stage does not show a percent
// it has not reached.
int whole(double value) { return static_cast<int>(value); }

std::string minutes_seconds(WineApplicationHandler::Clock::time_point since) {
  const long long total =
      std::chrono::duration_cast<std::chrono::seconds>(WineApplicationHandler::Clock::now() - since).count();
  // Minutes are not rolled into hours: 125 seconds gives "2м 5с" and 3725 seconds gives "62м 5с".
  return std::to_string(total / 60) + "м " + std::to_string(total % 60) + "с";
}

// realpath resolves every link but needs the whole path to exist; nothing comes back otherwise,
// which is why `real_path_so_far` climbs to an existing parent first.
std::optional<std::string> real_path(const fs::path& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// The real path of `path`, or of its deepest existing parent with the rest added.
std::string real_path_so_far(const fs::path& path) {
  fs::path existing = path;
  fs::path rest;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link counts as existing even when its target
  // does not. With only /home/u/.wine present, /home/u/.wine/drive_c/new climbs two levels and
  // leaves drive_c/new in `rest`. The has_relative_path test ends the climb at the root or at an
  // empty path.
  while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  auto real = real_path(existing);
  fs::path out = real ? fs::path(*real) : existing;
  if (!rest.empty()) out /= rest;
  // Joining a file name to the empty `rest` leaves a trailing slash ("new/"), which normalising
  // keeps. It is stripped so that equal folders give equal text, while a lone "/" stays as it is.
  std::string text = out.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The owner of a handed-over tree: the real user as root, else this account.
std::optional<AccountInfo> tree_owner() {
  // Falls through in order: the real user when running as root, the account of the effective uid,
  // then the bare ids without a name. The last step means that an account missing from the user
  // database still yields an owner.
  if (::geteuid() == 0)
    if (auto user = get_real_user_account()) return user;
  if (auto own = lookup_account(::geteuid())) return own;
  AccountInfo self;
  self.uid = ::geteuid();
  self.gid = ::getegid();
  return self;
}

// One pass over a tree. Entries are reached by name relative to an open directory descriptor, so a
// parent folder renamed or replaced during the walk cannot redirect the change to another place.
// `failures` adds up over the whole recursion.
struct OwnerPass {
  const AccountInfo& owner;
  int failures = 0;

  void failed(const std::string& path, int err) {
    // Only the first 20 failures are logged one by one, but all are counted. With 25 failures the
    // log gets 20 lines, and `_set_extracted_files_permissions` reports the remaining 5 as a
    // number.
    if (++failures <= 20) log_warning("Не удалось изменить владельца или права: " + path + ": " + std::strerror(err));
  }
  // Owner and mode of one entry; a link keeps its mode and never leads anywhere.
  void walk(int dir_fd, const std::string& dir_path, int depth) {
    // Each level keeps its directory descriptor open while its children are walked, so this limit
    // bounds open descriptors as well as stack depth. The root is depth 0.
    if (depth > 256) return;
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is
    // spent on the listing, so `dir_fd` stays usable for the calls on the entries below.
    const int listing = ::dup(dir_fd);
    if (listing < 0) return failed(dir_path, errno);
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
      ::close(listing);
      return failed(dir_path, errno);
    }
    // All names are read before any entry is touched, so the listing is closed before the
    // recursion starts and does not hold a second descriptor per level.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    ::closedir(dir);
    for (const auto& name : names) {
      const std::string path = dir_path + "/" + name;
      struct stat st {};
      if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        failed(path, errno);
        continue;
      }
      // Three cases: a directory gets 0755 and is entered, a regular file gets 0644, and anything
      // else, links included, gets a new owner but no new mode.
      if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW with O_DIRECTORY makes the open fail if the entry was swapped for a link or a
        // file after fstatat looked at it.
        const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          failed(path, errno);
          continue;
        }
        // The mode is set only if the owner change worked, so one entry adds at most one failure
        // here. The walk into the directory goes on in either case.
        if (::fchown(sub, owner.uid, owner.gid) != 0 || ::fchmod(sub, 0755) != 0) failed(path, errno);
        walk(sub, path, depth + 1);
        ::close(sub);
      } else if (S_ISREG(st.st_mode)) {
        // O_PATH gets a handle on the file without opening it for reading, so a file this account
        // may not read can still be handled, and an entry swapped for a FIFO cannot block the
        // pass.
        const int fd = ::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat now {};
        // The type is checked again on the descriptor, because the name may have come to mean
        // something else since fstatat. EINVAL stands in as the reason when the open itself
        // worked.
        if (fd < 0 || ::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) {
          failed(path, fd < 0 ? errno : EINVAL);
          if (fd >= 0) ::close(fd);
          continue;
        }
        // fchmod refuses an O_PATH descriptor with EBADF, so the mode is set through the /proc
        // entry, which leads to the very file the descriptor holds, whatever its name points to by
        // now.
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        if (::fchownat(fd, "", owner.uid, owner.gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0 ||
            ::chmod(proc.c_str(), 0644) != 0)
          failed(path, errno);
        ::close(fd);
      } else if (::fchownat(dir_fd, name.c_str(), owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) != 0) {
        failed(path, errno);
      }
    }
  }
};

// Looks at the first 20 lines of the error output. Blank lines are not logged but still use up the
// count, so fewer than 20 may appear.
void log_wine_app_error_output(const std::string& err) {
  std::istringstream in(err);
  std::string line;
  for (int i = 0; i < 20 && std::getline(in, line); ++i)
    if (!trim(line).empty()) log_error("  " + utf8_lossy(line, "\xEF\xBF\xBD"));
}

}  // namespace

// The six values are start and end pairs for unpacking, permissions and the final step. A range of
// 20 to 60 has width 40 and gives 20.8, 56, 56, 58.8, 58.8, 60. Without a range the same shares
// apply to 0 to 100.
std::array<double, 6> copy_progress_bounds(const std::optional<std::pair<double, double>>& range) {
  if (!range) return {2, 90, 90, 97, 97, 100};
  const double s = range->first, e = range->second, w = e - s;
  return {s + 0.02 * w, s + 0.90 * w, s + 0.90 * w, s + 0.97 * w, s + 0.97 * w, e};
}

// An array gives one argument per element, and an empty array means no arguments at all. A single
// value stays one argument and is not split at spaces. The "/S" default applies when the value is
// missing, null or an empty string. Values that are not strings are passed as their JSON text.
std::vector<std::string> installer_arguments(const Json& config) {
  const ComponentRecord record(config);
  const Json* args = record.install_args_value();
  if (args && args->is_array()) {
    std::vector<std::string> out;
    for (const auto& a : *args) out.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    return out;
  }
  if (args && !args->is_null()) {
    const std::string one = args->is_string() ? args->get<std::string>() : args->dump();
    if (!one.empty()) return {one};
  }
  return {"/S"};
}

// The configured name wins; otherwise the last path segment of the URL is taken without its query,
// so files/setup.exe?v=2 gives setup.exe. A name without a dot gives an empty result, which
// `_install_wine_executable` treats as an error.
std::string installer_file_name(const Json& config) {
  const ComponentRecord record(config);
  std::string name = record.download_filename();
  if (name.empty()) {
    std::string url = record.download_url_text();
    url = url.substr(0, url.find('?'));
    const auto scheme = url.find("://");
    std::string path = scheme == std::string::npos ? url : url.substr(scheme + 3);
    if (scheme != std::string::npos) {
      const auto slash = path.find('/');
      // The host is cut off before the last segment is taken. Without this, a URL with no path
      // would offer its host name as the file, and the dot in it would pass the check at the end.
      path = slash == std::string::npos ? "" : path.substr(slash);
    }
    name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  }
  return name.find('.') == std::string::npos ? "" : name;
}

WineApplicationHandler::WineApplicationHandler(HandlerOptions options, WineApplicationTimings timings)
    : ComponentHandler(std::move(options)), timings_(std::move(timings)) {}

// A function set in the timings replaces the real wait, so the handler's pauses can run without
// any time passing.
void WineApplicationHandler::pause(std::chrono::milliseconds duration) const {
  if (timings_.sleep)
    timings_.sleep(duration);
  else
    std::this_thread::sleep_for(duration);
}

// Works out the prefix without changing the handler: the record's own path, expanded, wins over
// the member `wineprefix`. The copy and status code use this, while the install and uninstall code
// overwrites the member.
std::string WineApplicationHandler::prefix_of(const Json& config) const {
  const ComponentRecord record(config);
  const std::string own = record.wineprefix_path();
  return own.empty() ? wineprefix : expand_user_path(own);
}

// An exception during the check is logged and counts as not installed, so callers need no handling
// of their own.
bool WineApplicationHandler::check_status(const std::string& component_id, const Json& config) {
  try {
    // An application instance lives only in the installer's registry: its record decides.
    if (!find_component(component_id)) return check_record_paths(component_id, config, prefix_of(config));
    return check_component_status(component_id);
  } catch (const std::exception& e) {
    log_warning("Проверка статуса " + component_id + ": " + e.what());
    return false;
  }
}

bool WineApplicationHandler::install(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  // The steps return true or false as a settled outcome. An empty result, after an unknown method
  // or a copy that the status check did not confirm, leaves the rest to `run_in_frame`.
  auto steps = [&]() -> std::optional<bool> {
    _update_status(component_id, ComponentTag::installing);
    const std::string name = record.name("Unknown");
    log_info("Установка Wine приложения: " + name);
    // Taken before any copying and handed down, so the durations logged by the copy code count
    // from the start of the installation and not from the start of the copy.
    const auto start = Clock::now();
    if (const std::string own = record.wineprefix_path(); !own.empty()) wineprefix = expand_user_path(own);
    const int start_value = _current_progress_range ? whole(_current_progress_range->first) : 0;
    _update_progress("Установка " + name, 0, start_value, "Подготовка к установке " + component_id);

    // The copy belongs to both install methods: it needs copy_method "replace" and a source_dir,
    // and runs before an installer would. A failed copy ends the installation here, so no
    // installer is started on a half-filled prefix.
    if (record.copy_method() == "replace" && !record.source_dir().empty() &&
        !_copy_preinstalled_config(component_id, config, start, _current_progress_range)) {
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    const std::string method = record.install_method();
    if (method == "wine_executable") return _install_wine_executable(component_id, config);
    if (method == "wine_application") {
      // This method has no installer to run. The copied tree is the whole installation, or the
      // application was there already, so the status check alone decides.
      if (check_status(component_id, config)) {
        const int end_value = _current_progress_range ? whole(_current_progress_range->second) : 100;
        _update_progress("Установка " + name, 100, end_value, name + " установлен успешно");
        _update_status(component_id, ComponentTag::ok);
        return true;
      }
      log_error("Приложение не найдено после копирования конфигурации");
    } else {
      log_error("Неизвестный метод установки для " + component_id + ": " + method);
    }
    return std::nullopt;
  };
  return run_in_frame("WineApplicationHandler", "install", component_id, "Установка Wine приложения", steps);
}

// Tries the sources in order until one succeeds. A source that is absent is passed over, while one
// that was tried and failed ends the attempt unless fallback is on. Returns false when the list
// runs out.
bool WineApplicationHandler::_copy_preinstalled_config(const std::string& component_id, const Json& config,
                                                       Clock::time_point install_start,
                                                       const std::optional<std::pair<double, double>>& progress_range) {
  const ComponentRecord record(config);
  const std::string source_dir = record.source_dir();
  if (source_dir.empty()) {
    log_error("source_dir не указан в конфигурации");
    return false;
  }
  // A relative source_dir is taken from the script folder; an absolute one replaces that folder
  // entirely, as path joining does.
  const fs::path folder = (fs::path(_get_script_dir()) / source_dir).lexically_normal();
  std::optional<std::string> found;
  if (!kelmora_dir().empty()) found = component_files()._find_archive(kelmora_dir(), component_id);

  const std::string priority = record.source_priority();
  const bool fallback = record.source_fallback();
  // Any priority other than "directory" puts the archive first. Without fallback the list is cut
  // to its first entry, so the second source is not even looked at.
  std::vector<std::string> order =
      priority == "directory" ? std::vector<std::string>{"directory", "archive"} : std::vector<std::string>{"archive", "directory"};
  if (!fallback) order.resize(1);
  const auto bounds = copy_progress_bounds(progress_range);
  std::string archive_used;

  for (const auto& step : order) {
    if (step == "directory") {
      std::error_code ec;
      // The skip applies only when archives have priority; with priority "directory" the same
      // folder is copied as given. Both paths are made absolute and normalised first so that
      // different spellings can match.
      if (priority == "archive" && !kelmora_dir().empty() &&
          fs::absolute(folder, ec).lexically_normal() == fs::absolute(kelmora_dir(), ec).lexically_normal())
        continue;  // the Kelmora folder holds archives, not a configuration
      if (!fs::exists(folder, ec)) continue;
      log_info("Пробуем источник: папка " + folder.string());
      if (_copy_from_directory_fast(folder.string(), component_id, config, install_start)) return true;
      if (!fallback) return false;
      log_warning("Источник папка не сработал, пробуем следующий...");
    } else {
      const std::string name = component_files()._resolve_archive_name(component_id).value_or("");
      const std::string expected = found ? fs::path(*found).parent_path().string() : kelmora_dir();
      // The archive found earlier, or an empty string, is the starting point for the lookup, and
      // its folder becomes the expected one. A result that is missing or is not a regular file
      // moves on to the next source.
      auto archive = _resolve_archive_path_with_dialog(found.value_or(""), component_id, name, expected);
      std::error_code ec;
      if (!archive || !fs::is_regular_file(*archive, ec)) continue;
      // Kept for the final error message, which names the archive actually tried and not merely
      // the one found at the start.
      archive_used = *archive;
      log_info("Пробуем источник: архив " + *archive);
      if (_copy_from_archive_fast(*archive, source_dir, component_id, config, install_start,
                                  std::vector<double>(bounds.begin(), bounds.end())))
        return true;
      if (!fallback) return false;
      log_warning("Источник архив не сработал, пробуем следующий...");
    }
  }
  log_error("Источник не найден или не сработал: папка " + folder.string() + " и архив " +
            (archive_used.empty() ? found.value_or("") : archive_used));
  return false;
}

// The tool is chosen once by availability: rsync, then tar, then cp. If the chosen tool fails, the
// others are not tried; the caller may go on to the archive instead.
bool WineApplicationHandler::_copy_from_directory_fast(const std::string& directory_path,
                                                       const std::string& component_id, const Json& config,
                                                       Clock::time_point install_start) {
  const std::string prefix = prefix_of(config);
  std::error_code ec;
  if (!fs::exists(directory_path, ec)) {
    log_error("Источник не найден: " + directory_path);
    return false;
  }
  if (!fs::is_directory(directory_path, ec)) {
    log_error("Источник не является директорией: " + directory_path);
    return false;
  }
  log_info("Найдена папка: " + directory_path);
  log_info("Быстрое копирование из " + directory_path + " в " + prefix);
  if (_check_command_available("rsync")) return _copy_with_rsync(directory_path, prefix, component_id, config, install_start);
  if (_check_command_available("tar")) return _copy_with_tar(directory_path, prefix, component_id, config, install_start);
  return _copy_with_cp(directory_path, prefix, component_id, config, install_start);
}

// This wrapper and the two after it differ only in the strategy passed to `copy_with`. The
// configuration goes unused because the prefix has already been resolved into `destination`.
bool WineApplicationHandler::_copy_with_rsync(const std::string& source, const std::string& destination,
                                              const std::string& component_id, const Json&,
                                              Clock::time_point install_start) {
  return copy_with(CopyStrategy::rsync, source, destination, component_id, install_start);
}
bool WineApplicationHandler::_copy_with_tar(const std::string& source, const std::string& destination,
                                            const std::string& component_id, const Json&,
                                            Clock::time_point install_start) {
  return copy_with(CopyStrategy::tar, source, destination, component_id, install_start);
}
bool WineApplicationHandler::_copy_with_cp(const std::string& source, const std::string& destination,
                                           const std::string& component_id, const Json&,
                                           Clock::time_point install_start) {
  return copy_with(CopyStrategy::cp, source, destination, component_id, install_start);
}

std::size_t WineApplicationHandler::_count_files_recursive(const std::string& directory) const {
  return count_files_recursive(directory);
}

// Counts the files for the progress total, runs the copy and then sets owner and modes. Failures
// that arrive as exceptions end in the catch below, so the caller gets a plain false.
bool WineApplicationHandler::copy_with(CopyStrategy strategy, const std::string& source,
                                       const std::string& destination, const std::string&,
                                       Clock::time_point install_start) {
  const std::string tool = copy_strategy_name(strategy);
  const std::string stage = "Копирование через " + tool;
  try {
    // Counting walks the whole source before anything is copied, since the job needs the total up
    // front to turn its progress into a percentage.
    const std::size_t total = count_files_recursive(source);
    log_info("Всего файлов для копирования: " + std::to_string(total));
    _update_progress(stage, 0, 0, "Найдено файлов: " + std::to_string(total));

    FolderCopyJob job;
    job.strategy = strategy;
    job.source = source;
    job.destination = destination;
    job.total_files = total;
    job.started = install_start;
    job.poll = timings_.copy_poll;
    job.monitor_interval = timings_.copy_monitor;
    job.progress = [this](const std::string& s, double stage_percent, double overall, const std::string& details) {
      _update_progress(s, stage_percent, overall, details);
    };
    if (::geteuid() == 0 && get_real_user()) {
      // The copy runs as the user: root would follow the links the user keeps in the prefix.
      job.credentials = real_user_credentials();
      // Without the user's credentials the copy is refused and does not fall back to running as
      // root.
      if (!job.credentials) throw std::runtime_error("не удалось определить учётную запись пользователя");
    }
    std::error_code ec;
    // The destination is made before the job starts, so the copy finds its folder in place. A
    // failure here throws and no tool is started.
    if (!fs::exists(destination, ec)) {
      std::string error;
      if (!ensure_user_home_folder(destination, &error)) throw std::runtime_error(error);
    }
    const FolderCopyResult result = run_folder_copy(job);
    // Cancelling returns without an error line, since it is not a fault. `error` carries a message
    // and goes through the catch, `failed` means the tool ended with a bad exit code, and only
    // `copied` reaches the permission pass.
    switch (result.end) {
      case FolderCopyResult::End::cancelled:
        return false;
      case FolderCopyResult::End::error:
        throw std::runtime_error(result.error);
      case FolderCopyResult::End::failed:
        log_error(tool + " завершился с ошибкой (код: " + std::to_string(result.exit_code) + ")");
        return false;
      case FolderCopyResult::End::copied:
        break;
    }
    if (strategy == CopyStrategy::rsync) log_info("Установка владельца и прав доступа...");
    // This call turns its own errors into warnings, so a finished copy still counts as successful
    // when some owners or modes could not be set.
    _set_extracted_files_permissions(destination);
    log_info("Копирование завершено за " + minutes_seconds(install_start));
    _update_progress(stage, 0, 100, "Успешно скопировано " + std::to_string(total) + " файлов");
    return true;
  } catch (const std::exception& e) {
    log_error("Ошибка копирования через " + tool + ": " + e.what());
    return false;
  }
}

// Unpacks into the prefix, or into extract_subpath below it, after checking where that path really
// leads. Files of the same name are replaced and other files stay, so it can run over a prefix
// already in use.
bool WineApplicationHandler::_copy_from_archive_fast(const std::string& archive_path, const std::string&,
                                                     const std::string&, const Json& config,
                                                     Clock::time_point install_start,
                                                     const std::vector<double>& progress_range) {
  const ComponentRecord record(config);
  const std::string prefix = prefix_of(config);
  const std::string subpath = record.extract_subpath();
  const fs::path target = subpath.empty() ? fs::path(prefix) : (fs::path(prefix) / subpath).lexically_normal();
  const std::string label = fs::path(archive_path).filename().string();
  std::array<double, 6> b = copy_progress_bounds(std::nullopt);
  // Fewer than six values would leave gaps in the scale, so a short list is ignored and the
  // default bounds stay.
  if (progress_range.size() >= 6) std::copy_n(progress_range.begin(), 6, b.begin());

  std::error_code ec;
  if (!fs::exists(archive_path, ec)) {
    log_error("Архив не найден: " + archive_path);
    return false;
  }
  log_info("Найден архив: " + archive_path);
  log_info("Быстрая распаковка архива в " + target.string() + "...");
  log_info("Файлы из архива заменят существующие, файлы которых нет в архиве останутся нетронутыми");
  _update_progress("Архив " + label, 0, whole(b[0]), "Начало распаковки архива...");

  // Root unpacks in-process: the target must not lead out of the prefix (an
  // extract_subpath through dosdevices/z:), nor a prefix in the user's home
  // out of that home.
  const std::string real_prefix = real_path_so_far(prefix);
  // Both sides are resolved through links before comparing, and the target may not exist yet,
  // hence `real_path_so_far`. The search for ".." is made in the raw subpath because normalising
  // has already folded such parts out of `target`; it also refuses a name like "a..b".
  if (!path_within(real_path_so_far(target), real_prefix) || subpath.find("..") != std::string::npos) {
    log_error("Ошибка распаковки: путь распаковки выходит за пределы префикса: " + target.string());
    return false;
  }
  if (::geteuid() == 0) {
    const std::string home_path = fs::path(home()).lexically_normal().string();
    const auto real_home = real_path(home_path);
    // Applies only to a prefix whose written path lies in the home folder. If /home/u/.wine is a
    // link to /opt/x, the text is inside and the real path outside, so root refuses to unpack
    // there.
    if (path_within(fs::path(prefix).lexically_normal().string(), home_path) && real_home &&
        !path_within(real_prefix, *real_home)) {
      log_error("Ошибка распаковки: префикс указывает за пределы домашней папки: " + prefix);
      return false;
    }
  }

  ExtractResult result = extract_archive(archive_path, target.string(), std::nullopt,
                                         [&](int percent, const std::string& text) {
                                           // The unpacking percentage is mapped onto the first
                                           // pair of bounds: with 2 and 90, 50 percent becomes 2 +
                                           // 0.5 * 88 = 46 overall.
                                           _update_progress(text.empty() ? "Архив " + label : "Архив " + label + " - " + text,
                                                            percent, whole(b[0] + percent / 100.0 * (b[1] - b[0])), text);
                                         });
  if (!result.success) {
    log_error("Ошибка распаковки: " + result.error.value_or("неизвестная ошибка"));
    return false;
  }
  _update_progress("Архив " + label + " - Извлечено: " + std::to_string(result.extracted_count), 100, whole(b[1]), "");
  log_info("Установка владельца и прав доступа...");
  _update_progress("Установка прав доступа", 0, whole(b[2]), "Установка прав доступа на файлы...");
  // Starts at the prefix and not at `target`, so the folders between the two are covered as well
  // when an extract_subpath is set.
  _set_extracted_files_permissions(prefix);
  _update_progress("Установка прав доступа", 100, whole(b[3]), "Права доступа установлены");
  const std::string took = minutes_seconds(install_start);
  log_info("Распаковка завершена за " + took);
  _update_progress("Финальная настройка", 100, whole(b[5]),
                   "Успешно извлечено " + std::to_string(result.extracted_count) + " элементов за " + took);
  return true;
}

// Gives the tree to the owner from `tree_owner` and sets its modes. Callers are not told about
// failures: single entries are counted and logged by the pass, and anything thrown becomes a
// warning.
void WineApplicationHandler::_set_extracted_files_permissions(const std::string& wineprefix_path) {
  try {
    const auto owner = tree_owner();
    if (!owner) return;
    // O_NOFOLLOW applies to the last part of the path: a prefix that is itself a link is not
    // entered, and the open error ends up as a warning.
    const int root = ::open(wineprefix_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) throw std::runtime_error(wineprefix_path + ": " + std::strerror(errno));
    OwnerPass pass{*owner};
    if (::fchown(root, owner->uid, owner->gid) != 0) pass.failed(wineprefix_path, errno);
    pass.walk(root, wineprefix_path, 0);
    ::close(root);
    if (pass.failures > 20)
      log_warning("Не удалось изменить владельца или права ещё у " + std::to_string(pass.failures - 20) + " объектов");
    if (::geteuid() == 0 && get_real_user() && !owner->name.empty())
      log_info("Установлен владелец распакованных файлов: " + owner->name);
    else
      log_info("Установлены права доступа на распакованные файлы");
  } catch (const std::exception& e) {
    log_warning(std::string("Предупреждение: не удалось установить права доступа: ") + e.what());
  }
}

// Finds the installer inside an archive, checks its hash and copies it to `installer`. Every
// failure is thrown, and the caller logs it and sets the error status.
void WineApplicationHandler::take_installer_from_archive(const std::string& reference, const std::string& installer,
                                                        const std::string& expected_sha256,
                                                        const std::string& component_id) {
  ResolvedFile found = component_files()._resolve_named_archive_member(reference, component_id);
  if (!found.found()) throw std::runtime_error("установщик не найден в архиве: " + reference);
  std::string error;
  bool placed = false;
  // Failures in here are stored in `error` and not passed on at once, so that the temporary folder
  // is removed before the function throws.
  try {
    const std::string actual = WinetricksManager::_sha256(found.path);
    // The hash is compared before copying, so a mismatch leaves the file at `installer` as it was.
    // The comparison is of plain text and relies on the caller having put the expected hash in
    // lower case. An empty one skips the check.
    if (!expected_sha256.empty() && actual != expected_sha256)
      error = "SHA256 не совпадает! Ожидался: " + expected_sha256 + ", получен: " + actual;
    else
      placed = copy_user_home_file(found.path, installer, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::error_code ec;
  // An empty temp_dir means there is nothing to clean up. The error code keeps a failed removal
  // from hiding the real outcome.
  if (!found.temp_dir.empty()) fs::remove_all(found.temp_dir, ec);
  if (!placed) throw std::runtime_error(error);
  log_info("Установщик извлечен из архива: " + installer);
}

// Fetches the installer, runs it under wine and confirms the result. Each failure path sets the
// error status before returning false; the ok status is set only once `check_status` agrees.
bool WineApplicationHandler::_install_wine_executable(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  const std::string name = record.name(component_id);
  try {
    log_info("Установка Wine приложения: " + name);
    const std::string url = record.download_url_text();
    if (url.empty()) {
      log_error("Для компонента " + component_id + " не указан download_url");
      log_error("Установка через download_url невозможна без указания URL");
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    const std::string file = installer_file_name(config);
    if (file.empty()) {
      log_error("Не удалось определить имя файла для " + component_id);
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    // Trimmed and put in lower case because the hash is compared as text; a checksum pasted in
    // capitals or with a trailing space would otherwise not match.
    const std::string expected_sha = to_lower_ascii(trim(record.download_sha256()));
    const bool from_archive = file_source_kind(url) == "archive";
    if (!from_archive && is_plain_http_url(url) && expected_sha.empty()) {
      // Plain HTTP can be changed on the way; an installer runs only when a checksum vouches for it.
      log_error("[ERROR] Установщик по ссылке http:// без download_sha256 не запускается: " +
                mask_url_credentials(url));
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    _update_progress("Установка " + name, 10, 10, "Подготовка к скачиванию " + file);
    const std::string cache = (fs::path(home()) / ".cache" / "winetricks").string();
    const std::string installer = (fs::path(cache) / file).string();
    _update_progress("Установка " + name, 20, 20, (from_archive ? "Извлечение " : "Скачивание ") + file + "...");
    try {
      std::string error;
      // The cache folder is made before either route writes to it. A failure is thrown into the
      // same catch as a failed download, so both end with the error status.
      if (!ensure_user_home_folder(cache, &error)) throw std::runtime_error(error);
      if (from_archive) {
        take_installer_from_archive(url, installer, expected_sha, component_id);
      } else {
        WinetricksManager manager(kelmora_dir());
        manager._download(url, installer, expected_sha, component_id, file);
        fix_permissions(installer);
      }
    } catch (const std::exception& e) {
      log_error(std::string(from_archive ? "Ошибка извлечения установщика: " : "Ошибка скачивания установщика: ") +
                e.what());
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    std::error_code ec;
    if (!fs::exists(installer, ec)) {
      log_error("Установщик не найден после скачивания: " + installer);
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    const auto args = installer_arguments(config);
    _update_progress("Установка " + name, 50, 50, "Запуск установщика...");
    // `install` has done this already; repeating it keeps the method correct when called directly.
    // It must come before the wine lookup and the command below, which both read `wineprefix`.
    if (const std::string own = record.wineprefix_path(); !own.empty()) wineprefix = expand_user_path(own);

    const std::string source = record.wine_source();
    std::string wine = "wine";
    // A source other than "system" is used only if its wine binary exists. Otherwise the name
    // stays "wine" and is looked up as a program; if that finds nothing either, the bare name is
    // left for the start to resolve.
    if (source != "system") {
      const std::string own_wine = (fs::path(get_wine_bin_path(source, component_id, &config, wineprefix)) / "wine").string();
      if (fs::exists(own_wine, ec)) wine = own_wine;
    }
    if (wine == "wine")
      if (std::string found = find_program("wine"); !found.empty()) wine = found;
    log_info("Запуск установщика: " + wine + " " + installer + (args.empty() ? "" : " " + join(args, " ")));

    ChildLimits limits;
    limits.timeout = timings_.installer_limit;
    limits.now = timings_.now;
    // Cancel and Ctrl+C end the installer with its group, as a time-out does.
    limits.cancelled = [] { return get_cancel_operation(); };
    ChildRun run;
    const auto user = get_real_user();
    if (::geteuid() == 0 && user) {
      // The command travels as one line of shell text, so the prefix, the binary, the installer
      // and each argument are quoted separately. An argument such as /D=C:\My App then stays one
      // argument.
      std::string text = "WINEPREFIX=" + shell_quote(wineprefix) + " WINEDEBUG=" + shell_quote("-all") +
                         " DISPLAY=" + shell_quote(":0") + " " + shell_quote(wine) + " " + shell_quote(installer);
      for (const auto& a : args) text += " " + shell_quote(a);
      run = run_user_command(*user, text, limits);
    } else {
      ChildStart start;
      // No shell is involved here, so the arguments go in as they are; quoting them would make the
      // quotes part of the values.
      start.argv = {wine, installer};
      start.argv.insert(start.argv.end(), args.begin(), args.end());
      start.extra_env = {"WINEPREFIX=" + wineprefix, "WINEDEBUG=-all"};
      run = ChildProcess::run(start, limits);
    }
    // How the run ended is checked before the exit code, because a code says something about the
    // installer only if it exited by itself. A time-out, a cancel and a failed start each get
    // their own message.
    if (run.end == ChildRun::End::timed_out) {
      log_error("Превышено время ожидания установки " + name);
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    if (run.end == ChildRun::End::cancelled) {
      log_warning("Установка " + name + " прервана пользователем");
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    if (!run.exited()) {
      log_error("Ошибка запуска установщика: " + run.error);
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    if (run.exit_code != 0) {
      log_error("Установщик завершился с кодом: " + std::to_string(run.exit_code));
      log_wine_app_error_output(run.err);
      _update_status(component_id, ComponentTag::error);
      return false;
    }
    // The status check looks at the prefix, so it waits a moment for changes that land just after
    // the installer's own process has ended.
    pause(timings_.settle);
    _update_progress("Установка " + name, 90, 90, "Проверка установки...");
    // An exit code of 0 is not enough: an installer can quit cleanly without having installed
    // anything, and then the error status is set below.
    if (check_status(component_id, config)) {
      log_info("Установка " + name + " завершена успешно");
      _update_progress("Установка " + name, 100, 100, name + " установлен успешно");
      _update_status(component_id, ComponentTag::ok);
      return true;
    }
    log_error("Установщик завершился успешно, но " + name + " не установлен");
    log_error("Проверка статуса компонента не подтвердила установку");
  } catch (const std::exception& e) {
    log_error(std::string("Установка Wine приложения: ") + e.what());
  }
  // Reached from two sides: the status check did not confirm the installation, or an exception was
  // logged just above.
  _update_status(component_id, ComponentTag::error);
  return false;
}

bool WineApplicationHandler::uninstall(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  // Follows the same convention as `install`: a settled true or false, or an empty result after an
  // unknown method. Both known methods share one removal path, since either way the application is
  // files in the prefix.
  auto steps = [&]() -> std::optional<bool> {
    _update_status(component_id, ComponentTag::removing);
    pause(100ms);
    log_info("Удаление Wine приложения: " + record.name("Unknown"));
    const std::string method = record.uninstall_method();
    if (method == "wine_executable" || method == "wine_application")
      return _uninstall_wine_executable(component_id, config);
    log_error("Неизвестный метод удаления для " + component_id + ": " + method);
    return std::nullopt;
  };
  return run_in_frame("WineApplicationHandler", "uninstall", component_id, "Удаление Wine приложения", steps);
}

// Stops the processes first, because a running application could keep writing to the paths while
// they are deleted. The result is that of the path removal alone.
bool WineApplicationHandler::_uninstall_wine_executable(const std::string& component_id, const Json& config) {
  const ComponentRecord record(config);
  log_info("Удаление исполняемого файла из Wine: " + component_id);
  if (const std::string own = record.wineprefix_path(); !own.empty()) wineprefix = expand_user_path(own);
  // The catalog's entry names the processes when there is one; else the record given.
  const Json* entry = find_component(component_id);
  // Only the process list prefers the catalog's entry; the paths to delete come from the record
  // passed in. An application instance absent from the catalog thus uses its own record for both.
  stop_processes_before_removal(component_id, (entry ? ComponentRecord(*entry) : record).processes_to_stop());
  return remove_listed_paths(*this, component_id, config, record.uninstall_path_list());
}

}  // namespace qvt
