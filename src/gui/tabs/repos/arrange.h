// The repositories tab's two arrangements of its table: `optimal` checks
// every entry on its own (OptimalArrangeThread) and puts the available ones
// first; `local_first` puts file: entries first without checks. Both save the
// table's order into the list files.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvt {

struct ReposTab;

// What the per-entry checks get of a row, taken on the Tk thread.
struct RepoCheckRow {
  std::string id;
  std::string uri;
  std::string original_line;
};

// Tk thread; `mode` "optimal" or "local_first". Two optimal arrangements
// may run side by side.
void auto_arrange_repositories(ReposTab& tab, const std::string& mode = "optimal");

// The worker's per-entry checks, one after another: a cdrom: entry and, while
// the network is down, any entry but file: are unavailable without a test;
// the others run the isolated apt-get update probe under the tab's limit.
// Each result is posted with its tag.
void _check_each_repo_availability(ReposTab& tab, const std::vector<RepoCheckRow>& rows);

// Tk thread: the row's availability and its tag; a row a reload removed is skipped.
void _update_repo_availability_tag(ReposTab& tab, const std::string& row, std::optional<bool> availability);
// Tk thread: the rows in the mode's order, saved; nothing for an empty table.
void _sort_repos_by_availability(ReposTab& tab, const std::string& mode);

// 0 for file:, 1 for http:// and https://, 2 for anything else.
int repo_scheme_rank(const std::string& uri);

struct RepoSortRow {
  std::string id;
  std::string uri;
  std::optional<bool> availability;  // never checked counts as not available
};
// The ids in the mode's order: `optimal` by (not available, scheme rank,
// URI), `local_first` by (scheme rank, URI); equal keys keep their order.
std::vector<std::string> arranged_row_order(std::vector<RepoSortRow> rows, const std::string& mode);

}  // namespace qvt
