/*
 * Shows a Markdown file as plain text in a toplevel of its own and keeps one window per base name.
 * show_markdown_in_dialog first looks in open_windows and only brings a live window forward;
 * otherwise it reads the file, builds the window hidden, lets the size manager place it and then
 * shows it. The close handler removes the map entry, so the next call builds afresh.
 */
#include "gui/widgets/markdown_viewer.h"

#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/config/astra_build.h"
#include "core/log/print.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"
#include "gui/widgets/size_manager.h"
#include "core/text/strings.h"
#include "core/text/text_format.h"
#include "gui/tk/window_class.h"
#include "gui/tk/tab_tcl.h"

namespace qvt {
namespace {


std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("не удалось открыть " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string markdown_base_name(const std::string& title) {
  std::string base = to_lower_ascii(title);
  // The extension has to go before the dots are replaced, or it would stay as "_md". "Help.1.MD"
  // becomes "help.1.md", then "help.1", then "help_1".
  replace_all(base, ".md", "");
  replace_all(base, ".", "_");
  return base;
}

std::string markdown_window_key(const std::string& title) { return "markdown_" + markdown_base_name(title) + "_dialog"; }

void show_markdown_in_dialog(SizeManager* size_manager, std::map<std::string, std::string>& open_windows,
                             const std::filesystem::path& file_path, const std::string& title) {
  const std::string base = markdown_base_name(title);
  const std::string key = markdown_window_key(title);
  try {
    // A live window is reused as it stands: the file is not read again. An entry whose widget is
    // gone is erased and the window built anew.
    if (auto it = open_windows.find(base); it != open_windows.end()) {
      if (widget_exists(it->second)) {
        if (size_manager) {
          if (auto saved = size_manager->get_saved_geometry(key)) tcl_call({"wm", "geometry", it->second, *saved});
        }
        tcl_call({"raise", it->second});
        tcl_call({"focus", "-force", it->second});
        return;
      }
      open_windows.erase(it);
    }
    // Read before any widget is made, so an unreadable file leaves no empty window behind.
    std::string content = read_text(file_path);
    if (should_remove_markdown_emoji()) content = _remove_emoji(content);

    // Window paths are ours (the base name is reduced to safe characters); data goes in as values.
    std::string safe;
    // A dot would start a new level of the Tk path; "help-ru" becomes "help_ru".
    for (char c : base) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_') ? c : '_';
    const std::string window = ".qvt_markdown_" + safe;
    if (widget_exists(window)) tcl_call({"destroy", window});
    tk_checked(toplevel_words(window));
    open_windows[base] = window;
    // Hidden until the last call, so the user does not see it being filled or moved.
    tk_checked({"wm", "withdraw", window});
    tk_checked({"wm", "title", window, title});
    if (size_manager) size_manager->setup_window(window, key, std::nullopt, true, true, true, "full");

    const std::string frame = window + ".frame";
    const std::string text = frame + ".text";
    const std::string bar = frame + ".scroll";
    tk_checked({"frame", frame});
    tk_checked({"pack", frame, "-fill", "both", "-expand", "1", "-padx", "10", "-pady", "10"});
    tk_checked({"text", text, "-wrap", "word", "-font", "Courier 10", "-yscrollcommand", bar + " set"});
    tk_checked({"scrollbar", bar, "-orient", "vertical", "-command", text + " yview"});
    // The scrollbar is packed before the text, so it keeps its room when the window gets narrow.
    tk_checked({"pack", bar, "-side", "right", "-fill", "y"});
    tk_checked({"pack", text, "-side", "left", "-fill", "both", "-expand", "1"});
    // Text goes in before the pane is disabled, because a disabled text widget ignores insertions.
    tk_checked({text, "insert", "1.0", content});
    tk_checked({text, "configure", "-state", "disabled"});

    // The handler keeps the map's address, so the map must outlive the window.
    std::map<std::string, std::string>* windows = &open_windows;
    const std::string close = tcl_register_callback([windows, base, window](const std::vector<std::string>&) {
      auto it = windows->find(base);
      if (it != windows->end() && it->second == window) windows->erase(it);
      tcl_call({"destroy", window});
    });
    tk_checked({"wm", "protocol", window, "WM_DELETE_WINDOW", close});
    tk_checked({"bind", window, "<Escape>", close});
    tk_checked({"bind", text, "<Escape>", close});
    tk_checked({"wm", "deiconify", window});
  } catch (const std::exception& e) {
    universal_print(std::string(" _show_markdown_in_dialog: Ошибка при открытии файла: ") + e.what());
  }
}

}  // namespace qvt
