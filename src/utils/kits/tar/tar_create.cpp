/*
 * Packs a folder into a tar archive, plain or gzip-compressed, by running the system's tar as a
 * child process. The command builder supplies the arguments, the gzip level and a guessed size
 * ratio; create_archive measures the source, starts the child and polls it until it exits.
 * Progress is inferred from the growing archive file, since tar's own output is discarded. Failure
 * and cancellation alike yield an empty result, without a reason.
 */
#include "utils/kits/tar/tar_create.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/base/state.h"
#include "core/process/child_process.h"
#include "utils/kits/archive_seams.h"

namespace qvt {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

TarCreateCommand _tar_create_command(const std::string& tar_path, const std::string& source_dir,
                                     const std::string& archive_path, int compression_level,
                                     const std::string& exclude_file) {
  TarCreateCommand cmd;
  cmd.argv = {tar_path, compression_level == 0 ? "-cf" : "-czf", archive_path, "-C", source_dir};
  // These switches affect only the patterns that follow them, so they must precede --exclude-from.
  // Members are stored as "./name" because "." is archived, and an anchored name has to match from
  // that "./" on.
  if (!exclude_file.empty()) cmd.argv.insert(cmd.argv.end(), {"--anchored", "--no-wildcards", "--exclude-from=" + exclude_file});
  cmd.argv.insert(cmd.argv.end(), {"--", "."});
  if (compression_level == 0) {
    cmd.expected_ratio = 1.05;
  } else {
    // tar's -z takes no level, so gzip receives it through its GZIP environment variable.
    cmd.gzip_env = "-" + std::to_string(compression_level);
    // A rough guess used for progress only: level 1 gives 0.55, level 6 gives 0.425, level 9 gives
    // 0.35.
    cmd.expected_ratio = 0.55 - (compression_level - 1) * 0.025;
  }
  return cmd;
}

namespace {

// The names tar leaves out, in a private file that goes with this object.
class ExcludeFile {
 public:
  explicit ExcludeFile(const std::vector<std::string>& names) {
    if (names.empty()) return;
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    std::string pattern = (folder / "qvt-tar-exclude-XXXXXX").string();
    // mkstemp replaces the X's in place, so pattern holds the real path afterwards.
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) {
      ok_ = false;
      return;
    }
    // Set before writing, so that the destructor removes the file even when the write fails.
    path_ = pattern;
    std::string text;
    for (const auto& name : names)
      if (name.find('\n') == std::string::npos) text += name + "\n";
    // A short write counts as failure: a truncated list would let excluded members into the
    // archive.
    ok_ = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the expression so that it runs even after a failed write.
    ok_ = ::close(fd) == 0 && ok_;
  }
  ~ExcludeFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ExcludeFile(const ExcludeFile&) = delete;
  ExcludeFile& operator=(const ExcludeFile&) = delete;
  bool failed() const { return !ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = true;
};

}  // namespace

std::optional<std::string> create_archive(const std::string& source_dir, const std::string& archive_path,
                                          int compression_level, const TarProgress& progress_callback,
                                          const CancelCheck& cancel_check,
                                          const std::vector<std::string>& excluded_members) {
  try {
    std::error_code ec;
    std::string source = fs::absolute(source_dir, ec).string();
    std::string archive = fs::absolute(archive_path, ec).string();
    if (!fs::is_directory(source, ec)) return std::nullopt;
    const std::string tar = find_program("tar");
    if (tar.empty()) return std::nullopt;

    std::uint64_t file_count = 0, total_size = 0;
    for (fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_regular_file(e2) && !it->is_symlink(e2)) {
        ++file_count;
        auto size = it->file_size(e2);
        if (!e2) total_size += size;
      }
    }

    // Must outlive the child, which reads this list by path.
    const ExcludeFile excluded(excluded_members);
    if (excluded.failed()) return std::nullopt;
    auto cmd = _tar_create_command(tar, source, archive, compression_level, excluded.path());
    ChildStart start;
    start.argv = cmd.argv;
    if (!cmd.gzip_env.empty()) start.extra_env = {"GZIP=" + cmd.gzip_env};
    // tar starts gzip as its own child; the group lets a cancel reach both.
    start.group = ChildGroup::process_group;
    start.out = ChildOutput::discarded;
    start.err = ChildOutput::discarded;
    start.umask = 022;

    // At least 1, as it is a divisor below.
    auto estimate = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(total_size * cmd.expected_ratio));
    std::string error;
    auto child = ChildProcess::start(start, &error);
    if (!child) return std::nullopt;

    // A given callback replaces the process-wide flag; the two are not combined.
    auto cancelled = [&]() { return cancel_check ? cancel_check() : get_cancel_operation(); };
    auto last_report = Clock::now();
    while (!child->wait_for(std::chrono::milliseconds(500))) {
      if (cancelled()) {
        child->kill_process_tree(std::chrono::seconds(5));
        child->ensure_process_terminated();
        return std::nullopt;
      }
      auto now = Clock::now();
      if (progress_callback && now - last_report >= std::chrono::milliseconds(500)) {
        struct stat st{};
        if (::stat(archive.c_str(), &st) == 0) {
          auto current = static_cast<std::uint64_t>(st.st_size);
          // Stretches a guess that proves too small: with an estimate of 425 and 400 written, it
          // becomes 460 and the percentage 86. The cap of 95 keeps completion from being reported
          // early.
          if (current > 0.8 * estimate) estimate = static_cast<std::uint64_t>(current * 1.15);
          int p = static_cast<int>(std::min<std::uint64_t>(95, 100 * current / estimate));
          // Scaled from the percentage, not counted: 200 files at 86% show as 172.
          auto done = std::min<std::uint64_t>(file_count, file_count * p / 100);
          progress_callback(p, "Файлы: " + archive_seams::count_pair(done, file_count) + " (" +
                                   std::to_string(p) + "%), размер: " + archive_seams::size_ru(current));
          last_report = now;
        }
      }
    }
    // GNU tar also exits with 1 when a file changed while being read, so that too is a failure
    // here.
    if (child->exit_code() != 0) return std::nullopt;
    archive_seams::fix_permissions(archive, false);
    archive_seams::fix_permissions(fs::path(archive).parent_path().string(), false);
    return archive;
  } catch (...) {
    return std::nullopt;  // a child still running is ended with its group as it goes out of scope
  }
}

}  // namespace qvt
