// Build variants: the canonical executable name and the notebook of each.
#pragma once

#include <array>
#include <map>
#include <string>
#include <vector>

namespace qvt {

inline constexpr const char* BINARY_FILENAME = "QVT-Morvane";

struct VariantRecord {
  std::string canonical_binary_name;
  std::string ui_variant;  // key of VARIANT_UI_CONFIG
};

struct VariantUiRecord {
  std::vector<std::string> tabs;  // tab keys in notebook order
  std::string title_suffix;
};

struct BuildVariant {
  std::string variant_id;
  std::string name_suffix;  // suffix of published executables ("", "Auto", "Min")
  std::string ui_variant;
};

// Tab keys.
inline constexpr const char* TAB_MAIN = "main";
inline constexpr const char* TAB_WINE = "wine";
inline constexpr const char* TAB_PROCESSES = "processes";
inline constexpr const char* TAB_PACKAGES = "packages";
inline constexpr const char* TAB_REPOS = "repos";
inline constexpr const char* TAB_FILESYSTEM = "filesystem";
inline constexpr const char* TAB_TERMINAL = "terminal";
inline constexpr const char* TAB_SYSTEM = "system";

// Variant ids in the order in which canonical names are listed.
extern const std::array<const char*, 3> VARIANT_IDS;
extern const std::map<std::string, VariantRecord> VARIANT_CONFIG;
extern const std::map<std::string, VariantUiRecord> VARIANT_UI_CONFIG;
extern const std::map<std::string, std::string> TAB_NOTEBOOK_TEXT;
extern const std::vector<BuildVariant> BUILD_VARIANTS;
extern const std::array<const char*, 2> BUILD_PLATFORMS;

// The canonical executable name of a variant; BINARY_FILENAME for an unknown one.
std::string get_canonical_binary_name(const std::string& variant);

// File name of a published executable: "QVT-Morvane-[<suffix>-]<platform part>",
// where astra-1.7 becomes 1-7. An unknown variant is named like "full".
std::string get_build_output_filename(const std::string& variant, const std::string& platform);

}  // namespace qvt
