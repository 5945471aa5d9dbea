// The repository check as the console pipeline and the repositories tab run
// it: one pass of the repository checker over the APT list files, with its
// printed statistics.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "repos/repo_checker.h"

namespace qvt {

struct RepoCheckRun {
  // The checker's surroundings; `paths.as_root` tells whether the process is root.
  RepoCheckEnvironment environment;
  // The pass itself; empty: the checker's process_all_repos.
  std::function<std::optional<bool>(RepoChecker& checker)> process_all_repos;
};

inline constexpr const char* NO_REPOSITORIES_FOUND = "Репозитории не найдены";

// What a check says instead of its outcome when the list files it reads hold
// no repository line: nothing was checked, so nothing is reachable or not.
struct NoRepositoriesFound {
  // NO_REPOSITORIES_FOUND, with the names of the deb822 files left unread.
  std::string status;
  // Log lines: where nothing was found, then each deb822 file left unread.
  std::vector<std::string> lines;
};
// Nothing when some file holds a repository line, or when the files cannot
// be read (the check itself then reports why).
std::optional<NoRepositoriesFound> find_no_repositories(const RepoPaths& paths);

// True after a pass that succeeded; false without root (the list files are
// not touched), after a failed pass and on any error, each with its message.
// A pass that found no repository line logs that no repository was found in
// place of the statistics, and answers false: no repository was set up.
bool run_repo_checker(void* gui_terminal = nullptr, RepoCheckRun run = {});

}  // namespace qvt
