// Packing a folder into a tar archive with the system `tar`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/kits/tar/tar_callbacks.h"

namespace qvt {

// Packs `source_dir` as "./<path>" members into `archive_path`: a plain tar at
// level 0, a gzip tar at `compression_level` (1..9) otherwise. Returns the
// archive's absolute path, or nothing on failure or cancel (nothing is logged;
// a partly written file is left for the caller). Progress stays below 100 %.
// `excluded_members` ("./<path>", as the archive would name them) are left out
// by exact name, a folder with all below it; the source is not touched. A name
// holding a line break cannot be listed for tar and stays in.
std::optional<std::string> create_archive(const std::string& source_dir, const std::string& archive_path,
                                          int compression_level = 6, const TarProgress& progress_callback = {},
                                          const CancelCheck& cancel_check = {},
                                          const std::vector<std::string>& excluded_members = {});

// Inner: the `tar` words and the GZIP value (empty for none) for a level.
struct TarCreateCommand {
  std::vector<std::string> argv;
  std::string gzip_env;
  double expected_ratio = 1.0;
};
// `exclude_file` (when given) lists exact member names, one a line.
TarCreateCommand _tar_create_command(const std::string& tar_path, const std::string& source_dir,
                                     const std::string& archive_path, int compression_level,
                                     const std::string& exclude_file = "");

}  // namespace qvt
