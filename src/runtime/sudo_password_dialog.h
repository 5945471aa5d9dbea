// The small window in which the launcher asks for the administrator password.
#pragma once

#include <optional>
#include <string>

namespace qvt {

// Shows the dialog and runs its own event loop until it closes. Returns the
// entered password with blanks and line ends removed at both ends, or nothing
// when the operator cancels, enters nothing or interrupts from the keyboard.
// Needs Tk (tk_init) on the calling thread.
std::optional<std::string> show_sudo_password_dialog(const std::string& app_name, const std::string& app_version);

// Shows a modal error box over a withdrawn root window; false when it cannot.
bool show_error_box(const std::string& title, const std::string& message);

}  // namespace qvt
