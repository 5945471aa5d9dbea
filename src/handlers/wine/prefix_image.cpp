/*
 * Packs a folder into a tar image and returns the image's path only once the result has been read
 * back. The data goes into a temporary file beside the target, is flushed to disk, waits for a
 * steady size, is listed by the system tar and then walked by TarReader; only after that does a
 * rename put it in place. Stale FUSE mounts and ownership are dealt with after the rename, since
 * both concern the final name. User cancellation is polled during the size count and handed to
 * create_archive, and it ends in the same empty result as a failure.
 */
#include "handlers/wine/prefix_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/process/child_process.h"
#include "core/progress/progress_manager.h"
#include "core/platform/real_user.h"
#include "core/text/text_format.h"
#include "utils/kits/tar/tar_create.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void pause_for(const PrefixImageSeams& seams, std::chrono::milliseconds d) {
  if (seams.sleep)
    seams.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// sync with a limit; the error text, or nothing.
std::optional<std::string> sync_files() {
  // A sync that ran to its end is judged by its exit code; one that did not, for example through
  // the 15 s limit, is described by run.error.
  auto run = ChildProcess::run({"sync"}, 15s);
  if (run.exited() && run.exit_code == 0) return std::nullopt;
  return run.exited() ? "код " + std::to_string(run.exit_code) : run.error;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  // The early return guarantees a non-blank character, so the second search cannot give npos. For
  // " ab\n" b is 1, the last index is 2, and the length is 2 - 1 + 1 = 2.
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A FUSE mount of the new file (archivemount) would keep it busy.
void release_fuse_mount(const std::string& archive, const PrefixImageSeams& seams) {
  // Works on a best-effort basis: a failed command or an exception ends in a warning at most,
  // because the image is already in place when this is called.
  try {
    auto mounts = ChildProcess::run({"mount"}, 5s);
    if (!mounts.exited()) return;
    std::istringstream lines(mounts.out);
    std::string line;
    while (std::getline(lines, line)) {
      // Both texts must occur in the line, so archivemount mounts of other archives are left
      // alone.
      if (line.find(archive) == std::string::npos || line.find("archivemount") == std::string::npos) continue;
      std::istringstream words(line);
      std::string a, b, point;
      // A line of mount reads "source on point ...", so the third word is the mount point.
      if (!(words >> a >> b >> point)) continue;
      if (find_program("fusermount").empty()) {
        ChildProcess::run({"umount", point}, 10s);
        pause_for(seams, 1s);
        continue;
      }
      auto un = ChildProcess::run({"fusermount", "-u", point}, 10s);
      if (!(un.exited() && un.exit_code == 0)) {
        log_warning("[WARNING] Не удалось размонтировать архив: " + trimmed(un.err));
        // The lazy form detaches the mount point at once and finishes when its last user lets go,
        // which helps when the plain unmount found it busy.
        ChildProcess::run({"fusermount", "-uz", point}, 10s);
      }
      pause_for(seams, 1s);
    }
  } catch (const std::exception& e) {
    log_warning(std::string("[WARNING] Ошибка при размонтировании: ") + e.what());
  }
}

// The listing, ended when tar stays silent for the idle limit. nullopt on
// a time-out; otherwise (exit code, non-blank member count, stderr).
struct Listing {
  // timed_out and started are to be tested before exit_code, which tells something about the
  // archive only if tar ran to its end.
  bool timed_out = false;
  bool started = true;
  int exit_code = -1;
  std::size_t members = 0;
  std::string err;
  std::string error;
};

Listing list_archive(const std::string& archive, int level, const PrefixImageSeams& seams) {
  Listing listing;
  ChildStart start;
  // Level 0 means a plain tar; any other level is read through gzip.
  start.argv = {"tar", level == 0 ? "-tf" : "-tzf", archive};
  start.out = ChildOutput::streamed;
  // Starts at the current time, so the idle limit also covers the wait for the first line. The
  // clock value is kept as a raw tick count to fit an atomic integer.
  std::atomic<std::int64_t> last_output{std::chrono::steady_clock::now().time_since_epoch().count()};
  ChildLimits limits;
  // The cancel hook serves as an idle timer here, not as the user's cancel. Each output line
  // restarts it: with a limit of 60 s, a listing that prints every 10 s may run for an hour, while
  // 61 s of silence ends it.
  limits.cancelled = [&] {
    const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_output.load()));
    return std::chrono::steady_clock::now() - last > seams.listing_idle_limit;
  };
  auto run = ChildProcess::run_streamed(start, limits, [&](const std::string& line) {
    last_output = std::chrono::steady_clock::now().time_since_epoch().count();
    if (!trimmed(line).empty()) ++listing.members;
  });
  // The idle test is the only cancel condition given to the run, so a cancelled end can be read as
  // a time-out.
  listing.timed_out = run.end == ChildRun::End::cancelled;
  listing.started = run.end != ChildRun::End::not_started;
  listing.exit_code = run.exit_code;
  listing.err = trimmed(run.err);
  listing.error = run.error;
  return listing;
}

// A fresh file beside the image (made exclusively, never through a link),
// deleted unless renamed over the image.
class PartFile {
 public:
  // mkstemp writes the chosen name back into pattern. The file lies in the target's own folder,
  // which keeps the later rename within one file system. On failure path_ stays empty, and made()
  // and the destructor go by that.
  explicit PartFile(const std::string& target) : target_(target) {
    std::string pattern = target + ".tmp-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      error_ = std::strerror(errno);
      return;
    }
    ::close(fd);
    path_ = pattern;
  }
  ~PartFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // A copy would hold the same path, and whichever object died first would delete the file under
  // the other.
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }
  // The umask can be read only by setting it, hence the change to 0 and straight back. With a
  // umask of 022 the mode becomes 0666 & ~022 = 0644. If the rename fails, path_ is kept, so the
  // destructor still deletes the temporary file.
  bool commit() {
    // mkstemp made it 0600; the image keeps the mode a new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(path_.c_str(), 0666 & ~mask);
    if (::rename(path_.c_str(), target_.c_str()) != 0) {
      error_ = std::strerror(errno);
      return false;
    }
    // Ownership ends here: an empty path_ leaves the destructor nothing to delete.
    path_.clear();
    return true;
  }

 private:
  std::string target_, path_, error_;
};

}  // namespace

// Without a global progress manager this does nothing, so callers need not check for one.
void report_image_progress(const std::string& stage, double percent, const std::string& details,
                           std::optional<double> elapsed) {
  if (auto manager = get_global_progress_manager()) {
    ProgressExtras extras;
    extras.elapsed_time = elapsed;
    manager->update_progress("archive_create", stage, percent, percent, details, extras);
  }
}

// An empty result means cancelled and nothing else. A folder that cannot be opened gives 0, and an
// error midway gives the sum so far, so read errors alone do not stop the packing.
std::optional<std::uintmax_t> prefix_source_size(const std::string& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return total;
  if (get_cancel_operation()) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    // Links are not followed: a symbolic link is neither a folder nor a regular file here and adds
    // nothing, so its target is not counted through it.
    const auto status = it->symlink_status(e);
    if (e) continue;
    if (fs::is_directory(status)) {
      if (get_cancel_operation()) return std::nullopt;  // once per folder
    } else if (fs::is_regular_file(status)) {
      const auto size = it->file_size(e);
      if (!e) total += size;
    }
  }
  return total;
}

// Returns the absolute path of the finished image, or nothing on failure, cancel or exception.
// start_time comes from the caller, so the reported duration includes whatever the caller did
// since then.
std::optional<std::string> _create_archive_system_tar_max_compression(const std::string& prefix_path,
                                                                      const std::string& archive_path,
                                                                      std::chrono::steady_clock::time_point start_time,
                                                                      int level, const PrefixImageSeams& seams,
                                                                      const std::vector<std::string>& excluded_members) {
  try {
    const std::string prefix = fs::absolute(prefix_path).lexically_normal().string();
    const std::string final_archive = fs::absolute(archive_path).lexically_normal().string();
    if (find_program("tar").empty()) {
      log_error(" Системный tar не найден");
      return std::nullopt;
    }
    // Packed beside its place and renamed over it only when checked: a cancel
    // or a failure leaves an earlier image as it was.
    PartFile part(final_archive);
    if (!part.made()) {
      log_error(" Не удалось создать временный файл архива: " + part.error());
      return std::nullopt;
    }
    // From here to the commit every step works on the temporary name; final_archive is only
    // reported.
    const std::string archive = part.path();
    log_info("Подсчет размера исходных файлов...");
    auto source_size = prefix_source_size(prefix);
    // The size itself is just logged; only a cancel during the count matters to the flow.
    if (!source_size) return std::nullopt;
    log_info("Размер исходных файлов: " + format_size(static_cast<long long>(*source_size), "ru"));
    log_info("Создание архива через системный tar с уровнем сжатия " + std::to_string(level) + "...");
    report_image_progress("Архивация...", 0);

    auto progress = [&](int percent, const std::string& details) {
      report_image_progress("Архивация: " + details, percent, details, static_cast<int>(seconds_since(start_time)));
    };
    auto made =
        create_archive(prefix, archive, level, progress, [] { return get_cancel_operation(); }, excluded_members);
    if (!made) {
      report_image_progress("Ошибка архивации", 0, "Создание архива отменено или завершилось с ошибкой");
      return std::nullopt;
    }

    // A failed sync is only a warning, since the checks below decide whether the image is good.
    if (auto e = sync_files()) log_warning("[WARNING] Ошибка первой синхронизации: " + *e);
    pause_for(seams, 5s);
    if (auto e = sync_files()) log_warning("[WARNING] Ошибка второй синхронизации: " + *e);

    std::error_code ec;
    if (!fs::exists(archive, ec)) {
      log_error(" Архив не был создан");
      return std::nullopt;
    }
    // The size settles: a non-zero size read three more times unchanged.
    std::uintmax_t size = 0;
    // Holds the latest differing non-zero size. For reads of 0, 100, 250, 250, 250, 250 it becomes
    // 100, then 250, and the three repeats end the loop at attempt 6. A size that never settles is
    // no error: after ten attempts the last one read is used.
    std::optional<std::uintmax_t> first_nonzero;
    int unchanged = 0;
    for (int attempt = 1; attempt <= 10; ++attempt) {
      std::error_code e;
      const auto now = fs::file_size(archive, e);
      if (e) {
        log_warning("[WARNING] Ошибка при проверке размера (попытка " + std::to_string(attempt) + "): " + e.message());
      } else {
        size = now;
        if (now > 0 && first_nonzero && *first_nonzero == now) {
          if (++unchanged >= 3) break;
        } else if (now > 0) {
          first_nonzero = now;
          unchanged = 0;
        }
      }
      if (attempt < 10) pause_for(seams, 500ms);
    }
    if (size == 0) {
      log_error(" Архив пустой");
      return std::nullopt;
    }
    {
      std::ifstream in(archive, std::ios::binary);
      char byte;
      // Reading one byte proves that the file can be opened and read, which its size alone does
      // not.
      if (!in || !in.read(&byte, 1)) {
        log_error(std::string(" Файл недоступен для чтения: ") + std::strerror(errno));
        return std::nullopt;
      }
    }

    Listing listing = list_archive(archive, level, seams);
    if (listing.timed_out) {
      log_error(" Проверка целостности превысила таймаут (файл слишком большой или поврежден)");
      return std::nullopt;
    }
    // A tar that could not be started says nothing about the archive, so this only warns and
    // leaves the verdict to the TarReader pass below.
    if (!listing.started) {
      log_warning("[WARNING] Не удалось проверить целостность: " + listing.error);
    } else if (listing.exit_code != 0) {
      log_error(" Архив поврежден или не может быть открыт");
      if (!listing.err.empty()) log_error(" Детали: " + listing.err);
      return std::nullopt;
    } else if (listing.members == 0) {
      log_error(" Архив пустой (не содержит файлов)");
      return std::nullopt;
    }

    {
      // A second, independent read inside the process, walking the entries to the end.
      TarReader reader;
      if (!reader.open(archive)) {
        log_error(" Ошибка чтения архива: " + reader.error());
        return std::nullopt;
      }
      std::size_t members = 0;
      archive_entry* entry = nullptr;
      TarReader::Next next;
      while ((next = reader.next(&entry)) == TarReader::Next::entry) ++members;
      // The loop stops both at the end of the archive and on a read error, so the two must be told
      // apart before the count is trusted.
      if (next == TarReader::Next::failed) {
        log_error(" Ошибка чтения архива: " + reader.error());
        return std::nullopt;
      }
      if (members == 0) {
        log_error(" Архив не содержит файлов");
        return std::nullopt;
      }
    }

    const auto archive_size = static_cast<long long>(fs::file_size(archive, ec));
    const double elapsed = seconds_since(start_time);
    report_image_progress("Архив создан успешно", 100, "Размер архива: " + format_size(archive_size, "ru"),
                          static_cast<int>(elapsed));
    // Whole seconds, cut and not rounded: 125.9 s gives 125, shown as 2 minutes 5 seconds.
    const int whole = static_cast<int>(elapsed);
    log_info("Архив создан успешно за " + std::to_string(whole / 60) + "м " + std::to_string(whole % 60) + "с");
    log_info("Путь: " + final_archive);
    log_info("Размер: " + format_size(archive_size, "ru"));

    if (!part.commit()) {
      log_error(" Не удалось переместить архив на место: " + part.error());
      return std::nullopt;
    }
    // Runs after the rename because mounts are looked up by the image's final name.
    release_fuse_mount(final_archive, seams);
    if (auto e = sync_files()) log_warning("Ошибка финальной синхронизации: " + *e);
    pause_for(seams, 2s);

    // Run as root, the new image would belong to root, so it and its folder are handed to the real
    // user. lchown changes a link itself, not its target. The folder is tried only if the file
    // succeeded, so errno belongs to the call that failed.
    if (::geteuid() == 0) {
      if (auto user = get_real_user_account()) {
        const std::string folder = fs::path(final_archive).parent_path().string();
        if (::lchown(final_archive.c_str(), user->uid, user->gid) == 0 &&
            ::lchown(folder.c_str(), user->uid, user->gid) == 0)
          log_info("Установлен владелец архива на пользователя: " + user->name);
        else
          log_warning(std::string("Предупреждение: не удалось установить права: ") + std::strerror(errno));
      }
    }
    return final_archive;
  } catch (const std::exception& e) {
    log_error(std::string("Ошибка создания архива через системный tar: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace qvt
