// The modal question before an install, reinstall or uninstall of the
// Programs tab: the branch of the tree the operation touches, the action in
// place of the path column, and the number of rows acted on. Tk thread.
#pragma once

#include <string>
#include <vector>

namespace qvt {

struct WineTab;

// True when the operator confirmed with the OK button or Return; false for
// "Отмена", Escape, the close button or a dialog that could not be built.
// Returns once the dialog is gone; the toolkit keeps handling events meanwhile.
bool _ask_confirm_tree(WineTab& tab, const std::string& title,
                       const std::vector<std::string>& selected_component_ids = {},
                       const std::vector<std::string>& selected_archive_ids = {},
                       const std::string& ok_text = "Продолжить");

}  // namespace qvt
