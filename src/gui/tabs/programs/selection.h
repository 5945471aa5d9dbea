// What the operator ticks in the Programs tree and what the ticks drive: the
// click on a row's tick box, the heading's tick-all, the list of ticked rows
// the install, reinstall and uninstall flows take, the enabling of their
// three buttons, and the fitting of those buttons' captions to the width of
// their row. Tk thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvt {

struct WineTab;
struct TkEvent;

// The three caption sets of the install, uninstall and reinstall buttons.
enum class WineCaptionSet { full, short_, minimal };
struct WineCaptionSums {
  int full = 0, short_ = 0, minimal = 0;  // summed widths of the three buttons with these captions
};
// The room the row leaves the three captions and what each set needs there,
// from the buttons as they stand; nothing while the row is not shown.
struct WineCaptionFit {
  int room = 0;
  WineCaptionSums sums;
};
std::optional<WineCaptionFit> measure_wine_caption_fit(WineTab& tab);
// The longest set whose sum fits in `room`.
WineCaptionSet choose_wine_caption_set(int room, const WineCaptionSums& sums);
// The three captions of a set: install, uninstall, reinstall.
std::vector<std::string> wine_button_captions(WineCaptionSet set);

// Left click: flips the tick of a row with a tick box hit in the first data
// column, while no operation runs.
void on_wine_tree_click(WineTab& tab, const TkEvent& event);
// The `selected` heading: ticks every row that follows it, or unticks them
// all when all are ticked.
void toggle_all_wine_components(WineTab& tab);
bool _is_component_in_global_toggle(const std::string& cell_id);
// Cell ids of the ticked rows, in the order the rebuild inserted them.
std::vector<std::string> get_selected_wine_components(WineTab& tab);
// Install on when a ticked row is not installed; uninstall and reinstall on
// when one is; everything off while an operation runs.
void _update_wine_buttons(WineTab& tab);
// Fits the captions 50 ms after the last call; the fitting itself.
void _update_wine_buttons_text_width(WineTab& tab);
void _update_wine_buttons_text_width_impl(WineTab& tab);

}  // namespace qvt
