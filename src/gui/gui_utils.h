// Small shared pieces of the window: column set-up of tree views, the
// clipboard operations and their menu, and the document viewer. All run on
// the Tk thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"

namespace qvt {

class Window;

// Each entry with a `name` configures that column with its other members;
// the first failure is logged and ends the set-up.
void setup_table_columns_func(Window& window, const std::string& tree, const std::vector<Json>& columns);

void add_copy_paste_support_func(Window& window, const std::string& widget);
void copy_from_widget_func(Window& window, const std::string& widget);
void paste_to_widget_func(Window& window, const std::string& widget);
void cut_from_widget_func(Window& window, const std::string& widget);
void select_all_in_widget_func(Window& window, const std::string& widget);

// README.md and HELPME.md of the resource directory; nothing when missing.
void open_readme_func(Window& window);
void open_help_func(Window& window);
void show_markdown_in_dialog_func(Window& window, const std::filesystem::path& file_path, const std::string& title);

}  // namespace qvt
