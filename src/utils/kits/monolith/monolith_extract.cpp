/*
 * Moves members of the kit's tar onto disk, for a whole set of archive ids or for a single one.
 * Both routes first drop ids that the kit does not serve or whose file is already there, map the
 * rest to member names through the manifest, then read the tar forward with TarReader and stream
 * each match into a part file that finish_part renames into place. The cancel flag is polled at
 * member headers and again between data blocks. Row marks and progress reports are side effects
 * whose exceptions are swallowed, so they cannot change a result.
 */
#include "utils/kits/monolith/monolith_extract.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>

#include "core/base/slots.h"
#include "core/base/state.h"
#include "core/log/print.h"
#include "core/text/strings.h"
#include "utils/kits/archive_row_marks.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/monolith/monolith_format.h"
#include "utils/kits/monolith/monolith_manifest.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t COPY_CHUNK = 1 << 20;
constexpr const char* BATCH_STAGE = "Монолит: извлечение";

// An empty file counts as absent, so a zero-byte leftover is extracted again instead of being
// taken for a finished archive. stat follows links, so a link to a non-empty regular file counts
// as present.
bool extracted_file_present(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// A throw from the GUI side must not end an extraction halfway, so it stops here.
void mark(GuiInstance* app, const std::string& id, const char* state) {
  try {
    ui_mark_archive_download_state(app, id, state);
  } catch (...) {
  }
}

// The kind of failure decides how far the batch is hit: refused and write_failed cost one member
// and the pass goes on, while read_failed and cancelled end the pass for everything still needed.
enum class CopyOutcome { ok, cancelled, read_failed, write_failed, refused };

// The default value means success, which is why the copy ends with an empty `return {}`; `error`
// is filled for the other outcomes.
struct CopyResult {
  CopyOutcome outcome = CopyOutcome::ok;
  std::string error;
};

// Copies the current member, taking the decompressor's blocks as they come
// (no extra copy) and writing them in chunks of up to 1 MiB. A sparse member's
// holes are skipped, not filled: the file gets them as holes, and memory stays
// at one chunk however large the member claims to be. Nothing is written past
// `total_size`. The cancel flag is polled before every chunk; progress goes out
// at most every 3 points or 2.5 s.
CopyResult _copy_member_stream_with_feedback(TarReader& src, int out_fd, std::int64_t total_size,
                                             const std::string& stage_label, const std::string& details_prefix) {
  // One buffer per thread, kept between members so its memory is reused. The clear() below
  // matters: a copy that was refused or cancelled returns with bytes still buffered, and they
  // would otherwise open the next file.
  static thread_local std::vector<char> chunk;
  chunk.reserve(COPY_CHUNK);
  chunk.clear();
  // A zero or negative size gives a limit of 0, and then the first block that carries bytes is
  // refused.
  const std::uint64_t limit = total_size > 0 ? static_cast<std::uint64_t>(total_size) : 0;
  std::uint64_t chunk_at = 0;  // where the chunk's first byte goes
  std::uint64_t done = 0;      // the member's bytes behind us, holes included
  int last_pct = -1;
  Clock::time_point last_report{};
  bool first = true;
  auto report = [&]() {
    auto now = Clock::now();
    bool time_due = now - last_report >= std::chrono::milliseconds(2500);
    if (total_size > 0) {
      // Capped at 99 because the file is not yet synced and renamed when its last byte is written.
      // For a 10 MiB member sent in 1 MiB chunks the reports run 10, 20 and so on, then 99 in
      // place of 100.
      int pct = static_cast<int>(std::min<std::uint64_t>(99, 100 * done / limit));
      if (first || pct - last_pct >= 3 || time_due) {
        _wine_install_progress(stage_label, pct, pct,
                               details_prefix + " — " + archive_seams::size_ru(done) + " / " +
                                   archive_seams::size_ru(limit));
        last_pct = pct;
        last_report = now;
      }
    } else if (first || time_due) {
      _wine_install_progress(stage_label, 0, 0, details_prefix + " — " + archive_seams::size_ru(done));
      last_report = now;
    }
    first = false;
  };
  // Callers turn errno into text right after a false return, so the failing path leaves before
  // report() or anything else could change errno. An empty buffer is a success and sends no
  // report.
  auto flush = [&]() {
    if (chunk.empty()) return true;
    if (!write_all(out_fd, std::string_view(chunk.data(), chunk.size()))) return false;
    chunk_at += chunk.size();
    done = chunk_at;
    chunk.clear();
    report();
    return true;
  };
  for (;;) {
    if (get_cancel_operation()) return {CopyOutcome::cancelled, "Операция отменена пользователем"};
    const void* data = nullptr;
    std::size_t size = 0;
    std::int64_t offset = 0;
    // Negative means the stream broke, zero that the member's data is finished. The block is
    // written or buffered before the next call asks for another.
    int got = src.read_block(&data, &size, &offset);
    if (got < 0) return {CopyOutcome::read_failed, src.error()};
    if (got == 0) break;
    // The offset at which the next byte would land if the data had no gap: what is already written
    // or skipped plus what still waits in the buffer.
    const std::uint64_t next_at = chunk_at + chunk.size();
    const auto at = static_cast<std::uint64_t>(offset);
    // Blocks may leave gaps but never step back. An offset below next_at would overwrite bytes
    // already taken, and a negative one would turn into a huge unsigned position.
    if (offset < 0 || at < next_at) return {CopyOutcome::refused, "данные члена идут не по порядку"};
    // Written as a subtraction so that at + size cannot overflow; the first test guarantees that
    // limit - at does not wrap. With limit 100 and at 90, a block of 10 passes and one of 11 is
    // refused.
    if (at > limit || size > limit - at)
      return {CopyOutcome::refused, "данные члена выходят за его размер " + std::to_string(limit) + " байт"};
    // Example: 4096 bytes are buffered from offset 0 and the next block sits at 1048576. The 4096
    // bytes are written, the descriptor seeks to 1048576, and chunk_at takes that value.
    if (at != next_at) {
      // A hole: what is buffered goes out, the next bytes land past the gap.
      if (!flush()) return {CopyOutcome::write_failed, std::strerror(errno)};
      if (::lseek(out_fd, static_cast<off_t>(at), SEEK_SET) < 0) return {CopyOutcome::write_failed, std::strerror(errno)};
      chunk_at = at;
    }
    const char* bytes = static_cast<const char*>(data);
    // A large block skips the buffer only when the buffer is empty; otherwise these bytes would
    // reach the file ahead of the earlier ones still waiting.
    if (chunk.empty() && size >= COPY_CHUNK) {
      if (!write_all(out_fd, std::string_view(bytes, size))) return {CopyOutcome::write_failed, std::strerror(errno)};
      chunk_at += size;
      done = chunk_at;
      report();
      continue;
    }
    chunk.insert(chunk.end(), bytes, bytes + size);
    if (chunk.size() >= COPY_CHUNK && !flush()) return {CopyOutcome::write_failed, std::strerror(errno)};
  }
  if (!flush()) return {CopyOutcome::write_failed, std::strerror(errno)};
  // A sparse member may end in a hole; the file gets its full length.
  if (chunk_at < limit && ::ftruncate(out_fd, static_cast<off_t>(limit)) != 0)
    return {CopyOutcome::write_failed, std::strerror(errno)};
  return {};
}

// The member's expanded size against what the manifest declares for it; the
// refusal's text when it is larger.
std::optional<std::string> oversized(const std::string& kit_path, const std::string& member, archive_entry* entry) {
  // Without a usable declared size there is nothing to compare, and the member passes. A declared
  // 1000 lets 1000 or less through and refuses 1001. The copy then holds the data to the header's
  // size, so the two checks together bound what is written.
  auto declared = monolith_declared_member_size(kit_path, member);
  auto size = archive_entry_size(entry);
  if (!declared || size <= 0 || static_cast<std::uint64_t>(size) <= *declared) return std::nullopt;
  return "размер члена " + std::to_string(size) + " байт больше заявленного в манифесте (" +
         std::to_string(*declared) + " байт), член отклонён";
}

// Opens "<dest>.kit.part" for writing without following a link at that name.
int open_part(const std::string& part) {
  // O_TRUNC drops whatever an interrupted run left under this name, since a member is always
  // written from its start. O_NOFOLLOW makes the open fail when the name itself is a link.
  return ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Syncs, closes and renames the part onto the destination; the part is gone
// either way.
bool finish_part(int fd, const std::string& part, const std::string& dest, std::string& error) {
  // Synced before the rename, so that the destination name does not come to stand for data that
  // has not reached the disk.
  bool ok = ::fsync(fd) == 0;
  if (!ok) error = std::strerror(errno);
  // The descriptor is closed whether or not the sync worked. A close error counts as a failed
  // write, but it does not replace the message of an earlier sync error.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  struct stat st{};
  // Looks at the name again without following links: what is about to be renamed must still be a
  // regular file, not a link or nothing at all.
  if (ok && (::lstat(part.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) {
    ok = false;
    error = "нет файла " + part;
  }
  // Part and destination share a folder, so this is an atomic replacement: a reader sees the old
  // state or the complete file, never half of one.
  if (ok && ::rename(part.c_str(), dest.c_str()) != 0) {
    ok = false;
    error = std::strerror(errno);
  }
  if (!ok) ::unlink(part.c_str());
  return ok;
}

// Runs after the rename, when the archive is already in place, so trouble with permissions leaves
// the result a success.
void hand_over_extracted(const std::string& dest) {
  try {
    archive_seams::fix_permissions(dest, false);
    archive_seams::fix_permissions(fs::path(dest).parent_path().string(), false);
  } catch (...) {
  }
}

// Must run before open_part, which does not create folders. Unlike hand_over_extracted it lets a
// throw from fix_permissions out; both callers invoke it inside their own try block and treat that
// as a failure of this member.
bool prepare_folder(const std::string& dest, std::string& error) {
  std::error_code ec;
  auto folder = fs::path(dest).parent_path();
  fs::create_directories(folder, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  archive_seams::fix_permissions(folder.string(), false);
  return true;
}

struct Wanted {
  std::string id;
  std::string dest;
};

}  // namespace

// Progress is only informative here: a throwing progress manager must not abort a copy or skip the
// cleanup that follows a report.
void _wine_install_progress(const std::string& stage_name, int stage_pct, int global_pct, const std::string& details) {
  try {
    archive_seams::update_progress("wine_install", stage_name, stage_pct, global_pct, details);
  } catch (...) {
  }
}

// Works by elimination: `wanted` holds the ids whose file is missing, `needed` the members that
// serve them. An id refused on the way gets false in `results` at once, and the kit is not touched
// while `wanted` is empty.
MonolithBatchReport materialize_archives_from_monolith_report(
    const std::map<std::string, std::string>& archive_id_to_dest_abs, const MonolithProgressCallback& progress_callback,
    const ArchiveExtractedCallback& on_archive_extracted, GuiInstance* app) {
  MonolithBatchReport report;
  auto& results = report.results;
  if (archive_id_to_dest_abs.empty()) return report;

  std::vector<std::string> requested;
  for (const auto& [id, dest] : archive_id_to_dest_abs) requested.push_back(id);
  log_info("[MONOLITH_MATERIALIZE] Запрос батч-извлечения архивов: " + join(requested, ", "));

  std::map<std::string, std::string> wanted;  // id -> absolute destination, sorted by id
  for (const auto& [raw_id, raw_dest] : archive_id_to_dest_abs) {
    std::string id = trim(raw_id);
    if (id.empty() || id == MONOLITH_ARCHIVE_ID) continue;
    // Such an id is answered with false, unlike the blank ones above, which stay out of the
    // results altogether.
    if (!catalog_archive_should_use_monolith(id)) {
      results[id] = false;
      continue;
    }
    if (trim(raw_dest).empty()) continue;
    std::error_code ec;
    std::string dest = fs::absolute(raw_dest, ec).string();
    if (ec) dest = raw_dest;
    // Counts as true in the results but not in `extracted` or `order`, which cover only files
    // written by this call.
    if (extracted_file_present(dest)) {
      results[id] = true;
      continue;
    }
    // Two raw keys that trim to the same id end up in one slot, and the later one in map order
    // sets the destination.
    wanted[id] = dest;
  }
  if (wanted.empty()) {
    log_info("[MONOLITH_MATERIALIZE] Все целевые файлы уже существуют локально, извлечение не требуется.");
    return report;
  }

  auto kit = _monolith_tar_path();
  struct stat kit_st{};
  if (kit.error || !kit.path || ::stat(kit.path->c_str(), &kit_st) != 0 || !S_ISREG(kit_st.st_mode)) {
    log_info("[MONOLITH_MATERIALIZE] Монолит недоступен: " +
             (kit.error ? *kit.error : "нет файла: " + kit.path.value_or("")));
    for (const auto& [id, dest] : wanted) {
      results[id] = false;
      mark(app, id, "clear_error");
    }
    return report;
  }
  const std::string& kit_path = *kit.path;

  // Keyed by member name because that is all a tar header offers to match against during the pass.
  std::map<std::string, Wanted> needed;  // member name -> the id it serves
  std::vector<std::string> ids_to_extract;
  for (const auto& [id, dest] : wanted) {
    auto member = resolve_member_path_in_monolith(kit_path, id);
    // One member can serve only one id. If ids "a" and "b" both resolve to the same member, "a"
    // comes first in sorted order and gets it, and "b" is answered with false.
    if (!member || needed.count(*member)) {
      results[id] = false;
      mark(app, id, "clear_error");
      continue;
    }
    needed[*member] = {id, dest};
    ids_to_extract.push_back(id);
  }
  if (needed.empty()) {
    std::vector<std::string> ids;
    for (const auto& [id, dest] : wanted) ids.push_back(id);
    log_info("[MONOLITH_MATERIALIZE] В манифесте не найдено ни одного нужного archive_id: " + join(ids, ", "));
    return report;
  }

  const int total = static_cast<int>(needed.size());
  log_info("[MONOLITH_MATERIALIZE] Старт: monolith=" + kit_path + " size=" + std::to_string(kit_st.st_size) +
           " mtime=" + std::to_string(kit_st.st_mtim.tv_sec) + " | нужно извлечь: " + std::to_string(total) +
           " | ids: " + join(ids_to_extract, ", "));
  {
    // `needed` is ordered by member name; this turns it around so the log lists the pairs by id.
    std::map<std::string, std::string> by_id;
    for (const auto& [member, w] : needed) by_id[w.id] = member;
    for (const auto& [id, member] : by_id) log_info("[MONOLITH_MATERIALIZE] member_path: " + id + " -> " + member);
  }
  for (const auto& id : ids_to_extract) mark(app, id, "pending");
  _wine_install_progress(BATCH_STAGE, 0, 0, "Извлечение архивов из Dunvale (" + std::to_string(total) + " шт.)…");

  int handled = 0;
  // Files finished before the cancel stay on disk with their true results. Only ids still in
  // `needed` get false, and their marks are cleared rather than set to error. A member cancelled
  // in mid-copy is among them, because it is erased only after it has been handled.
  auto cancel_path = [&](const std::string& part) {
    if (!part.empty()) ::unlink(part.c_str());
    std::vector<std::string> left;
    for (const auto& [member, w] : needed) left.push_back(w.id);
    universal_print("[MONOLITH_MATERIALIZE] Отмена пользователем: " + (left.empty() ? "-" : join(left, ", ")),
                    {"analysis", "WARNING", true});
    for (const auto& [member, w] : needed) {
      results.try_emplace(w.id, false);
      mark(app, w.id, "clear");
    }
    _wine_install_progress(BATCH_STAGE, 0, 0, "Отменено пользователем");
    report.cancelled = true;
  };
  // A gzip stream cannot be picked up again past a break, so every id still waiting fails
  // together. Emptying `needed` keeps the closing loop from marking them a second time.
  auto stream_failed = [&](const std::string& error) {
    universal_print("[MONOLITH_READ] Ошибка батч-извлечения архивов: " + error, {"analysis", "ERROR", true});
    for (const auto& [member, w] : needed) {
      results[w.id] = false;
      mark(app, w.id, "error");
    }
    needed.clear();
  };

  TarReader reader;
  if (!reader.open(kit_path)) {
    stream_failed(reader.error());
  } else {
    archive_entry* entry = nullptr;
    while (!needed.empty()) {
      auto next = reader.next(&entry);
      if (next == TarReader::Next::end) break;
      if (next == TarReader::Next::failed) {
        stream_failed(reader.error());
        break;
      }
      // Counts each header met, wanted or not, so the log shows how deep in the kit a member was
      // found.
      ++report.scanned_members;
      if (get_cancel_operation()) {
        cancel_path("");
        return report;
      }
      const char* raw = archive_entry_pathname(entry);
      // A missing name becomes "", which matches nothing: names from the manifest are never blank.
      auto it = needed.find(raw ? raw : "");
      if (it == needed.end()) continue;
      // Copies, not references: both erase() and stream_failed destroy the map node while these
      // values are still in use.
      const std::string member = it->first;
      const Wanted w = it->second;
      log_info("[MONOLITH_MATERIALIZE] Найден в потоке #" + std::to_string(report.scanned_members) + ": " + member +
               " (archive_id=" + w.id + ")");
      mark(app, w.id, "downloading");

      // The try block spans one member, so a folder that cannot be made or a disk error costs that
      // archive and the pass moves on to the next header.
      try {
        auto too_large = oversized(kit_path, member, entry);
        if (too_large) universal_print("[MONOLITH_READ] " + member + ": " + *too_large, {"analysis", "ERROR", true});
        // A hard link entry can report itself as a regular file while it only names another
        // member, so it is tested separately.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || too_large) {
          results[w.id] = false;
          mark(app, w.id, "error");
        } else {
          std::string error;
          if (!prepare_folder(w.dest, error)) throw std::runtime_error(error);
          std::string part = w.dest + MONOLITH_PART_SUFFIX;
          int fd = open_part(part);
          if (fd < 0) throw std::runtime_error(part + ": " + std::strerror(errno));
          auto copied = _copy_member_stream_with_feedback(reader, fd, archive_entry_size(entry),
                                                          "Извлечение из монолита: " + w.id, "Запись " + w.id);
          // finish_part, which normally closes the descriptor and removes the part on failure, is
          // not reached on this path, so both happen here.
          if (copied.outcome != CopyOutcome::ok) {
            ::close(fd);
            ::unlink(part.c_str());
            if (copied.outcome == CopyOutcome::cancelled) {
              cancel_path(part);
              return report;
            }
            if (copied.outcome == CopyOutcome::read_failed) {
              stream_failed(copied.error);
              break;
            }
            // A refusal goes on to the failure branch below and counts as handled. A write error
            // throws instead, which leaves the member in `needed`; if the same name came up again
            // later in the kit, it would be tried once more.
            if (copied.outcome == CopyOutcome::refused)
              universal_print("[MONOLITH_READ] " + member + ": " + copied.error, {"analysis", "ERROR", true});
            else
              throw std::runtime_error(copied.error);
          }
          if (copied.outcome != CopyOutcome::ok) {
            results[w.id] = false;
            mark(app, w.id, "error");
          } else if (finish_part(fd, part, w.dest, error)) {
            hand_over_extracted(w.dest);
            results[w.id] = true;
            mark(app, w.id, "clear");
            // The file is already in place under its final name, so an exception from the caller's
            // hook does not turn the extraction into a failure.
            try {
              if (on_archive_extracted) on_archive_extracted(w.id, w.dest);
            } catch (...) {
            }
            report.order.push_back(w.id);
            ++report.extracted;
          } else {
            results[w.id] = false;
            mark(app, w.id, "error");
          }
        }
        ++handled;
        // Erased whether it succeeded or was refused, so the first handled occurrence of a name
        // settles it and the loop can end once the map is empty.
        needed.erase(member);
        // Counts handled members, failed ones included: with three needed the steps are 33, 66 and
        // 100. A member abandoned by an exception is not counted, so the last value can stay below
        // 100.
        int pct = 100 * handled / total;
        std::string details = "Извлечено " + archive_seams::count_pair(handled, total);
        _wine_install_progress(BATCH_STAGE, pct, pct, details);
        try {
          if (progress_callback) progress_callback(w.id, pct, details);
        } catch (...) {
        }
      } catch (const std::exception& e) {
        // This member is abandoned; it stays needed and ends as not found.
        log_warning("[MONOLITH_MATERIALIZE] " + member + ": " + e.what());
      }
    }
  }

  // Left over here are members the kit did not contain and those abandoned by an exception.
  // try_emplace keeps an answer that was recorded before the exception came.
  for (const auto& [member, w] : needed) {
    results.try_emplace(w.id, false);
    mark(app, w.id, "error");
  }
  int ok = 0, fail = 0;
  // `ok` includes files that were there beforehand: two present and one written give extracted=1
  // and ok=3.
  for (const auto& [id, value] : results) (value ? ok : fail)++;
  log_info("[MONOLITH_MATERIALIZE] Итог: извлечено=" + std::to_string(report.extracted) + " ok=" + std::to_string(ok) +
           " fail=" + std::to_string(fail) + " scanned_members=" + std::to_string(report.scanned_members) +
           " | порядок: " + (report.order.empty() ? "-" : join(report.order, ", ")));
  return report;
}

// Drops the rest of the report, so a caller of this form cannot tell a cancelled id from a failed
// one: both read false.
std::map<std::string, bool> materialize_archives_from_monolith_to_paths(
    const std::map<std::string, std::string>& archive_id_to_dest_abs, const MonolithProgressCallback& progress_callback,
    const ArchiveExtractedCallback& on_archive_extracted, GuiInstance* app) {
  return materialize_archives_from_monolith_report(archive_id_to_dest_abs, progress_callback, on_archive_extracted, app)
      .results;
}

// Reads the kit to its end even after a match, because a later entry of the same name replaces the
// earlier one. The verdict therefore belongs to the last occurrence: if that one is a link or is
// refused, an earlier good copy is discarded too.
bool _extract_member_to_path(const std::string& monolith_path, const std::string& member_path,
                             const std::string& dest_abs, const std::string& archive_id) {
  const std::string part = dest_abs + MONOLITH_PART_SUFFIX;
  const std::string label = archive_id.empty() ? member_path : archive_id;
  const std::string stage = "Извлечение из монолита: " + label;
  const std::string kit_name = fs::path(monolith_path).filename().string();
  int fd = -1;
  // The single way out for errors: it closes the descriptor if one is open, removes the part,
  // logs, and returns false so that callers can write `return fail(...)`.
  auto fail = [&](const std::string& error) {
    if (fd >= 0) ::close(fd);
    ::unlink(part.c_str());
    universal_print("[MONOLITH_READ] Ошибка извлечения " + member_path + " → " + dest_abs + ": " + error,
                    {"analysis", "ERROR", true});
    return false;
  };
  try {
    std::string error;
    if (!prepare_folder(dest_abs, error)) return fail(error);
    _wine_install_progress(stage, 8, 8, "Повторное открытие " + kit_name + ", поиск члена в оглавлении…");

    // One pass over the kit; each occurrence of the name replaces the part
    // file, so the last occurrence is what remains.
    TarReader reader;
    if (!reader.open(monolith_path)) return fail(reader.error());
    bool found = false, last_is_file = false;
    std::optional<std::string> last_refusal;  // why the last occurrence was not taken
    archive_entry* entry = nullptr;
    for (;;) {
      auto next = reader.next(&entry);
      if (next == TarReader::Next::end) break;
      if (next == TarReader::Next::failed) return fail(reader.error());
      if (get_cancel_operation()) return fail("Операция отменена пользователем");
      const char* raw = archive_entry_pathname(entry);
      if (!raw || member_path != raw) continue;
      found = true;
      last_is_file = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry);
      // Each occurrence starts with a clean slate; a refusal of an earlier entry must not condemn
      // a later one that is fine.
      last_refusal.reset();
      if (!last_is_file) continue;
      if ((last_refusal = oversized(monolith_path, member_path, entry))) continue;
      auto size = archive_entry_size(entry);
      _wine_install_progress(stage, 10, 10,
                             "Потоковая запись (~" +
                                 (size > 0 ? archive_seams::size_ru(static_cast<std::uint64_t>(size))
                                           : std::string("размер по ходу")) +
                                 ")…");
      // The descriptor of the previous occurrence is still open at this point; open_part then
      // truncates the same part file for the new one.
      if (fd >= 0) ::close(fd);
      fd = open_part(part);
      if (fd < 0) return fail(part + ": " + std::strerror(errno));
      auto copied = _copy_member_stream_with_feedback(reader, fd, size, stage, "Запись " + label);
      // A refusal is remembered rather than returned, since a later occurrence may still deliver
      // the member. Any other failed outcome ends the call.
      if (copied.outcome == CopyOutcome::refused) {
        last_refusal = copied.error;
        continue;
      }
      if (copied.outcome != CopyOutcome::ok) return fail(copied.error);
    }
    if (!found) return fail("член не найден в архиве");
    if (last_refusal) return fail(*last_refusal);
    if (!last_is_file) {
      universal_print("[MONOLITH_READ] Член " + member_path + " не является файлом", {"analysis", "WARNING", false});
      if (fd >= 0) ::close(fd);
      ::unlink(part.c_str());
      return false;
    }
    // finish_part closes the descriptor in every case. Setting fd to -1 first keeps fail() from
    // closing the same number again, which by then could belong to another thread's file.
    int to_finish = fd;
    fd = -1;
    if (!finish_part(to_finish, part, dest_abs, error)) return fail(error);
    hand_over_extracted(dest_abs);
    return true;
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("неизвестная ошибка");
  }
}

// Takes the id exactly as given, without the trimming the batch does. A true result means the file
// is at the destination, whether it was extracted now or was already there.
bool materialize_archive_from_monolith_to_path(const std::string& archive_id, const std::string& dest_abs) {
  if (archive_id == MONOLITH_ARCHIVE_ID || !catalog_archive_should_use_monolith(archive_id)) return false;
  if (extracted_file_present(dest_abs)) return true;
  GuiInstance* app = get_gui_instance();
  _wine_install_progress("Загрузка архива", 0, 0, "Поиск файла Dunvale для «" + archive_id + "»…");
  auto kit = _monolith_tar_path();
  struct stat st{};
  if (kit.error || !kit.path || ::stat(kit.path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Nothing was attempted, so the row gets "clear_error" here and for an id without a member;
    // "error" is kept for an extraction that started and failed.
    mark(app, archive_id, "clear_error");
    return false;
  }
  _wine_install_progress("Монолит: анализ", 2, 2,
                         "Разбор оглавления " + fs::path(*kit.path).filename().string() + "…");
  auto member = resolve_member_path_in_monolith(*kit.path, archive_id);
  if (!member) {
    mark(app, archive_id, "clear_error");
    return false;
  }
  mark(app, archive_id, "pending");
  mark(app, archive_id, "downloading");
  bool ok = _extract_member_to_path(*kit.path, *member, dest_abs, archive_id);
  // Replaces the "downloading" mark on both outcomes. _extract_member_to_path turns its exceptions
  // into false, so a throw during extraction does not leave the row stuck in that state.
  mark(app, archive_id, ok ? "clear" : "error");
  if (ok) {
    universal_print("[MONOLITH_READ] Архив " + archive_id + " извлечён из монолита → " + dest_abs,
                    {"analysis", "INFO", true});
    _wine_install_progress("Извлечение из монолита: " + archive_id, 100, 100,
                           "Готово: " + fs::path(dest_abs).filename().string());
  }
  return ok;
}

}  // namespace qvt
