// The operator's last-resort pick of a file: the toolkit's open-file dialog,
// shown on the Tk thread over the main window while a worker waits for it.
// The request and answer are the handlers' (handlers/file_picker.h).
#pragma once

#include <optional>
#include <string>

#include "handlers/file_picker.h"

namespace qvt {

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

// The handlers' file picker over this dialog. The application object derives
// from it beside GuiInstance, so the handlers find it through the GUI instance
// slot (window_file_picker()).
class TkFilePicker : public FilePicker {
 public:
  bool available() override { return file_dialog_available(); }
  FileDialogAnswer pick_file(const FileDialogRequest& request) override { return ask_open_file(request); }
};

}  // namespace qvt
