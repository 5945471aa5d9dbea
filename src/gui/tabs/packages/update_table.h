// The packages tab's "Процесс обновления": a table of the packages the
// running (or last) OS update handles, kept in step with the apt output
// parser's package table by the scheduler task `packages_table`, and a
// statistics line. A refresh touches only the rows of new, changed and
// vanished packages; with a sort column chosen, rows are put in order by
// moving them, so an unchanged table is left exactly as it is (selection and
// scroll position included). The refresh also hands the parser's pending
// detail text to the OS-update tab's detail line while that tab is hidden.
#pragma once

#include <string>
#include <vector>

#include "managers/system_update_parser.h"

namespace qvt {

struct PackagesTab;

// Column keys in order, and their headings.
inline constexpr const char* PACKAGES_TREE_COLUMNS[] = {"name", "size", "status", "downloaded", "unpacked", "configured"};
// Packages waiting after the view was emptied above which a refresh rebuilds the table whole.
inline constexpr std::size_t PACKAGES_FULL_REFRESH_THRESHOLD = 50;
// Rows one refresh adds or rewrites at most, so a refresh of a long upgrade
// keeps the window responsive; the rest follow on the next refreshes.
inline constexpr std::size_t PACKAGES_ROWS_PER_REFRESH = 1000;

// Builds the sub-tab into `update_process_frame` and registers the task. Tk thread.
void create_update_process_subtab(PackagesTab& page);

// One refresh (the task's work); never throws. Tk thread.
void update_packages_table(PackagesTab& page, bool force_full_update = false);

// Whether a row shows something else: a flag among downloaded, unpacked,
// configured, or the size text differs. The status alone does not count.
bool _package_changed(const PackageEntry& old_pkg, const PackageEntry& new_pkg);

// A new row at the end for `pkg`, recorded in _packages_table_items. Tk thread.
void _add_package_to_table(PackagesTab& page, const PackageEntry& pkg);
// Rewrites the row's cells (a new row when the package has none). Tk thread.
void _update_package_in_table(PackagesTab& page, const std::string& package_name, const PackageEntry& pkg);

// A heading's click: the same column flips the order, another sorts
// ascending by it; the table is rebuilt at once. Tk thread.
void _sort_packages_table(PackagesTab& page, const std::string& column);
// The entries in the chosen order (stable); the parser's order without a
// sort column.
std::vector<const PackageEntry*> _apply_packages_sort(const PackagesTab& page,
                                                      const std::vector<PackageEntry>& packages);

// The six cell texts of a row.
std::vector<std::string> package_row_cells(const PackageEntry& pkg);
// "Информация: Всего пакетов: T | Скачано: D | Распаковано: U | Настроено: C",
// counting INSTALL and UPDATE entries only.
std::string packages_stats_text(const std::vector<PackageEntry>& packages);

}  // namespace qvt
