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

std::string _get_package_group(std::string_view package_name, std::string_view section,
                               std::string_view description) {
  if (!section.empty()) {
    const std::string key = to_lower_ascii(section);
    for (const auto& [name, group] : SECTION_GROUPS)
      if (name == key) return std::string(group);
  }
  const std::string name = to_lower_utf8(package_name);
  const std::string text = to_lower_utf8(description);
  for (const auto& rule : KEYWORD_RULES) {
    for (std::string_view word : rule.keywords) {
      if (name.find(word) != std::string::npos || (!rule.name_only && text.find(word) != std::string::npos))
        return std::string(rule.group);
    }
  }
  return "Утилиты";
}

}  // namespace qvt
