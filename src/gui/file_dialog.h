// The operator's last-resort pick of a file: the toolkit's open-file dialog,
// shown on the Tk thread over the main window while a worker waits for it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvt {

struct FileDialogRequest {
  std::string title;
  // Starting folder; empty: the toolkit's choice.
  std::string initial_dir;
  // (label, pattern) pairs, offered in this order.
  std::vector<std::pair<std::string, std::string>> file_types;
};

// The chosen path, or nothing when the operator cancelled.
using FileDialogAnswer = std::optional<std::string>;

// True when the window is published (the GUI instance) and Tk is loaded;
// looked up at the moment of the call.
bool file_dialog_available();

// Flushes the window's pending redraws and shows the dialog parented on ".",
// on the Tk thread. From a worker it posts there and waits without a time
// limit; the wait ends as a cancel when the main window is destroyed or
// cancel_waiting_file_dialogs() is called, and later calls cancel at once.
// Throws std::runtime_error when the dialog cannot be posted or fails.
FileDialogAnswer ask_open_file(const FileDialogRequest& request);

// Releases every worker waiting for a dialog (as a cancel) and refuses
// further dialogs; for the window's close path.
void cancel_waiting_file_dialogs();

// Test hook: dialogs allowed again after a window close.
void reset_file_dialogs_for_tests();

}  // namespace qvt
