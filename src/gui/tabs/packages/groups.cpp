/*
 * Sorts packages into functional groups with two tables: one maps apt sections to groups, the
 * other lists keywords tried in order. A known section decides at once; otherwise the first
 * keyword found in the name, or for some rules the description, does. The result is an index into
 * package_group_names(), which the string version turns back into text.
 */
#include "gui/tabs/packages/groups.h"

#include <array>
#include <initializer_list>
#include <utility>

#include "core/text/strings.h"
#include "core/text/text_case.h"

namespace qvt {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> SECTION_GROUPS = {{
    {"editors", "Разработка"}, {"text", "Офис"},    {"graphics", "Графика"}, {"sound", "Мультимедиа"},
    {"video", "Мультимедиа"},  {"net", "Сеть"},      {"devel", "Разработка"}, {"libs", "Системные"},
    {"utils", "Утилиты"},      {"admin", "Системные"}, {"games", "Игры"},      {"mail", "Сеть"},
    {"web", "Сеть"},           {"science", "Наука"}, {"math", "Наука"},       {"x11", "Системные"},
    {"misc", "Утилиты"},
}};

// With name_only set, a keyword counts only in the package name, so a description that merely
// mentions python does not move the package to that group.
struct KeywordRule {
  bool name_only;
  std::initializer_list<std::string_view> keywords;
  std::string_view group;
};

// First match wins; the order matters (rule 2 takes gimp, inkscape and
// blender before rule 4 could call them graphics).
const KeywordRule KEYWORD_RULES[] = {
    {true, {"libreoffice", "wps", "onlyoffice", "abiword", "gnumeric", "scribus"}, "Офис"},
    {true, {"vlc", "gimp", "audacity", "ffmpeg", "mplayer", "kdenlive", "blender", "inkscape"}, "Мультимедиа"},
    {true, {"gcc", "g++", "python", "java", "node", "git", "vim", "emacs", "code", "ide", "eclipse"}, "Разработка"},
    {true, {"gimp", "inkscape", "blender", "krita", "darktable"}, "Графика"},
    {false, {"browser", "firefox", "chrome", "wget", "curl", "ssh", "ftp", "mail"}, "Сеть"},
    {false, {"game", "steam", "wine"}, "Игры"},
    {false, {"system", "monitor", "htop", "ncdu", "rsync", "backup"}, "Системные"},
};

}  // namespace

const std::vector<std::string>& package_group_filter_values() {
  static const std::vector<std::string> values = {"Все",     "Офис", "Мультимедиа", "Разработка", "Системные",
                                                  "Сеть",    "Графика", "Игры",     "Утилиты"};
  return values;
}

// The positions are the values package_group_index() returns, and a PackageList starts its own
// group table as a copy of this order. Index 0 has to stay the fallback, because unmatched
// packages get 0.
const std::vector<std::string_view>& package_group_names() {
  static const std::vector<std::string_view> names = {"Утилиты",   "Офис", "Мультимедиа", "Разработка", "Системные",
                                                      "Сеть",      "Графика", "Игры",   "Наука"};
  return names;
}

namespace {

// A group text missing from the names silently becomes the fallback, so the texts in both rule
// tables must be spelled exactly as in package_group_names().
std::size_t group_index_of(std::string_view group) {
  const auto& names = package_group_names();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == group) return i;
  return 0;
}

// Only `a` is folded, so `b` must already be lower-case: "Net" equals "net", but swapping the
// arguments would fail. Bytes outside A-Z are compared unchanged.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto c = static_cast<unsigned char>(a[i]);
    if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}

}  // namespace

// For the name "lynx", no section and the description "text-mode web browser", the name-only rules
// find nothing, then "browser" in the description gives "Сеть", index 5.
std::size_t package_group_index(std::string_view lower_name, std::string_view section,
                                std::string_view lower_description) {
  if (!section.empty()) {
    for (const auto& [name, group] : SECTION_GROUPS)
      if (equals_ignoring_ascii_case(section, name)) return group_index_of(group);
  }
  for (const auto& rule : KEYWORD_RULES) {
    for (std::string_view word : rule.keywords) {
      // A keyword matches anywhere in the text, not just as a whole word: "libgit2" contains "git"
      // and gets index 3.
      if (lower_name.find(word) != std::string_view::npos ||
          (!rule.name_only && lower_description.find(word) != std::string_view::npos))
        return group_index_of(rule.group);
    }
  }
  return 0;
}

std::string _get_package_group(std::string_view package_name, std::string_view section,
                               std::string_view description) {
  return std::string(package_group_names()[package_group_index(to_lower_utf8(package_name), section,
                                                                to_lower_utf8(description))]);
}

}  // namespace qvt
