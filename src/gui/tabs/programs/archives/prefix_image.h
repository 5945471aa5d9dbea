// The prefix image of the selected Wine prefix: checks on the Tk thread, the
// compression level from the operator, the Wine-environment handler packing
// the prefix on a worker into the local path of the catalog archive the
// record names in `full_prefix_archive_id`, and one result step on the Tk
// thread. While it runs the process state is `installing`, so Cancel is on.
#pragma once

#include <optional>
#include <string>

namespace qvt {

struct WineTab;

// The create button's build for a Wine prefix row; every other row is ignored.
void create_wineprefix_template_from_selected(WineTab& tab);

// The result steps (Tk thread): the handler's image path or nothing, and an
// error it threw. Both set `idle` and refresh the create button.
void _on_wineprefix_template_created(WineTab& tab, const std::optional<std::string>& result,
                                     const std::string& archive_path, const std::string& component_id);
void _on_wineprefix_template_error(WineTab& tab, const std::string& error, const std::string& component_id);

}  // namespace qvt
