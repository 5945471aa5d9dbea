// The desktop shortcut files the program writes: the Link and Application
// forms, in their fixed line order. Launch commands follow the desktop entry
// standard, so launchers hand each program argument over exactly as meant:
// an argument with reserved characters goes in double quotes with `"`, `` ` ``,
// `$` and `\` escaped, `%` is doubled, and every backslash is then doubled
// once more for the file's own escapes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvt {

// True when the text holds a control character (a line end would start a
// new key in the file).
bool has_control_characters(std::string_view text);

// One argument of an Exec= line; quoted only when the standard asks for it,
// or always with `always_quote`.
std::string desktop_exec_argument(const std::string& argument, bool always_quote = false);

struct DesktopLinkEntry {
  std::string name;
  std::string comment;
  std::string url;
  std::string icon;
};

struct DesktopApplicationEntry {
  std::string name;
  std::string exec;  // the launch command as it goes after "Exec="
  bool terminal = false;
  std::string comment;
  std::string icon;
  std::string path;
  std::string categories;  // "Development;" when empty
};

// The file text, each line ended by a line feed.
std::string desktop_link_text(const DesktopLinkEntry& entry);
std::string desktop_application_text(const DesktopApplicationEntry& entry);

// The first value of either entry that holds a control character, as
// "<key>"; empty when none does.
std::string desktop_entry_control_key(const DesktopLinkEntry& entry);
std::string desktop_entry_control_key(const DesktopApplicationEntry& entry);

}  // namespace qvt
