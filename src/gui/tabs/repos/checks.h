// The repositories tab's three buttons that reach the network: the quick
// availability check, the package lists' update through the process runner
// and one pass of the repository checker. Each runs in a named daemon thread
// (ReposCheckThread, AptUpdateThread, AutoRepoCheckThread), keeps its button
// disabled meanwhile and posts its outcome to the Tk thread. None of them
// sets or tests the process state.
#pragma once

#include <optional>

namespace qvt {

struct ReposTab;

// Tk thread: the banner, the status, the button off, the worker started.
// A second press while the same worker runs starts nothing.
void check_repositories_availability(ReposTab& tab);
void run_apt_update(ReposTab& tab);
void run_auto_repo_check(ReposTab& tab);

// Worker bodies; they read no widget and post every change.
void _check_repos_availability_thread(ReposTab& tab);
void _run_apt_update_universal(ReposTab& tab);
void _run_auto_repo_check_thread(ReposTab& tab);

// Tk thread: the outcome of a successful list update; the count is
// nothing when no entry was active.
void _after_apt_update_success(ReposTab& tab, std::optional<int> package_count);

}  // namespace qvt
