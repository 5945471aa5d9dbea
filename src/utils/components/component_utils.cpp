/*
 * Decides whether catalog components are installed, finds the Wine folders they use and keeps the
 * shared dependency graph. check_component_status picks a test from the record's check method and
 * category, and ends in check_record_paths when no special test applies. get_wine_lib_path starts
 * from the folder get_wine_bin_path finds, which in turn asks the graph for a component's
 * ancestors. The graph and the wine_config hook are process-wide, each behind its own mutex, and
 * the graph stays as built until it is reset or a rebuild is forced.
 */
#include "utils/components/component_utils.h"

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <cstring>
#include <sstream>

#include "core/base/constants.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/platform/paths.h"
#include "core/text/strings.h"
#include "utils/components/wine_builtin_dll.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

std::mutex graph_mutex;
// Callers share ownership of the graph, so resetting the slot does not destroy one that is still
// in use.
std::shared_ptr<const DependencyGraph> graph_slot;

std::mutex hook_mutex;
WineConfigStatusHook wine_config_hook;

// stat follows links, so a link whose target is gone counts as absent.
bool path_exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool utils_is_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The path is tidied as text, without asking the disk: /a/b/../c becomes /a/c even when b is a
// link. On an error the path comes back as it was.
std::string absolute_path(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// The prefix folder of a component: its own, its default, else the main prefix's.
std::optional<std::string> resolve_wineprefix_path(const ComponentRecord& record) {
  for (const std::string& value : {record.wineprefix_path(), record.default_wineprefix_path()})
    if (!value.empty()) return expand_user_path(value);
  if (const Json* main_prefix = find_component("tovrix_wineprefix")) {
    const std::string value = ComponentRecord(*main_prefix).wineprefix_path();
    if (!value.empty()) return expand_user_path(value);
  }
  return std::nullopt;
}

// A catalog check value as text: a number written in the catalog matches the
// file's text form of it ("0" for 0).
std::optional<std::string> check_value_text(const ComponentRecord& record) {
  const Json* value = record.check_value();
  if (!value || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

// Only the first check path is read, and its whole trimmed content must equal the expected text. A
// file holding "1" and a newline matches a catalog value of 1, since trimming gives "1" and so
// does dump.
bool check_system_config(const std::string& id, const ComponentRecord& record) {
  auto paths = record.check_paths();
  auto expected = check_value_text(record);
  if (paths.empty() || !expected) return false;
  std::string file = absolute_path(paths.front());
  if (!path_exists(file)) return false;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  // Streaming an empty file inserts no characters, which sets the fail bit, so an empty file ends
  // here as a mismatch too.
  if (!in || !(content << in.rdbuf())) {
    if (id == "ptrace_scope")
      log_debug("[DEBUG check_status] Ошибка чтения файла: " + std::string(std::strerror(errno)));
    return false;
  }
  return trim(content.str()) == *expected;
}

// The program's own file in sudoers.d is enough by existing; its content is not read. Otherwise
// one line of /etc/sudoers that is not a comment must name both the group and NOPASSWD. A main
// file that cannot be read counts as no.
bool check_sudoers_nopasswd_all() {
  if (utils_is_file(std::string("/etc/sudoers.d/") + SUDOERS_NOPASSWD_ALL_FILE)) return true;
  const std::string sudoers = "/etc/sudoers";
  if (!utils_is_file(sudoers) || ::access(sudoers.c_str(), R_OK) != 0) return false;
  std::ifstream in(sudoers);
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.starts_with("#")) continue;
    if (line.find(ASTRA_ADMIN_GROUP) != std::string::npos && line.find("NOPASSWD") != std::string::npos)
      return true;
  }
  return false;
}

// Only the file name of a check path matters: /usr/share/applications/x.desktop is looked for as
// x.desktop on the desktop. An empty path list would pass, but check_record_paths turns that case
// away before calling this.
bool check_desktop_shortcut(const ComponentRecord& record) {
  std::string desktop = expand_user_path("~/Desktop");
  if (!path_exists(desktop)) desktop = expand_user_path("~/Desktops/Desktop1");
  if (!path_exists(desktop)) return false;
  for (const auto& path : record.check_paths()) {
    std::string name = path;
    if (path.find('/') != std::string::npos || path.find('~') != std::string::npos)
      name = fs::path(path).filename().string();
    if (!path_exists((fs::path(desktop) / name).string())) return false;
  }
  return true;
}

// Install roots of the program's own Wine builds (a path /opt/wine-9.0/bin/wine
// gives /opt/wine-9.0), from every wine_packages record but `except_id`.
std::vector<std::string> own_wine_roots(const std::string& except_id) {
  std::vector<std::string> roots;
  for (auto it = components_config().begin(); it != components_config().end(); ++it) {
    const ComponentRecord record(it.value());
    if (it.key() == except_id || record.category() != "wine_packages") continue;
    std::string path = record.path();
    if (path.empty()) {
      auto checks = record.check_paths();
      if (!checks.empty()) path = checks.front();
    }
    std::string root = fs::path(path).parent_path().parent_path().string();
    // An empty root must not get in: is_own_wine_link searches by substring, and an empty string
    // is found in any target.
    if (!root.empty()) roots.push_back(root);
  }
  return roots;
}

// "/usr/bin/wine" that belongs to one of the program's own Wine builds is no system Wine.
bool is_own_wine_link(const std::string& component_id, const std::string& path) {
  auto roots = own_wine_roots(component_id);
  if (roots.empty()) return false;
  std::error_code ec;
  std::string target;
  // Both the link's direct target and the fully resolved path are compared. With /usr/bin/wine ->
  // /etc/alternatives/wine -> /opt/wine-9.0/bin/wine only the resolved path shows the root, while
  // a dangling link has only its direct target to go by.
  if (fs::is_symlink(path, ec)) target = fs::read_symlink(path, ec).string();
  std::string resolved = fs::canonical(path, ec).string();
  for (const auto& root : roots)
    if ((!target.empty() && target.find(root) != std::string::npos) ||
        (!resolved.empty() && resolved.find(root) != std::string::npos))
      return true;
  return false;
}

// A check path that names DLLs: Wine's own builds of them in a prefix do not count.
bool names_dll(const std::string& written) { return to_lower_ascii(written).ends_with(".dll"); }

bool counts_as_present(const std::string& path, bool dll) {
  return path_exists(path) && !(dll && is_wine_builtin_dll(path));
}

// One match that counts is enough: if d3d*.dll finds a Wine builtin and a native DLL, the native
// one makes the result true. A glob error or no match gives false.
bool pattern_matches(const std::string& pattern, bool dll) {
  glob_t matches{};
  bool found = false;
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) == 0)
    for (std::size_t i = 0; i < matches.gl_pathc && !found; ++i)
      found = !dll || !is_wine_builtin_dll(matches.gl_pathv[i]);
  globfree(&matches);
  return found;
}

// The executables folder of a Wine record's `path`, when that folder exists.
std::optional<std::string> wine_bin_candidate(const std::string& path) {
  // Only the folder holding the wine executable counts: /opt/x/bin/wine and
  // /opt/x/bin/wine64 both give /opt/x/bin.
  auto pos = path.rfind("/bin/wine");
  if (pos == std::string::npos) return std::nullopt;
  // The 4 keeps "/bin" itself: in /opt/x/bin/wine64 the match is at 6, so the first 10 characters
  // give /opt/x/bin.
  std::string folder = path.substr(0, pos + 4);
  if (!path_exists(folder)) return std::nullopt;
  return folder;
}

// The search restarts from the beginning after each erase, so a part formed by joining the two
// sides is removed as well. part must not be empty, or the loop would not end.
std::string remove_all(std::string text, const std::string& part) {
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part)) text.erase(pos, part.size());
  return text;
}

}  // namespace

Json get_component_field(const std::string& component_id, const std::string& field, const Json& def) {
  const Json* record = find_component(component_id);
  if (!record) return def;
  const Json* value = json_field(*record, field);
  return value ? *value : def;
}

std::optional<Json> get_component_data(const std::string& component_id) {
  const Json* record = find_component(component_id);
  if (!record) return std::nullopt;
  return *record;
}

std::shared_ptr<const DependencyGraph> get_dependency_graph(bool force_rebuild) {
  std::lock_guard lock(graph_mutex);
  if (!graph_slot || force_rebuild) {
    // The slot is emptied before the build, so a constructor that throws leaves no outdated graph
    // behind and the next call tries again. The build runs under the lock, so other callers wait
    // for it.
    graph_slot.reset();
    graph_slot = std::make_shared<const DependencyGraph>(components_config());
  }
  return graph_slot;
}

void reset_dependency_graph() {
  std::lock_guard lock(graph_mutex);
  graph_slot.reset();
}

void set_wine_config_status_hook(WineConfigStatusHook hook) {
  std::lock_guard lock(hook_mutex);
  wine_config_hook = std::move(hook);
}

// Each path must pass its own test and the first failure ends the check. A record without check
// paths is reported as not installed.
bool check_record_paths(const std::string& component_id, const Json& json,
                        const std::optional<std::string>& wineprefix_path) {
  const ComponentRecord record(json);
  const auto paths = record.check_paths();
  if (paths.empty()) return false;
  if (record.category() == "desktop_shortcut") return check_desktop_shortcut(record);

  std::string prefix = wineprefix_path.value_or("");
  // A prefix passed in is taken even when empty; the record's own is looked up only when none was
  // passed and some path lies under drive_c.
  if (!wineprefix_path) {
    for (const auto& p : paths)
      if (p.starts_with("drive_c/")) {
        prefix = resolve_wineprefix_path(record).value_or("");
        break;
      }
  }
  for (const auto& written : paths) {
    std::string path;
    if (written.starts_with("~/")) {
      path = absolute_path(expand_user_path(written));
    } else if (written.starts_with("drive_c/")) {
      if (prefix.empty() || !path_exists(prefix)) return false;
      // With the prefix /home/u/p, drive_c/windows/a.dll becomes /home/u/p/drive_c/windows/a.dll.
      path = (fs::path(prefix) / written).string();
    } else if (written.starts_with("/")) {
      path = written;
    } else {
      path = absolute_path(written);
    }
    if (component_id == "wine_system" && written == "/usr/bin/wine" && is_own_wine_link(component_id, path))
      return false;
    // The wildcard is looked for in the path as written, so a * in the home or prefix folder does
    // not by itself turn a plain path into a pattern. A lone [ does not make one either.
    bool is_pattern = written.find_first_of("*?") != std::string::npos;
    const bool dll = names_dll(written);
    if (!(is_pattern ? pattern_matches(path, dll) : counts_as_present(path, dll))) return false;
  }
  return true;
}

// The order of the tests matters: the wineprefix method wins over the category, and a wine_config
// hook that answers wins over the remaining methods. An unknown id is simply not installed.
bool check_component_status(const std::string& component_id, const std::optional<std::string>& wineprefix_path) {
  const Json* json = find_component(component_id);
  if (!json) return false;
  const ComponentRecord record(*json);
  const std::string method = record.check_method();
  const std::string category = record.category();

  if (method == "wineprefix") {
    std::string prefix;
    if (wineprefix_path) {
      // A prefix given by the caller is used as it stands, whereas one from the catalog goes
      // through expand_user_path.
      prefix = *wineprefix_path;
    } else {
      auto resolved = resolve_wineprefix_path(record);
      if (!resolved)
        throw WineprefixPathError("Не удалось определить wineprefix_path для компонента " + component_id +
                                  ": в конфигурации нет wineprefix_path и default_wineprefix_path, "
                                  "tovrix_wineprefix в COMPONENTS_CONFIG отсутствует или без wineprefix_path.");
      prefix = *resolved;
    }
    std::error_code ec;
    // The folder alone is not enough: it must also hold system.reg or drive_c, so an empty
    // directory does not pass as a prefix.
    return fs::is_directory(prefix, ec) &&
           (path_exists((fs::path(prefix) / "system.reg").string()) || path_exists((fs::path(prefix) / "drive_c").string()));
  }

  if (category == "wine_config") {
    WineConfigStatusHook hook;
    {
      // The hook is copied under the lock and called after its release. It may therefore check
      // other wine_config components or replace the hook without deadlocking on this mutex.
      std::lock_guard lock(hook_mutex);
      hook = wine_config_hook;
    }
    if (hook) {
      try {
        return hook(component_id, *json);
      } catch (...) {
        // The settings handler could not answer: the other methods decide.
      }
    }
  }

  if (method == "system_config") return check_system_config(component_id, record);
  if (method == "sudoers_nopasswd_all") return check_sudoers_nopasswd_all();
  return check_record_paths(component_id, *json, wineprefix_path);
}

// Goes from the most specific source to the least: the component's ancestors, the given config,
// the environments using the prefix, then the first Wine package in catalog order. A record whose
// bin folder does not exist is passed over at each step, so a Wine build that is not installed
// does not hide a later one.
std::string get_wine_bin_path(const std::string& wine_source, const std::string& component_id, const Json* config,
                              const std::string& wineprefix_path) {
  if (wine_source == "system") return "/usr/bin";
  const Json& components = components_config();
  auto is_wine_packages = [](const Json& r) { return ComponentRecord(r).category() == "wine_packages"; };

  if (!component_id.empty()) {
    try {
      // Along a chain of dependencies the farthest ancestor comes first, so a Wine package deeper
      // down is tried before a nearer one.
      for (const auto& ancestor : get_dependency_graph()->get_all_parents(component_id)) {
        const Json* r = find_component(ancestor);
        if (!r || !is_wine_packages(*r)) continue;
        if (auto c = wine_bin_candidate(ComponentRecord(*r).path())) return *c;
      }
    } catch (...) {
      // A broken graph only skips this step.
    }
  }
  if (config)
    if (auto c = wine_bin_candidate(ComponentRecord(*config).path())) return *c;
  if (!wineprefix_path.empty()) {
    // Both sides are expanded before they are compared, but as plain text: a trailing slash on one
    // side only makes them differ.
    const std::string wanted = expand_user_path(wineprefix_path);
    for (auto it = components.begin(); it != components.end(); ++it) {
      const ComponentRecord r(it.value());
      if (r.category() != "wine_environment") continue;
      if (expand_user_path(r.wineprefix_path()) != wanted) continue;
      for (const auto& dep : r.dependencies()) {
        const Json* d = find_component(dep);
        if (!d || !is_wine_packages(*d)) continue;
        if (auto c = wine_bin_candidate(ComponentRecord(*d).path())) return *c;
      }
    }
  }
  for (auto it = components.begin(); it != components.end(); ++it)
    if (is_wine_packages(it.value()))
      if (auto c = wine_bin_candidate(ComponentRecord(it.value()).path())) return *c;
  return "/usr/bin";
}

// The result may name a folder that does not exist: the last choice in both branches is returned
// without a test, so a caller that needs the folder must check it.
std::string get_wine_lib_path(const std::string& wine_source, const std::string& component_id, const Json* config,
                              const std::string& wineprefix_path) {
  const std::string bin = get_wine_bin_path(wine_source, component_id, config, wineprefix_path);
  if (bin == "/usr/bin") {
    for (const char* candidate : {"/usr/lib/x86_64-linux-gnu/wine", "/usr/lib64/wine", "/usr/lib/wine"})
      if (path_exists(candidate)) return candidate;
    return "/usr/lib/x86_64-linux-gnu/wine";
  }
  // /opt/wine-9.0/bin gives the base /opt/wine-9.0. For a build under /opt/wine-* both library
  // folders are probed, lib64 first; a build elsewhere gets lib64/wine at once.
  const std::string base = remove_all(bin, "/bin");
  if (bin.starts_with("/opt/wine-")) {
    for (const char* sub : {"lib64/wine", "lib/wine"}) {
      std::string candidate = (fs::path(base) / sub).string();
      if (path_exists(candidate)) return candidate;
    }
  }
  return (fs::path(base) / "lib64/wine").string();
}

std::vector<std::string> get_wineprefix_component_ids() {
  std::vector<std::string> ids;
  for (auto it = components_config().begin(); it != components_config().end(); ++it)
    if (ComponentRecord(it.value()).category() == "wine_environment" &&
        ComponentRecord(it.value()).check_method() == "wineprefix")
      ids.push_back(it.key());
  return ids;
}

}  // namespace qvt
