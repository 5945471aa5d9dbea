// The one repository line the program itself depends on: the local offline
// repository, entered as a trusted file: line of the main list.
#include <exception>
#include <stdexcept>

#include "core/base/constants.h"
#include "core/log/print.h"
#include "repos/apt_sources_list.h"

namespace qvt {

namespace {

// Built on the first call and kept, so the returned reference stays valid for later callers.
const std::string& offline_uri() {
  static const std::string uri = std::string("file://") + OFFLINE_REPO_UNPACK_PATH;
  return uri;
}

}  // namespace

RepoEntry offline_repo_entry(const std::string& codename) {
  RepoEntry e;
  e.repo_type = "deb";
  // A trusted entry is used by APT without a signature check on the repository.
  e.trusted = true;
  e.uri = offline_uri();
  e.distribution = codename;
  e.components = "main";
  e.enabled = true;
  return e;
}

// Three outcomes: an existing entry is left alone, a disabled one is switched back on, or a new
// one is appended. A failure to load or save becomes false with the error text.
std::pair<bool, std::string> AptSourcesList::ensure_offline_repo_in_list(const std::string& codename,
                                                                         const std::string& path_sources) const {
  try {
    // Taken before the load and held past the save, so the records written back come from a list
    // read under the same lock.
    ChangeLock lock;
    AptListLoad load = load_sources_list(path_sources);
    if (!load.ok()) throw std::runtime_error(load.error);
    if (find_duplicate(load.records, offline_uri(), codename)) {
      bool changed = false;
      const std::string wanted = normalize_uri(offline_uri());
      for (auto& record : load.records) {
        auto* e = std::get_if<RepoEntry>(&record);
        // URIs are compared in normalized form, so another spelling of the same address matches,
        // while the codename must be identical.
        if (e && !e->is_enabled() && normalize_uri(e->uri) == wanted && e->distribution == codename) {
          e->enabled = true;
          changed = true;
        }
      }
      std::string error;
      // The file is rewritten only if an entry was switched on; otherwise it stays untouched.
      if (changed && !save_sources_list(load.records, path_sources, &error)) throw std::runtime_error(error);
      return {true, "Офлайн-репозиторий уже добавлен"};
    }
    load.records.push_back(offline_repo_entry(codename));
    std::string error;
    if (!save_sources_list(load.records, path_sources, &error)) throw std::runtime_error(error);
    return {true, "Офлайн-репозиторий добавлен в APT"};
  } catch (const std::exception& e) {
    log_error(std::string("[REPOS] Ошибка добавления офлайн-репо: ") + e.what());
    return {false, e.what()};
  }
}

// An empty path checks every discovered list together, a given path just that file. One list that
// fails to load makes the answer false, since an enabled entry in it could go unseen.
bool AptSourcesList::is_only_offline_repo_active(const std::string& path_sources) const {
  try {
    const std::vector<std::string> files =
        path_sources.empty() ? discover_apt_repo_list_files() : std::vector<std::string>{path_sources};
    int enabled = 0;
    bool offline = false;
    for (const auto& file : files) {
      AptListLoad load = load_sources_list(file);
      if (!load.ok()) throw std::runtime_error(load.error);
      for (const auto& record : load.records) {
        const auto* e = std::get_if<RepoEntry>(&record);
        if (!e || !e->is_enabled()) continue;
        ++enabled;
        // Overwritten by each enabled entry, which is enough because the result counts only when
        // there is exactly one. With two enabled entries the count of 2 gives false, whichever
        // came last.
        offline = e->uri.find(std::string("file://") + OFFLINE_REPO_UNPACK_PATH) != std::string::npos;
      }
    }
    return enabled == 1 && offline;
  } catch (const std::exception& e) {
    log_error(std::string("[REPOS] is_only_offline_repo_active: ") + e.what());
    return false;
  }
}

// Does not add or enable the offline entry; ensure_offline_repo_in_list() does that. Files are
// saved one at a time, so after a failure the lists handled earlier keep their changes.
std::pair<bool, std::string> AptSourcesList::disable_all_repos_except_offline(const std::string& path_sources) const {
  try {
    ChangeLock lock;
    const std::vector<std::string> files =
        path_sources.empty() ? discover_apt_repo_list_files() : std::vector<std::string>{path_sources};
    bool any = false;
    for (const auto& file : files) {
      AptListLoad load = load_sources_list(file);
      if (!load.ok()) throw std::runtime_error(load.error);
      bool changed = false;
      for (auto& record : load.records) {
        auto* e = std::get_if<RepoEntry>(&record);
        // Entries already disabled are skipped too, so changed marks real changes only and an
        // unaffected file is not rewritten.
        if (!e || !e->is_enabled() || e->uri.find(OFFLINE_REPO_UNPACK_PATH) != std::string::npos) continue;
        e->enabled = false;
        changed = true;
      }
      std::string error;
      if (changed && !save_sources_list(load.records, file, &error)) throw std::runtime_error(error);
      any = any || changed;
    }
    return {true, any ? "Остальные репозитории отключены" : "Остальные уже отключены"};
  } catch (const std::exception& e) {
    log_error(std::string("[REPOS] Ошибка отключения репозиториев: ") + e.what());
    return {false, e.what()};
  }
}

}  // namespace qvt
