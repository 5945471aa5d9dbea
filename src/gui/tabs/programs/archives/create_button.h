// The Programs tab's create button: it acts on the one selected row, not on
// the ticked ones. A catalog archive row with a `local_prepare_kind` starts
// that kit's build, a component with component archive rules its component
// archive, an installed Wine prefix with a prefix image archive id its
// prefix image. Its caption, tool tip and enabled state follow the selected
// row. Tk thread unless said otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"

namespace qvt {

struct WineTab;

// What the tool tip describes.
enum class CreateButtonMode { image, catalog_archive, component_archive };

// The tool tip's text of a mode.
std::string create_button_tooltip_text(CreateButtonMode mode);

// The record asks for a component archive: an object with
// `local_archive_prepare_enabled` true, an `archive_id` and a non-empty list
// `local_archive_include_paths`. Any thread.
bool _component_archive_prepare_enabled(const Json& record);
// The record's `full_prefix_archive_id`, trimmed, when it is a non-blank text. Any thread.
std::optional<std::string> _get_prefix_full_archive_id_for_component(const std::string& component_id,
                                                                     const Json& record);

// Sets the tool tip's text for the mode, when the button has one.
void _refresh_create_template_tooltip(WineTab& tab, CreateButtonMode mode = CreateButtonMode::image);
// Caption, tool tip and enabled state from the selected row and the process state.
void _update_create_template_button_state(WineTab& tab);

// Where the dispatch hands each kind of row. Empty members do nothing.
struct CreateDispatchCalls {
  // The kit builds, given the create button as the one companion button to lock.
  std::function<void(WineTab&, const std::vector<std::string>& companions)> offline_package;
  std::function<void(WineTab&, const std::vector<std::string>& companions)> monolith;
  std::function<void(WineTab&, const std::string& archive_id, const std::vector<std::string>& companions)>
      wine_packages;
  std::function<void(WineTab&, const std::string& component_id, const Json& record)> component_archive;
  std::function<void(WineTab&)> prefix_image;
};
// The builds that exist.
CreateDispatchCalls default_create_dispatch_calls();

// The button's command.
void create_template_or_archive_from_selected(WineTab& tab,
                                              const CreateDispatchCalls& calls = default_create_dispatch_calls());

// The cell id of the one selected row; nothing when not exactly one row is
// selected or the row has no cell id.
std::optional<std::string> selected_create_cell(WineTab& tab);

}  // namespace qvt
