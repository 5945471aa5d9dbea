/*
 * Moves catalog archives out of the way by renaming and later settles each one: the copy is
 * deleted or renamed back. set_aside_archives appends a record to `kept` for each file it renamed,
 * and settle_set_aside_archive takes one such record once the result of the fetch is known.
 * Between the two calls the old file exists just under its aside name, so a record that is never
 * settled leaves the catalog path without it.
 */
#include "handlers/archives/archive_set_aside.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "core/log/print.h"
#include "utils/kits/archive_catalog_paths.h"

namespace qvt {

namespace fs = std::filesystem;

namespace {

// symlink_status looks at the name itself: a symbolic link at the catalog path counts as absent
// and is left alone.
bool is_regular(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace

// /k/a.tar.gz becomes /k/.a.tar.gz.qvt-old, hidden and in the same folder.
std::string set_aside_name(const std::string& path) {
  const fs::path p(path);
  return (p.parent_path() / ("." + p.filename().string() + ".qvt-old")).string();
}

std::vector<ArchiveResult> set_aside_archives(const std::vector<std::string>& archive_ids,
                                              std::vector<SetAsideArchive>& kept,
                                              const ArchiveDoneCallback& on_archive_done) {
  std::vector<ArchiveResult> results;
  for (const auto& id : archive_ids) {
    ArchiveResult r{id, false, ""};
    const ArchivePathState state = archive_catalog_path_and_isfile(id);
    if (state.resolve_error || !state.full_path) {
      r.path_or_message = state.resolve_error.value_or("Не удалось определить путь архива");
    } else if (!is_regular(*state.full_path)) {
      r = {id, true, "Файл отсутствует"};
    } else {
      const SetAsideArchive copy{id, *state.full_path, set_aside_name(*state.full_path)};
      // rename() within one folder: the old file is never half there.
      if (std::rename(copy.path.c_str(), copy.aside.c_str()) != 0) {
        r.path_or_message = std::strerror(errno);
        universal_print("[ERROR] Не удалось удалить архив " + id + ": " + r.path_or_message, {"analysis", "ERROR", true});
      } else {
        // Recorded after the rename has succeeded, so each entry has a copy to settle.
        kept.push_back(copy);
        r = {id, true, "Удалено"};
      }
    }
    results.push_back(r);
    if (on_archive_done) on_archive_done(r.archive_id, r.success, r.path_or_message);
  }
  return results;
}

bool settle_set_aside_archive(const SetAsideArchive& kept, bool fetched) {
  if (fetched) {
    // A copy that is already gone counts as deleted.
    if (::unlink(kept.aside.c_str()) == 0 || errno == ENOENT) return true;
    log_warning("Не удалось удалить старую копию архива " + kept.archive_id + ": " + std::strerror(errno));
    return false;
  }
  if (std::rename(kept.aside.c_str(), kept.path.c_str()) == 0) {
    log_info("Архив " + kept.archive_id + " возвращён на место: " + kept.path);
    return true;
  }
  log_error("Не удалось вернуть архив " + kept.archive_id + " из " + kept.aside + ": " + std::strerror(errno));
  return false;
}

}  // namespace qvt
