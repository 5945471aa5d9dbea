// Reading the JSON data files shipped with the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/catalog_json.h"

namespace qvt {

// The top-level object of a UTF-8 JSON file; nullopt with a log line naming
// `what` when the file is missing or unreadable, not valid UTF-8 JSON, or its
// top level is not an object.
std::optional<Json> read_json_object_file(const std::filesystem::path& file, const std::string& what);

}  // namespace qvt
