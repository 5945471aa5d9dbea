/*
 * Builds the repositories page out of Tk widgets and fills its table from the merged APT entries.
 * build() lays out the table, the buttons, the statistics and the mirror block, and stores their
 * widget paths in the tab; the later functions find the widgets through those strings and treat an
 * empty path as "not built". A load empties the table, reads the model again and records metadata
 * for each row under the item id Tk returns. Menu and dialog commands share a single Tcl command
 * that looks their number up in a map. Workers use ReposPoster to hand steps over to the Tk side.
 */
#include "gui/tabs/repos/tab.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/base/error_text.h"
#include "core/base/variants.h"
#include "core/log/print.h"
#include "gui/tabs/repos/actions.h"
#include "gui/tabs/repos/arrange.h"
#include "gui/tabs/repos/checks.h"
#include "gui/tabs/repos/menu.h"
#include "gui/tabs/repos/mirrors.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/button_state.h"
#include "gui/widgets/size_manager.h"
#include "gui/widgets/tool_tip.h"
#include "repos/apt_sources_backup.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// This order is also the order of the cells built in fill_table and of the vector repo_row_values
// returns. A new or moved column has to change in all these places and in COLUMN_TABLE.
constexpr const char* COLUMNS[] = {"status", "type", "uri", "distribution", "components", "file"};

struct Column {
  const char* id;
  const char* heading;
  int width;
  const char* anchor;
};
constexpr Column COLUMN_TABLE[] = {
    {"status", "Статус", 100, "w"},          {"type", "Тип", 80, "center"},
    {"uri", "URI", 360, "w"},                {"distribution", "Дистрибутив", 160, "center"},
    {"components", "Компоненты", 220, "w"}, {"file", "Файл", 200, "w"},
};

// Load tags first, then the availability tags a check gives.
constexpr std::pair<const char*, const char*> TAG_COLOURS[] = {
    {"active", "green"}, {"disabled", "red"}, {"available", "#00AA00"}, {"unavailable", "#FF6600"}, {"unknown", "gray"},
};

// The member pointer names the tab field that receives the widget path, so one loop can create the
// buttons and other code can still reach each by its own name.
struct Button {
  const char* name;
  std::string ReposTab::*field;
  const char* caption;
  const char* colour;
  const char* tip;
};
// The array order is the reading order on screen: arrange_buttons derives row and column from the
// position here.
const Button BUTTONS[] = {
    {"load_repos_button", &ReposTab::load_repos_button, "Восстановить системные", "#FF9800",
     "Восстановить sources.list из .orig и синхронизировать sources.list.d со снимком в sources.list.d.orig"},
    {"check_repos_button2", &ReposTab::check_repos_button2, "Проверить доступность", "#2196F3",
     "Проверить доступность всех репозиториев по сети"},
    {"auto_check_repos_button", &ReposTab::auto_check_repos_button, "Автоматическая проверка и обновление", "#9C27B0",
     "Автоматически проверить доступность и активировать/деактивировать репозитории"},
    {"update_repos_button", &ReposTab::update_repos_button, "Обновить списки (apt update)", "#FF9800",
     "Обновить локальную базу пакетов (выполнить apt update)"},
};

// Item ids of a Tcl list of tree items (ids never hold blanks).
std::vector<std::string> item_list(const std::string& text) { return split_words(text); }

void build_table(ReposTab& tab) {
  const std::string group = tab.frame + ".manage";
  tk_checked({"ttk::labelframe", group, "-text", "Управление репозиториями APT"});
  const std::string caption = group + ".caption";
  tk_checked(
      {"ttk::label", caption, "-text", "Просмотр, проверка и управление репозиториями системы", "-font", "Arial 10"});
  tk_checked({"pack", caption, "-anchor", "w", "-padx", "5", "-pady", "5"});

  const std::string holder = group + ".table";
  tk_checked({"ttk::frame", holder});
  // Stored before the widget exists; a non-empty path is what load_repositories and the row
  // helpers take as the sign that there is a table.
  tab.tree = holder + ".repos_tree";
  // The leading word is Tcl's own list command: evaluating the vector yields one properly quoted
  // list, which then goes to -columns as a single argument.
  std::vector<std::string> columns = {"list"};
  for (const char* id : COLUMNS) columns.emplace_back(id);
  tk_checked({"ttk::treeview", tab.tree, "-columns", tk_checked(columns), "-show", "headings", "-height", "12",
              "-selectmode", "extended"});
  for (const auto& c : COLUMN_TABLE) {
    tk_checked({tab.tree, "heading", c.id, "-text", c.heading});
    tk_checked({tab.tree, "column", c.id, "-width", std::to_string(c.width), "-minwidth", "50", "-anchor", c.anchor});
  }
  const std::string scroll = holder + ".scroll";
  tk_checked({"ttk::scrollbar", scroll, "-orient", "vertical", "-command", tab.tree + " yview"});
  tk_checked({tab.tree, "configure", "-yscrollcommand", scroll + " set"});
  // Packed ahead of the table, because pack hands out space in packing order: in a narrow window
  // the table shrinks and the scrollbar stays visible.
  tk_checked({"pack", scroll, "-side", "right", "-fill", "y"});
  tk_checked({"pack", tab.tree, "-side", "left", "-fill", "both", "-expand", "1"});
  // The holder keeps the table's 12 rows of height but asks for no width:
  // the columns' widths add up to more than a small screen has.
  tk_checked({holder, "configure", "-height", tk_checked({"winfo", "reqheight", tab.tree})});
  // With propagation off the frame keeps its configured size instead of following its children,
  // which is why the height was copied from the table's requested height just before.
  tk_checked({"pack", "propagate", holder, "0"});
  tk_checked({"pack", holder, "-fill", "both", "-expand", "1", "-padx", "5", "-pady", "5"});
  if (SizeManager* sizes = tab.window.sizes()) sizes->setup_tree(tab.tree, "repos_tree", true, false, true);
  // The busy-state pass binds them again at idle, through the window.
  const std::string menu = tab.window.add_callback(
      [&tab](const std::vector<std::string>& args) { show_repo_context_menu(tab, tk_event_from_args(args)); });
  const std::string details = tab.window.add_callback(
      [&tab](const std::vector<std::string>& args) { show_repo_details(tab, tk_event_from_args(args)); });
  // The event fields are appended to the command text, so Tk substitutes them at each event and
  // the callback can rebuild the event from its arguments.
  tk_checked({"bind", tab.tree, "<Button-3>", menu + TK_EVENT_FIELDS});
  tk_checked({"bind", tab.tree, "<Double-1>", details + TK_EVENT_FIELDS});
  // Packed last, from the top: the statistics and the buttons keep their room.
  tk_checked({"pack", group, "-side", "top", "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "5"});
}

void build_statistics(ReposTab& tab, const std::string& before) {
  const std::string stats = tab.frame + ".stats";
  tk_checked({"ttk::labelframe", stats, "-text", "Статистика", "-height", "80"});
  // "-before" inserts the frame ahead of the table group in the packing order, so it gets its
  // space first. Since the buttons were inserted the same way earlier, the order becomes buttons,
  // statistics, table, and the statistics sit directly above the buttons.
  tk_checked({"pack", stats, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "5", "-before", before});
  // Without this the grid would resize the frame to fit its labels and the height of 80 would have
  // no effect.
  tk_checked({"grid", "propagate", stats, "0"});
  struct Cell {
    const char* caption;
    std::string ReposTab::*label;
    const char* text;
    const char* colour;
  };
  const Cell first_row[] = {
      {"Всего репозиториев:", &ReposTab::repos_total_label, "0", ""},
      {"Активных:", &ReposTab::repos_active_label, "0", "green"},
      {"Отключенных:", &ReposTab::repos_disabled_label, "0", "red"},
      {"Пакетов:", &ReposTab::repos_packages_label, "—", ""},
  };
  // Counts grid columns, not cells: a caption takes an even column and its value the next one. The
  // third cell, for example, has its caption ".c4" in column 4 and its value ".v4" in column 5.
  int column = 0;
  for (const auto& cell : first_row) {
    const std::string caption = stats + ".c" + std::to_string(column);
    tk_checked({"ttk::label", caption, "-text", cell.caption});
    tk_checked({"grid", caption, "-row", "0", "-column", std::to_string(column), "-sticky", "w", "-padx", "5"});
    tab.*cell.label = stats + ".v" + std::to_string(column);
    std::vector<std::string> words = {"ttk::label", tab.*cell.label, "-text", cell.text, "-font", "Arial 9 bold"};
    // An empty colour adds no option, which leaves the label in the theme's own foreground.
    if (*cell.colour) words.insert(words.end(), {"-foreground", cell.colour});
    tk_checked(words);
    tk_checked(
        {"grid", tab.*cell.label, "-row", "0", "-column", std::to_string(column + 1), "-sticky", "w", "-padx", "5"});
    column += 2;
  }
  tk_checked({"ttk::label", stats + ".file_caption", "-text", "Файл:"});
  tk_checked({"grid", stats + ".file_caption", "-row", "1", "-column", "0", "-sticky", "w", "-padx", "5"});
  // The second row shares the eight columns of the first: caption in 0, this label over 1 to 3,
  // the status caption in 4 and the status text over 5 to 7.
  tab.repos_file_label = stats + ".file";
  tk_checked({"ttk::label", tab.repos_file_label, "-text", "sources.list + sources.list.d/*.list"});
  tk_checked(
      {"grid", tab.repos_file_label, "-row", "1", "-column", "1", "-columnspan", "3", "-sticky", "w", "-padx", "5"});
  tk_checked({"ttk::label", stats + ".status_caption", "-text", "Статус:"});
  tk_checked({"grid", stats + ".status_caption", "-row", "1", "-column", "4", "-sticky", "w", "-padx", "5"});
  tab.repos_status_label = stats + ".status";
  tk_checked({"ttk::label", tab.repos_status_label, "-text", "Нажмите 'Загрузить репозитории' для начала", "-font",
              "Arial 9"});
  tk_checked(
      {"grid", tab.repos_status_label, "-row", "1", "-column", "5", "-columnspan", "3", "-sticky", "w", "-padx", "5"});
}

// One row while the width holds all four buttons (or is not known yet),
// else two, in the same reading order.
void arrange_buttons(ReposTab& tab, const std::string& row, int width) {
  // Sums the requested widths plus 10 pixels a button, the 5 of padding on both sides. Requests of
  // 200, 180, 300 and 220 need 940: a row 940 wide keeps one line, at 939 it breaks into two.
  int needed = 0;
  for (const auto& b : BUTTONS) needed += std::stoi(tk_checked({"winfo", "reqwidth", tab.*b.field})) + 10;
  const bool one_row = width <= 1 || needed <= width;
  int i = 0;
  for (const auto& b : BUTTONS) {
    // Calling grid on a widget that is already placed moves it, so the same call serves the first
    // layout and later ones. In two rows the third button (i = 2) lands in row 1, column 0.
    tk_checked({"grid", tab.*b.field, "-row", std::to_string(one_row ? 0 : i / 2), "-column",
                std::to_string(one_row ? i : i % 2), "-padx", "5", "-pady", "2", "-sticky", "w"});
    ++i;
  }
}

void build_buttons(ReposTab& tab, const std::string& before) {
  const std::string row = tab.frame + ".buttons";
  tk_checked({"ttk::frame", row});
  tk_checked({"pack", row, "-side", "bottom", "-fill", "x", "-padx", "10", "-pady", "5", "-before", before});
  for (const auto& b : BUTTONS) {
    const std::string path = row + "." + b.name;
    tk_checked({"button", path, "-text", b.caption, "-background", b.colour, "-foreground", "white", "-font",
                "Arial 10 bold"});
    // The path must be in the tab before arrange_buttons runs, since that function reads the
    // widgets through these fields.
    tab.*b.field = path;
    tab.window.keep_tool_tip(std::make_shared<ToolTip>(path, b.tip));
  }
  // Width 0 counts as not known yet and gives a single row until the first resize event brings a
  // real width.
  arrange_buttons(tab, row, 0);
  const std::string resized = tab.window.add_callback([&tab, row](const std::vector<std::string>& args) {
    if (args.empty()) return;
    try {
      // The number comes as text from the "%w" field. A value that does not parse or a Tk call
      // that fails is dropped here, so no exception leaves the event callback.
      arrange_buttons(tab, row, std::stoi(args[0]));
    } catch (...) {
    }
  });
  tk_checked({"bind", row, "<Configure>", resized + " %w"});
  // Read after the loop above has filled the path fields; built earlier, the pairs would hold
  // empty widget names.
  const std::pair<std::string, void (*)(ReposTab&)> actions[] = {
      {tab.load_repos_button, restore_system_repos_from_backup},
      {tab.check_repos_button2, check_repositories_availability},
      {tab.auto_check_repos_button, run_auto_repo_check},
      {tab.update_repos_button, run_apt_update},
  };
  for (const auto& [button, action] : actions) {
    // The action pointer is copied into the callback because the array is gone once this function
    // returns. The tab is held by reference and has to outlive the callback.
    const std::string command =
        tab.window.add_callback([&tab, action](const std::vector<std::string>&) { action(tab); });
    tk_checked({button, "configure", "-command", command});
  }
}

// Expects an emptied table and cleared metadata, as load_repositories leaves them: it appends rows
// and never removes old ones.
void fill_table(ReposTab& tab, const MergedAptEntries& merged) {
  for (const auto& record : merged.records) {
    const auto* entry = std::get_if<RepoEntry>(&record);
    // The merged records can hold kinds other than repository entries; those get no row.
    if (!entry) continue;
    const bool enabled = entry->is_enabled();
    const std::string source = entry->source_path.value_or(tab.model.paths().sources_list);
    // Built by Tcl's list command, so a value with blanks such as "main contrib non-free" stays in
    // one cell instead of spilling into the next columns.
    const std::string values = tk_checked(
        {"list", enabled ? "Активен" : "Отключен", entry->repo_type.empty() ? "deb" : entry->repo_type, entry->uri,
         entry->distribution, entry->components, std::filesystem::path(source).filename().string()});
    const std::string row =
        tk_checked({tab.tree, "insert", "", "end", "-values", values, "-tags", enabled ? "active" : "disabled"});
    // The insert returns the new item's id, the key under which other functions later find the
    // record. The full source path is kept here because the cell shows just the file name.
    tab._repo_metadata[row] = RepoRowMetadata{entry_to_line(*entry, !enabled), std::nullopt, source};
  }
  for (const auto& [tag, colour] : TAG_COLOURS) tk_checked({tab.tree, "tag", "configure", tag, "-foreground", colour});
  tk_checked({tab.repos_total_label, "configure", "-text", std::to_string(merged.total)});
  tk_checked({tab.repos_active_label, "configure", "-text", std::to_string(merged.active)});
  // Zero disabled entries turn the number green, overriding the red it was created with; it is set
  // at each fill because the count can change either way.
  tk_checked({tab.repos_disabled_label, "configure", "-text", std::to_string(merged.disabled), "-foreground",
              merged.disabled == 0 ? "green" : "red"});
  set_repos_status(tab, merged.status, "green");
}

}  // namespace

void ReposTab::build() {
  frame = window.frame_of(TAB_REPOS);
  // Without a frame nothing is created and the widget paths stay empty, which makes the load,
  // status and row functions return early.
  if (frame.empty()) return;
  dispatcher = window.add_callback([this](const std::vector<std::string>& args) {
    if (args.empty()) return;
    int id = -1;
    try {
      id = std::stoi(args[0]);
    } catch (...) {
      return;
    }
    // The first argument is the number given out by repos_command and the rest belong to the
    // command. A number that was dropped meanwhile finds no entry, so a late event from a closed
    // menu does nothing.
    auto it = commands.find(id);
    if (it == commands.end()) return;
    // A copy: the command may drop itself (a dialog closing from its own button).
    const auto fn = it->second;
    fn(std::vector<std::string>(args.begin() + 1, args.end()));
  });
  // A plain lambda wraps the call so that the menu goes through a replaceable function.
  arrange_repositories = [](ReposTab& tab, const std::string& mode) { auto_arrange_repositories(tab, mode); };
  build_table(*this);
  const std::string group = frame + ".manage";
  // Packed from the bottom up, each above the last: buttons, statistics, mirror block.
  build_buttons(*this, group);
  build_statistics(*this, group);
  _create_repository_sources_block(*this);
}

// Replaces the table's whole content, so item ids, selection and availability results from before
// a load are no longer valid. Failures end up in the status line and the log, not with the caller.
void load_repositories(ReposTab& tab) {
  if (tab.tree.empty()) return;
  set_repos_status(tab, "Загрузка репозиториев...", "blue");
  // Disabled while loading and enabled again after, unless something else
  // (an operation running, the SMB tools install) holds it disabled already.
  bool held_here = false;
  if (!tab.load_repos_button.empty()) {
    TclResult state = tcl_call({tab.load_repos_button, "cget", "-state"});
    // When the state cannot be read this stays false, and the button is then neither disabled nor
    // enabled here.
    held_here = state.ok && state.value == "normal";
    if (held_here) set_button_state_with_color(tab.load_repos_button, "DISABLED");
  }
  try {
    // Runs before the lists are read, and only for root.
    if (tab.model.paths().as_root) ensure_apt_sources_first_run_backup(tab.model.paths());
    // The children come back as one Tcl list, which the delete command accepts as a single
    // argument, even an empty one.
    tk_checked({tab.tree, "delete", tk_checked({tab.tree, "children", ""})});
    // Cleared right after the rows, since its keys are the ids of items that no longer exist.
    tab._repo_metadata.clear();
    const MergedAptEntries merged = tab.model.get_merged_entries_with_stats();
    if (!merged.error.empty()) {
      set_repos_status(tab, "Ошибка: нет прав на чтение", "red");
      repos_log("Нет прав на чтение списков APT (sources.list / sources.list.d)", "ERROR");
    } else {
      fill_table(tab, merged);
    }
  } catch (...) {
    const std::string error = error_text(std::current_exception());
    set_repos_status(tab, "Ошибка загрузки: " + error, "red");
    repos_log("Ошибка загрузки репозиториев: " + error, "ERROR");
  }
  // Reached after success, a read error and a caught exception alike, so a failed load does not
  // leave the button disabled.
  if (held_here) set_button_state_with_color(tab.load_repos_button, "normal");
}

void _auto_load_repositories(ReposTab& tab) {
  try {
    if (tab.tree.empty()) return;
    // Existing rows mean a load has already happened; repeating it would throw away the selection
    // and any availability results.
    if (!item_list(tk_checked({tab.tree, "children", ""})).empty()) return;
    load_repositories(tab);
  } catch (...) {
    log_warning("[REPOS] Ошибка автоматической загрузки репозиториев: " + error_text(std::current_exception()));
  }
}

void set_repos_status(ReposTab& tab, const std::string& text, const std::string& colour) {
  if (tab.repos_status_label.empty()) return;
  // Uses the call that returns a result rather than the throwing one, and ignores that result:
  // this also runs inside catch blocks, where a second failure must not hide the first.
  tcl_call({tab.repos_status_label, "configure", "-text", text, "-foreground", colour});
}

std::string repos_message_box(ReposTab& tab, RepoMessageBox box) {
  // Filled in before the replaceable message_box function is asked, so it sees the same parent a
  // real dialog would get.
  if (box.parent.empty()) box.parent = tab.window.main_window();
  if (tab.message_box) return tab.message_box(box);
  TclResult r = tcl_call({"tk_messageBox", "-parent", box.parent, "-type", box.type, "-icon", box.icon, "-title",
                          box.title, "-message", box.text});
  // A dialog that could not be shown gives an empty string, which repos_question reads as "no", so
  // a failed question never counts as consent.
  return r.ok ? r.value : std::string();
}

void repos_error_box(ReposTab& tab, const std::string& text, const std::string& parent) {
  repos_message_box(tab, {parent, "ok", "error", "Ошибка", text});
}

bool repos_question(ReposTab& tab, const std::string& title, const std::string& text, const std::string& parent) {
  return repos_message_box(tab, {parent, "yesno", "warning", title, text}) == "yes";
}

void repos_log(const std::string& text, const std::string& level, bool small) {
  universal_print(text, {"analysis", level, small});
}

std::string repos_command(ReposTab& tab, std::function<void(const std::vector<std::string>&)> fn, int* id) {
  // Numbers only count up and are not handed out again after a drop, so an old Tcl command cannot
  // reach a newer function by accident.
  const int number = tab.next_command++;
  tab.commands[number] = std::move(fn);
  if (id) *id = number;
  // Gives a command prefix such as "<dispatcher> 7"; words Tcl appends to it arrive as the
  // function's arguments.
  return tab.dispatcher + " " + std::to_string(number);
}

void drop_repos_commands(ReposTab& tab, const std::vector<int>& ids) {
  for (int id : ids) tab.commands.erase(id);
}

std::vector<std::string> repos_rows(ReposTab& tab) {
  if (tab.tree.empty()) return {};
  TclResult r = tcl_call({tab.tree, "children", ""});
  return r.ok ? item_list(r.value) : std::vector<std::string>{};
}

std::vector<std::string> repos_selection(ReposTab& tab) {
  if (tab.tree.empty()) return {};
  TclResult r = tcl_call({tab.tree, "selection"});
  return r.ok ? item_list(r.value) : std::vector<std::string>{};
}

std::vector<std::string> repo_row_values(ReposTab& tab, const std::string& row) {
  std::vector<std::string> values;
  for (const char* column : COLUMNS) {
    TclResult r = tcl_call({tab.tree, "set", row, column});
    // A cell that cannot be read becomes an empty string rather than being skipped, so the result
    // keeps its six positions.
    values.push_back(r.ok ? r.value : std::string());
  }
  return values;
}

std::string repo_row_source(ReposTab& tab, const std::string& row) {
  auto it = tab._repo_metadata.find(row);
  // Also covers a row whose record has an empty path; the caller gets the main list file in both
  // cases.
  if (it == tab._repo_metadata.end() || it->second.source_path.empty()) return tab.model.paths().sources_list;
  return it->second.source_path;
}

ReposPoster::ReposPoster(ReposTab& tab) : tab_(&tab), post_(tab.window.detached_poster()) {}

void ReposPoster::run(std::function<void(ReposTab&)> step) const {
  // The step captures the tab pointer and not this object, so a worker may destroy its poster
  // while steps are still queued.
  ReposTab* tab = tab_;
  post_([tab, step = std::move(step)] { step(*tab); });
}

void ReposPoster::status(const std::string& text, const std::string& colour) const {
  run([text, colour](ReposTab& tab) { set_repos_status(tab, text, colour); });
}

void ReposPoster::log(const std::string& text, const std::string& level) const {
  // The tab is not needed for the line, but posting it keeps log lines in the same queue as the
  // status changes made around them.
  run([text, level](ReposTab&) { repos_log(text, level); });
}

bool repos_network_up(const ReposTab* tab) {
  try {
    // The null test and the seam test together form the condition, so a null tab falls through to
    // the process-wide status. A check that throws counts as no network.
    return tab && tab->network_status ? tab->network_status().ok : network_available();
  } catch (...) {
    return false;
  }
}

}  // namespace qvt
