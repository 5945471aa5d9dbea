// What the repositories tab does to the rows it is given: copy a URI, enable,
// disable, delete, move (and save the table's order into the list files),
// and put the list files back to the first-run snapshot. Tk thread.
#pragma once

#include <string>
#include <vector>

#include "repos/apt_sources_list.h"

namespace qvt {

struct ReposTab;

// The rows' (file, type, uri, distribution, components) keys.
std::vector<RepoFileKey> _repo_file_keys_from_items(ReposTab& tab, const std::vector<std::string>& rows);

void copy_repo_uri(ReposTab& tab, const std::string& row);
void toggle_repositories(ReposTab& tab, const std::vector<std::string>& rows, bool enable);
void toggle_repository(ReposTab& tab, const std::string& row, bool enable);
void delete_repositories(ReposTab& tab, const std::vector<std::string>& rows);
// `direction`: "up" or "down". Rows of one file move one place as a block,
// and the table's order is saved; the table is not reloaded.
void move_repositories(ReposTab& tab, const std::vector<std::string>& rows, const std::string& direction);
// Writes the table's order into each file that has rows. False (the status
// says why) when a file could not be written.
bool _save_repos_order(ReposTab& tab);
void restore_system_repos_from_backup(ReposTab& tab);

// One file's records in the table's order: for each row key the first entry
// with that key not yet taken, then the entries no row took (file order),
// then the other lines.
AptListRecords reorder_file_records(const AptListRecords& records, const std::vector<RepoEntryKey>& row_keys);

}  // namespace qvt
