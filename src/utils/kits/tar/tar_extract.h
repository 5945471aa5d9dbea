// Unpacking a component's tar archive (plain or gzip) onto disk, in-process.
//
// Safety: member names that are absolute or hold a ".." component are refused,
// nothing is ever written through a symbolic link (neither one from the archive
// nor one already in the destination), device nodes, fifos and sockets are not
// created, owners are not restored and setuid/setgid bits are dropped. Link
// members themselves are created: Wine prefix images hold them
// (`dosdevices/z:` -> `/`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/kits/tar/tar_callbacks.h"

namespace qvt {

// The member selector.
//   - no selector: the whole archive;
//   - an empty record (mode empty, nothing else set): the whole archive, listed first;
//   - mode "folder": the members below `path` with `strip_components` (default 1) removed;
//   - mode "files": the files of `paths` found by full name, base name or substring,
//     with `strip_components` (default 0) removed.
struct ExtractItems {
  std::string mode;
  std::string path;
  std::vector<std::string> paths;
  std::optional<int> strip_components;

  static ExtractItems folder(std::string path, std::optional<int> strip = std::nullopt);
  static ExtractItems files(std::vector<std::string> paths, std::optional<int> strip = std::nullopt);
  bool empty() const { return mode.empty() && path.empty() && paths.empty() && !strip_components; }
};

struct ExtractResult {
  bool success = false;
  int extracted_count = 0;
  int total_items = 0;
  std::optional<std::string> error;
};

// One archive entry as the listing sees it.
struct TarMember {
  std::string name;
  bool is_file = false;
  bool is_dir = false;
  std::uint64_t size = 0;
};

struct ExtractionPlan {
  std::optional<std::string> error;
  // What a `tar -x` command would take after the destination: an optional
  // "--strip-components=<n>" and member names; a name ending in "/" selects
  // that folder and everything below it.
  std::vector<std::string> tar_cmd_items;
  std::vector<TarMember> items_to_extract;
  int total_items = 0;
  std::uint64_t total_uncompressed_size = 0;
};


// Never throws; every failure comes back in `error`. Without `cancel_check`
// the process-wide cancel flag is polled. On success the whole tree below
// `extract_to` is handed to the real user (folders 0755, files 0644).
ExtractResult extract_archive(const std::string& archive_path, const std::string& extract_to,
                              const std::optional<ExtractItems>& extract_items = std::nullopt,
                              const TarProgress& progress_callback = {},
                              const CancelCheck& cancel_check = {});

// Inner: the plan for a listed archive.
ExtractionPlan _build_extraction_plan(const std::vector<TarMember>& members,
                                      const std::optional<ExtractItems>& extract_items);

}  // namespace qvt
