/*
 * Passes calls on to the shared formats, folders, permissions and progress manager, with two
 * replaceable slots in between: a start directory and a progress sink. Each slot has its own mutex
 * and is read anew on every call, so a replacement takes effect from the next call; an empty slot
 * means the real thing.
 */
#include "utils/kits/archive_seams.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "core/base/constants.h"
#include "core/progress/progress_manager.h"
#include "core/platform/paths.h"
#include "core/platform/permissions.h"
#include "core/platform/real_user.h"

#include "core/text/text_format.h"

namespace qvt::archive_seams {

std::string size_ru(std::uint64_t bytes) { return format_size(bytes, "ru"); }

std::string count(std::uint64_t value) { return format_count(value); }

std::string count_pair(std::uint64_t current, std::uint64_t total) { return format_count_pair(current, total); }

namespace {
std::mutex DIR_MUTEX;
// Hands out a reference to the shared text, so DIR_MUTEX must be held for as long as it is used.
std::string& script_dir_override() {
  static std::string dir;
  return dir;
}
}  // namespace

std::string script_dir() {
  {
    std::lock_guard lock(DIR_MUTEX);
    if (!script_dir_override().empty()) return script_dir_override();
  }
  return get_script_dir();
}

std::string kelmora_dir() {
  {
    std::lock_guard lock(DIR_MUTEX);
    // The lock covers only this test. script_dir below takes DIR_MUTEX itself, and a std::mutex
    // locked twice by one thread is undefined behavior, so the block must end first.
    if (script_dir_override().empty()) return get_kelmora_dir();
  }
  return (std::filesystem::path(script_dir()) / KELMORA_DIR_NAME).string();
}

void set_script_dir_for_tests(const std::string& dir) {
  std::lock_guard lock(DIR_MUTEX);
  script_dir_override() = dir;
}

void fix_permissions(const std::string& path, bool recursive) { qvt::fix_permissions(path, recursive); }

void hand_over(const std::string& path, bool recursive) {
  std::string start_dir;
  // An unknown start directory is passed on as an empty text instead of ending the hand-over.
  try {
    start_dir = script_dir();
  } catch (...) {
    start_dir.clear();
  }
  fix_permissions_below(path, recursive, start_dir, false);
}

bool real_owner(unsigned& uid, unsigned& gid) {
  if (::geteuid() == 0 && get_real_user()) {
    auto account = get_real_user_account();
    // On this path `uid` and `gid` are left unwritten, so callers must test the result before
    // using them.
    if (!account) return false;
    uid = account->uid;
    gid = account->gid;
    return true;
  }
  uid = ::geteuid();
  gid = ::getegid();
  return true;
}

namespace {
std::mutex SINK_MUTEX;
ProgressSink& sink_slot() {
  static ProgressSink sink;
  return sink;
}
}  // namespace

void update_progress(const std::string& process_type, const std::string& stage, int stage_percent,
                     int global_percent, const std::string& details) {
  ProgressSink sink;
  {
    // The sink is copied under the lock and called outside it, so it may itself call
    // set_progress_sink without a deadlock.
    std::lock_guard lock(SINK_MUTEX);
    sink = sink_slot();
  }
  // Reporting is optional to the work: whatever the sink or manager throws ends here.
  try {
    if (sink) {
      sink(process_type, stage, stage_percent, global_percent, details);
    } else if (auto manager = get_global_progress_manager()) {
      manager->update_progress(process_type, stage, stage_percent, global_percent, details);
    }
  } catch (...) {
  }
}

void set_progress_sink(ProgressSink sink) {
  std::lock_guard lock(SINK_MUTEX);
  sink_slot() = std::move(sink);
}

}  // namespace qvt::archive_seams
