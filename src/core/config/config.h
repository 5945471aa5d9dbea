// Loading the configuration: the catalog and source tables, and the start values
// of the process-wide slots (core/base/slots.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/config/astra_build.h"

namespace qvt {

struct ConfigPaths {
  // Folder holding bundle.dat and extern.dat; empty: find_catalog_dir().
  std::filesystem::path catalog_dir;
  ReleasePaths release;
};

// Builds the tables: sets the slots below to their start values, reads the
// sources file, then the catalog, rendering "{ASTRA_BUILD}" with the build
// detected once for this load. Never fails: bad files give empty tables and a
// log line. Called by the entry point after the variant is fixed; tests call it
// again with fixture paths (not while other threads read the tables).
void load_configuration(const ConfigPaths& paths = {});

// The catalog folder: Code/catalog of the resource directory (core/config/resources.h);
// without one, searched from the folder of the running executable (a parent
// named Code with a catalog sub-folder; else the first folder upward with a Code
// or resources/Code sub-folder; else Code/catalog beside the executable), and
// Code/catalog of the current folder when the executable path is unknown.
std::filesystem::path find_catalog_dir();
// The same search from an explicit executable folder (empty: current folder).
std::filesystem::path find_catalog_dir_from(const std::filesystem::path& exe_dir);

inline constexpr const char* CATALOG_FILE_NAME = "bundle.dat";
inline constexpr const char* SOURCES_FILE_NAME = "extern.dat";


}  // namespace qvt
