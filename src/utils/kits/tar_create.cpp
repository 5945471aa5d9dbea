/*
 * Packs a directory by running the system's tar as a child process and watching it from the
 * calling thread. create_archive measures the tree, takes the arguments and an expected size ratio
 * from _tar_create_command, starts the child through spawn_quiet and polls it until it exits.
 * Progress is derived from the growing size of the archive file, not from tar's output. A cancel
 * or an exception ends the child's process group, and the caller then gets nullopt.
 */
#include "utils/kits/tar_create.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/base/state.h"
#include "utils/kits/archive_seams.h"

extern char** environ;

namespace qvt {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Returns the first regular executable file called `name`, in PATH order. An empty element stands
// for the current directory, so "/a::/b" tries /a, then ., then /b.
std::optional<std::string> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With <= an empty last element, as in "/a:", is still tried; after it start is size + 1 and the
  // loop ends.
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    struct stat st{};
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return std::nullopt;
}

// Starts `argv` as the leader of its own process group with umask 022 (set in
// the child only) and its output discarded. -1 when it cannot start.
pid_t spawn_quiet(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Both pointer arrays are built before the fork: the child of a threaded process must not
  // allocate before execve. The strings stay owned by argv and env.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::umask(022);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Set in the parent as well as in the child, so the group exists before end_group can signal it,
  // whichever side runs first.
  if (pid > 0) ::setpgid(pid, pid);
  return pid;
}

// Ends the child's whole group: terminate, up to 5 s, then kill.
void end_group(pid_t pid) {
  ::kill(-pid, SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

TarCreateCommand _tar_create_command(const std::string& tar_path, const std::string& source_dir,
                                     const std::string& archive_path, int compression_level) {
  TarCreateCommand cmd;
  if (compression_level == 0) {
    cmd.argv = {tar_path, "-cf", archive_path, "-C", source_dir, "--", "."};
    cmd.expected_ratio = 1.05;
  } else {
    cmd.argv = {tar_path, "-czf", archive_path, "-C", source_dir, "--", "."};
    // tar's -z takes no level, so it travels in the environment variable that gzip reads; level 6
    // becomes "-6".
    cmd.gzip_env = "-" + std::to_string(compression_level);
    cmd.expected_ratio = 0.55 - (compression_level - 1) * 0.025;
  }
  return cmd;
}

std::optional<std::string> create_archive(const std::string& source_dir, const std::string& archive_path,
                                          int compression_level, const TarProgress& progress_callback,
                                          const CancelCheck& cancel_check) {
  pid_t pid = -1;
  try {
    std::error_code ec;
    std::string source = fs::absolute(source_dir, ec).string();
    // An absolute path has a parent folder even when the caller gave a bare file name; the
    // permission step at the end needs one.
    std::string archive = fs::absolute(archive_path, ec).string();
    if (!fs::is_directory(source, ec)) return std::nullopt;
    auto tar = find_in_path("tar");
    if (!tar) return std::nullopt;

    std::uint64_t file_count = 0, total_size = 0;
    for (fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      // is_regular_file follows links, hence the second test. A walk that breaks off only makes
      // the totals smaller.
      if (it->is_regular_file(e2) && !it->is_symlink(e2)) {
        ++file_count;
        auto size = it->file_size(e2);
        if (!e2) total_size += size;
      }
    }

    auto cmd = _tar_create_command(*tar, source, archive, compression_level);
    std::vector<std::string> env;
    // An inherited GZIP is dropped when a level is set, so the child sees a single value.
    for (char** e = environ; e && *e; ++e)
      if (cmd.gzip_env.empty() || std::strncmp(*e, "GZIP=", 5) != 0) env.emplace_back(*e);
    if (!cmd.gzip_env.empty()) env.push_back("GZIP=" + cmd.gzip_env);

    // At least 1, because the estimate is a divisor below.
    auto estimate = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(total_size * cmd.expected_ratio));
    pid = spawn_quiet(cmd.argv, env);
    if (pid < 0) return std::nullopt;

    auto cancelled = [&]() { return cancel_check ? cancel_check() : get_cancel_operation(); };
    auto last_poll = Clock::now();
    auto last_report = Clock::now();
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto now = Clock::now();
      if (now - last_poll < std::chrono::milliseconds(500)) continue;
      last_poll = now;
      if (cancelled()) {
        end_group(pid);
        return std::nullopt;
      }
      if (progress_callback && now - last_report >= std::chrono::milliseconds(500)) {
        struct stat st{};
        if (::stat(archive.c_str(), &st) == 0) {
          auto current = static_cast<std::uint64_t>(st.st_size);
          // Past 80% the estimate moves ahead of the file: with 1000 expected and 850 written it
          // becomes 977, which shows 87%. The cap of 95 leaves the end to the child's exit.
          if (current > 0.8 * estimate) estimate = static_cast<std::uint64_t>(current * 1.15);
          int p = static_cast<int>(std::min<std::uint64_t>(95, 100 * current / estimate));
          auto done = std::min<std::uint64_t>(file_count, file_count * p / 100);
          progress_callback(p, "Файлы: " + archive_seams::count_pair(done, file_count) + " (" +
                                   std::to_string(p) + "%), размер: " + archive_seams::size_ru(current));
          last_report = now;
        }
      }
    }
    // The child is reaped, so its number may be reused; the catch block must not signal it.
    pid = -1;
    // A failed execve ends here too, as exit code 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    archive_seams::fix_permissions(archive, false);
    archive_seams::fix_permissions(fs::path(archive).parent_path().string(), false);
    return archive;
  } catch (...) {
    if (pid > 0) end_group(pid);
    return std::nullopt;
  }
}

}  // namespace qvt
