/*
 * Chooses the .deb files that an installation by dpkg should receive. collect_main_deb_set leads
 * the way: it resolves the folder templates, walks the folders, reads package names with dpkg-deb,
 * drops unwanted packages and passes the rest to _filter_debs_to_install. That step compares each
 * file's control fields with the installed state and keeps the file when a comparison cannot be
 * made. No state is held between calls, so each question about a package starts a new dpkg tool
 * process.
 */
#include "handlers/wine/wine_deb_selection.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/text/package_name.h"
#include "core/text/strings.h"

namespace qvt {
namespace fs = std::filesystem;

namespace {

// Standard output of a direct run that exited 0, else nothing.
std::optional<std::string> run_for_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ChildRun run = ChildProcess::run(argv, limit);
  if (!run.exited() || run.exit_code != 0) return std::nullopt;
  return run.out;
}

// Only the line is lowered, so the label must be given in lower case.
bool starts_with_label(const std::string& line, const std::string& label) {
  return to_lower_ascii(line.substr(0, label.size())) == label;
}

// Cuts at the first colon, so an epoch survives: "Version: 1:9.0-1" gives "1:9.0-1". Callers test
// for a label first, which guarantees that there is a colon.
std::string after_colon(const std::string& line) { return trim(line.substr(line.find(':') + 1)); }

// A version dpkg could read as an option or a word of its own is not compared.
bool comparable_version(const std::string& version) {
  return !version.empty() && version.front() >= '0' && version.front() <= '9' &&
         version.find_first_of(ASCII_WHITESPACE) == std::string::npos;
}

// Follows links, so a search folder may itself be a link to a folder, unlike the sub-folders met
// during the walk.
bool is_directory(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

}  // namespace

std::string quoted_path_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? ", '" : "'") + paths[i] + "'";
  return out + "]";
}

std::vector<std::string> _resolve_paths(const Json& paths_cfg, const std::string& component_temp_dir,
                                        const std::string& offline_repo_path) {
  std::vector<std::string> out;
  if (!paths_cfg.is_array()) return out;
  for (const auto& item : paths_cfg) {
    if (!item.is_string()) continue;
    std::string path = trim(item.get<std::string>());
    // Blank items are dropped before the replacement. A template made only of a placeholder can
    // therefore still become empty text, which the folder tests later refuse.
    if (path.empty()) continue;
    replace_all(path, "{COMPONENT_TEMP_DIR}", component_temp_dir);
    replace_all(path, "{OFFLINE_REPO_UNPACK_PATH}", offline_repo_path);
    out.push_back(path);
  }
  return out;
}

std::vector<std::string> _iter_debs_in_dir(const std::string& root_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Top-down: the files of a folder before those of its sub-folders.
  std::vector<fs::path> pending = {root_dir};
  while (!pending.empty()) {
    const fs::path dir = pending.front();
    pending.erase(pending.begin());
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    // An error ends the listing of this folder alone: the files seen so far are kept and the walk
    // goes on with the folders still pending.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      if (ec) break;
      // Judged by the entry itself, so a link to a folder is not entered, which also prevents
      // endless loops. A folder named like a .deb is walked and not listed as a file.
      if (fs::is_directory(status))
        folders.push_back(it->path());
      else if (it->path().filename().string().ends_with(".deb"))
        files.push_back(it->path());
    }
    ec.clear();
    for (const auto& f : files) out.push_back(f.string());
    // Sub-folders go to the front, so a branch is finished before its neighbour: a root with
    // folders a and b, where a holds a1, is visited as root, a, a1, b.
    pending.insert(pending.begin(), folders.begin(), folders.end());
  }
  return out;
}

std::optional<std::string> _find_deb_for_package(const std::string& pkg_name,
                                                 const std::vector<std::string>& search_dirs) {
  // The underscore ends the package name in a .deb file name, so "wine" does not match
  // "wine-stable_9.0_amd64.deb". The order of the folders decides between several matches;
  // versions are not compared.
  const std::string prefix = pkg_name + "_";
  try {
    for (const auto& dir : search_dirs) {
      if (!is_directory(dir)) continue;
      for (const auto& deb : _iter_debs_in_dir(dir))
        if (fs::path(deb).filename().string().starts_with(prefix)) return deb;
    }
  } catch (const std::exception&) {
    // A folder that cannot be walked finds nothing.
  }
  return std::nullopt;
}

std::string _deb_pkg_name(const std::string& deb_path, const DebToolLimits& limits) {
  // An absolute path begins with "/", so a file name starting with "-" cannot be read by dpkg-deb
  // as an option.
  auto out = run_for_output({"dpkg-deb", "-f", fs::absolute(deb_path).string(), "Package"}, limits.deb_name);
  if (!out) return "";
  std::string name = trim(*out);
  if (starts_with_label(name, "package:")) name = after_colon(name);
  return name;
}

DebMeta _deb_meta(const std::string& deb_path, const DebToolLimits& limits) {
  auto out = run_for_output({"dpkg-deb", "-f", fs::absolute(deb_path).string(), "Package", "Version", "Architecture"},
                            limits.deb_meta);
  DebMeta meta;
  if (!out || trim(*out).empty()) return meta;
  // The output is read in two ways at once: labelled lines are recognised by their field name in
  // whatever order they come, the others are collected to be read by position.
  std::optional<std::string> labelled[3];
  std::vector<std::string> plain;
  static const char* const LABELS[3] = {"package:", "version:", "architecture:"};
  for (const auto& raw : split(*out, '\n')) {
    const std::string line = trim(raw);
    if (line.empty()) continue;
    bool matched = false;
    for (int i = 0; i < 3 && !matched; ++i)
      if (starts_with_label(line, LABELS[i])) {
        labelled[i] = after_colon(line);
        matched = true;
      }
    if (!matched) plain.push_back(line);
  }
  // A package label decides for the labelled form, and a label that did not appear leaves its
  // field empty.
  if (labelled[0]) return {*labelled[0], labelled[1].value_or(""), labelled[2].value_or("")};
  std::string* fields[3] = {&meta.package, &meta.version, &meta.architecture};
  // Without a package label the position counts: lines "wine", "9.0" and "amd64" become package,
  // version and architecture. Fewer lines leave the last fields empty.
  for (std::size_t i = 0; i < 3 && i < plain.size(); ++i) *fields[i] = plain[i];
  return meta;
}

std::pair<std::string, std::string> _installed_status_and_version(const std::string& pkg_name,
                                                                  const DebToolLimits& limits) {
  // An invalid name gives the same empty pair as an unknown package, which _should_install_deb
  // treats as not installed.
  if (!is_valid_package_name(pkg_name)) return {};
  // The "--" ends the options, so the name after it is taken as a name only.
  auto out = run_for_output({"dpkg-query", "-W", "-f=${Status} ${Version}\n", "--", pkg_name}, limits.query);
  if (!out) return {};
  for (const auto& raw : split(*out, '\n')) {
    const std::string line = trim(raw);
    if (line.empty()) continue;
    const auto words = split_words(line);
    // A dpkg status has three words, so a version starts at the fourth: "install ok installed
    // 9.0-1" splits into "install ok installed" and "9.0-1". A shorter line is returned whole as
    // the status, with no version. Only the first line that is not blank is used.
    if (words.size() < 4) return {line, ""};
    std::vector<std::string> status(words.begin(), words.begin() + 3);
    std::vector<std::string> version(words.begin() + 3, words.end());
    return {join(status, " "), join(version, " ")};
  }
  return {};
}

bool _should_install_deb(const std::string& deb_path, const DebToolLimits& limits) {
  const DebMeta meta = _deb_meta(deb_path, limits);
  // Without a package name there is nothing to look up, so the file counts as needed and dpkg gets
  // to decide.
  if (meta.package.empty()) return true;
  if (!is_valid_package_name(meta.package)) {
    log_warning("[WARNING] Недопустимое имя пакета в " + deb_path + ": " + meta.package);
    return true;
  }
  const auto [status, installed] = _installed_status_and_version(meta.package, limits);
  // The full text must match. A package that was removed with its settings kept ("deinstall ok
  // config-files") or is only half configured is installed again.
  if (status != "install ok installed") return true;
  if (!comparable_version(meta.version) || !comparable_version(installed)) return true;
  // Asks whether the installed version is at least the file's. Installed 9.0 against a file of 8.0
  // exits 0, so the file is skipped; installed 8.0 against 9.0 exits 1, so it is needed. A run
  // that does not exit normally also counts as needed.
  ChildRun run = ChildProcess::run({"dpkg", "--compare-versions", installed, "ge", meta.version}, limits.compare);
  return !(run.exited() && run.exit_code == 0);
}

std::vector<std::string> _filter_debs_to_install(const std::vector<std::string>& deb_list, const std::string& label,
                                                 const DebToolLimits& limits) {
  std::vector<std::string> needed;
  std::size_t skipped = 0;
  for (const auto& deb : deb_list) {
    bool need = true;
    try {
      need = _should_install_deb(deb, limits);
    } catch (const std::exception&) {
      // A check that throws must not lose a package, so the file stays in the list.
      need = true;
    }
    if (need)
      needed.push_back(deb);
    else
      ++skipped;
  }
  if (skipped > 0) log_info("[INFO] " + label + ": пропущено уже установленных пакетов: " + std::to_string(skipped));
  if (needed.empty()) log_info("[INFO] " + label + ": все пакеты уже установлены — установка dpkg -i не требуется");
  return needed;
}

std::optional<std::vector<std::string>> collect_main_deb_set(const Json& config, const std::string& own_package_name,
                                                             const std::string& component_temp_dir,
                                                             const std::string& offline_repo_path,
                                                             const DebToolLimits& limits) {
  const ComponentRecord record(config);
  const Json* paths_cfg = record.dpkg_deb_source_paths();
  const auto folders = paths_cfg ? _resolve_paths(*paths_cfg, component_temp_dir, offline_repo_path)
                                 : std::vector<std::string>{};
  std::set<std::string> seen;
  std::vector<std::string> collected;
  for (const auto& folder : folders) {
    if (!is_directory(folder)) continue;
    for (const auto& deb : _iter_debs_in_dir(folder)) {
      std::error_code ec;
      // Drops links and other special entries that the walk lists by name alone.
      if (!fs::is_regular_file(fs::symlink_status(deb, ec))) continue;
      // Configured folders may overlap: with /a and /a/b both listed, a file in /a/b is found
      // twice under the same path and kept once. Paths are compared as text.
      if (seen.insert(deb).second) collected.push_back(deb);
    }
  }
  // Folder listings come in no fixed order, so sorting by full path makes the result the same from
  // run to run.
  std::sort(collected.begin(), collected.end());
  const PrintOptions error_gui{"analysis", "ERROR", true};
  if (collected.empty()) {
    universal_print("[ERROR] dpkg_install_mode=all_debs_from_paths, но .deb не найдены. Пути: " +
                        quoted_path_list(folders),
                    error_gui);
    return std::nullopt;
  }

  std::set<std::string> blocked;
  const std::string own = trim(own_package_name);
  for (auto it = components_config().begin(); it != components_config().end(); ++it) {
    const ComponentRecord entry(it.value());
    if (entry.category() != "wine_packages") continue;
    const std::string name = trim(entry.package_name());
    // The component's own package name is left out of the blocked set, or its own record in the
    // catalog would make it drop its own files.
    if (!name.empty() && name != own) blocked.insert(name);
  }
  std::set<std::string> excluded;
  for (const auto& name : record.dpkg_exclude_packages())
    if (!trim(name).empty()) excluded.insert(trim(name));

  std::vector<std::string> kept;
  for (const auto& deb : collected) {
    // An unreadable name comes back empty and passes the three tests below, so the file is kept
    // rather than silently lost.
    const std::string name = _deb_pkg_name(deb, limits);
    const std::string base = fs::path(deb).filename().string();
    if (!name.empty() && blocked.count(name)) {
      log_info("[INFO] Пропускаем .deb другого wine-компонента: " + base + " (" + name + ")");
      continue;
    }
    if (!name.empty() && excluded.count(name)) {
      log_info("[INFO] Пропускаем исключённый пакет из конфига: " + base + " (" + name + ")");
      continue;
    }
    if (!name.empty() && !is_valid_package_name(name)) {
      log_warning("[WARNING] Пропускаем .deb с недопустимым именем пакета: " + base + " (" + name + ")");
      continue;
    }
    kept.push_back(deb);
  }
  // Nothing left at this point is an error, because the filters above remove files for reasons
  // other than being installed already.
  if (kept.empty()) {
    universal_print("[ERROR] После фильтрации не осталось .deb для установки. Исходно: " +
                        std::to_string(collected.size()),
                    error_gui);
    return std::nullopt;
  }
  // The list returned here may be empty, which means that all the files are installed already.
  // Callers must tell that apart from the missing value of the two error cases above.
  return _filter_debs_to_install(kept, "dpkg основная установка", limits);
}

}  // namespace qvt
