// Readers of a public Google Drive folder page: the folders and files it
// embeds, and the older searches used when an entry is not found among them.
// Pure functions over the page text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

inline constexpr const char* GDRIVE_FOLDER_MIME = "application/vnd.google-apps.folder";

struct GDriveItem {
  std::string id;
  std::string name;
  std::string mime;
  bool is_folder = false;
  std::optional<std::uint64_t> size_bytes;  // files whose entry shows a size
};

// Items in page order, character references decoded first, repeats of one
// (id, name, mime) dropped.
std::vector<GDriveItem> _extract_gdrive_items_from_html(std::string_view page);

// "<number> <unit>" read with the page's units (byte, KB, MB, GB in Latin or
// Cyrillic, any case; "," or "." as decimal point), truncated to bytes.
std::optional<std::uint64_t> gdrive_size_from_label(std::string_view number, std::string_view unit);

// Older searches over the raw page: an id that differs from the folder being
// searched, or nullopt.
std::optional<std::string> _legacy_find_gdrive_folder_id_in_html(std::string_view page, const std::string& folder_name,
                                                                 const std::string& parent_folder_id);
std::optional<std::string> _legacy_find_gdrive_file_id_in_html(std::string_view page, const std::string& file_name,
                                                               const std::string& folder_id);
// The first size shown near the file's name on the raw page.
std::optional<std::uint64_t> _parse_gdrive_file_size_from_html(std::string_view page, const std::string& file_name);

// Lower case of Latin and Cyrillic letters (for the page markers).
std::string gdrive_lower(std::string_view text);

// Trimmed, non-empty parts of a "/"-separated path joined with "/".
std::string _normalize_gdrive_folder_path(std::string_view path);

}  // namespace qvt
