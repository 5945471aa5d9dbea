// Icons of desktop shortcuts: a file shipped with the program, a configured
// theme name or icon file, or a PNG taken out of a Windows program with the
// icoutils tools and kept in the real user's icon cache. The tools read
// user files, so they run as the real user, in a fresh private folder; root
// only copies the chosen PNG into the cache (no link followed on the way).
// Icon problems never fail a shortcut: they end in the theme fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"

namespace qvt {

inline constexpr const char* ICON_CACHE_SUBDIR = "qvt-shortcuts";
inline constexpr const char* ICOUTILS_PACKAGE = "icoutils";
inline constexpr const char* ICON_FALLBACK_THEME = "application-x-executable";

// ~/.local/share/icons/qvt-shortcuts of the real user.
std::string get_icon_cache_dir();
// <cache>/<first 16 hex digits of sha256("<component_id>:<exe_path>")>.png
std::string _cache_path_for_exe(const std::string& component_id, const std::string& exe_path);

bool _icoutils_available();
// Installs the icoutils package with apt-get (non-interactive, 120 s) when a
// tool is missing; whether both are there afterwards.
bool ensure_icoutils_installed();
// The PNG of the program's best icon at `out_png_path`; false when there is none.
bool _extract_icon_from_exe(const std::string& exe_path, const std::string& out_png_path);

// The Icon= value for a launcher: icon_bundled, icon, icon_path, the cached
// or extracted icon of `full_executable_linux`, else the theme fallback.
std::string resolve_shortcut_icon(const std::string& component_id, const Json& config,
                                  const std::string& full_executable_linux = "", const std::string& script_dir = "");

// (area, size) of a PNG: area from the first "<w>x<h>" in the name (0 without
// one), size in bytes.
std::pair<long long, std::uintmax_t> png_score(const std::string& file_name, std::uintmax_t size);
// The best of (name, size) entries in listing order: the first of the
// greatest scores; nothing for no ".png" entry.
std::optional<std::string> best_png_name(const std::vector<std::pair<std::string, std::uintmax_t>>& entries);

}  // namespace qvt
