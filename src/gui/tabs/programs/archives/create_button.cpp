/*
 * Decides what the create button offers for the selected row and starts the matching build when it
 * is pressed. Both paths begin with selected_create_cell(): the state update turns the cell into a
 * caption, a mode and an enabled flag through look_for(), and the dispatch hands the cell to one
 * of the functions in CreateDispatchCalls. They test rows in the same order, archive rows first,
 * then components with archive rules of their own, then the other components. That order has to
 * stay equal in both, or the caption would promise a different build from the one that starts.
 */
#include "gui/tabs/programs/archives/create_button.h"

#include <filesystem>

#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/process_state.h"
#include "core/transfer/network_status.h"
#include "gui/tk/tab_tcl.h"
#include "gui/tabs/programs/archives/component_archive.h"
#include "gui/tabs/programs/archives/compression_dialog.h"
#include "gui/tabs/programs/archives/prefix_image.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/button_state.h"
#include "gui/widgets/tool_tip.h"
#include "handlers/archives/archive_download.h"
#include "managers/component_status_manager.h"
#include "core/text/strings.h"
#include "utils/kits/archive_offline_state.h"

namespace qvt {

namespace fs = std::filesystem;

namespace {

constexpr const char* CAPTION_IMAGE = "Создать Образ";
constexpr const char* CAPTION_ARCHIVE = "Создать архив";

// Archive rows and components share one map of cell ids, and this prefix tells them apart.
// Searching backwards from position 0 matches at the very start only, not further inside an id.
bool is_archive_cell(const std::string& cell) { return cell.rfind(ARCHIVE_ROW_PREFIX, 0) == 0; }
// Call it only after is_archive_cell() has said yes: it cuts off the prefix's length without
// looking at the text.
std::string archive_of(const std::string& cell) { return cell.substr(std::string(ARCHIVE_ROW_PREFIX).size()); }

// Empty both for an archive the catalog does not know and for a blank kind; the callers treat the
// two alike, as nothing to build.
std::string prepare_kind(const std::string& archive_id) {
  const Json* record = find_archive(archive_id);
  return record ? trim(ArchiveRecord(*record).local_prepare_kind()) : std::string();
}

// False as well when the window has no status manager, which leaves the button disabled.
bool status_ok(WineTab& tab, const std::string& id, const Json& record) {
  return tab.window.component_statuses() &&
         tab.window.component_statuses()->get_component_status(id, ComponentRecord(record).name("")).tag ==
             ComponentTag::ok;
}

// The tab's own network source takes precedence when one is set; the general check is the
// fallback.
bool network_up(WineTab& tab) {
  if (tab.downloads.sources.network_available)
    return tab.downloads.sources.network_available();
  return network_available();
}

// The Wine packages build can start: its dependency archives can be had
// (locally, from the kit, or over a network that is up), or, without a
// dependency list, its seed file lies in the Kelmora folder.
bool wine_packages_ready(WineTab& tab, const std::string& archive_id) {
  try {
    const auto dependencies = get_implicit_dependency_archive_ids(archive_id);
    if (!dependencies.empty()) {
      bool all_local = true;
      // One missing archive is enough to need the network: with two of three available offline,
      // the button depends on network_up(). After the first miss the remaining ids are not looked
      // up.
      for (const auto& id : dependencies) all_local = all_local && archive_offline_available(id);
      return all_local || network_up(tab);
    }
    const Json* record = find_archive(archive_id);
    std::string input = record ? trim(ArchiveRecord(*record).given_local_prepare_input()) : std::string();
    // Joining a path with an absolute one discards the left side, so "/seed/a" must become
    // "seed/a" to stay under the folder. For an empty text or one of slashes only, the search
    // finds nothing and the erase clears it all, which the next test catches.
    input.erase(0, input.find_first_not_of('/'));
    if (input.empty()) return false;
    std::error_code ec;
    // With the error code overload, a missing or unreadable path gives false instead of an
    // exception.
    return fs::is_regular_file(fs::path(tab.window.kelmora_dir()) / input, ec);
  } catch (...) {
    // A failed lookup counts as not ready.
    return false;
  }
}

struct ButtonLook {
  std::string caption;
  CreateButtonMode mode;
  bool enabled;
};

// Works out the whole look without touching a widget, so an exception here cannot leave the button
// half updated.
ButtonLook look_for(WineTab& tab, const std::optional<std::string>& cell) {
  if (!cell) return {CAPTION_IMAGE, CreateButtonMode::image, false};
  if (is_archive_cell(*cell)) {
    const std::string id = archive_of(*cell);
    const std::string kind = prepare_kind(id);
    if (kind.empty()) return {CAPTION_IMAGE, CreateButtonMode::image, false};
    if (kind == "wine_packages")
      return {CAPTION_ARCHIVE, CreateButtonMode::catalog_archive, wine_packages_ready(tab, id)};
    // Kinds without a readiness test are enabled at once. That includes an unknown kind, which the
    // dispatch reports when the button is pressed.
    return {CAPTION_ARCHIVE, CreateButtonMode::catalog_archive, true};
  }
  const Json* record = find_component(*cell);
  if (!record) return {CAPTION_IMAGE, CreateButtonMode::image, false};
  if (_component_archive_prepare_enabled(*record))
    return {CAPTION_ARCHIVE, CreateButtonMode::component_archive, status_ok(tab, *cell, *record)};
  // Needs the Wine environment category, a non-blank full prefix archive id and an ok status
  // together; a component lacking one of them shows a disabled button.
  const bool image = ComponentRecord(*record).category() == "wine_environment" &&
                     _get_prefix_full_archive_id_for_component(*cell, *record) && status_ok(tab, *cell, *record);
  return {CAPTION_ARCHIVE, CreateButtonMode::component_archive, image};
}

}  // namespace

std::string create_button_tooltip_text(CreateButtonMode mode) {
  switch (mode) {
    case CreateButtonMode::catalog_archive:
      return "Собрать локальный архив по выбранной строке каталога (тип задаётся полем local_prepare_kind в "
             "bundle.dat)";
    case CreateButtonMode::component_archive:
      return "Собрать локальный архив выбранного установленного компонента (состав задаётся полями "
             "local_archive_* в bundle.dat)";
    case CreateButtonMode::image:
      break;
  }
  return "Создать архив образа выбранного Wine-префикса (только для установленных)";
}

// Shared by look_for() and the dispatch, so both judge a component by the same rule. An archive_id
// made of blanks counts as missing.
bool _component_archive_prepare_enabled(const Json& record) {
  const ComponentRecord component(record);
  return component.local_archive_prepare_enabled() && !trim(component.archive_id()).empty() &&
         component.has_local_archive_include_paths();
}

// Only the record decides; the component id is not used. A blank id becomes nullopt so that
// callers can test the result directly as a condition.
std::optional<std::string> _get_prefix_full_archive_id_for_component(const std::string&, const Json& record) {
  std::string id = trim(ComponentRecord(record).full_prefix_archive_id());
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> selected_create_cell(WineTab& tab) {
  if (!widget_exists(tab.tree)) return std::nullopt;
  const auto selection = tab_tcl::items(tk_checked({tab.tree, "selection"}));
  if (selection.size() != 1) return std::nullopt;
  // The tree's item ids are not cell ids, so the selected item is translated through the tab's
  // map. An item without an entry, or with an empty one, counts as no selection.
  auto cell = tab.wine_tree_item_id_to_component_id.find(selection.front());
  if (cell == tab.wine_tree_item_id_to_component_id.end() || cell->second.empty()) return std::nullopt;
  return cell->second;
}

void _refresh_create_template_tooltip(WineTab& tab, CreateButtonMode mode) {
  if (!tab.create_template_button_tooltip) return;
  tab.create_template_button_tooltip->set_text(create_button_tooltip_text(mode));
}

void _update_create_template_button_state(WineTab& tab) {
  const std::string button = tab.create_template_button;
  if (!widget_exists(button) || !widget_exists(tab.tree)) return;
  // While a process runs only the enabled state changes; caption and tool tip keep their last
  // values until a call made in the idle state recomputes them.
  if (get_process_state() != ProcessState::idle) {
    set_button_state_with_color(button, "disabled");
    return;
  }
  // The look used when the lookup throws: the assignment below happens only after look_for() has
  // returned, so a failure leaves this disabled one in place.
  ButtonLook look{CAPTION_IMAGE, CreateButtonMode::image, false};
  try {
    look = look_for(tab, selected_create_cell(tab));
  } catch (...) {
    look.enabled = false;
  }
  tcl_call({button, "configure", "-text", look.caption});  // a failed caption change is ignored
  _refresh_create_template_tooltip(tab, look.mode);
  set_button_state_with_color(button, look.enabled ? "normal" : "disabled");
}

// Connects each kind of row to its real build. The dispatch takes these calls as a parameter, so a
// caller can pass others.
CreateDispatchCalls default_create_dispatch_calls() {
  CreateDispatchCalls calls;
  calls.offline_package = [](WineTab& tab, const std::vector<std::string>& companions) {
    tab.window.prepare_offline_package(companions);
  };
  calls.monolith = [](WineTab& tab, const std::vector<std::string>& companions) {
    tab.window.prepare_monolith_archive(companions);
  };
  calls.wine_packages = [](WineTab& tab, const std::string& archive_id, const std::vector<std::string>& companions) {
    tab.window.prepare_wine_packages_archive(archive_id, companions);
  };
  calls.prefix_image = [](WineTab& tab) { create_wineprefix_template_from_selected(tab); };
  calls.component_archive = [](WineTab& tab, const std::string& id, const Json& record) {
    ComponentArchiveSeams seams;
    seams.ask_level = [](WineTab& tab, int default_level) -> std::optional<int> {
      const CompressionDialogResult answer = _show_component_archive_compression_dialog(tab.window, default_level);
      // A cancelled dialog must differ from level 0, which is a valid choice meaning no
      // compression; hence nullopt rather than a number.
      return answer.confirmed ? std::optional<int>(answer.compression_level) : std::nullopt;
    };
    create_component_archive_from_selected(tab, id, record, seams);
  };
  return calls;
}

void create_template_or_archive_from_selected(WineTab& tab, const CreateDispatchCalls& calls) {
  try {
    const auto cell = selected_create_cell(tab);
    if (!cell) return;
    // An archive row builds its kind of kit.
    if (is_archive_cell(*cell)) {
      const std::string id = archive_of(*cell);
      const std::string kind = prepare_kind(id);
      const std::vector<std::string> companions = {tab.create_template_button};
      // Kinds are compared exactly, after the trimming in prepare_kind(), so a different letter
      // case ends up in the unknown branch. An empty kind does nothing and prints nothing.
      if (kind == "offline_repo") {
        if (calls.offline_package) calls.offline_package(tab, companions);
      } else if (kind == "monolith") {
        if (calls.monolith) calls.monolith(tab, companions);
      } else if (kind == "wine_packages") {
        // Unlike the two kits above, this build is told which archive row it was started from.
        if (calls.wine_packages) calls.wine_packages(tab, id, companions);
      } else if (!kind.empty()) {
        universal_print("Неизвестный local_prepare_kind в каталоге: " + kind + " (архив " + id + ")",
                        {"analysis", "ERROR", true});
      }
      // Stops archive rows here, even those that started nothing; otherwise they would go on to
      // the component lookup and the prefix image call.
      return;
    }
    // A component row with an archive of its own builds that archive.
    const Json* record = find_component(*cell);
    if (record && _component_archive_prepare_enabled(*record)) {
      if (calls.component_archive) calls.component_archive(tab, *cell, *record);
      return;
    }
    // The prefix image build ignores everything but a Wine prefix.
    if (calls.prefix_image) calls.prefix_image(tab);
  } catch (const std::exception& e) {
    // Exceptions derived from std::exception end here, with one message printed and one written to
    // the error log, instead of reaching whoever invoked the command.
    universal_print(std::string("create_template_or_archive_from_selected: ") + e.what(), {"analysis", "ERROR", true});
    log_error(std::string("Трассировка: create_template_or_archive_from_selected: ") + e.what());
  }
}

}  // namespace qvt
