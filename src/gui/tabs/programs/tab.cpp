/*
 * Builds the Programs tab, fills its tree and redraws single rows between rebuilds. `build` lays
 * out the tree, the download settings and the buttons and wires their callbacks;
 * `_update_wine_status` later replaces all rows from the catalog and the statuses, carrying the
 * ticks over by cell id. Three maps keyed by row or cell id tie the tree to components and ticks,
 * and they have to change in step with it. Archive rows are drawn from the operation marks and the
 * `archive_files` cache, not from a look at the disk. Callbacks and timers hold the tab's address,
 * so it must stay in place while they can run.
 */
#include "gui/tabs/programs/tab.h"

#include <set>
#include <stdexcept>

#include "core/base/constants.h"
#include "core/base/variants.h"
#include "core/config/catalog.h"
#include "core/log/print.h"
#include "core/process/process_state.h"
#include "gui/tk/tab_tcl.h"
#include "gui/tabs/programs/archives/create_button.h"
#include "gui/tabs/programs/check.h"
#include "gui/tabs/programs/flows/cancel.h"
#include "gui/tabs/programs/flows/install.h"
#include "gui/tabs/programs/flows/reinstall.h"
#include "gui/tabs/programs/flows/uninstall.h"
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

// The delayed job captures the size manager and a copy of the tree's path, so it doesn't touch the
// tab. Errors are caught inside it because it runs after this function has returned, when no
// caller is left to take them.
void schedule_hierarchy_save(WineTab& tab) {
  if (!tab.window.sizes()) return;
  SizeManager* sm = tab.window.sizes();
  const std::string tree = tab.tree;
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
  // The column only carries the id. Without `-stretch 0` it would be given a share of the spare
  // width whenever the tree widens.
  tcl_call({tree, "column", "component_id", "-width", "0", "-stretch", "0"});
}

// The size manager is used unchecked here, so a caller has to test it first. The forced settings
// come second, or the saved columns would override them.
void setup_columns(WineTab& tab) {
  tab.window.sizes()->setup_tree(tab.tree, WINE_TREE_KEY, true, false, true);
  force_column_settings(tab.tree);
}

// One action button as data. `field` is a pointer to member, which lets the building loop store
// the widget's path in the right member of the tab. `command` is a plain function pointer, so the
// lambdas in the table can't capture and receive the tab as an argument.
struct ButtonSpec {
  std::string WineTab::*field;
  void (*command)(WineTab&);
  const char* name;
  const char* caption;
  const char* background;  // null: the toolkit's
  bool enabled;
  const char* tip;
};

// The order here is the packing order: coloured buttons run from the left, and the one without a
// background goes to the right. `measure_wine_caption_fit` counts the coloured buttons and their
// gaps by hand, so a button added here must be added there too. The install and reinstall entries
// run the tab's own `install_flow` or `reinstall_flow` when one is set, and the standard flow
// otherwise.
const ButtonSpec BUTTONS[] = {
    {&WineTab::check_wine_button, [](WineTab& tab) { run_wine_check(tab); }, "check_wine", "Проверить компоненты",
     "#4CAF50", true, "Проверить какие компоненты Wine и Tovrix установлены"},
    {&WineTab::install_wine_button,
     [](WineTab& tab) { tab.install_flow ? tab.install_flow(tab) : run_wine_install(tab); }, "install_wine",
     "Установить выбранные", "#2196F3", false, "Установить отмеченные галочками компоненты"},
    {&WineTab::uninstall_wine_button, [](WineTab& tab) { run_wine_uninstall(tab); }, "uninstall_wine",
     "Удалить выбранные", "#F44336", false, "Удалить отмеченные галочками компоненты"},
    {&WineTab::reinstall_wine_button,
     [](WineTab& tab) { tab.reinstall_flow ? tab.reinstall_flow(tab) : run_wine_reinstall(tab); }, "reinstall_wine",
     "Переустановить выбранные", "#FF9800", false,
     "Переустановить отмеченные галочками компоненты (только для установленных)"},
    {&WineTab::create_template_button, [](WineTab& tab) { create_template_or_archive_from_selected(tab); },
     "create_template", "Создать Образ", "#9C27B0", false,
     "Создать архив образа выбранного Wine-префикса (только для установленных)"},
    {&WineTab::cancel_operation_button, [](WineTab& tab) { cancel_operation(tab); }, "cancel_operation", "Отменить",
     nullptr, false, "Прервать установку/удаление компонентов или сборку автономного/монолитного архива"},
};

void build_buttons(WineTab& tab, const std::string& parent) {
  tab.buttons_frame = parent + ".controls";
  tk_checked({"ttk::labelframe", tab.buttons_frame, "-text", "Управление"});
  tk_checked({"pack", tab.buttons_frame, "-fill", "x", "-padx", "10", "-pady", "2"});
  const std::string row = tab.buttons_frame + ".row";
  tk_checked({"ttk::frame", row});
  tk_checked({"pack", row, "-fill", "x", "-padx", "5", "-pady", "2"});
  for (const auto& spec : BUTTONS) {
    const std::string path = row + "." + spec.name;
    const auto run = spec.command;
    const std::string command = tab.window.add_callback([&tab, run](const std::vector<std::string>&) { run(tab); });
    if (spec.background) {
      // The active colours repeat the normal ones; otherwise Tk would show its default colours
      // while the pointer is over the button.
      tk_checked({"button", path, "-text", spec.caption, "-font", BUTTON_FONT, "-fg", "white", "-bg", spec.background,
                  "-activeforeground", "white", "-activebackground", spec.background, "-command", command});
      tk_checked({"pack", path, "-side", "left", "-padx", "0 5"});
    } else {
      tk_checked({"button", path, "-text", spec.caption, "-width", "12", "-command", command});
      tk_checked({"pack", path, "-side", "right"});
    }
    auto tip = std::make_shared<ToolTip>(path, spec.tip);
    // From here on other code reaches the button through this member; until then the path is empty
    // and the `widget_exists` checks skip it.
    tab.*(spec.field) = path;
    if (spec.field == &WineTab::create_template_button) tab.create_template_button_tooltip = tip;
    tab.tips.push_back(tip);
    if (!spec.enabled) set_button_state_with_color(path, "disabled");
  }
}

std::optional<std::string> archive_id_of_row(const std::string& cell_id) {
  const std::string prefix = WINE_ARCHIVE_ROW_ID_PREFIX;
  // Searching backwards from position 0 can match only at the very start, so an id with the prefix
  // further in isn't taken for an archive row.
  if (cell_id.rfind(prefix, 0) != 0) return std::nullopt;
  return cell_id.substr(prefix.size());
}

bool is_catalog_section_header(const std::string& cell_id) {
  const Json* record = find_component(cell_id);
  return record && ComponentRecord(*record).section_header();
}

// Adds one row to the tree and to the lookup maps. The cell id doubles as the tree's item id, so
// both component maps send an id to itself. Tk refuses a row whose parent doesn't exist yet, so
// parents have to come before their children; a refused row gets no map entries.
void insert_row(WineTab& tab, const WineTreeRow& row) {
  std::vector<std::string> words = {tab.tree, "insert", row.parent, "end", "-id", row.cell_id, "-text", " ",
                                    "-values", tab_tcl::list({row.values.begin(), row.values.end()}),
                                    "-tags", tab_tcl::list({row.tag})};
  if (row.open) {
    words.push_back("-open");
    words.push_back("1");
  }
  if (!tcl_call(words).ok) return;  // an id shown twice keeps its first row
  // Archive section rows live in the tree alone. Having no map entry, they are passed over by the
  // tick and redraw functions.
  if (row.kind == WineTreeRowKind::archive_section) return;
  tab.wine_tree_item_to_component_id[row.cell_id] = row.cell_id;
  tab.wine_tree_item_id_to_component_id[row.cell_id] = row.cell_id;
  // A row starts unticked; `_update_wine_status` puts earlier ticks back once all rows are in.
  if (row.has_checkbox) tab.wine_checkboxes[row.cell_id] = false;
}

void configure_tags(const std::string& tree) {
  const std::pair<const char*, const char*> colours[] = {
      {component_tag_name(ComponentTag::ok), "green"},           {component_tag_name(ComponentTag::missing), "gray"},
      {component_tag_name(ComponentTag::pending), "orange"},     {component_tag_name(ComponentTag::installing), "blue"},
      {component_tag_name(ComponentTag::extracting), "#00a3a3"}, {component_tag_name(ComponentTag::removing), "purple"},
      {component_tag_name(ComponentTag::error), "red"}};
  for (const auto& [tag, colour] : colours) tcl_call({tree, "tag", "configure", tag, "-foreground", colour});
  // If Tk refuses the call with the font, the header still gets its colour.
  if (!tcl_call({tree, "tag", "configure", SECTION_HEADER_TAG, "-foreground", "#333333", "-font", TREE_FONT_BOLD}).ok)
    tcl_call({tree, "tag", "configure", SECTION_HEADER_TAG, "-foreground", "#333333"});
}

}  // namespace

WineTab::WineTab(Window& window, AvailabilitySources sources) : window(window), sources_(std::move(sources)) {}

// Meant to run once per tab: the widget paths are fixed, and `sources_` is moved away on the first
// run. Without a parent frame nothing is built and the paths stay empty, which the `widget_exists`
// checks elsewhere allow for.
void WineTab::build() {
  WineTab& tab = *this;
  const std::string parent = window.frame_of(TAB_WINE);
  if (parent.empty()) return;
  // The free-space check's tick box variable, on, mirrored for workers.
  tcl_call({"set", check_disk_space_tk_var, "1"});
  // Workers read the C++ member instead of asking Tcl. `string is true -strict` accepts Tcl's
  // spellings of true, such as 1, yes and on, and answers 0 for an empty value.
  const std::string mirror = window.add_callback([this](const std::vector<std::string>&) {
    TclResult value = tcl_call({"set", check_disk_space_tk_var});
    if (value.ok) check_disk_space_var = tcl_call({"string", "is", "true", "-strict", value.value}).value == "1";
  });
  // The trace is added after the first `set`, so that write doesn't run the mirror and the member
  // keeps its own starting value until the variable is next written.
  tcl_call({"trace", "add", "variable", check_disk_space_tk_var, "write", mirror});
  // The tree's frame.
  frame = parent + ".status";
  tk_checked({"ttk::labelframe", frame, "-text", "Статус компонентов (кликните для выбора)"});
  tk_checked({"pack", frame, "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "5"});
  // The tree.
  tcl_call({"ttk::style", "configure", "Wine.Treeview", "-rowheight", "16", "-indent", "10"});
  // The holder keeps the tree's rows of height but asks for no width: columns
  // stretched on a wide window would otherwise hold a narrower one wide.
  const std::string holder = frame + ".table";
  tk_checked({"ttk::frame", holder});
  tree = holder + ".tree";
  tk_checked({"ttk::treeview", tree, "-columns",
              tab_tcl::list({"selected", "component", "status", "availability", "path", "component_id"}), "-show",
              tab_tcl::list({"tree", "headings"}), "-height", "8", "-style", "Wine.Treeview"});
  const std::string toggle =
      window.add_callback([&tab](const std::vector<std::string>&) { toggle_all_wine_components(tab); });
  tk_checked({tree, "heading", "selected", "-text", MARK_UNCHECKED, "-command", toggle});
  tk_checked({tree, "heading", "component", "-text", "Компонент"});
  tk_checked({tree, "heading", "status", "-text", "Статус"});
  tk_checked({tree, "heading", "availability", "-text", "Доступность"});
  tk_checked({tree, "heading", "path", "-text", "Путь/Детали"});
  tk_checked({tree, "heading", "component_id", "-text", ""});
  // Saved or default columns, then the tab's own settings.
  if (window.sizes()) setup_columns(tab);
  // This covers a window without a size manager, where `setup_columns` did not run; otherwise it
  // sets the same values again. A failure here costs only looks, so building goes on.
  try {
    force_column_settings(tree);
  } catch (...) {
  }
  // Selection and expansion are saved (debounced).
  const std::string on_select = window.add_callback([&tab](const std::vector<std::string>&) {
    // The template button depends on the selected row, so it is refreshed at once, while the
    // saving is put off. Opening or closing a branch needs only the saving.
    _update_create_template_button_state(tab);
    schedule_hierarchy_save(tab);
  });
  const std::string on_open =
      window.add_callback([&tab](const std::vector<std::string>&) { schedule_hierarchy_save(tab); });
  tk_checked({"bind", tree, "<<TreeviewSelect>>", on_select});
  tk_checked({"bind", tree, "<<TreeviewOpen>>", on_open});
  tk_checked({"bind", tree, "<<TreeviewClose>>", on_open});
  // Scroll bar at the right.
  const std::string scrollbar = holder + ".scroll";
  tk_checked({"ttk::scrollbar", scrollbar, "-orient", "vertical", "-command", tab_tcl::list({tree, "yview"})});
  tk_checked({tree, "configure", "-yscrollcommand", tab_tcl::list({scrollbar, "set"})});
  tk_checked({"pack", scrollbar, "-side", "right", "-fill", "y"});
  tk_checked({"pack", tree, "-side", "left", "-fill", "both", "-expand", "1"});
  // The holder takes over the tree's requested height before propagation is turned off. After that
  // it no longer sizes itself by its children, and without a height of its own it would ask for
  // almost none.
  tk_checked({holder, "configure", "-height", tk_checked({"winfo", "reqheight", tree})});
  tk_checked({"pack", "propagate", holder, "0"});
  tk_checked({"pack", holder, "-fill", "both", "-expand", "1", "-padx", "5", "-pady", "5"});
  // The download settings, then the saved tick boxes.
  _create_download_settings_frame(tab, std::move(sources_));
  _wine_tab_load_checkboxes(tab);
  // The action buttons.
  build_buttons(tab, parent);
  // The bottom frames claim their room first, so a short window shrinks the tree, not them.
  for (const auto& w : {buttons_frame, downloads.frame, frame}) tk_checked({"pack", "forget", w});
  // Of two frames packed to the bottom the first lies lowest, so the buttons end up below the
  // download settings.
  tk_checked({"pack", buttons_frame, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "2"});
  tk_checked({"pack", downloads.frame, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "2"});
  tk_checked({"pack", frame, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "5"});
  // The captions follow the width of their row.
  const std::string fit =
      window.add_callback([&tab](const std::vector<std::string>&) { _update_wine_buttons_text_width(tab); });
  // `<Configure>` arrives on each size change of the row, and the fitting waits for a pause. The
  // idle call below arms a first fitting without waiting for a resize.
  tk_checked({"bind", buttons_frame + ".row", "<Configure>", fit});
  tk_checked({"after", "idle", fit});
}

void WineTab::save_settings() { _wine_tab_save_checkboxes(*this); }

// Rebuilds the whole tree. The ticks are gathered before the maps are cleared and restored after
// the new rows exist; a ticked cell that no longer has a row or a tick box is quietly dropped by
// `_set_component_checkbox`.
void _update_wine_status(WineTab& tab) {
  if (!widget_exists(tab.tree)) return;
  const std::string& tree = tab.tree;
  // What was ticked survives by cell id.
  std::set<std::string> ticked;
  for (const auto& [item, on] : tab.wine_checkboxes) {
    if (!on) continue;
    auto cell = tab.wine_tree_item_id_to_component_id.find(item);
    ticked.insert(cell == tab.wine_tree_item_id_to_component_id.end() ? item : cell->second);
  }
  // The old rows go.
  const std::string top = tk_checked({tree, "children", ""});
  // Deleting the top-level items takes their descendants along, so the maps can be emptied in full
  // right after.
  tk_checked({tree, "delete", top});
  tab.wine_checkboxes.clear();
  tab.wine_tree_item_to_component_id.clear();
  tab.wine_tree_item_id_to_component_id.clear();
  // The rows, built from the catalog and the statuses.
  WineTreeInputs in;
  in.components = &components_config();
  in.archives = &catalog_archives();
  // Without a status manager or an installer the matching members of `in` stay unset, and the row
  // builder has to accept that.
  auto csm = tab.window.component_statuses();
  if (csm) {
    in.statuses = csm->get_all_components_status();
    in.instance_status = [csm](const std::string& id, const std::string& name) {
      return csm->get_component_status(id, name);
    };
  }
  if (tab.window.installer()) {
    ComponentInstaller* installer = tab.window.installer();
    in.instances = [installer](const std::string& prefix_id) {
      return installer->wine_app_manager.get_instances_for_wineprefix(prefix_id);
    };
  }
  in.archive_status = [&tab](const std::string& archive_id) {
    return archive_row_status(&tab.archive_rows, archive_id, known_archive_file(tab, archive_id));
  };
  // The rows are kept because `get_selected_wine_components` walks them to return the ticked cells
  // in tree order.
  tab.rows = build_wine_tree_rows(in);
  for (const auto& row : tab.rows) insert_row(tab, row);
  // Expansion and selection.
  if (tab.window.sizes()) {
    try {
      // The hierarchy is set up on the first fill, and later rebuilds only restore expansion and
      // selection. The flag is set after the call, so a setup that throws is tried again on the
      // next rebuild.
      if (!tab._wine_tree_hierarchy_bound) {
        tab.window.sizes()->setup_tree_hierarchy(tree, WINE_TREE_KEY, true);
        tab._wine_tree_hierarchy_bound = true;
      } else {
        tab.window.sizes()->_restore_tree_expanded(tree, WINE_TREE_KEY, false);
        tab.window.sizes()->_restore_tree_selected(tree, WINE_TREE_KEY);
      }
    } catch (...) {
    }
  }
  // The first row in view, and the rows' colours.
  const std::string first = tcl_call({"lindex", tk_checked({tree, "children", ""}), "0"}).value;
  if (!first.empty()) tcl_call({tree, "see", first});
  configure_tags(tree);
  // The ticks come back.
  for (const auto& cell : ticked) _set_component_checkbox(tab, cell, true);
  // Then the buttons and the availability column follow the rows.
  tcl_call({"update", "idletasks"});
  update_buttons_state();
  _refresh_availability_column(tab, "wave");
  // While an operation runs the template button is left alone, since `_update_wine_buttons`
  // switches it off for that time.
  if (get_process_state() == ProcessState::idle) _update_create_template_button_state(tab);
}

namespace {

// Writes one row's status and tag; false when the row has none to write.
bool redraw_row_status(WineTab& tab, const std::string& cell_id) {
  auto item = tab.wine_tree_item_to_component_id.find(cell_id);
  // Archive section rows and ids not in the current tree end here.
  if (item == tab.wine_tree_item_to_component_id.end()) return false;
  if (tcl_call({tab.tree, "exists", item->second}).value != "1") return false;
  // The `-tags` write below replaces the row's whole tag list, so a header would lose the tag it
  // was inserted with.
  if (is_catalog_section_header(cell_id)) return false;
  ComponentStatus status;
  if (const auto archive_id = archive_id_of_row(cell_id)) {
    const ArchiveStatusDisplay s = get_archive_row_status_for_wine_tree(tab, *archive_id);
    status = {s.text, s.tag};
  } else {
    if (!tab.window.component_statuses()) return false;
    const Json* record = find_component(cell_id);
    // An id without a catalog record, such as an application instance, is looked up with an empty
    // name.
    status = tab.window.component_statuses()->get_component_status(cell_id, record ? ComponentRecord(*record).name("") : "");
  }
  const std::string values = tk_checked({tab.tree, "item", item->second, "-values"});
  // `status` is the third column, so a row with fewer than three values has no status cell to
  // write.
  if (tab_tcl::to_int(tk_checked({"llength", values})) < 3) {
    log_warning("update_single_component_row() неправильная структура значений, пропускаем");
    return false;
  }
  tk_checked({tab.tree, "set", item->second, "status", status.text});
  tk_checked({tab.tree, "item", item->second, "-tags", tab_tcl::list({component_tag_name(status.tag)})});
  return true;
}

}  // namespace

void update_single_component_row(WineTab& tab, const std::string& cell_id) {
  if (!widget_exists(tab.tree)) return;
  if (!redraw_row_status(tab, cell_id)) return;
  // A writer took its mark away: what it did to the file is read anew.
  const auto archive_id = archive_id_of_row(cell_id);
  if (archive_id && !tab.archive_rows.marks(*archive_id)) _refresh_availability_column(tab, "none");
  // Row changes come in bursts (a fast download posts two per archive, an
  // install a status per member), and every flush draws the whole tree: one
  // flush per row held the window still for the whole burst. One flush is
  // armed as a timer, which Tcl serves only once the queued events have run.
  if (tab.row_flush_armed) return;
  // The timer itself only posts, so the flag and the tree are touched where posted work runs. The
  // flag is cleared before the flush, which lets a later row change arm another one. If no timer
  // could be armed the result is 0, the flag stays false, and the next change tries again.
  auto post = tab.window.detached_poster();
  WineTab* owner = &tab;
  tab.row_flush_armed = tab.window.timers().schedule_after(0, [post, owner] {
                           post([owner] {
                             owner->row_flush_armed = false;
                             tcl_call({"update", "idletasks"});
                           });
                         }) != 0;
}

ArchiveStatusDisplay get_archive_row_status_for_wine_tree(WineTab& tab, const std::string& archive_id) {
  return archive_row_status(&tab.archive_rows, archive_id, known_archive_file(tab, archive_id));
}

// Three answers are possible: present, absent, and nothing for an archive not read yet. The caller
// decides what the last one means; `_update_wine_buttons` counts it as absent.
std::optional<bool> known_archive_file(const WineTab& tab, const std::string& archive_id) {
  auto it = tab.archive_files.find(archive_id);
  if (it == tab.archive_files.end()) return std::nullopt;
  return it->second;
}

void apply_archive_file_states(WineTab& tab, const std::map<std::string, bool>& files) {
  for (const auto& [archive_id, has_file] : files) {
    // A first reading is redrawn even when it says absent, because the row was drawn as unknown
    // until then. A repeated reading changes nothing and costs no redraw. Archives not in `files`
    // keep their last state.
    auto [it, added] = tab.archive_files.try_emplace(archive_id, has_file);
    if (!added && it->second == has_file) continue;
    it->second = has_file;
    if (widget_exists(tab.tree)) redraw_row_status(tab, WINE_ARCHIVE_ROW_ID_PREFIX + archive_id);
  }
}

// Starts the cleanup only if its tick box is on; a setting that can't be read counts as off.
// Failing to arm the timer is thrown and caught in here, so the finished operation that called
// this sees only a log line. `operation_label` serves the log alone.
void _maybe_run_auto_cleanup_os(WineTab& tab, const std::string& operation_label) {
  bool on = false;
  try {
    on = auto_cleanup_ticked(tab);
  } catch (...) {
    return;
  }
  if (!on) return;
  if (!tab.window.has_space_cleanup()) {
    universal_print("[AUTO_CLEANUP] Не найден обработчик очистки OS (_cleanup_space_button_clicked)",
                    {"analysis", "WARNING", true});
    return;
  }
  universal_print("[AUTO_CLEANUP] " + (operation_label.empty() ? std::string("Операция") : operation_label) +
                      ": запускаю очистку OS...",
                  {"analysis", "INFO", true});
  try {
    auto post = tab.window.detached_poster();
    Window* window = &tab.window;
    // The cleanup starts after a delay, so the posted step asks again whether a handler is there;
    // it may have gone in the meantime.
    if (!tab.window.timers().schedule_after(AUTO_CLEANUP_DELAY_MS, [post, window] {
          post([window] {
            if (window->has_space_cleanup()) window->start_space_cleanup();
          });
        }))
      throw std::runtime_error("таймер недоступен");
  } catch (const std::exception& e) {
    universal_print(std::string("[AUTO_CLEANUP] Ошибка запуска очистки OS: ") + e.what(), {"analysis", "ERROR", true});
  }
}

// Unlike `build`, which skips the column setup when there is no size manager, this throws, so the
// caller has to be ready for it. A missing tree is passed over without an error.
void _set_wine_columns_default(WineTab& tab) {
  if (!tab.window.sizes())
    throw std::runtime_error(
        "size_manager недоступен, невозможно настроить колонки таблицы Wine. Фолбэк на прямое обновление колонок "
        "отключён.");
  if (widget_exists(tab.tree)) setup_columns(tab);
}

// Sets a single tick and refreshes neither the buttons nor the heading's mark, which lets a caller
// set many ticks and refresh once. Ids without a row or a tick box are ignored.
void _set_component_checkbox(WineTab& tab, const std::string& cell_id, bool checked) {
  if (!widget_exists(tab.tree)) return;
  auto item = tab.wine_tree_item_to_component_id.find(cell_id);
  if (item == tab.wine_tree_item_to_component_id.end()) return;
  auto box = tab.wine_checkboxes.find(item->second);
  if (box == tab.wine_checkboxes.end()) return;  // a row without a tick box
  // The map is changed only after Tk took the new mark, so a refused write leaves both with the
  // old value.
  if (!tcl_call({tab.tree, "set", item->second, "selected", checked ? MARK_CHECKED : MARK_UNCHECKED}).ok) return;
  box->second = checked;
}

}  // namespace qvt
