// The repository check as the console pipeline and the repositories tab run
// it: one pass of the repository checker over the APT list files, with its
// printed statistics.
#pragma once

#include <functional>
#include <optional>

#include "repos/repo_checker.h"

namespace qvt {

struct RepoCheckRun {
  // The checker's surroundings; `paths.as_root` tells whether the process is root.
  RepoCheckEnvironment environment;
  // The pass itself; empty: the checker's process_all_repos.
  std::function<std::optional<bool>(RepoChecker& checker)> process_all_repos;
};

// True after a pass that succeeded; false without root (the list files are
// not touched), after a failed pass and on any error, each with its message.
bool run_repo_checker(void* gui_terminal = nullptr, RepoCheckRun run = {});

}  // namespace qvt
