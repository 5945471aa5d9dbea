// gdrive:// URLs, the one form every caller builds and reads: "gdrive://<id>"
// names a file by its id; "gdrive://<base folder id>[/<folder path>]/<file
// name>" names a file by its place below a base folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvt {

struct GDriveUrl {
  std::string id;           // the file's id, or the base folder's when file_name is set
  std::string folder_path;  // below the base folder, "/"-separated; may be empty
  std::string file_name;    // empty with an empty folder path: `id` is the file itself

  // True when the URL names a file below a base folder, not a file id.
  bool names_a_path() const { return !file_name.empty() || !folder_path.empty(); }

  // The file `relative_path` ("folders/name") below the base folder `id`.
  static GDriveUrl below(std::string id, std::string_view relative_path);

  std::string format() const;
  // nullopt for another scheme. Slashes that lead the path are dropped; the
  // last path segment is the file name, the segments before it the folder path.
  static std::optional<GDriveUrl> parse(std::string_view text);
};

}  // namespace qvt
