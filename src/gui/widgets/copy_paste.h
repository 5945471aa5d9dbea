// Clipboard operations for classic entry fields and text panes, and the
// copy/paste context menu with its keyboard shortcuts. Other widget kinds are
// left alone, and no operation raises. Tk thread only.
#pragma once

#include <string>

namespace qvt {

// "Entry", "Text" or another class name (empty when the widget is gone).
std::string widget_class(const std::string& widget);

// Copy: the selection, or the whole text when nothing is selected (a text
// pane's trailing line breaks dropped); a non-empty result replaces the clipboard.
void copy_from_widget(const std::string& widget);
// Paste: the clipboard's text replaces the selection or goes in at the cursor;
// nothing when the clipboard is empty.
void paste_to_widget(const std::string& widget);
// Cut: the selection to the clipboard, then deleted; nothing without one.
void cut_from_widget(const std::string& widget);
// Select all (a text pane also puts the cursor at the start and scrolls there).
void select_all_in_widget(const std::string& widget);
bool widget_has_selection(const std::string& widget);

// Right click: a menu without tear-off ("Копировать", "Вставить", "Вырезать"
// enabled only with a selection, a separator, "Выделить все"); Ctrl+C, Ctrl+V,
// Ctrl+X and Ctrl+A run the same operations and stop the widget's own bindings.
void add_copy_paste_support(const std::string& widget);
// The menu a right click would post for the widget now (built or refreshed),
// as a path; empty for a widget kind without support. Used by the right click.
std::string prepare_copy_paste_menu(const std::string& widget);

}  // namespace qvt
