// The Programs tab " Установка Программ ": the tree of catalog components,
// application instances, templates and catalog archives, the download
// settings below it and the row of action buttons. Every operation runs on
// the Tk thread unless it says otherwise.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/tabs/programs/archives/archive_row_state.h"
#include "gui/tabs/programs/download_settings.h"
#include "gui/tabs/programs/tree_rows.h"
#include "gui/window.h"

namespace qvt {

class ToolTip;

inline constexpr const char* WINE_CONFIRM_DIALOG_KEY = "dialog_wine_confirm";
inline constexpr const char* WINE_TREE_KEY = "wine_tree";

struct WineTab : Tab {
  // `sources` replaces what the download settings read and probe.
  explicit WineTab(Window& window, AvailabilitySources sources = default_availability_sources());
  // Builds the tab into the window's wine frame.
  void build() override;
  // The tick boxes into the settings file (tab_settings.h).
  void save_settings() override;

  Window& window;
  std::string frame;         // "Статус компонентов (кликните для выбора)"
  std::string buttons_frame;  // "Управление"
  std::string tree;
  std::string check_wine_button, install_wine_button, uninstall_wine_button, reinstall_wine_button,
      cancel_operation_button;
  std::string create_template_button;
  std::shared_ptr<ToolTip> create_template_button_tooltip;
  std::vector<std::shared_ptr<ToolTip>> tips;

  // Row maps, rebuilt with the tree. Archive section rows are in none of them.
  std::map<std::string, bool> wine_checkboxes;                             // item id -> ticked
  std::map<std::string, std::string> wine_tree_item_to_component_id;      // cell id -> item id
  std::map<std::string, std::string> wine_tree_item_id_to_component_id;  // item id -> cell id
  bool _wine_tree_hierarchy_bound = false;
  ArchiveRowState archive_rows;
  // Archive id -> it has a non-empty file of its own, as the last local
  // availability pass read it; an id never read is absent.
  std::map<std::string, bool> archive_files;
  // The rows as last rendered, in insertion order.
  std::vector<WineTreeRow> rows;
  // The pending caption fitting (a Tk `after` id) and the command it runs.
  std::string _buttons_text_update_job;
  std::string buttons_fit_callback;
  // A flush of pending redraws is armed and has not run yet.
  bool row_flush_armed = false;

  DownloadSettingsPanel downloads;

  // The free-space check before installs: the Tcl variable of its tick box,
  // mirrored into the atomic on every change for workers.
  std::string check_disk_space_tk_var = "::qvt_check_disk_space_var";
  std::atomic<bool> check_disk_space_var{true};

  // The install and reinstall buttons' flows; empty: the flow with the real
  // seams. A test runs them with seams of its own.
  std::function<void(WineTab&)> install_flow, reinstall_flow;

 private:
  AvailabilitySources sources_;
};

// The full rebuild of the tree.
void _update_wine_status(WineTab& tab);
// The status of one row by its cell id; headers, sections and unknown ids are
// left alone. An archive row no mark holds has its file read again by a local
// availability pass, which redraws it. The tree is drawn by one flush that
// runs once the events already queued have run, so a burst of row changes
// draws it once.
void update_single_component_row(WineTab& tab, const std::string& cell_id);
// (status text, tag) of an archive row. Reads no file: the archive's own file
// counts as last read.
ArchiveStatusDisplay get_archive_row_status_for_wine_tree(WineTab& tab, const std::string& archive_id);
// The archive's own file as last read; nothing while it was never read.
std::optional<bool> known_archive_file(const WineTab& tab, const std::string& archive_id);
// Takes the file states a local availability pass read (archive id -> has a
// non-empty file) and redraws the archive rows whose state changed.
void apply_archive_file_states(WineTab& tab, const std::map<std::string, bool>& files);
// After a successful operation: the clean-up 150 ms later when "Автоочистка" is ticked.
void _maybe_run_auto_cleanup_os(WineTab& tab, const std::string& operation_label);
// The size manager's column setup of the tree again; throws std::runtime_error without one.
void _set_wine_columns_default(WineTab& tab);
// Ticks or unticks a row with a tick box (the installer's row ticking).
void _set_component_checkbox(WineTab& tab, const std::string& cell_id, bool checked);

}  // namespace qvt
