// The terminal tab's replay bar: Play, Pause, Stop, the speed scale, the
// progress bar and the status line over one LogReplaySimulator, and the file
// choice behind "Replay Log". Built hidden; shown once a file is loaded.
// Tk thread only.
#pragma once

#include <string>

namespace qvt {

struct TerminalTab;

// Builds the bar into the terminal tab's control panel, not shown yet.
void create_replay_bar(TerminalTab& tab);

void open_replay_dialog(TerminalTab& tab);
void start_replay(TerminalTab& tab);
void pause_replay(TerminalTab& tab);
void resume_replay(TerminalTab& tab);
void stop_replay(TerminalTab& tab);
// Every move of the scale, with the new value as Tcl gives it.
void on_replay_speed_change(TerminalTab& tab, const std::string& value);
// The 100 ms progress timer: bar, status, and the finish.
void _start_replay_progress_timer(TerminalTab& tab);

// The folder the file dialog opens in: LogLinux in the start folder, else Log, else the start folder.
std::string replay_dialog_folder(const std::string& start_dir);

}  // namespace qvt
