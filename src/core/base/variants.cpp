/*
 * Holds the tables that tie a variant id to an executable name, a notebook and a published suffix,
 * and builds file names from them. The tables are joined by plain string keys, so a new variant
 * needs matching entries in several of them. The maps are filled during program start-up, so
 * initialisers of globals in other units must not read them.
 */
#include "core/base/variants.h"

#include <algorithm>

namespace qvt {

const std::array<const char*, 3> VARIANT_IDS = {"full", "auto", "light"};

const std::map<std::string, VariantRecord> VARIANT_CONFIG = {
    {"full", {"QVT-Morvane", "full"}},
    {"auto", {"QVT-Morvane-Auto", "auto"}},
    {"light", {"QVT-Morvane-Min", "light"}},
};

const std::map<std::string, VariantUiRecord> VARIANT_UI_CONFIG = {
    {"full",
     {{TAB_WINE, TAB_MAIN, TAB_PROCESSES, TAB_PACKAGES, TAB_REPOS, TAB_FILESYSTEM, TAB_TERMINAL,
       TAB_SYSTEM},
      ""}},
    {"auto", {{TAB_WINE, TAB_MAIN, TAB_SYSTEM}, " [Auto]"}},
    {"light", {{TAB_WINE, TAB_MAIN, TAB_PACKAGES, TAB_REPOS, TAB_TERMINAL, TAB_SYSTEM}, " [Min]"}},
};

const std::map<std::string, std::string> TAB_NOTEBOOK_TEXT = {
    {TAB_MAIN, " Обновление ОС "},       {TAB_WINE, " Установка Программ "},
    {TAB_PROCESSES, " Мониторинг "},     {TAB_PACKAGES, " Пакеты "},
    {TAB_REPOS, " Репозитории "},        {TAB_FILESYSTEM, " Файловая система "},
    {TAB_TERMINAL, " Терминал "},        {TAB_SYSTEM, " О системе "},
};

const std::vector<BuildVariant> BUILD_VARIANTS = {
    {"full", "", "full"},
    {"auto", "Auto", "auto"},
    {"light", "Min", "light"},
};

const std::array<const char*, 2> BUILD_PLATFORMS = {"astra-1.7", "astra-1.8"};

std::string get_canonical_binary_name(const std::string& variant) {
  auto it = VARIANT_CONFIG.find(variant);
  return it == VARIANT_CONFIG.end() ? std::string(BINARY_FILENAME) : it->second.canonical_binary_name;
}

std::string get_build_output_filename(const std::string& variant, const std::string& platform) {
  // Stays empty for an unknown id.
  std::string suffix;
  for (const auto& v : BUILD_VARIANTS)
    if (v.variant_id == variant) suffix = v.name_suffix;
  std::string platform_part = platform;
  // Six is the length of "astra-". For "light" and "astra-1.8" this leaves "1.8", the dot becomes
  // a hyphen, and the result is "QVT-Morvane-Min-1-8".
  if (platform_part.starts_with("astra-")) platform_part.erase(0, 6);
  std::replace(platform_part.begin(), platform_part.end(), '.', '-');
  std::string name = std::string(BINARY_FILENAME) + "-";
  // Skipped for an empty suffix, which would otherwise leave two hyphens in a row.
  if (!suffix.empty()) name += suffix + "-";
  return name + platform_part;
}

}  // namespace qvt
