/*
 * Unpacks a tar archive into a folder, whole or by selector. With a selector, extract_archive
 * lists the archive through a separate reader, turns the listing into a plan and hands the plan's
 * tar-style words to Selection; the reader opened at the start then feeds the extraction. That
 * runs on a worker thread sharing an ExtractJob with the caller, who meanwhile polls for cancel
 * and reports progress. The job's error and cancelled fields are read only after the join, and
 * only a run without errors has its tree handed over to the real owner.
 */
#include "utils/kits/tar/tar_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/base/constants.h"
#include "core/base/state.h"
#include "core/log/print.h"
#include "core/text/strings.h"
#include "utils/kits/archive_seams.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {

ExtractItems ExtractItems::folder(std::string path, std::optional<int> strip) {
  ExtractItems items;
  items.mode = "folder";
  items.path = std::move(path);
  items.strip_components = strip;
  return items;
}

ExtractItems ExtractItems::files(std::vector<std::string> paths, std::optional<int> strip) {
  ExtractItems items;
  items.mode = "files";
  items.paths = std::move(paths);
  items.strip_components = strip;
  return items;
}

namespace {

std::string base_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Stops at one character, so "/" survives while "dir//" becomes "dir". Listed names and selector
// names both pass through here, which lets a folder member "dir/" compare equal to "dir".
std::string strip_trailing_slashes(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

// Compares whole components: "a/../b" is caught, "a..b" is not.
bool has_dotdot(const std::string& name) {
  for (const auto& part : split_nonempty(name, '/'))
    if (part == "..") return true;
  return false;
}

// Removes `count` leading components the way `tar --strip-components` does;
// empty when nothing is left.
std::optional<std::string> strip_leading(const std::string& name, int count) {
  if (count <= 0) return name;
  auto parts = split_nonempty(name, '/');
  // A name with no more components than `count` has nothing left: "a/b" with 2 gives nullopt,
  // while "a/b/c" gives "c".
  if (static_cast<int>(parts.size()) <= count) return std::nullopt;
  std::string out;
  for (std::size_t i = static_cast<std::size_t>(count); i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  if (name.size() > 1 && name.back() == '/') out += '/';
  return out;
}

// What the extractor takes: the whole archive, or the members matching `names`
// (a name matches itself and everything below it), with a strip depth.
struct Selection {
  // Turned off by the first member name, so a plan with no names takes the whole archive.
  bool all = true;
  std::vector<std::string> names;
  int strip = 0;

  // Reads back the words _build_extraction_plan wrote: "--strip-components=1" and "app/" become
  // strip 1 and the name "app".
  static Selection from_plan_items(const std::vector<std::string>& items) {
    Selection s;
    const std::string opt = "--strip-components=";
    for (const auto& item : items) {
      if (item.starts_with(opt)) {
        s.strip = std::atoi(item.c_str() + opt.size());
      } else {
        s.all = false;
        s.names.push_back(strip_trailing_slashes(item));
      }
    }
    return s;
  }

  bool matches(const std::string& member) const {
    if (all) return true;
    std::string n = strip_trailing_slashes(member);
    // The added slash keeps "app" from taking "application/x" along with "app/x".
    for (const auto& a : names)
      if (n == a || n.starts_with(a + "/")) return true;
    return false;
  }
};

// Uses a reader of its own because reading only moves forward, and the caller's reader must still
// stand before the first member when extraction starts.
bool list_members(const std::string& path, std::vector<TarMember>& out, std::string& error) {
  TarReader reader;
  if (!reader.open(path)) {
    error = reader.error();
    return false;
  }
  archive_entry* entry = nullptr;
  for (;;) {
    auto next = reader.next(&entry);
    if (next == TarReader::Next::end) return true;
    if (next == TarReader::Next::failed) {
      error = reader.error();
      return false;
    }
    const char* name = archive_entry_pathname(entry);
    TarMember m;
    m.name = strip_trailing_slashes(name ? name : "");
    auto type = archive_entry_filetype(entry);
    // A hard link can be reported with the regular type although its content belongs to another
    // member, so it is not counted as a file.
    m.is_file = type == AE_IFREG && !archive_entry_hardlink(entry);
    m.is_dir = type == AE_IFDIR;
    m.size = archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    out.push_back(std::move(m));
  }
}

// State shared between the caller and the extracting thread.
struct ExtractJob {
  std::unique_ptr<TarReader> reader;
  std::string dest;
  Selection selection;
  // Set by the caller and polled by the worker between members and between data blocks, without
  // taking the mutex.
  std::atomic<bool> cancel{false};

  // Guards `done` only. The worker writes `cancelled` and `error` without it, which holds because
  // the caller reads them after joining the thread.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  bool cancelled = false;
  std::string error;  // first failure; empty on success

  // Extraction often goes on after an error, so the first text is kept. Any text here makes
  // extract_archive report failure, even if the remaining members were written.
  void note_error(const std::string& text) {
    if (error.empty()) error = text;
  }
};

// Absolute paths are refused by libarchive here, so members cannot be addressed as destination
// plus name; the worker changes into the destination and uses relative names instead.
constexpr int DISK_FLAGS = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                           ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

std::string disk_error(archive* disk) {
  const char* text = archive_error_string(disk);
  return text && *text ? text : "ошибка записи";
}

// Runs in its own thread with its own working folder and umask (CLONE_FS),
// so relative member names land below the destination and nothing of the
// process's file-system context changes.
void run_extraction(ExtractJob& job) {
  // unshare has to come first: threads normally share one working folder and umask, so a chdir
  // without it would move the whole process.
  if (::unshare(CLONE_FS) != 0 || ::chdir(job.dest.c_str()) != 0) {
    job.note_error("Ошибка распаковки: " + std::string(std::strerror(errno)));
    return;
  }
  ::umask(022);

  TarReader& reader = *job.reader;
  archive* disk = archive_write_disk_new();
  archive_write_disk_set_options(disk, DISK_FLAGS);

  archive_entry* entry = nullptr;
  for (;;) {
    if (job.cancel.load()) {
      job.cancelled = true;
      break;
    }
    auto next = reader.next(&entry);
    if (next == TarReader::Next::end) break;
    if (next == TarReader::Next::failed) {
      job.note_error("Ошибка распаковки: " + reader.error());
      break;
    }
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    // Matched before stripping, since the plan's names are the full names from the listing.
    if (!job.selection.matches(name)) continue;

    auto type = archive_entry_filetype(entry);
    // These are passed over without an error, unlike the path refusals below, which fail the run
    // as a whole but still let the other members unpack.
    if (type == AE_IFCHR || type == AE_IFBLK || type == AE_IFIFO || type == AE_IFSOCK) continue;
    if (!name.empty() && name[0] == '/') {
      job.note_error("Ошибка распаковки: абсолютный путь в архиве: " + name);
      continue;
    }
    if (has_dotdot(name)) {
      job.note_error("Ошибка распаковки: путь с «..» в архиве: " + name);
      continue;
    }
    auto stripped = strip_leading(name, job.selection.strip);
    // With strip 1 the member "app/" has nothing left and is dropped quietly, while "app/bin/x"
    // becomes "bin/x".
    if (!stripped || *stripped == "/") continue;
    archive_entry_set_pathname(entry, stripped->c_str());

    if (const char* link = archive_entry_hardlink(entry)) {
      std::string target = link;
      // A hard link names another member, so its target must lose the same leading components:
      // with strip 1, "app/a" -> "app/b" becomes "a" -> "b". Symbolic link targets are left as
      // stored.
      auto stripped_target = strip_leading(target, job.selection.strip);
      if (!stripped_target) continue;
      if (target.empty() || target[0] == '/' || has_dotdot(target)) {
        job.note_error("Ошибка распаковки: жёсткая ссылка за пределы каталога: " + name + " -> " + target);
        continue;
      }
      archive_entry_set_hardlink(entry, stripped_target->c_str());
    }
    // Clears setuid and setgid: 04755 becomes 0755.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & ~static_cast<mode_t>(06000));

    int r = archive_write_header(disk, entry);
    if (r == ARCHIVE_FATAL) {
      job.note_error("Ошибка распаковки: " + name + ": " + disk_error(disk));
      break;
    }
    // libarchive codes fall as they get worse (WARN, FAILED, FATAL), so a warning passes, a
    // failure costs this member only, and the fatal case above ends the run.
    if (r < ARCHIVE_WARN) {
      job.note_error("Ошибка распаковки: " + name + ": " + disk_error(disk));
      continue;
    }
    if (archive_entry_size(entry) > 0) {
      const void* data;
      std::size_t size;
      std::int64_t offset;
      bool stream_broken = false;
      for (;;) {
        if (job.cancel.load()) {
          job.cancelled = true;
          break;
        }
        int got = reader.read_block(&data, &size, &offset);
        if (got == 0) break;
        if (got < 0) {
          job.note_error("Ошибка распаковки: " + reader.error());
          stream_broken = true;
          break;
        }
        // A write failure leaves only the block loop; the member is finished and the next one
        // tried. A read failure ends the run, as the stream cannot be followed any further.
        if (archive_write_data_block(disk, data, size, offset) < ARCHIVE_WARN) {
          job.note_error("Ошибка распаковки: " + name + ": " + disk_error(disk));
          break;
        }
      }
      if (job.cancelled || stream_broken) {
        archive_write_finish_entry(disk);
        break;
      }
    }
    if (archive_write_finish_entry(disk) == ARCHIVE_FATAL) {
      job.note_error("Ошибка распаковки: " + name + ": " + disk_error(disk));
      break;
    }
  }
  archive_write_close(disk);
  archive_write_free(disk);
}

// --- hand-over of the extracted tree ------------------------------------

void set_path_mode(int fd, mode_t mode) {
  // fchmod does not accept an O_PATH descriptor. The /proc link leads to the file already opened,
  // even if its name has been replaced since.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ::chmod(proc.c_str(), mode);
}

void hand_over_dir(int dir_fd, unsigned uid, unsigned gid, int depth) {
  // Each level keeps descriptors open until its subfolders are done, so the depth is bounded; the
  // contents of deeper folders are not visited here.
  if (depth > 256) return;
  // closedir closes the descriptor it was given, so the listing runs on a duplicate and dir_fd
  // stays usable for openat and for the caller.
  int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (!dir) {
    ::close(list_fd);
    return;
  }
  while (dirent* de = ::readdir(dir)) {
    const char* n = de->d_name;
    if (!std::strcmp(n, ".") || !std::strcmp(n, "..")) continue;
    // Opens the entry itself without following it: a symbolic link shows up as a link, matches
    // neither branch below and keeps its owner.
    int fd = ::openat(dir_fd, n, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        int sub = ::openat(dir_fd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          ::fchown(sub, uid, gid);
          ::fchmod(sub, DIR_PERMISSIONS);
          hand_over_dir(sub, uid, gid, depth + 1);
          ::close(sub);
        }
      } else if (S_ISREG(st.st_mode)) {
        ::fchownat(fd, "", uid, gid, AT_EMPTY_PATH);
        set_path_mode(fd, FILE_PERMISSIONS);
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// Covers the whole destination, including files that were there before the extraction.
// fix_permissions runs whether or not a real owner is found.
void hand_over_tree(const std::string& root) {
  unsigned uid = 0, gid = 0;
  if (archive_seams::real_owner(uid, gid)) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::fchown(fd, uid, gid);
      hand_over_dir(fd, uid, gid, 0);
      ::close(fd);
    }
  }
  archive_seams::fix_permissions(root, true);
}

}  // namespace

// Fills two views of one choice: items_to_extract gives the counts and the announced size, while
// tar_cmd_items alone steers the worker.
ExtractionPlan _build_extraction_plan(const std::vector<TarMember>& members,
                                      const std::optional<ExtractItems>& extract_items) {
  ExtractionPlan plan;
  auto add = [&plan](const TarMember& m) {
    plan.items_to_extract.push_back(m);
    plan.total_uncompressed_size += m.size;
  };
  auto whole = [&]() {
    for (const auto& m : members)
      if (m.is_file) add(m);
  };

  if (!extract_items || extract_items->empty()) {
    whole();
  } else if (extract_items->mode == "folder") {
    const std::string& p = extract_items->path;
    // The default of 1 removes a one-component folder entirely. For the path "a/b" it leaves "b/x"
    // from "a/b/x".
    int strip = extract_items->strip_components.value_or(1);
    bool present = false;
    for (const auto& m : members)
      if (m.name == p || m.name.starts_with(p + "/")) present = true;
    if (present) {
      // The folder's own entry is not counted, so an archive holding just that entry yields zero
      // items and extract_archive stops with an error.
      for (const auto& m : members)
        if (m.name.starts_with(p + "/")) add(m);
      if (strip == 0) {
        log_info("В архиве найдена папка " + p + ", извлекаем с сохранением пути");
      } else {
        plan.tar_cmd_items.push_back("--strip-components=" + std::to_string(strip));
        log_info("В архиве найдена папка " + p + ", strip=" + std::to_string(strip));
      }
      plan.tar_cmd_items.push_back(p + "/");
    } else {
      // tar_cmd_items stays empty on this path, so everything is unpacked and a requested strip is
      // not applied.
      log_info("Папка " + p + " в архиве не найдена; применяю универсальную распаковку из корня архива");
      whole();
    }
  } else if (extract_items->mode == "files") {
    std::vector<const TarMember*> files;
    for (const auto& m : members)
      if (m.is_file) files.push_back(&m);
    std::vector<std::string> names;
    // Each request tries the full name, then the base name, then a substring. Asking for "x/lib"
    // with members "a/lib" and "b/lib" takes "b/lib". A request that matches nothing is skipped
    // without an error.
    for (const auto& r : extract_items->paths) {
      const TarMember* found = nullptr;
      for (auto* m : files)
        if (m->name == r) {
          found = m;
          break;
        }
      if (!found) {
        std::string base = base_name(r);
        for (auto* m : files)
          if (base_name(m->name) == base) found = m;  // the last one wins
      }
      if (!found)
        for (auto* m : files)
          if (m->name.find(r) != std::string::npos) {
            found = m;
            break;
          }
      if (!found) continue;
      add(*found);
      names.push_back(found->name);
    }
    int strip = extract_items->strip_components.value_or(0);
    if (strip != 0) plan.tar_cmd_items.push_back("--strip-components=" + std::to_string(strip));
    plan.tar_cmd_items.insert(plan.tar_cmd_items.end(), names.begin(), names.end());
  } else {
    plan.error = "Неизвестный режим извлечения: " +
                 (extract_items->mode.empty() ? std::string("<не указан>") : extract_items->mode);
  }
  plan.total_items = static_cast<int>(plan.items_to_extract.size());
  return plan;
}

ExtractResult extract_archive(const std::string& archive_path, const std::string& extract_to,
                              const std::optional<ExtractItems>& extract_items,
                              const TarProgress& progress_callback, const CancelCheck& cancel_check) {
  ExtractResult result;
  auto progress = [&](int percent, const std::string& details) {
    if (progress_callback) progress_callback(percent, details);
  };
  auto cancelled = [&]() { return cancel_check ? cancel_check() : get_cancel_operation(); };
  try {
    // Opened once up front: this also tells the compression from the magic.
    auto reader = std::make_unique<TarReader>();
    if (!reader->open(archive_path)) {
      if (reader->file_error() || extract_items)
        result.error = reader->error();
      else
        result.error = "Ошибка распаковки: " + reader->error();
      return result;
    }
    std::string err;
    ExtractionPlan plan;
    if (extract_items) {
      progress(0, "Подготовка списка файлов архива...");
      std::vector<TarMember> members;
      if (!list_members(archive_path, members, err)) {
        result.error = err;
        return result;
      }
      plan = _build_extraction_plan(members, extract_items);
      if (plan.error) {
        result.error = plan.error;
        return result;
      }
      result.total_items = plan.total_items;
      // Stops before the destination is created. It also keeps "files" mode from reaching the
      // worker without names, which Selection would take as the whole archive.
      if (plan.total_items == 0) {
        result.error = "Не найдено элементов для извлечения";
        return result;
      }
    }

    std::error_code ec;
    std::filesystem::create_directories(extract_to, ec);
    if (ec) {
      result.error = ec.message();
      return result;
    }
    // Every component of the destination is resolved here, so the link checks
    // below judge only what lies inside it.
    auto dest = std::filesystem::canonical(extract_to, ec);
    if (ec) {
      result.error = ec.message();
      return result;
    }

    auto job = std::make_shared<ExtractJob>();
    job->reader = std::move(reader);
    job->dest = dest.string();
    job->selection = Selection::from_plan_items(plan.tar_cmd_items);

    std::thread worker([job]() {
      pthread_setname_np(pthread_self(), "TarExtract");
      // An exception leaving a thread function would terminate the process. Caught here, it
      // becomes the job's error, and `done` is still set so the caller stops waiting.
      try {
        run_extraction(*job);
      } catch (const std::exception& e) {
        job->note_error(std::string("[ERROR] ") + e.what());
      } catch (...) {
        job->note_error("[ERROR] неизвестная ошибка распаковки");
      }
      std::lock_guard lock(job->mutex);
      job->done = true;
      job->done_cv.notify_all();
    });

    if (extract_items)
      progress(0, "Распаковка: размер " + archive_seams::size_ru(plan.total_uncompressed_size));
    else
      progress(0, "Распаковка архива...");

    bool user_cancel = false;
    try {
      for (;;) {
        {
          std::unique_lock lock(job->mutex);
          // Returns at once when the worker is done, otherwise after 700 ms for a cancel poll and
          // a progress call. The lock is released before those callbacks run, so they cannot hold
          // up the worker's finish.
          if (job->done_cv.wait_for(lock, std::chrono::milliseconds(700), [&] { return job->done; })) break;
        }
        if (cancelled()) {
          user_cancel = true;
          job->cancel.store(true);
          break;
        }
        progress(95, "Распаковка...");
      }
    } catch (...) {
      // The callbacks may throw, and destroying a joinable std::thread calls std::terminate, so
      // the worker is stopped and joined before the exception travels on.
      job->cancel.store(true);
      worker.join();
      throw;
    }
    worker.join();

    // user_cancel counts by itself because the worker may finish before it sees the flag; the run
    // is still reported as cancelled.
    if (user_cancel || job->cancelled) {
      result.error = "Операция отменена";
      return result;
    }
    if (!job->error.empty()) {
      result.error = job->error;
      return result;
    }
    progress(100, "Распаковка завершена");
    hand_over_tree(dest.string());
    result.success = true;
    // Without a selector nothing was listed, so both counts stay 0 on success.
    result.extracted_count = result.total_items;
    return result;
  } catch (const std::exception& e) {
    result.success = false;
    result.error = e.what();
    return result;
  } catch (...) {
    result.success = false;
    result.error = "неизвестная ошибка";
    return result;
  }
}

}  // namespace qvt
