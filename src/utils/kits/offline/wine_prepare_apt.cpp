/*
 * Asks apt and dpkg-deb questions through short-lived children and reduces their output to plain
 * answers. A dependency query checks the name, splits the output into groups of alternatives and
 * picks from each group the first name with a candidate. The candidate answers go through a cache
 * the caller owns and passes along, so repeated names cost one apt-cache run.
 */
#include "utils/kits/offline/wine_prepare_apt.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/log/print.h"
#include "core/text/package_name.h"
#include "core/text/strings.h"
#include "utils/kits/offline/deb_depends_field.h"

namespace qvt {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> apt_env(bool c_locale) {
  std::vector<std::string> env = {"DEBIAN_FRONTEND=noninteractive"};
  if (c_locale) {
    env.push_back("LC_ALL=C");
    env.push_back("LANG=C");
  }
  return env;
}

ChildRun run_child(std::vector<std::string> argv, std::chrono::milliseconds limit, bool c_locale,
                   const std::string& working_dir = {}) {
  ChildStart start;
  start.argv = std::move(argv);
  start.extra_env = apt_env(c_locale);
  if (!working_dir.empty()) start.working_dir = working_dir;
  ChildLimits limits;
  limits.timeout = limit;
  return ChildProcess::run(start, limits);
}

bool succeeded(const ChildRun& run) { return run.exited() && run.exit_code == 0; }

}  // namespace

bool wine_prepare_name_ok(const std::string& name, const std::string& where) {
  if (is_valid_package_name(name)) return true;
  log_warning("[WINE_PREP] Недопустимое имя пакета пропущено (" + where + "): " + name);
  return false;
}

// Stops at the first tool that is missing, so the message names one tool even when several are
// absent.
std::pair<bool, std::string> check_wine_prepare_tools() {
  for (const char* tool : {"apt-get", "dpkg-deb", "apt-cache"})
    if (find_program(tool).empty())
      return {false, std::string("Не найден инструмент '") + tool + "'. Запускайте в Astra Linux."};
  return {true, ""};
}

std::string _deb_get_field(const std::string& file, const std::string& field, const WinePrepareLimits& limits) {
  // A relative file name starting "-" would be read as an option.
  const std::string path = fs::path(file).is_absolute() ? file : (fs::path(".") / file).string();
  ChildRun run = run_child({"dpkg-deb", "-f", path, field}, limits.field, false);
  return succeeded(run) ? trim(run.out) : std::string();
}

bool _apt_package_has_candidate(const std::string& name, CandidateCache& cache, const WinePrepareLimits& limits) {
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  bool has = false;
  // A refused name is stored as "no" like any other answer, so asking again with the same cache
  // neither runs apt nor logs here.
  if (wine_prepare_name_ok(name, "apt-cache policy")) {
    ChildRun run = run_child({"apt-cache", "policy", "--", name}, limits.policy, true);
    // The newline keeps the last line of stdout from running into the first line of stderr.
    has = succeeded(run) && policy_output_has_candidate(run.out + "\n" + run.err);
  }
  // A failed or timed-out query is stored as "no" too and stays so for as long as the cache lives.
  cache[name] = has;
  return has;
}

// Stops at the first hit. For {a, b} where only b has a candidate, it asks apt twice and returns
// b; a later group with either name is answered from the cache.
std::string _pick_installable_dep(const std::vector<std::string>& group, CandidateCache& cache,
                                  const WinePrepareLimits& limits) {
  for (const auto& name : group)
    if (_apt_package_has_candidate(name, cache, limits)) return name;
  return "";
}

std::vector<std::string> _apt_cache_depends(const std::string& name, CandidateCache& cache,
                                            const WinePrepareLimits& limits) {
  std::vector<std::string> names;
  if (!wine_prepare_name_ok(name, "apt-cache depends")) return names;
  ChildRun run = run_child({"apt-cache", "depends", "--", name}, limits.depends, true);
  if (!succeeded(run)) return names;
  std::set<std::string> seen;
  for (const auto& group : depends_output_groups(run.out)) {
    // Different groups can settle on the same package, so the picked name is checked against
    // `seen`; groups with no installable alternative add nothing.
    std::string picked = _pick_installable_dep(group, cache, limits);
    if (!picked.empty() && seen.insert(picked).second) names.push_back(std::move(picked));
  }
  return names;
}

std::vector<std::string> _list_debs(const std::string& folder) {
  std::vector<std::string> debs;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return debs;
  for (const auto& entry : it) {
    std::error_code sec;
    // symlink_status does not follow links, so a symbolic link to a package is left out.
    if (entry.path().filename().string().ends_with(".deb") && entry.symlink_status(sec).type() == fs::file_type::regular)
      debs.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(debs.begin(), debs.end());
  return debs;
}

ChildRun wine_prepare_apt_update(const WinePrepareLimits& limits) {
  return run_child({"apt-get", "update"}, limits.update, false);
}

ChildRun wine_prepare_apt_download(const std::string& name, const std::string& folder,
                                   const WinePrepareLimits& limits) {
  if (!wine_prepare_name_ok(name, "apt-get download")) {
    // A refused name comes back in the same type as a finished run, with just the error text
    // filled in.
    ChildRun refused;
    refused.error = "недопустимое имя пакета: " + name;
    return refused;
  }
  // apt-get download saves into its current folder, so the target is given as the working folder.
  return run_child({"apt-get", "download", "--", name}, limits.download, false, folder);
}

}  // namespace qvt
