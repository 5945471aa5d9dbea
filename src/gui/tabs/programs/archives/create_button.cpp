#include "gui/tabs/programs/archives/create_button.h"

#include <filesystem>

#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/process_state.h"
#include "core/transfer/network_status.h"
#include "gui/application.h"
#include "gui/kit_builds.h"
#include "gui/tabs/tab_tcl.h"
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

bool is_archive_cell(const std::string& cell) { return cell.rfind(ARCHIVE_ROW_PREFIX, 0) == 0; }
std::string archive_of(const std::string& cell) { return cell.substr(std::string(ARCHIVE_ROW_PREFIX).size()); }

std::string prepare_kind(const std::string& archive_id) {
  const Json* record = find_archive(archive_id);
  return record ? trim(json_text(*record, "local_prepare_kind")) : std::string();
}

bool status_ok(Application& app, const std::string& id, const Json& record) {
  return app.component_status_manager &&
         app.component_status_manager->get_component_status(id, json_text(record, "name")).tag == "ok";
}

bool network_up(Application& app) {
  if (app.wine_tab && app.wine_tab->downloads.sources.network_available)
    return app.wine_tab->downloads.sources.network_available();
  return network_available();
}

// The Wine packages build can start: its dependency archives can be had
// (locally, from the kit, or over a network that is up), or, without a
// dependency list, its seed file lies in the Kelmora folder.
bool wine_packages_ready(Application& app, const std::string& archive_id) {
  try {
    const auto dependencies = get_implicit_dependency_archive_ids(archive_id);
    if (!dependencies.empty()) {
      bool all_local = true;
      for (const auto& id : dependencies) all_local = all_local && archive_offline_available(id);
      return all_local || network_up(app);
    }
    const Json* record = find_archive(archive_id);
    std::string input = record ? trim(json_text(*record, "local_prepare_input")) : std::string();
    input.erase(0, input.find_first_not_of('/'));
    if (input.empty()) return false;
    std::error_code ec;
    return fs::is_regular_file(fs::path(app._get_kelmora_dir()) / input, ec);
  } catch (...) {
    return false;
  }
}

struct ButtonLook {
  std::string caption;
  CreateButtonMode mode;
  bool enabled;
};

ButtonLook look_for(Application& app, const std::optional<std::string>& cell) {
  if (!cell) return {CAPTION_IMAGE, CreateButtonMode::image, false};
  if (is_archive_cell(*cell)) {
    const std::string id = archive_of(*cell);
    const std::string kind = prepare_kind(id);
    if (kind.empty()) return {CAPTION_IMAGE, CreateButtonMode::image, false};
    if (kind == "wine_packages") return {CAPTION_ARCHIVE, CreateButtonMode::catalog_archive, wine_packages_ready(app, id)};
    return {CAPTION_ARCHIVE, CreateButtonMode::catalog_archive, true};
  }
  const Json* record = find_component(*cell);
  if (!record) return {CAPTION_IMAGE, CreateButtonMode::image, false};
  if (_component_archive_prepare_enabled(*record))
    return {CAPTION_ARCHIVE, CreateButtonMode::component_archive, status_ok(app, *cell, *record)};
  const bool image = json_text(*record, "category") == "wine_environment" &&
                     _get_prefix_full_archive_id_for_component(*cell, *record) && status_ok(app, *cell, *record);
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

bool _component_archive_prepare_enabled(const Json& record) {
  if (!record.is_object()) return false;
  const Json* enabled = json_field(record, "local_archive_prepare_enabled");
  if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) return false;
  if (trim(json_text(record, "archive_id")).empty()) return false;
  const Json* paths = json_field(record, "local_archive_include_paths");
  return paths && paths->is_array() && !paths->empty();
}

std::optional<std::string> _get_prefix_full_archive_id_for_component(const std::string&, const Json& record) {
  const Json* value = json_field(record, "full_prefix_archive_id");
  if (!value || !value->is_string()) return std::nullopt;
  std::string id = trim(value->get<std::string>());
  if (id.empty()) return std::nullopt;
  return id;
}

std::optional<std::string> selected_create_cell(Application& app) {
  WineTab* tab = app.wine_tab.get();
  if (!tab || !widget_exists(app.wine_tree)) return std::nullopt;
  const auto selection = tab_tcl::items(tk_checked({app.wine_tree, "selection"}));
  if (selection.size() != 1) return std::nullopt;
  auto cell = tab->wine_tree_item_id_to_component_id.find(selection.front());
  if (cell == tab->wine_tree_item_id_to_component_id.end() || cell->second.empty()) return std::nullopt;
  return cell->second;
}

void _refresh_create_template_tooltip(Application& app, CreateButtonMode mode) {
  if (!app.wine_tab || !app.wine_tab->create_template_button_tooltip) return;
  app.wine_tab->create_template_button_tooltip->set_text(create_button_tooltip_text(mode));
}

void _update_create_template_button_state(Application& app) {
  if (!app.wine_tab) return;
  const std::string button = app.wine_tab->create_template_button;
  if (!widget_exists(button) || !widget_exists(app.wine_tree)) return;
  if (get_process_state() != ProcessState::idle) {
    set_button_state_with_color(button, "disabled");
    return;
  }
  ButtonLook look{CAPTION_IMAGE, CreateButtonMode::image, false};
  try {
    look = look_for(app, selected_create_cell(app));
  } catch (...) {
    look.enabled = false;
  }
  tcl_call({button, "configure", "-text", look.caption});  // a failed caption change is ignored
  _refresh_create_template_tooltip(app, look.mode);
  set_button_state_with_color(button, look.enabled ? "normal" : "disabled");
}

CreateDispatchCalls default_create_dispatch_calls() {
  CreateDispatchCalls calls;
  calls.offline_package = [](Application& app, const std::vector<std::string>& companions) {
    _prepare_offline_package_clicked(app, companions);
  };
  calls.monolith = [](Application& app, const std::vector<std::string>& companions) {
    _prepare_monolith_archive_clicked(app, companions);
  };
  calls.wine_packages = [](Application& app, const std::string& archive_id, const std::vector<std::string>& companions) {
    _prepare_wine_packages_archive_clicked(app, archive_id, companions);
  };
  calls.prefix_image = [](Application& app) { create_wineprefix_template_from_selected(app); };
  calls.component_archive = [](Application& app, const std::string& id, const Json& record) {
    ComponentArchiveSeams seams;
    seams.ask_level = [](Application& window, int default_level) -> std::optional<int> {
      const CompressionDialogResult answer = _show_component_archive_compression_dialog(window, default_level);
      return answer.confirmed ? std::optional<int>(answer.compression_level) : std::nullopt;
    };
    create_component_archive_from_selected(app, id, record, seams);
  };
  return calls;
}

void create_template_or_archive_from_selected(Application& app, const CreateDispatchCalls& calls) {
  try {
    const auto cell = selected_create_cell(app);
    if (!cell) return;
    // An archive row builds its kind of kit.
    if (is_archive_cell(*cell)) {
      const std::string id = archive_of(*cell);
      const std::string kind = prepare_kind(id);
      const std::vector<std::string> companions = {app.wine_tab->create_template_button};
      if (kind == "offline_repo") {
        if (calls.offline_package) calls.offline_package(app, companions);
      } else if (kind == "monolith") {
        if (calls.monolith) calls.monolith(app, companions);
      } else if (kind == "wine_packages") {
        if (calls.wine_packages) calls.wine_packages(app, id, companions);
      } else if (!kind.empty()) {
        universal_print("Неизвестный local_prepare_kind в каталоге: " + kind + " (архив " + id + ")",
                        {"analysis", "ERROR", true});
      }
      return;
    }
    // A component row with an archive of its own builds that archive.
    const Json* record = find_component(*cell);
    if (record && _component_archive_prepare_enabled(*record)) {
      if (calls.component_archive) calls.component_archive(app, *cell, *record);
      return;
    }
    // The prefix image build ignores everything but a Wine prefix.
    if (calls.prefix_image) calls.prefix_image(app);
  } catch (const std::exception& e) {
    universal_print(std::string("create_template_or_archive_from_selected: ") + e.what(), {"analysis", "ERROR", true});
    log_error(std::string("Трассировка: create_template_or_archive_from_selected: ") + e.what());
  }
}

}  // namespace qvt
