// The repositories tab " Репозитории ": one table row per "deb"/"deb-src"
// entry of the APT list files (sources.list first, then sources.list.d/*.list
// by name), the statistics and the button row. Every change goes straight to
// the list files through the list model, and the table is then reloaded from
// them. Everything here runs on the Tk thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/constants.h"
#include "core/transfer/network_status.h"
#include "gui/window.h"
#include "repos/apt_sources_list.h"

namespace qvt {

struct RepoMirrorBlock;

// What the tab keeps of a row beside its cells.
struct RepoRowMetadata {
  std::string original_line;        // the entry as a list line ("# " in front when disabled)
  std::optional<bool> availability;  // unknown until an availability check
  std::string source_path;          // the file the entry lives in
};

// A message box the tab shows: type "ok" (an error or a note) or "yesno".
struct RepoMessageBox {
  std::string parent, type, icon, title, text;
};
// Returns the button pressed: "ok", "yes" or "no".
using RepoMessageBoxFn = std::function<std::string(const RepoMessageBox&)>;

struct ReposTab : Tab {
  ReposTab(Window& w, RepoPaths paths) : window(w), model(std::move(paths)) {}
  // Builds the tab into its frame; leaves the table empty.
  void build() override;

  Window& window;
  AptSourcesList model;
  std::string frame;
  // The table and the four buttons; the busy-state pass reaches them too.
  std::string tree;
  std::string load_repos_button, check_repos_button2, auto_check_repos_button, update_repos_button;
  std::string repos_total_label, repos_active_label, repos_disabled_label, repos_packages_label, repos_file_label,
      repos_status_label;
  // Row id -> its record; rebuilt at every load.
  std::map<std::string, RepoRowMetadata> _repo_metadata;
  // tk_messageBox when empty; tests answer here.
  RepoMessageBoxFn message_box;
  // The menu's "Авторасстановка" entries ("optimal", "local_first"); nothing while unset.
  std::function<void(ReposTab&, const std::string& mode)> arrange_repositories;

  // What the checks ask of the machine; read by their workers, set before
  // they start. The network status: get_network_status() when empty.
  std::function<NetworkStatus()> network_status;
  // One entry's isolated apt-get update probe: its limit in seconds, never
  // below the floor.
  double entry_probe_limit = REPO_APT_VERIFY_TIMEOUT;
  double entry_probe_floor = 15;
  // The mirror block; null while the sources file has no usable source.
  std::shared_ptr<RepoMirrorBlock> mirrors;
  // Whether a worker of each button runs (Tk thread): each guards only
  // against its own second start.
  bool check_running = false, apt_update_running = false, auto_check_running = false;

  // Commands of menus and dialogs: one Tcl command of the tab dispatches by
  // number, so a menu or a dialog drops its own when it goes away.
  std::string dispatcher;
  int next_command = 0;
  std::map<int, std::function<void(const std::vector<std::string>&)>> commands;
  // Those of the menu last built; dropped with it at the next right click.
  std::vector<int> menu_commands;
};

// Reloads the table and the statistics from the list files.
void load_repositories(ReposTab& tab);
// The start-up load: only while the table exists and has no rows.
void _auto_load_repositories(ReposTab& tab);

// ---- shared by the tab's modules ----
// The one-line outcome under the table, in a colour (blue, green, orange, red).
void set_repos_status(ReposTab& tab, const std::string& text, const std::string& colour);
// Shows a box with `parent` (the main window when empty); the button pressed.
std::string repos_message_box(ReposTab& tab, RepoMessageBox box);
void repos_error_box(ReposTab& tab, const std::string& text, const std::string& parent = "");
bool repos_question(ReposTab& tab, const std::string& title, const std::string& text, const std::string& parent = "");
// A line to the log, also into the small execution log when `small`.
void repos_log(const std::string& text, const std::string& level = "INFO", bool small = true);
// A Tcl command running `fn` until drop_repos_commands drops its number.
std::string repos_command(ReposTab& tab, std::function<void(const std::vector<std::string>&)> fn, int* id = nullptr);
void drop_repos_commands(ReposTab& tab, const std::vector<int>& ids);
// The table's rows, top to bottom; the selection.
std::vector<std::string> repos_rows(ReposTab& tab);
std::vector<std::string> repos_selection(ReposTab& tab);
// A row's cells: status, type, uri, distribution, components, file.
std::vector<std::string> repo_row_values(ReposTab& tab, const std::string& row);
// The file a row's entry lives in (the main list when unknown).
std::string repo_row_source(ReposTab& tab, const std::string& row);

// How the tab's workers reach the Tk thread: each step is posted with zero
// delay, and dropped once the window is gone. Any thread.
class ReposPoster {
 public:
  explicit ReposPoster(ReposTab& tab);
  void run(std::function<void(ReposTab&)> step) const;
  void status(const std::string& text, const std::string& colour) const;
  // A line for the small log (and the log) at `level`.
  void log(const std::string& text, const std::string& level = "INFO") const;

 private:
  ReposTab* tab_;
  std::function<bool(std::function<void()>)> post_;
};

// The tab's network status seam, else the process-wide status. Any thread.
bool repos_network_up(const ReposTab* tab);

}  // namespace qvt
