/*
 * Turns entry values into desktop file text. The two text builders insert values exactly as given,
 * so callers first build Exec from desktop_exec_argument where quoting is needed and ask
 * desktop_entry_control_key for a bad value before writing.
 */
#include "handlers/shortcuts/desktop_entry.h"

namespace qvt {

namespace {

// Characters that make the standard ask for a quoted argument.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

bool has_control_characters(std::string_view text) {
  // Bytes are read as unsigned, so UTF-8 bytes from 0x80 up are not mistaken for negative control
  // codes.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string desktop_exec_argument(const std::string& argument, bool always_quote) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  const bool quote = always_quote || argument.empty() || argument.find_first_of(RESERVED) != std::string::npos;
  std::string out;
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
    } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  if (quote) out = '"' + out + '"';
  // The file's own escapes: a backslash is written twice.
  std::string escaped;
  // This pass must follow the quoting, since it also doubles the backslashes added there: the
  // argument C:\a becomes "C:\\a" and then "C:\\\\a", while $ ends up as \\$ inside the quotes.
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string desktop_link_text(const DesktopLinkEntry& e) {
  return "[Desktop Entry]\nType=Link\nName=" + e.name + "\nComment=" + e.comment + "\nURL=" + e.url +
         "\nIcon=" + e.icon + "\nNoDisplay=false\nHidden=false\n";
}

std::string desktop_application_text(const DesktopApplicationEntry& e) {
  return "[Desktop Entry]\nVersion=1.0\nType=Application\nName=" + e.name + "\nExec=" + e.exec +
         "\nTerminal=" + (e.terminal ? "true" : "false") + "\nStartupNotify=true\nComment=" + e.comment +
         "\nIcon=" + e.icon + "\nPath=" + e.path + "\nCategories=" + (e.categories.empty() ? "Development;" : e.categories) +
         "\n";
}

std::string desktop_entry_control_key(const DesktopLinkEntry& e) {
  const std::pair<const char*, const std::string*> values[] = {
      {"Name", &e.name}, {"Comment", &e.comment}, {"URL", &e.url}, {"Icon", &e.icon}};
  // Values are tested in the order listed, so with two bad values the first key is reported.
  for (const auto& [key, value] : values)
    if (has_control_characters(*value)) return key;
  return "";
}

std::string desktop_entry_control_key(const DesktopApplicationEntry& e) {
  const std::pair<const char*, const std::string*> values[] = {{"Name", &e.name},         {"Exec", &e.exec},
                                                               {"Comment", &e.comment},   {"Icon", &e.icon},
                                                               {"Path", &e.path},         {"Categories", &e.categories}};
  for (const auto& [key, value] : values)
    if (has_control_characters(*value)) return key;
  return "";
}

}  // namespace qvt
