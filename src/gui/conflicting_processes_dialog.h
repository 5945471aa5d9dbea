// The modal question "Обнаружены конфликтующие процессы": the apt/dpkg
// processes found before an install, and whether to end them and go on.
// The application object shows it for the component installer
// (InstallerGuiHost::show_conflicting_processes_dialog).
#pragma once

#include <string>
#include <vector>

#include "managers/installer/installer_gui_host.h"

namespace qvt {

class SizeManager;

// One line of the process list: "- PID <pid> | <name> | <info>", "?" for a
// missing pid or name, "нет деталей" for empty details.
std::string conflicting_process_line(const InstallationProcessInfo& process);

// Tk thread only. Builds the dialog over `parent`, sized by `size_manager`
// under "dialog_conflicting_processes" (760x420, at least 680x360, without
// one), grabs input and returns when a button or the window's close answers
// it. Throws std::runtime_error when the window cannot be built.
ConflictDialogAnswer show_conflicting_processes_dialog(const std::vector<InstallationProcessInfo>& processes,
                                                       SizeManager* size_manager = nullptr,
                                                       const std::string& parent = ".");

}  // namespace qvt
