// The packages tab's list sub-tabs "Установленные" and "Доступные": a search
// field and a group filter over a table of the list's cached records, a
// statistics line, and the loads that fill the caches from dpkg and apt on a
// worker. Tables are filled in batches, one per event pass, so a long list
// never stills the window; a redraw during a fill starts it over. Tk thread
// unless noted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/process/package_command.h"
#include "gui/tabs/packages/lists.h"

namespace qvt {

struct PackagesTab;
class Window;
class ToolTip;

// Limits of the tab's commands: time without output, not total time.
struct PackageTabSettings {
  PackageListLimits lists;
  std::chrono::milliseconds purge{std::chrono::seconds(300)};
  std::chrono::milliseconds install{std::chrono::seconds(600)};
  std::chrono::milliseconds update_lists{std::chrono::seconds(300)};
  std::chrono::milliseconds show_info{std::chrono::seconds(10)};
  std::chrono::milliseconds simulate{std::chrono::seconds(120)};
  // dpkg's audit and repair after a limit ended an install or removal.
  DpkgStopRepairSettings stop_repair;
  // A table fill inserts rows a chunk per Tcl call and goes on with the next
  // chunk while its event pass is younger than `fill_pass`; then the window
  // redraws and answers before the next pass.
  std::size_t fill_chunk = 250;
  std::chrono::milliseconds fill_pass{20};
  // Rows of the available table placed at a redraw, and placed more each
  // time its view comes near their end: some screens' worth.
  std::size_t available_view_rows = 500;
};

// A yes/no question of the actions; `packages`, when not empty, are listed
// below the text in a scrollable list.
struct PackageQuestion {
  std::string title, text, icon;
  std::vector<std::string> packages;
};

// The actions' message boxes, replaceable in tests.
struct PackageTabDialogs {
  std::function<bool(Window&, const PackageQuestion&)> ask;
  std::function<void(Window&, const std::string& icon, const std::string& title, const std::string& text)> message;
};

// A table being filled. Its rows are the records the last redraw kept
// (`shown`, indexes into the cache), placed from the top a chunk at a time as
// far as `target`: the installed table places them all, the available one a
// portion of `available_view_rows` and one more whenever its view nears the
// last placed row, so tens of thousands of kept records cost Tk only the rows
// the operator scrolls to. A redraw takes every row out of the view at once
// (detached) and starts over with rows of a new generation, ids
// "f<generation>.<position>"; the detached ones are deleted a chunk per event
// pass.
struct TableFill {
  std::uint64_t generation = 0;
  bool running = false;  // rows still to place up to the target
  std::vector<std::uint32_t> shown;
  std::size_t placed = 1;  // the sample row
  std::size_t target = 0;
  bool pass_posted = false;
  // Rows of older generations with the positions from .. to - 1, still to delete.
  struct Rows {
    std::uint64_t version;
    std::size_t from, to;
  };
  std::vector<Rows> stale;
};

struct PackageListsTab {
  PackageTabSettings settings;
  PackageTabDialogs dialogs;
  std::string installed_search_entry, available_search_entry;
  std::string installed_group_filter, available_group_filter;
  std::string installed_packages_tree, available_packages_tree;
  std::string installed_stats_label, available_stats_label;
  // The last successful loads; nothing before the first.
  std::optional<PackageList> _installed_packages_cache, _available_packages_cache;
  bool _installed_packages_loading = false;
  bool _available_packages_loading = false;
  TableFill installed_fill, available_fill;
  // A removal or install is being simulated before its question.
  bool simulating = false;
  std::vector<std::unique_ptr<ToolTip>> tips;
};

// The tab's state, made on first use.
PackageListsTab& package_lists_of(PackagesTab& page);

void create_installed_packages_subtab(PackagesTab& page);
void create_available_packages_subtab(PackagesTab& page);
void on_packages_tab_changed(PackagesTab& page);

void refresh_installed_packages(PackagesTab& page);
void load_available_packages(PackagesTab& page);
// The loads' results arriving on the Tk thread.
void _update_installed_packages_gui(PackagesTab& page, PackageList records);
void _update_available_packages_gui(PackagesTab& page, PackageList records);
void _update_installed_packages_gui(PackagesTab& page, const std::vector<PackageRecord>& records);
void _update_available_packages_gui(PackagesTab& page, const std::vector<PackageRecord>& records);

// The indexes of the records passing the sub-tab's search text and group, in
// cache order.
std::vector<std::uint32_t> _filter_installed_packages(PackagesTab& page, const PackageList& data);
std::vector<std::uint32_t> _filter_available_packages_data(PackagesTab& page, const PackageList& data);
// Redraws from the caches; nothing before the first load.
void on_installed_search(PackagesTab& page);
void _filter_available_packages(PackagesTab& page);
// Sets `status` of the cached available records of these names, then redraws.
void _update_available_packages_status(PackagesTab& page, const std::vector<std::string>& package_names,
                                       const std::string& new_status);
void _switch_to_installed_tab(PackagesTab& page);
// The "X" button, the copy/paste/select keys and the pop-up menu of a search field.
void _add_search_entry_features(PackagesTab& page, const std::string& entry_widget, const std::string& parent_frame,
                                std::function<void()> search_callback);

// Statistics lines for N cached records of which M are shown.
std::string installed_stats_text(std::size_t total, std::size_t shown);
std::string available_stats_text(std::size_t total, std::size_t shown);
// A table's cells for record `i` of a list.
std::vector<std::string> installed_row_cells(const PackageList& list, std::size_t i);
std::vector<std::string> available_row_cells(const PackageList& list, std::size_t i);

}  // namespace qvt
