// The Astra Linux build of this machine and the "{ASTRA_BUILD}" token of catalog texts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/catalog_json.h"

namespace qvt {

inline constexpr const char* ASTRA_BUILD_TOKEN = "{ASTRA_BUILD}";

// Where the release files are read, and the program run with "-r" for the
// running kernel's release; tests point these at fixtures.
struct ReleasePaths {
  std::filesystem::path astra_release = "/etc/astra-release";
  std::filesystem::path os_release = "/etc/os-release";
  std::string kernel_release_program = "uname";
};
// The paths used by detect_astra_version()/get_astra_build() without arguments.
// load_configuration() sets them; the default is the system's files.
void set_release_paths(const ReleasePaths& paths);
ReleasePaths get_release_paths();

// The build as "1-<minor>" ("1-7", "1-8") from astra-release (first "N.M" with
// N == 1), else from the VERSION_ID=/VERSION= lines of os-release; nullopt when
// neither gives one or on a read error. Reads the files on every call.
std::optional<std::string> detect_astra_version(const ReleasePaths& paths);
std::optional<std::string> detect_astra_version();

// The detected build when it is a key of the catalog's `astra_build_catalog`; no default.
std::optional<std::string> get_astra_build();

// Every "{ASTRA_BUILD}" of a text replaced by get_astra_build(). A non-text value,
// or any text while the build is unknown or unsupported, comes back unchanged.
Json render_catalog_template(const Json& value);
std::string render_catalog_template(const std::string& text);
// Renders in place every text inside an object or list, at any depth.
void deep_apply_astra_build_templates(Json& obj);

// The same with an explicit build (nullopt: unchanged); used while loading, when
// the release files are read once for the whole catalog.
std::string render_astra_build(const std::string& text, const std::optional<std::string>& build);
void deep_apply_astra_build(Json& obj, const std::optional<std::string>& build);

// True when get_astra_build() is known and listed in `gui_markdown_remove_emoji_builds`.
bool should_remove_markdown_emoji();

// CURRENT_PLATFORM ("1-7", "1-8" or empty); set from detect_astra_version() on the
// first call while still empty. main() calls it once at the start.
std::string _init_current_platform();

}  // namespace qvt
