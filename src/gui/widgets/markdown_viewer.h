// The read-only viewer of the shipped README and help texts: the Markdown is
// shown as written, in a scrolled text pane of its own top-level window, at
// most one window per document. Tk thread only.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace qvt {

class SizeManager;

// The base name of a document title: lower case, ".md" removed, "." -> "_"
// ("README.md" -> "readme"); the window key is "markdown_<base>_dialog".
std::string markdown_base_name(const std::string& title);
std::string markdown_window_key(const std::string& title);

// Opens the viewer, or raises and focuses the one already open (its saved
// geometry restored when the size manager has one). `open_windows` maps base
// names to the open windows' paths; closing the window or Escape forgets the
// entry and destroys the window. Failures are logged. Characters above U+FFFF
// are removed when should_remove_markdown_emoji() says so.
void show_markdown_in_dialog(SizeManager* size_manager, std::map<std::string, std::string>& open_windows,
                             const std::filesystem::path& file_path, const std::string& title);

}  // namespace qvt
