// Reinstalling a catalog archive without ever losing it: offline, the file on
// disk may be the only copy. Instead of being deleted before the new download,
// the file is renamed aside in its own folder; once the replacement has
// arrived (and passed the downloader's checks) the old copy is deleted,
// otherwise it goes back under its name.
#pragma once

#include <string>
#include <vector>

#include "handlers/archives/archive_download.h"

namespace qvt {

// The old file of one archive while its replacement is fetched.
struct SetAsideArchive {
  std::string archive_id;
  std::string path;   // the catalog path
  std::string aside;  // the copy's name beside it
};

// The name the copy of `path` takes while it is set aside.
std::string set_aside_name(const std::string& path);

// For each archive, in order: renames its file aside, recording it in `kept`.
// A missing file succeeds with "Файл отсутствует" and records nothing; a
// failed rename is the archive's error. `on_archive_done` runs after each.
std::vector<ArchiveResult> set_aside_archives(const std::vector<std::string>& archive_ids,
                                              std::vector<SetAsideArchive>& kept,
                                              const ArchiveDoneCallback& on_archive_done = {});

// After the fetch: `fetched` deletes the copy; otherwise the copy replaces
// whatever lies at the catalog path. False (and a log line) when that fails.
bool settle_set_aside_archive(const SetAsideArchive& kept, bool fetched);

}  // namespace qvt
