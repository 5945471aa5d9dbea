// Taking catalog archives out of the Dunvale kit: a batch in one forward pass
// that stops after the last needed member, and a single archive. A destination
// that exists and is not empty is never overwritten; each member is written to
// "<dest>.kit.part" and renamed onto the destination only when complete.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>
#include "core/base/slots.h"

namespace qvt {

class GuiInstance;

using MonolithProgressCallback =
    std::function<void(const std::string& archive_id, int percent, const std::string& details)>;
using ArchiveExtractedCallback = std::function<void(const std::string& archive_id, const std::string& dest_abs)>;

// What one batch did, for callers that want more than the per-id results.
struct MonolithBatchReport {
  std::map<std::string, bool> results;  // id -> the destination file is there now
  int extracted = 0;                    // files written
  int scanned_members = 0;              // members visited in the kit
  std::vector<std::string> order;       // ids in the order they were written
  bool cancelled = false;
};

// `archive_id_to_dest_abs`: id -> absolute destination file. Skipped ids (blank,
// "dunvale", blank destination) get no entry. Row marks go to `app` (may be null).
std::map<std::string, bool> materialize_archives_from_monolith_to_paths(
    const std::map<std::string, std::string>& archive_id_to_dest_abs,
    const MonolithProgressCallback& progress_callback = {}, const ArchiveExtractedCallback& on_archive_extracted = {},
    GuiInstance* app = nullptr);
MonolithBatchReport materialize_archives_from_monolith_report(
    const std::map<std::string, std::string>& archive_id_to_dest_abs,
    const MonolithProgressCallback& progress_callback = {}, const ArchiveExtractedCallback& on_archive_extracted = {},
    GuiInstance* app = nullptr);

// One archive to its destination; rows of the process-wide GUI instance are marked.
bool materialize_archive_from_monolith_to_path(const std::string& archive_id, const std::string& dest_abs);

// Inner operations.
// Extracts the last occurrence of `member_path` in the kit to `dest_abs`.
bool _extract_member_to_path(const std::string& monolith_path, const std::string& member_path,
                             const std::string& dest_abs, const std::string& archive_id = "");
// One "wine_install" report to the global progress manager; nothing without one.
void _wine_install_progress(const std::string& stage_name, int stage_pct, int global_pct, const std::string& details);

}  // namespace qvt
