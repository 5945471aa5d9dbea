// Process-wide state slots that any thread reads and writes: the cooperative
// cancel flag, the process state and the paused flag.
#pragma once

#include <string>

namespace qvt {

enum class ProcessState { idle, automation, updating, installing, uninstalling, reinstalling, offline_archive };

const char* to_string(ProcessState state);
// Parses a state name; false for an unknown one.
bool parse_process_state(const std::string& name, ProcessState& out);

bool get_cancel_operation();
void set_cancel_operation(bool value);

// Called where a user operation starts (an install, uninstall or reinstall request,
// an OS update, a kit build, a repository update started from idle), before its
// first command: clears the cancel flag. Nothing else clears it, so a cancel
// raised between two commands of one operation is honoured.
void begin_user_operation();

ProcessState get_process_state();
bool get_process_paused();
// True while the process state is not idle.
bool is_process_running();

// Raw stores; only the process-state module (set_process_state) calls these.
void store_process_state(ProcessState state);
void store_process_paused(bool paused);

}  // namespace qvt
