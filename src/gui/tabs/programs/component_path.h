// The folder a double click on a Programs row opens in the file manager, and
// the default Wine prefix it falls back on.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/base/catalog_json.h"

namespace qvt {

class Window;
struct WineTab;
struct TkEvent;

// The folder to open for a catalog record. `home` stands for "~";
// `default_prefix` is asked only when the record has no `wineprefix_path`
// (its error ends the lookup). Nothing when the record names no path.
std::optional<std::string> component_open_path(const Json& record, const std::string& home,
                                               const std::function<std::string()>& default_prefix);
// The same for a catalog id, over the real user's home and the default Wine
// prefix (_get_wineprefix); nothing for an id outside the catalog.
std::optional<std::string> _get_component_path(Window& window, const std::string& component_id);

// Double click: opens the folder of the row's catalog component; archive,
// section and instance rows open nothing.
void on_wine_tree_double_click(WineTab& tab, const TkEvent& event);
// Starts the file manager `fly-fm` on the folder (on a file: its folder), as
// the real user when running as root; not waited for.
void _open_component_path(const std::string& target_path);

}  // namespace qvt
