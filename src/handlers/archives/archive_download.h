// Placing catalog archives at their catalog paths for the offline section, and
// removing them again. A file is taken from the disk, from the Dunvale kit (one
// batch pass first, then archive by archive), from the archive's download
// sources (with the SMB login prompt) and, for the offline OS update kit only,
// from a local build of that kit. Nothing is unpacked here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"
#include "core/download/component_download.h"
#include "core/transfer/download_settings.h"

namespace qvt {

// One archive's outcome, in input order: the placed file's absolute path on a
// successful download, "Удалено" / "Файл отсутствует" on a successful removal,
// else the error text.
struct ArchiveResult {
  std::string archive_id;
  bool success = false;
  std::string path_or_message;
  bool operator==(const ArchiveResult&) const = default;
};

using ArchiveStartCallback = std::function<void(const std::string& archive_id)>;
using ArchiveDoneCallback =
    std::function<void(const std::string& archive_id, bool success, const std::string& path_or_message)>;

// What a batch reaches beyond the catalog and the kit; empty members mean the real ones.
struct ArchiveDownloadHooks {
  DownloadSettings settings;           // of the batch's one downloader
  ComponentDownloadHooks download;     // of every component download
  // The local build of the offline OS update kit: (ok, message).
  std::function<std::pair<bool, std::string>()> build_offline_update_kit;
};

// One result per input id, in input order. `enabled_sources` unset: the
// window's source tick boxes (none in console mode: every source). The
// callbacks run on the caller's thread; a throwing `on_archive_done` ends the
// batch. After a cancel every remaining id fails at once with the cancel text:
// no kit pass, no download, no local build.
std::vector<ArchiveResult> download_archives(const std::vector<std::string>& archive_ids,
                                             const ProgressManagerRef& progress_manager = {},
                                             const std::optional<EnabledSources>& enabled_sources = std::nullopt,
                                             bool allow_offline_update_local_build = true,
                                             const ArchiveStartCallback& on_archive_start = {},
                                             const ArchiveDoneCallback& on_archive_done = {},
                                             const ArchiveDownloadHooks& hooks = {});

// Deletes each archive's own file (never the kit's member); a missing file
// counts as removed. A folder emptied by the removal goes too, its parent stays.
std::vector<ArchiveResult> remove_archives(const std::vector<std::string>& archive_ids,
                                           const ArchiveDoneCallback& on_archive_done = {});

// The parent's `implicit_dependency_archive_ids`: texts only, trimmed, blanks
// and repeats dropped, in list order.
std::vector<std::string> get_implicit_dependency_archive_ids(const std::string& parent_archive_id);

// Downloads the parent's implicit dependency archives that have no non-empty
// local file. (true, "") or (false, "<id>: <text>; ..." cut to 2000 characters).
std::pair<bool, std::string> ensure_implicit_dependency_archives_locally(const std::string& parent_archive_id,
                                                                         const ProgressManagerRef& progress_manager = {},
                                                                         const ArchiveDownloadHooks& hooks = {});

// The window's tick boxes, or nothing (console mode, no boxes, a failed read).
std::optional<EnabledSources> _get_gui_download_settings();

// The download request for an archive record (texts rendered, sha256 trimmed).
Json _build_remote_source_from_archive(const Json& archive_record);

}  // namespace qvt
