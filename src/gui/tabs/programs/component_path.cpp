/*
 * Finds the folder that belongs to a Programs row and opens it in `fly-fm`. A double click is
 * narrowed from a point to a tree item, then to a catalog id and its record; the record gives a
 * path, and the opening step reduces that path to a folder. The lookup may return a path that does
 * not exist, so both steps judge a missing path by the look of its last part. Errors of the lookup
 * are thrown through to the double click handler, which logs them.
 */
#include "gui/tabs/programs/component_path.h"

#include <glob.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/operator_launch.h"
#include "gui/tk/tk_calls.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tabs/programs/queries.h"
#include "gui/tabs/programs/tree_rows.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_event.h"
#include "core/platform/paths.h"
#include "core/platform/real_user.h"
#include "utils/kits/component_availability.h"

namespace qvt {

namespace {

namespace fs = std::filesystem;

// With position 0 `rfind` can match only at the very start, so the rest of the text is not
// searched.
bool path_starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Handles `~` and `~/...` only. With the home `/home/u`, `~/a/b` becomes `/home/u/a/b`, while
// `~other/a` comes back unchanged.
std::string expand_home(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path_starts_with(path, "~/")) return (fs::path(home) / path.substr(2)).string();
  return path;
}

std::string abs_path(const fs::path& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  // The clean-up is textual: `/a/b/../c` becomes `/a/c` without a look at the disk, so symbolic
  // links are not followed and missing paths work too.
  return (ec ? path : abs).lexically_normal().string();
}

// A path that cannot be examined counts as missing; nothing is thrown.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A last part with a dot that does not begin with one names a file.
bool looks_like_file(const fs::path& path) {
  // `setup.exe` is a file by this rule, `.wine` and `drive_c` are folders. A path that ends in a
  // slash has an empty last part and counts as a folder.
  const std::string name = path.filename().string();
  return !name.empty() && name[0] != '.' && name.find('.') != std::string::npos;
}

// The first match of a pattern in the order the file system lists them.
std::optional<std::string> first_match(const std::string& pattern) {
  // The structure starts zeroed, so it can be released below whatever `glob` returned. The match
  // is copied out before that.
  glob_t found{};
  std::optional<std::string> first;
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0 && found.gl_pathc > 0) first = found.gl_pathv[0];
  ::globfree(&found);
  return first;
}

}  // namespace

std::optional<std::string> component_open_path(const Json& record, const std::string& home,
                                               const std::function<std::string()>& default_prefix) {
  const ComponentRecord component(record);
  const std::string own_prefix = component.wineprefix_path();
  const fs::path prefix = own_prefix.empty() ? default_prefix() : expand_home(own_prefix, home);
  const std::string category = component.category();

  const std::string library = component.library_path();
  if (category == "wine_config" && !library.empty()) {
    // A library path that starts with `drive_c/` is taken from the prefix root, any other from the
    // Windows folder: `system32/a.dll` becomes `drive_c/windows/system32/a.dll` under the prefix.
    const fs::path path =
        abs_path(path_starts_with(library, "drive_c/") ? prefix / library : prefix / "drive_c/windows" / library);
    // The nearest thing that exists wins: the library, then its folder. If neither is there, the
    // library path is returned as it is.
    if (path_exists(path)) return path.string();
    if (path_exists(path.parent_path())) return path.parent_path().string();
    return path.string();
  }

  const std::string given = component.first_check_path().value_or(component.path());
  // This comes before the prefix case below, so a Wine prefix record that names no path of its own
  // yields nothing either.
  if (given.empty()) return std::nullopt;

  if (category == "wine_environment" && component.check_method() == "wineprefix")
    return abs_path(path_exists(prefix / "drive_c") ? prefix / "drive_c" : prefix);

  std::string path;
  if (path_starts_with(given, "~/"))
    path = abs_path(expand_home(given, home));
  else if (path_starts_with(given, "drive_c/"))
    path = abs_path(prefix / given);
  else
    path = abs_path(given);  // absolute ones stay, others against the current folder

  // A pattern without a match stays as it is and is then handled like any other missing path.
  if (path.find_first_of("*?") != std::string::npos)
    if (auto match = first_match(path)) path = *match;

  std::error_code ec;
  // The result is a folder wherever that can be told. A missing `/opt/app/run.sh` gives
  // `/opt/app`, while a missing `/opt/app` has no dot in its last part and is returned itself.
  if (path_exists(path)) return fs::is_directory(path, ec) ? path : fs::path(path).parent_path().string();
  return looks_like_file(path) ? fs::path(path).parent_path().string() : path;
}

std::optional<std::string> _get_component_path(Window& window, const std::string& component_id) {
  const Json* record = find_component(component_id);
  if (!record) return std::nullopt;
  return component_open_path(*record, get_real_user_home(), [&window] { return _get_wineprefix(window); });
}

void on_wine_tree_double_click(WineTab& tab, const TkEvent& event) {
  if (!widget_exists(tab.tree)) return;
  const std::string& tree = tab.tree;
  if (tcl_call({tree, "identify", "region", std::to_string(event.x), std::to_string(event.y)}).value == "heading")
    return;
  const std::string item = tcl_call({tree, "identify", "item", std::to_string(event.x), std::to_string(event.y)}).value;
  if (item.empty()) return;
  auto cell = tab.wine_tree_item_id_to_component_id.find(item);
  if (cell == tab.wine_tree_item_id_to_component_id.end()) return;
  const std::string& id = cell->second;
  // Section and archive rows share the id map with components, so they are sorted out before the
  // catalog is asked.
  if (id == AUTONOMOUS_SECTION_ID || path_starts_with(id, ARCHIVE_SECTION_PREFIX) || path_starts_with(id, WINE_ARCHIVE_ROW_ID_PREFIX))
    return;
  const Json* record = find_component(id);
  if (!record) return;  // an application instance
  // A system setting's file is shown by the system tab's dialog.
  if (ComponentRecord(*record).check_method() == "system_config") {
    try {
      tab.window.show_system_setting_file(id);
    } catch (const std::exception& e) {
      log_error("Ошибка при показе файла компонента " + id + ": " + e.what());
    }
    return;
  }
  std::optional<std::string> path;
  // Looking up the default prefix may throw; the error is logged here and does not reach the Tk
  // event.
  try {
    path = _get_component_path(tab.window, id);
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка при открытии папки компонента ") + id + ": " + e.what());
    return;
  }
  if (!path) {
    universal_print("Путь компонента " + id + " не найден", {"analysis", "WARNING", true});
    return;
  }
  try {
    _open_component_path(*path);
  } catch (const std::exception& e) {
    universal_print("Ошибка при открытии папки компонента " + id + ": " + e.what(), {"analysis", "ERROR", true});
    log_error(std::string("Трассировка: ") + e.what());
  }
}

void _open_component_path(const std::string& target_path) {
  if (target_path.empty()) return;
  fs::path path = abs_path(target_path.find('~') != std::string::npos ? expand_user_path(target_path) : target_path);
  std::error_code ec;
  // The disk decides for a path that exists, the name for one that does not.
  const bool is_file = path_exists(path) ? fs::is_regular_file(path, ec) : looks_like_file(path);
  if (is_file) path = path.parent_path();
  const std::optional<std::string> sudo_user = get_real_user();
  // As root with a known real user, the file manager is started under that user's account, so it
  // does not browse and change files with root's rights.
  const std::vector<std::string> argv = ::geteuid() == 0 && sudo_user
                                            ? std::vector<std::string>{"sudo", "-u", *sudo_user, "fly-fm", path.string()}
                                            : std::vector<std::string>{"fly-fm", path.string()};
  std::string error;
  // Zero or less means that nothing was started. The reason may be empty, so a general text stands
  // in for it.
  if (launch_for_operator(argv, &error) <= 0)
    universal_print("Ошибка открытия папки: " + (error.empty() ? std::string("fly-fm не запущен") : error),
                    {"analysis", "ERROR", true});
}

}  // namespace qvt
