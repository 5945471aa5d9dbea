// The packages tab's actions: purge the selected installed packages, install
// the selected available ones, refresh apt's lists, and show a package's apt
// record. A removal or install is first simulated, so the question names
// everything apt would take away and the critical-package guard judges all of
// it: a library can carry the desktop or this program's Tcl/Tk along with it.
// apt and dpkg run non-interactively, names go after "--" and only when they
// are plain package names. Handlers, dialogs and the guard run on the Tk
// thread; the commands run on workers.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "gui/tabs/packages/lists_tab.h"

namespace qvt {

struct PackagesTab;

struct CriticalCheck {
  bool safe = true;
  std::vector<std::string> blocked;  // each once, in the given order
  std::string warning;               // empty when safe
};

// Names never removed, and the guard over a list of names.
const std::set<std::string>& _get_critical_packages();
CriticalCheck _check_critical_packages(const std::vector<std::string>& package_names);

// The names of a question: the first 10 one per line, then how many more.
std::string question_name_lines(const std::vector<std::string>& names);
// What an `apt-get -s` run would remove ("Remv x [1.0]", "Purg x"), in its order.
std::vector<std::string> simulated_removals(const std::string& apt_output);
// The information window's text for apt-cache show's output.
std::string package_info_text(const std::string& package_name, const std::string& apt_output);

void remove_selected_packages(PackagesTab& page);
void install_selected_packages(PackagesTab& page);
void update_package_lists(PackagesTab& page);
void show_package_info(PackagesTab& page);
void _show_package_info_dialog(PackagesTab& page, const std::string& package_name, const std::string& info_text);

// The real dialogs: a message box, or for a question with packages a modal
// window listing them under the text.
PackageTabDialogs default_package_dialogs();
// Path of the question window while it is open.
inline constexpr const char* PACKAGE_QUESTION_WINDOW = ".packages_question";

}  // namespace qvt
