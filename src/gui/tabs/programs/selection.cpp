/*
 * Turns clicks in the component tree into ticks, and ticks into the enabled state of the action
 * buttons. A click or the heading's tick-all writes both the `selected` cell and
 * `wine_checkboxes`, then has the buttons recomputed from the ticked rows, the component tags and
 * the archive files last seen. Separately, a delayed job measures the buttons against the width of
 * their row and picks the longest caption set that fits.
 */
#include "gui/tabs/programs/selection.h"

#include <map>

#include "core/base/catalog_json.h"
#include "core/base/component_tag.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/process_state.h"
#include "gui/tk/tab_tcl.h"
#include "gui/tabs/programs/archives/create_button.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/tk/tk_event.h"
#include "gui/widgets/button_state.h"
#include "utils/kits/component_availability.h"

namespace qvt {

namespace {

constexpr const char* CAPTION_FONT = "Arial 10 bold";
constexpr int BUTTON_GAP_PX = 5;  // packed after each coloured button of the row
constexpr int FIT_DELAY_MS = 50;

bool selection_starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void set_enabled(const std::string& button, bool on) {
  if (widget_exists(button)) set_button_state_with_color(button, on ? "normal" : "disabled");
}

// The map follows the tree only when Tk accepted the write, so a row that is gone changes nothing
// and the two stay in step.
void set_tick(WineTab& tab, const std::string& item, bool on) {
  if (tcl_call({tab.tree, "set", item, "selected", on ? MARK_CHECKED : MARK_UNCHECKED}).ok)
    tab.wine_checkboxes[item] = on;
}

// An item without a mapping gives an empty string, which the callers take as "no component".
std::string cell_of(const WineTab& tab, const std::string& item) {
  auto it = tab.wine_tree_item_id_to_component_id.find(item);
  return it == tab.wine_tree_item_id_to_component_id.end() ? std::string() : it->second;
}

int reqwidth(const std::string& widget) { return tab_tcl::to_int(tk_checked({"winfo", "reqwidth", widget})); }

}  // namespace

// An exact fit counts as fitting. With sums of 520, 400 and 300, a room of 450 gives short_, and a
// room of 250 gives minimal, the last resort even though its 300 doesn't fit.
WineCaptionSet choose_wine_caption_set(int room, const WineCaptionSums& sums) {
  if (sums.full <= room) return WineCaptionSet::full;
  if (sums.short_ <= room) return WineCaptionSet::short_;
  return WineCaptionSet::minimal;
}

std::vector<std::string> wine_button_captions(WineCaptionSet set) {
  switch (set) {
    case WineCaptionSet::full:
      return {"Установить выбранные", "Удалить выбранные", "Переустановить выбранные"};
    case WineCaptionSet::short_:
      return {"Установить выбр.", "Удалить выбр.", "Переустановить выбр."};
    case WineCaptionSet::minimal:
      break;
  }
  return {"Установить", "Удалить", "Переустановить"};
}

void on_wine_tree_click(WineTab& tab, const TkEvent& event) {
  if (get_process_state() != ProcessState::idle) return;
  if (!widget_exists(tab.tree)) return;
  const std::string& tree = tab.tree;
  const std::string x = std::to_string(event.x), y = std::to_string(event.y);
  // The heading has its own command for tick-all, so a click there must not flip a row as well.
  if (tcl_call({tree, "identify", "region", x, y}).value == "heading") return;
  const std::string item = tcl_call({tree, "identify", "item", x, y}).value;
  // `#1` is the `selected` column. `#0` holds the expander arrows, so opening or closing a branch
  // leaves its tick alone.
  if (item.empty() || tcl_call({tree, "identify", "column", x, y}).value != "#1") return;
  auto box = tab.wine_checkboxes.find(item);
  if (box == tab.wine_checkboxes.end()) return;
  set_tick(tab, item, !box->second);
  update_buttons_state();
  _update_wine_buttons(tab);
  _update_create_template_button_state(tab);
}

// The order of the tests matters: the last line admits any id not recognised before it, so empty
// ids and section rows have to be turned away first. Archive rows and catalog components follow
// the flag of their record, and an archive row without a record stays out.
bool _is_component_in_global_toggle(const std::string& cell_id) {
  if (cell_id.empty() || cell_id == AUTONOMOUS_SECTION_ID || selection_starts_with(cell_id, ARCHIVE_SECTION_PREFIX)) return false;
  if (selection_starts_with(cell_id, WINE_ARCHIVE_ROW_ID_PREFIX)) {
    const Json* archive = find_archive(cell_id.substr(std::string(WINE_ARCHIVE_ROW_ID_PREFIX).size()));
    return archive && ArchiveRecord(*archive).include_in_global_toggle();
  }
  if (const Json* record = find_component(cell_id)) return ComponentRecord(*record).include_in_global_toggle();
  return true;  // an application instance
}

void toggle_all_wine_components(WineTab& tab) {
  if (!widget_exists(tab.tree)) return;
  std::vector<std::string> eligible;
  for (const auto& [item, on] : tab.wine_checkboxes)
    if (_is_component_in_global_toggle(cell_of(tab, item))) eligible.push_back(item);
  std::string mark = MARK_UNCHECKED;
  // One unticked eligible row is enough to tick them all: with two of three ticked, the first
  // click ticks the third and the next click clears all three. Rows outside the toggle keep their
  // ticks, and with no eligible row the heading shows the empty mark.
  if (!eligible.empty()) {
    bool all_on = true;
    for (const auto& item : eligible) all_on = all_on && tab.wine_checkboxes[item];
    for (const auto& item : eligible) set_tick(tab, item, !all_on);
    if (!all_on) mark = MARK_CHECKED;
  }
  tcl_call({tab.tree, "heading", "selected", "-text", mark});
  update_buttons_state();
  _update_wine_buttons(tab);
}

std::vector<std::string> get_selected_wine_components(WineTab& tab) {
  std::vector<std::string> cells;
  // The rows as the rebuild inserted them; the tick map itself is keyed by id.
  for (const auto& row : tab.rows) {
    auto box = tab.wine_checkboxes.find(row.cell_id);
    // Section rows and others without a tick box have no entry in the map.
    if (box == tab.wine_checkboxes.end() || !box->second) continue;
    const std::string cell = cell_of(tab, row.cell_id);
    if (cell.empty()) {
      log_warning("[WARNING] item_id '" + row.cell_id + "' не найден в wine_tree_item_id_to_component_id");
      continue;
    }
    cells.push_back(cell);
  }
  return cells;
}

void _update_wine_buttons(WineTab& tab) {
  if (get_process_state() != ProcessState::idle) {
    // The check and template buttons are only switched off here; the idle path below sets the
    // other three and leaves these two as they are.
    for (const auto& b : {tab.install_wine_button, tab.uninstall_wine_button, tab.reinstall_wine_button,
                          tab.check_wine_button, tab.create_template_button})
      set_enabled(b, false);
    return;
  }
  const auto selected = get_selected_wine_components(tab);
  bool any_missing = false, any_installed = false;
  // Without a status manager both flags stay false, so all three buttons go off whatever is
  // ticked.
  if (!selected.empty() && tab.window.component_statuses()) {
    std::map<std::string, ComponentTag> tags;
    for (const auto& [id, status] : tab.window.component_statuses()->get_all_components_status()) tags[id] = status.tag;
    for (const auto& cell : selected) {
      if (selection_starts_with(cell, WINE_ARCHIVE_ROW_ID_PREFIX)) {
        // The file as the last local pass read it; one never read counts as absent.
        const bool present =
            known_archive_file(tab, cell.substr(std::string(WINE_ARCHIVE_ROW_ID_PREFIX).size())).value_or(false);
        (present ? any_installed : any_missing) = true;
      } else if (find_component(cell)) {
        const ComponentTag tag = tags[cell];
        if (tag == ComponentTag::ok || tag == ComponentTag::pending_reboot) any_installed = true;
        if (tag == ComponentTag::missing || tag == ComponentTag::error) any_missing = true;
        // Any other tag is an operation under way: it counts neither way.
      } else {
        any_missing = true;  // an application instance
      }
    }
  }
  // The flags are independent: an installed and a missing component ticked together enable all
  // three buttons.
  set_enabled(tab.install_wine_button, any_missing);
  set_enabled(tab.uninstall_wine_button, any_installed);
  set_enabled(tab.reinstall_wine_button, any_installed);
}

void _update_wine_buttons_text_width(WineTab& tab) {
  // Each call cancels the waiting job and arms a new one, so a burst of resize events ends in a
  // single fitting.
  if (!tab._buttons_text_update_job.empty()) tcl_call({"after", "cancel", tab._buttons_text_update_job});
  // The callback is registered once and reused, since a new one for each resize would pile up. It
  // holds a plain pointer, so the tab has to outlive the job.
  if (tab.buttons_fit_callback.empty()) {
    WineTab* owner = &tab;
    tab.buttons_fit_callback = tab.window.add_callback([owner](const std::vector<std::string>&) {
      owner->_buttons_text_update_job.clear();
      _update_wine_buttons_text_width_impl(*owner);
    });
  }
  tab._buttons_text_update_job =
      tcl_call({"after", std::to_string(FIT_DELAY_MS), tab.buttons_fit_callback}).value;
}

std::optional<WineCaptionFit> measure_wine_caption_fit(WineTab& tab) {
  if (!widget_exists(tab.install_wine_button) || !widget_exists(tab.cancel_operation_button)) return std::nullopt;
  const std::string row = tk_checked({"winfo", "parent", tab.install_wine_button});
  // Pending layout work has to be done before the widths are read, or they would describe the
  // previous layout. Tk reports a width of 1 for a widget not laid out yet.
  tcl_call({"update", "idletasks"});
  const int width = tab_tcl::to_int(tk_checked({"winfo", "width", row}));
  if (width <= 1) return std::nullopt;
  // The buttons' own padding and borders as this toolkit draws them, and the
  // gap packed after each coloured button: a fixed allowance clipped them.
  auto text_width = [](const std::string& text) {
    return tab_tcl::to_int(tk_checked({"font", "measure", CAPTION_FONT, text}));
  };
  // What a button asks for beyond its current text stays the same under another caption: a button
  // of 190 px with a 166 px text has 24 px of chrome, so a 90 px caption needs 114.
  auto chrome = [&](const std::string& button) {
    return reqwidth(button) - text_width(tk_checked({button, "cget", "-text"}));
  };
  WineCaptionFit fit;
  // The five gaps belong to the check, install, uninstall, reinstall and template buttons, 25 px
  // in all; the cancel button is packed without one.
  fit.room = width - reqwidth(tab.cancel_operation_button) - reqwidth(tab.check_wine_button) -
             reqwidth(tab.create_template_button) - 5 * BUTTON_GAP_PX;
  const std::string buttons[] = {tab.install_wine_button, tab.uninstall_wine_button, tab.reinstall_wine_button};
  auto sum = [&](WineCaptionSet set) {
    const auto captions = wine_button_captions(set);
    int total = 0;
    for (std::size_t i = 0; i < 3; ++i) total += text_width(captions[i]) + chrome(buttons[i]);
    return total;
  };
  fit.sums = {sum(WineCaptionSet::full), sum(WineCaptionSet::short_), sum(WineCaptionSet::minimal)};
  return fit;
}

void _update_wine_buttons_text_width_impl(WineTab& tab) {
  try {
    const auto fit = measure_wine_caption_fit(tab);
    if (!fit) return;
    const auto captions = wine_button_captions(choose_wine_caption_set(fit->room, fit->sums));
    const std::string buttons[] = {tab.install_wine_button, tab.uninstall_wine_button, tab.reinstall_wine_button};
    // New captions can change the size of the row and so bring on another fitting; stopping when
    // nothing differs lets that settle.
    bool differs = false;
    for (std::size_t i = 0; i < 3; ++i) differs = differs || tk_checked({buttons[i], "cget", "-text"}) != captions[i];
    if (!differs) return;
    for (std::size_t i = 0; i < 3; ++i) tk_checked({buttons[i], "configure", "-text", captions[i]});
  } catch (...) {
    // The captions stay as they are.
  }
}

}  // namespace qvt
