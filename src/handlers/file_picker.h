// The operator's last-resort pick of a file, as the handlers see it. The
// window implements it (gui/file_dialog.h); console mode has none.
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

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Whether a dialog can be shown now.
  virtual bool available() = 0;
  // Shows the dialog and waits for the operator; callable from any thread
  // (the implementation takes it to its UI thread). Throws when the dialog
  // cannot be shown.
  virtual FileDialogAnswer pick_file(const FileDialogRequest& request) = 0;
};

// The picker the window offers through the GUI instance slot; nullptr in
// console mode or when the window offers none.
FilePicker* window_file_picker();

}  // namespace qvt
