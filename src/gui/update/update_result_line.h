// The texts of the update-check window's log: one result line per checked
// source, and the version comparison they need.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updater/self_updater.h"

namespace qvt {

// The source's name with its first "Источник " shortened to "Ист ";
// "Неизвестный источник" for an empty name.
std::string short_source_name(const std::string& name);

// Equal when both, trimmed, upper-cased and without one leading "V", are the
// same and not empty.
bool _semver_strings_equal(const std::optional<std::string>& a, const std::optional<std::string>& b);

// "<tag>: <version> (<build>) | Лок <local> | <size> -> <verdict>", or the
// line of a source without a version; empty for an unavailable source.
std::string _format_source_result_line(const std::string& source_name, const UpdateSourceInfo& info,
                                       const std::string& local_version, const std::string& local_build_time,
                                       std::uint64_t local_size);

}  // namespace qvt
