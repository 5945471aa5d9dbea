// The modal "Параметры архива компонента": the compression level of a prefix
// image, a component archive or a Dunvale kit, chosen on a 0..9 scale.
// Tk thread.
#pragma once

#include <string>

namespace qvt {

class Window;

inline constexpr const char* COMPRESSION_DIALOG_KEY = "dialog_component_archive_compression";

struct CompressionDialogResult {
  bool confirmed = false;      // only "Создать" confirms
  int compression_level = 0;  // 0..9, 0 = no compression; the default when not confirmed
};

// "Уровень: Без сжатия" at 0, "Уровень: <level>" otherwise.
std::string compression_level_text(int level);

// Shows the dialog and returns once it is gone; the toolkit keeps handling
// events meanwhile. A dialog that cannot be built answers not confirmed.
CompressionDialogResult _show_component_archive_compression_dialog(Window& window, int default_level = 0);

}  // namespace qvt
