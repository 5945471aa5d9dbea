// Version.txt of an update source: "APP_VERSION = V5.5.400" and
// "BUILD_TIME = 2026-04-30 16:16"; every other text is ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvt {

struct VersionManifest {
  std::string version;                    // never empty
  std::optional<std::string> build_time;  // "%Y-%m-%d %H:%M" as written
};

// The run of non-blank characters after the first "APP_VERSION", blanks
// (line ends included), "=" and blanks.
std::optional<std::string> _extract_version_from_content(std::string_view text);
// The first line starting with "BUILD_TIME", then blanks, "=" and blanks (line
// ends included): the rest of the line where the value starts, trimmed.
std::optional<std::string> _extract_build_time_from_content(std::string_view text);
// No manifest without a version.
std::optional<VersionManifest> _build_manifest_from_content(std::string_view text);

}  // namespace qvt
