#include "gui/tabs/programs/tab.h"

#include <set>
#include <stdexcept>

#include "core/base/constants.h"
#include "core/base/variants.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/process_state.h"
#include "gui/application.h"
#include "gui/tabs/tab_tcl.h"
#include "gui/tabs/programs/check.h"
#include "gui/tabs/programs/selection.h"
#include "gui/tabs/programs/tab_settings.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/button_state.h"
#include "gui/widgets/size_manager.h"
#include "gui/widgets/tool_tip.h"
#include "managers/component_status_manager.h"

namespace qvt {

namespace {

constexpr const char* TREE_FONT_BOLD = "Arial 9 bold";
constexpr const char* BUTTON_FONT = "Arial 10 bold";
constexpr int HIERARCHY_SAVE_DELAY_MS = 300;
constexpr int AUTO_CLEANUP_DELAY_MS = 150;

// Calls an action a later part of the tab provides; nothing while it is absent.
void run_action(Application& app, const std::string& name) {
  auto it = app.hooks().wine_tab_actions.find(name);
  if (it != app.hooks().wine_tab_actions.end() && it->second)
    it->second(app);
  else if (name == "check_wine")
    run_wine_check(app);
}

void schedule_hierarchy_save(Application& app) {
  if (!app.size_manager) return;
  SizeManager* sm = app.size_manager.get();
  const std::string tree = app.wine_tree;
  sm->_schedule_save(
      "tree_wine_tree",
      [sm, tree] {
        try {
          sm->save_tree_hierarchy_state(tree, WINE_TREE_KEY);
        } catch (const std::exception& e) {
          log_error(std::string("Сохранение состояния wine_tree: ") + e.what());
        }
      },
      HIERARCHY_SAVE_DELAY_MS);
}

// The settings the tab forces after the size manager's column setup.
void force_column_settings(const std::string& tree) {
  tcl_call({tree, "heading", "#0", "-text", ""});
  tcl_call({tree, "column", "#0", "-stretch", "0"});
  tcl_call({tree, "column", "availability", "-anchor", "center"});
  tcl_call({tree, "column", "component_id", "-width", "0", "-stretch", "0"});
}

void setup_columns(Application& app) {
  app.size_manager->setup_tree(app.wine_tree, WINE_TREE_KEY, true, false, true);
  force_column_settings(app.wine_tree);
}

struct ButtonSpec {
  std::string Application::*field;  // null: the create button, kept on the tab
  const char* name;
  const char* caption;
  const char* background;  // null: the toolkit's
  bool enabled;
  const char* tip;
};

const ButtonSpec BUTTONS[] = {
    {&Application::check_wine_button, "check_wine", "Проверить компоненты", "#4CAF50", true,
     "Проверить какие компоненты Wine и Tovrix установлены"},
    {&Application::install_wine_button, "install_wine", "Установить выбранные", "#2196F3", false,
     "Установить отмеченные галочками компоненты"},
    {&Application::uninstall_wine_button, "uninstall_wine", "Удалить выбранные", "#F44336", false,
     "Удалить отмеченные галочками компоненты"},
    {&Application::reinstall_wine_button, "reinstall_wine", "Переустановить выбранные", "#FF9800", false,
     "Переустановить отмеченные галочками компоненты (только для установленных)"},
    {nullptr, "create_template", "Создать Образ", "#9C27B0", false,
     "Создать архив образа выбранного Wine-префикса (только для установленных)"},
    {&Application::cancel_operation_button, "cancel_operation", "Отменить", nullptr, false,
     "Прервать установку/удаление компонентов или сборку автономного/монолитного архива"},
};

void build_buttons(Application& app, WineTab& tab, const std::string& parent) {
  tab.buttons_frame = parent + ".controls";
  tk_checked({"ttk::labelframe", tab.buttons_frame, "-text", "Управление"});
  tk_checked({"pack", tab.buttons_frame, "-fill", "x", "-padx", "10", "-pady", "2"});
  const std::string row = tab.buttons_frame + ".row";
  tk_checked({"ttk::frame", row});
  tk_checked({"pack", row, "-fill", "x", "-padx", "5", "-pady", "2"});
  for (const auto& spec : BUTTONS) {
    const std::string path = row + "." + spec.name;
    const std::string name = spec.name;
    const std::string command = app.add_callback([&app, name](const std::vector<std::string>&) { run_action(app, name); });
    if (spec.background) {
      tk_checked({"button", path, "-text", spec.caption, "-font", BUTTON_FONT, "-fg", "white", "-bg", spec.background,
                  "-activeforeground", "white", "-activebackground", spec.background, "-command", command});
      tk_checked({"pack", path, "-side", "left", "-padx", "0 5"});
    } else {
      tk_checked({"button", path, "-text", spec.caption, "-width", "12", "-command", command});
      tk_checked({"pack", path, "-side", "right"});
    }
    auto tip = std::make_shared<ToolTip>(path, spec.tip);
    if (spec.field)
      app.*(spec.field) = path;
    else {
      tab.create_template_button = path;
      tab.create_template_button_tooltip = tip;
    }
    tab.tips.push_back(tip);
    if (!spec.enabled) set_button_state_with_color(path, "disabled");
  }
}

WineTab* tab_of(Application& app) { return app.wine_tab.get(); }

std::optional<std::string> archive_id_of_row(const std::string& cell_id) {
  const std::string prefix = WINE_ARCHIVE_ROW_ID_PREFIX;
  if (cell_id.rfind(prefix, 0) != 0) return std::nullopt;
  return cell_id.substr(prefix.size());
}

bool is_catalog_section_header(const std::string& cell_id) {
  const Json* record = find_component(cell_id);
  return record && json_flag(*record, "section_header", false);
}

void insert_row(Application& app, WineTab& tab, const WineTreeRow& row) {
  std::vector<std::string> words = {app.wine_tree, "insert", row.parent, "end", "-id", row.cell_id, "-text", " ",
                                    "-values", tab_tcl::list({row.values.begin(), row.values.end()}),
                                    "-tags", tab_tcl::list({row.tag})};
  if (row.open) {
    words.push_back("-open");
    words.push_back("1");
  }
  if (!tcl_call(words).ok) return;  // an id shown twice keeps its first row
  if (row.kind == WineTreeRowKind::archive_section) return;
  tab.wine_tree_item_to_component_id[row.cell_id] = row.cell_id;
  tab.wine_tree_item_id_to_component_id[row.cell_id] = row.cell_id;
  if (row.has_checkbox) tab.wine_checkboxes[row.cell_id] = false;
}

void configure_tags(const std::string& tree) {
  const std::pair<const char*, const char*> colours[] = {{"ok", "green"},         {"missing", "gray"},
                                                         {"pending", "orange"},   {"installing", "blue"},
                                                         {"extracting", "#00a3a3"}, {"removing", "purple"},
                                                         {"error", "red"}};
  for (const auto& [tag, colour] : colours) tcl_call({tree, "tag", "configure", tag, "-foreground", colour});
  if (!tcl_call({tree, "tag", "configure", SECTION_HEADER_TAG, "-foreground", "#333333", "-font", TREE_FONT_BOLD}).ok)
    tcl_call({tree, "tag", "configure", SECTION_HEADER_TAG, "-foreground", "#333333"});
}

}  // namespace

void create_wine_tab(Application& app) { create_wine_tab(app, default_availability_sources()); }

void create_wine_tab(Application& app, AvailabilitySources sources) {
  const std::string parent = app.frame_of(TAB_WINE);
  if (parent.empty()) return;
  auto tab = std::make_shared<WineTab>();
  app.wine_tab = tab;
  // The tree's frame.
  tab->frame = parent + ".status";
  tk_checked({"ttk::labelframe", tab->frame, "-text", "Статус компонентов (кликните для выбора)"});
  tk_checked({"pack", tab->frame, "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "5"});
  // The tree.
  tcl_call({"ttk::style", "configure", "Wine.Treeview", "-rowheight", "16", "-indent", "10"});
  // The holder keeps the tree's rows of height but asks for no width: columns
  // stretched on a wide window would otherwise hold a narrower one wide.
  const std::string holder = tab->frame + ".table";
  tk_checked({"ttk::frame", holder});
  const std::string tree = holder + ".tree";
  tk_checked({"ttk::treeview", tree, "-columns",
              tab_tcl::list({"selected", "component", "status", "availability", "path", "component_id"}), "-show",
              tab_tcl::list({"tree", "headings"}), "-height", "8", "-style", "Wine.Treeview"});
  app.wine_tree = tree;
  const std::string toggle = app.add_callback([&app](const std::vector<std::string>&) {
    if (app.hooks().toggle_all_wine_components) app.hooks().toggle_all_wine_components(app);
  });
  tk_checked({tree, "heading", "selected", "-text", MARK_UNCHECKED, "-command", toggle});
  tk_checked({tree, "heading", "component", "-text", "Компонент"});
  tk_checked({tree, "heading", "status", "-text", "Статус"});
  tk_checked({tree, "heading", "availability", "-text", "Доступность"});
  tk_checked({tree, "heading", "path", "-text", "Путь/Детали"});
  tk_checked({tree, "heading", "component_id", "-text", ""});
  // Saved or default columns, then the tab's own settings.
  if (app.size_manager) setup_columns(app);
  try {
    force_column_settings(tree);
  } catch (...) {
  }
  // Selection and expansion are saved (debounced).
  const std::string on_select = app.add_callback([&app](const std::vector<std::string>&) {
    run_action(app, "update_create_button_state");
    schedule_hierarchy_save(app);
  });
  const std::string on_open = app.add_callback([&app](const std::vector<std::string>&) { schedule_hierarchy_save(app); });
  tk_checked({"bind", tree, "<<TreeviewSelect>>", on_select});
  tk_checked({"bind", tree, "<<TreeviewOpen>>", on_open});
  tk_checked({"bind", tree, "<<TreeviewClose>>", on_open});
  // Scroll bar at the right.
  const std::string scrollbar = holder + ".scroll";
  tk_checked({"ttk::scrollbar", scrollbar, "-orient", "vertical", "-command", tab_tcl::list({tree, "yview"})});
  tk_checked({tree, "configure", "-yscrollcommand", tab_tcl::list({scrollbar, "set"})});
  tk_checked({"pack", scrollbar, "-side", "right", "-fill", "y"});
  tk_checked({"pack", tree, "-side", "left", "-fill", "both", "-expand", "1"});
  tk_checked({holder, "configure", "-height", tk_checked({"winfo", "reqheight", tree})});
  tk_checked({"pack", "propagate", holder, "0"});
  tk_checked({"pack", holder, "-fill", "both", "-expand", "1", "-padx", "5", "-pady", "5"});
  // The download settings, then the saved tick boxes.
  _create_download_settings_frame(app, std::move(sources));
  _wine_tab_load_checkboxes(app);
  app._on_close_save_callbacks.push_back([&app] { _wine_tab_save_checkboxes(app); });
  // The action buttons.
  build_buttons(app, *tab, parent);
  // The bottom frames claim their room first, so a short window shrinks the tree, not them.
  const std::string downloads = tab->downloads.frame;
  for (const auto& w : {tab->buttons_frame, downloads, tab->frame}) tk_checked({"pack", "forget", w});
  tk_checked({"pack", tab->buttons_frame, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "2"});
  tk_checked({"pack", downloads, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "2"});
  tk_checked({"pack", tab->frame, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "5"});
  // The captions follow the width of their row.
  const std::string fit = app.add_callback([&app](const std::vector<std::string>&) { _update_wine_buttons_text_width(app); });
  tk_checked({"bind", tab->buttons_frame + ".row", "<Configure>", fit});
  tk_checked({"after", "idle", fit});
}

void _update_wine_status(Application& app) {
  WineTab* tab = tab_of(app);
  if (!tab || !widget_exists(app.wine_tree)) return;
  const std::string& tree = app.wine_tree;
  // What was ticked survives by cell id.
  std::set<std::string> ticked;
  for (const auto& [item, on] : tab->wine_checkboxes) {
    if (!on) continue;
    auto cell = tab->wine_tree_item_id_to_component_id.find(item);
    ticked.insert(cell == tab->wine_tree_item_id_to_component_id.end() ? item : cell->second);
  }
  // The old rows go.
  const std::string top = tk_checked({tree, "children", ""});
  tk_checked({tree, "delete", top});
  tab->wine_checkboxes.clear();
  tab->wine_tree_item_to_component_id.clear();
  tab->wine_tree_item_id_to_component_id.clear();
  // The rows, built from the catalog and the statuses.
  WineTreeInputs in;
  in.components = &components_config();
  in.archives = &catalog_archives();
  auto csm = app.component_status_manager;
  if (csm) {
    in.statuses = csm->get_all_components_status();
    in.instance_status = [csm](const std::string& id, const std::string& name) {
      return csm->get_component_status(id, name);
    };
  }
  if (app.component_installer) {
    ComponentInstaller* installer = app.component_installer.get();
    in.instances = [installer](const std::string& prefix_id) {
      return installer->wine_app_manager.get_instances_for_wineprefix(prefix_id);
    };
  }
  in.archive_status = [tab](const std::string& archive_id) {
    return archive_row_status(&tab->archive_rows, archive_id, known_archive_file(*tab, archive_id));
  };
  tab->rows = build_wine_tree_rows(in);
  for (const auto& row : tab->rows) insert_row(app, *tab, row);
  // Expansion and selection.
  if (app.size_manager) {
    try {
      if (!tab->_wine_tree_hierarchy_bound) {
        app.size_manager->setup_tree_hierarchy(tree, WINE_TREE_KEY, true);
        tab->_wine_tree_hierarchy_bound = true;
      } else {
        app.size_manager->_restore_tree_expanded(tree, WINE_TREE_KEY, false);
        app.size_manager->_restore_tree_selected(tree, WINE_TREE_KEY);
      }
    } catch (...) {
    }
  }
  // The first row in view, and the rows' colours.
  const std::string first = tcl_call({"lindex", tk_checked({tree, "children", ""}), "0"}).value;
  if (!first.empty()) tcl_call({tree, "see", first});
  configure_tags(tree);
  // The ticks come back.
  for (const auto& cell : ticked) _set_component_checkbox(app, cell, true);
  // Then the buttons and the availability column follow the rows.
  tcl_call({"update", "idletasks"});
  update_buttons_state();
  _refresh_availability_column(app, "wave");
  if (get_process_state() == ProcessState::idle) run_action(app, "update_create_button_state");
}

namespace {

// Writes one row's status and tag; false when the row has none to write.
bool redraw_row_status(Application& app, WineTab& tab, const std::string& cell_id) {
  auto item = tab.wine_tree_item_to_component_id.find(cell_id);
  if (item == tab.wine_tree_item_to_component_id.end()) return false;
  if (tcl_call({app.wine_tree, "exists", item->second}).value != "1") return false;
  if (is_catalog_section_header(cell_id)) return false;
  ComponentStatus status;
  if (const auto archive_id = archive_id_of_row(cell_id)) {
    const ArchiveStatusDisplay s = get_archive_row_status_for_wine_tree(app, *archive_id);
    status = {s.text, s.tag};
  } else {
    if (!app.component_status_manager) return false;
    const Json* record = find_component(cell_id);
    status = app.component_status_manager->get_component_status(cell_id, record ? json_text(*record, "name") : "");
  }
  const std::string values = tk_checked({app.wine_tree, "item", item->second, "-values"});
  if (tab_tcl::to_int(tk_checked({"llength", values})) < 3) {
    log_warning("update_single_component_row() неправильная структура значений, пропускаем");
    return false;
  }
  tk_checked({app.wine_tree, "set", item->second, "status", status.text});
  tk_checked({app.wine_tree, "item", item->second, "-tags", tab_tcl::list({status.tag})});
  return true;
}

}  // namespace

void update_single_component_row(Application& app, const std::string& cell_id) {
  WineTab* tab = tab_of(app);
  if (!tab || !widget_exists(app.wine_tree)) return;
  if (!redraw_row_status(app, *tab, cell_id)) return;
  // A writer took its mark away: what it did to the file is read anew.
  const auto archive_id = archive_id_of_row(cell_id);
  if (archive_id && !tab->archive_rows.marks(*archive_id)) _refresh_availability_column(app, "none");
  // Row changes come in bursts (a fast download posts two per archive, an
  // install a status per member), and every flush draws the whole tree: one
  // flush per row held the window still for the whole burst. One flush is
  // armed as a timer, which Tcl serves only once the queued events have run.
  if (tab->row_flush_armed) return;
  auto post = app.detached_poster();
  Application* window = &app;
  tab->row_flush_armed = app.timers().schedule_after(0, [post, window] {
                           post([window] {
                             if (WineTab* t = tab_of(*window)) t->row_flush_armed = false;
                             tcl_call({"update", "idletasks"});
                           });
                         }) != 0;
}

ArchiveStatusDisplay get_archive_row_status_for_wine_tree(Application& app, const std::string& archive_id) {
  WineTab* tab = tab_of(app);
  if (!tab) return archive_row_status(nullptr, archive_id, std::nullopt);
  return archive_row_status(&tab->archive_rows, archive_id, known_archive_file(*tab, archive_id));
}

std::optional<bool> known_archive_file(const WineTab& tab, const std::string& archive_id) {
  auto it = tab.archive_files.find(archive_id);
  if (it == tab.archive_files.end()) return std::nullopt;
  return it->second;
}

void apply_archive_file_states(Application& app, const std::map<std::string, bool>& files) {
  WineTab* tab = tab_of(app);
  if (!tab) return;
  for (const auto& [archive_id, has_file] : files) {
    auto [it, added] = tab->archive_files.try_emplace(archive_id, has_file);
    if (!added && it->second == has_file) continue;
    it->second = has_file;
    if (widget_exists(app.wine_tree)) redraw_row_status(app, *tab, WINE_ARCHIVE_ROW_ID_PREFIX + archive_id);
  }
}

void _maybe_run_auto_cleanup_os(Application& app, const std::string& operation_label) {
  bool on = false;
  try {
    on = auto_cleanup_ticked(app);
  } catch (...) {
    return;
  }
  if (!on) return;
  const auto& cleanup = app.hooks().cleanup_space_button_clicked;
  if (!cleanup) {
    universal_print("[AUTO_CLEANUP] Не найден обработчик очистки OS (_cleanup_space_button_clicked)",
                    {"analysis", "WARNING", true});
    return;
  }
  universal_print("[AUTO_CLEANUP] " + (operation_label.empty() ? std::string("Операция") : operation_label) +
                      ": запускаю очистку OS...",
                  {"analysis", "INFO", true});
  try {
    auto post = app.detached_poster();
    Application* window = &app;
    if (!app.timers().schedule_after(AUTO_CLEANUP_DELAY_MS, [post, window] {
          post([window] {
            if (window->hooks().cleanup_space_button_clicked) window->hooks().cleanup_space_button_clicked(*window);
          });
        }))
      throw std::runtime_error("таймер недоступен");
  } catch (const std::exception& e) {
    universal_print(std::string("[AUTO_CLEANUP] Ошибка запуска очистки OS: ") + e.what(), {"analysis", "ERROR", true});
  }
}

void _set_wine_columns_default(Application& app) {
  if (!app.size_manager)
    throw std::runtime_error(
        "size_manager недоступен, невозможно настроить колонки таблицы Wine. Фолбэк на прямое обновление колонок "
        "отключён.");
  if (widget_exists(app.wine_tree)) setup_columns(app);
}

void _set_component_checkbox(Application& app, const std::string& cell_id, bool checked) {
  WineTab* tab = tab_of(app);
  if (!tab || !widget_exists(app.wine_tree)) return;
  auto item = tab->wine_tree_item_to_component_id.find(cell_id);
  if (item == tab->wine_tree_item_to_component_id.end()) return;
  auto box = tab->wine_checkboxes.find(item->second);
  if (box == tab->wine_checkboxes.end()) return;  // a row without a tick box
  if (!tcl_call({app.wine_tree, "set", item->second, "selected", checked ? MARK_CHECKED : MARK_UNCHECKED}).ok) return;
  box->second = checked;
}

// ---- the application's side of the archive marks and the source tick boxes ----

ArchiveDownloadSets* Application::archive_download_sets() { return wine_tab ? &wine_tab->archive_rows : nullptr; }

void Application::update_single_component_row(const std::string& cell_id) { qvt::update_single_component_row(*this, cell_id); }

std::optional<EnabledSources> Application::source_checkboxes() { return mirrored_source_ticks(*this); }

}  // namespace qvt
