/*
 * Window-level entry points for tables, the clipboard and documents. The clipboard functions
 * forward to the widget helpers and ignore the window, while the document functions hand the
 * viewer the window's sizes and open documents. Column set-up has logic of its own: it turns JSON
 * objects into Tk column options.
 */
#include "gui/gui_utils.h"

#include "core/log/print.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/copy_paste.h"
#include "gui/widgets/markdown_viewer.h"

namespace qvt {

void setup_table_columns_func(Window&, const std::string& tree, const std::vector<Json>& columns) {
  if (tree.empty()) return;
  for (const auto& column : columns) {
    // An entry without a string name is skipped and the loop goes on, because there is no column
    // to address.
    if (!column.is_object() || !column.contains("name") || !column["name"].is_string()) continue;
    std::vector<std::string> words = {tree, "column", column["name"].get<std::string>()};
    for (auto it = column.begin(); it != column.end(); ++it) {
      if (it.key() == "name") continue;
      words.push_back("-" + it.key());
      // Strings are passed as they are, since dump() would add JSON quotes.
      // {"name":"a","width":120} becomes `column a -width 120`.
      words.push_back(it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
    }
    TclResult r = tcl_call(words);
    if (!r.ok) {
      universal_print("[WARNING] Ошибка установки колонок таблицы: " + r.value, {"analysis", "DEBUG", false});
      return;
    }
  }
}

void add_copy_paste_support_func(Window&, const std::string& widget) { add_copy_paste_support(widget); }
void copy_from_widget_func(Window&, const std::string& widget) { copy_from_widget(widget); }
void paste_to_widget_func(Window&, const std::string& widget) { paste_to_widget(widget); }
void cut_from_widget_func(Window&, const std::string& widget) { cut_from_widget(widget); }
void select_all_in_widget_func(Window&, const std::string& widget) { select_all_in_widget(widget); }

void show_markdown_in_dialog_func(Window& window, const std::filesystem::path& file_path, const std::string& title) {
  show_markdown_in_dialog(window.sizes(), window.open_documents(), file_path, title);
}

namespace {
void open_document(Window& window, const char* name) {
  if (window.resource_dir().empty()) return;
  const auto path = window.resource_dir() / name;
  std::error_code ec;
  // With the error code a missing or unreadable path is a quiet return, not an exception.
  if (!std::filesystem::is_regular_file(path, ec)) return;
  show_markdown_in_dialog_func(window, path, name);
}
}  // namespace

void open_readme_func(Window& window) { open_document(window, "README.md"); }
void open_help_func(Window& window) { open_document(window, "HELPME.md"); }

}  // namespace qvt
