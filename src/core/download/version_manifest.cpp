/*
 * Reads the version and the build time out of the plain text of a version file. Both extractors
 * look for their key and let value_start step over the equals sign. A missing build time leaves
 * that field empty, but a missing version means no manifest.
 */
#include "core/download/version_manifest.h"

#include "core/text/strings.h"

namespace qvt {
namespace {

bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// After `pos`: blanks, "=", blanks. The index of the value's first character,
// or npos.
std::size_t value_start(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_blank_char(text[pos])) ++pos;
  // Rejects longer names: in "APP_VERSION_OLD = 1" the character after the key is "_", so the
  // caller searches on.
  if (pos >= text.size() || text[pos] != '=') return std::string_view::npos;
  ++pos;
  while (pos < text.size() && is_blank_char(text[pos])) ++pos;
  return pos < text.size() ? pos : std::string_view::npos;
}

}  // namespace

std::optional<std::string> _extract_version_from_content(std::string_view text) {
  for (std::size_t at = text.find("APP_VERSION"); at != std::string_view::npos;
       at = text.find("APP_VERSION", at + 1)) {
    // 11 is the length of the key. In "APP_VERSION = V5.5.400" `at` is 0, `start` 14 and `end` 22.
    std::size_t start = value_start(text, at + 11);
    if (start == std::string_view::npos) continue;
    std::size_t end = start;
    while (end < text.size() && !is_blank_char(text[end])) ++end;
    return std::string(text.substr(start, end - start));
  }
  return std::nullopt;
}

std::optional<std::string> _extract_build_time_from_content(std::string_view text) {
  std::size_t line = 0;
  while (line < text.size()) {
    // The key must stand in the first column; an indented one is not matched.
    if (text.substr(line, 10) == "BUILD_TIME") {
      std::size_t start = value_start(text, line + 10);
      if (start != std::string_view::npos) {
        // Searched from the value, not from the key, because value_start may have crossed line
        // ends.
        std::size_t end = text.find('\n', start);
        std::string value =
            trim(text.substr(start, end == std::string_view::npos ? end : end - start), BLANKS_AND_LINE_ENDS);
        if (!value.empty()) return value;
      }
    }
    std::size_t next = text.find('\n', line);
    if (next == std::string_view::npos) break;
    line = next + 1;
  }
  return std::nullopt;
}

std::optional<VersionManifest> _build_manifest_from_content(std::string_view text) {
  auto version = _extract_version_from_content(text);
  if (!version || version->empty()) return std::nullopt;
  return VersionManifest{*version, _extract_build_time_from_content(text)};
}

}  // namespace qvt
