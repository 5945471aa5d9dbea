#include "updater/update_scratch.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qvt {
namespace fs = std::filesystem;

namespace {

// Signal 0 only asks whether the process exists; EPERM means it does.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

UpdateScratchFolder::UpdateScratchFolder() {
  const std::string head = UPDATE_SCRATCH_PREFIX + std::to_string(::getpid()) + "-";
  std::string pattern = (fs::temp_directory_path() / (head + "XXXXXX")).string();
  if (::mkdtemp(pattern.data())) path_ = pattern;
}

void UpdateScratchFolder::remove() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

pid_t update_scratch_owner(const std::string& name) {
  const std::string head = UPDATE_SCRATCH_PREFIX;
  if (name.rfind(head, 0) != 0) return 0;
  const std::size_t dash = name.find('-', head.size());
  // The digits, a dash and mkdtemp's six characters.
  if (dash == std::string::npos || dash == head.size() || dash - head.size() > 9 || name.size() != dash + 7) return 0;
  pid_t pid = 0;
  for (std::size_t i = head.size(); i < dash; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

std::vector<fs::path> remove_stale_update_folders(const fs::path& temp_dir) {
  // The names first: a folder removed while the listing runs could make it
  // skip another.
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(temp_dir, ec), end; !ec && it != end; it.increment(ec))
    if (update_scratch_owner(it->path().filename().string()) > 0) candidates.push_back(it->path());
  std::vector<fs::path> removed;
  for (const auto& path : candidates) {
    if (process_runs(update_scratch_owner(path.filename().string()))) continue;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // remove_all removes links inside, never what they point to.
    std::error_code remove_ec;
    fs::remove_all(path, remove_ec);
    if (!remove_ec) removed.push_back(path);
  }
  return removed;
}

}  // namespace qvt
