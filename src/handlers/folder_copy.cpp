/*
 * Copies a folder by running rsync, a pair of tars or cp as child processes, watched from two
 * threads. The calling thread polls the last child and the cancel flag, while a monitor thread
 * turns rsync's output, the elapsed time or a file count into progress reports. They share two
 * atomic flags: `stop`, raised by a monitor that sees a cancel, and `done`, raised by the caller
 * before it joins the monitor. The rsync monitor does not look at `done`; it ends when its pipe
 * closes, so the children must be gone before the join.
 */
#include "handlers/folder_copy.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/base/state.h"
#include "core/log/print.h"
#include "core/process/named_thread.h"
#include "core/process/proc_info.h"
#include "core/text/text_format.h"

namespace qvt {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One started tool: reaped when it ends, ended with its process group when
// the copy stops early.
class CopyChild {
 public:
  explicit CopyChild(pid_t pid) : pid_(pid) {}
  CopyChild(const CopyChild&) = delete;
  CopyChild& operator=(const CopyChild&) = delete;
  // With no grace, a child still running here gets SIGTERM and then SIGKILL almost at once.
  ~CopyChild() { end(0ms); }

  // True once the child has ended (reaped now or before).
  bool poll() {
    // The kernel may give a reaped pid to another process, so it is not waited for again. waitpid
    // would read a pid of 0 or below as a group or as any child.
    if (reaped_ || pid_ <= 0) return true;
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    // ECHILD means there is no such child left to wait for; without this case the polling would
    // never finish.
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
      reaped_ = true;
      status_ = status;
    }
    return reaped_;
  }
  // Polls before it looks at the deadline, so a child that has already ended gives true even with
  // a limit of 0 ms.
  bool wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!poll()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  void terminate() {
    // The child's pid is taken as its group id; if no such group can be signalled, the signal goes
    // to the single process.
    if (!reaped_ && ::killpg(pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
  }
  // SIGKILL to the whole group; returns once the leader is reaped and no
  // member of its group is left alive (rsync's own helpers are in it).
  void kill() {
    ::killpg(pid_, SIGKILL);
    if (!reaped_) {
      if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) { /* reaped below either way */ }
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      status_ = status;
    }
    // Helpers in the group are not direct children, so waitpid cannot collect them and the process
    // list is asked instead. The 10 s limit keeps a process stuck in the kernel from holding the
    // caller forever.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (group_alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  }
  // SIGTERM to the group, SIGKILL after `grace`.
  void end(std::chrono::milliseconds grace) {
    // A leader that ended while helpers live on is not enough to return. In that case terminate()
    // does nothing, wait() returns at once and kill() sends SIGKILL to the group.
    if (poll() && !group_alive()) return;
    terminate();
    wait(grace);
    kill();
  }
  int exit_code() const { return exit_code_of(status_); }

 private:
  // Zombies stay listed with their group id until their parent collects them; counting them would
  // make kill() sit out its whole limit.
  bool group_alive() const {
    for (const auto& p : list_processes())
      if (p.pgid == pid_ && p.state != 'Z' && p.state != 'X') return true;
    return false;
  }

  pid_t pid_;
  bool reaped_ = false;
  // The raw waitpid status, of use only once `reaped_` is true.
  int status_ = 0;
};

std::string elapsed_text(const FolderCopyJob& job) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - job.started);
  return format_duration(static_cast<long long>(seconds.count()), "ru", 2, true);
}

bool cancel_seen(const FolderCopyJob& job) { return job.cancelled ? job.cancelled() : get_cancel_operation(); }

// The stage percent stays 0; the copy's own percentage goes out as the overall one.
void report(const FolderCopyJob& job, int overall, const std::string& details) {
  if (job.progress) job.progress("Копирование через " + copy_strategy_name(job.strategy), 0, overall, details);
}

// Sleeps `interval` in steps of `step`, leaving early when the copy ends or is cancelled.
bool pause_until(const std::atomic<bool>& done, const FolderCopyJob& job, std::atomic<bool>& stop,
                 std::chrono::milliseconds interval) {
  // With the defaults, 500 ms in steps of 100 ms, `done` and the cancel are checked five times per
  // interval. `job.poll` must be above 0, or `slept` never advances.
  for (auto slept = 0ms; slept < interval; slept += job.poll) {
    if (done) return false;
    if (cancel_seen(job)) {
      stop = true;
      return false;
    }
    std::this_thread::sleep_for(job.poll);
  }
  // The copy may have ended during the last sleep; false then spares the monitor one more round.
  return !done;
}

void monitor_rsync(const FolderCopyJob& job, int fd, std::atomic<bool>& stop) {
  try {
    // No percentage equals -1, so the first line is reported even at 0%. Later lines with an
    // unchanged percentage are dropped.
    int last = -1;
    std::string pending;
    char buffer[4096];
    auto take_line = [&](const std::string& line) {
      auto parsed = parse_rsync_progress(line);
      if (!parsed || parsed->percent == last) return;
      last = parsed->percent;
      char speed[64];
      std::snprintf(speed, sizeof speed, "%.1f%s/s", parsed->speed, parsed->unit.c_str());
      report(job, parsed->percent,
             std::to_string(parsed->percent) + "% | Скорость: " + speed + " | Время: " + elapsed_text(job));
    };
    while (true) {
      if (cancel_seen(job)) {
        stop = true;
        return;
      }
      pollfd p{fd, POLLIN, 0};
      // The timeout brings the loop back to the cancel check even while rsync prints nothing.
      const int ready = ::poll(&p, 1, static_cast<int>(job.poll.count()));
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // every writer is gone: rsync ended
      for (ssize_t i = 0; i < n; ++i) {
        const char ch = buffer[i];
        // rsync redraws its progress line with a carriage return and no newline, so either
        // character ends a line. A line cut by the end of the buffer waits in `pending` for the
        // next read.
        if (ch == '\r' || ch == '\n') {
          if (!pending.empty()) take_line(pending);
          pending.clear();
        } else {
          pending += ch;
        }
      }
    }
    // The last line may come without an ending before the pipe closes.
    if (!pending.empty()) take_line(pending);
  } catch (const std::exception& e) {
    log_warning(std::string("Ошибка мониторинга rsync: ") + e.what());
  }
}

void monitor_tar(const FolderCopyJob& job, const std::atomic<bool>& done, std::atomic<bool>& stop) {
  try {
    while (pause_until(done, job, stop, job.monitor_interval)) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - job.started).count();
      // tar gives no figures here, so the percentage is an estimate that takes 60 s as the whole:
      // 30 s shows 50, and from 57 s on it stays at 95.
      report(job, std::min(95, static_cast<int>(seconds / 60 * 100)), "Копирование... | Время: " + elapsed_text(job));
    }
    if (done && !stop) report(job, 100, "Завершено");
  } catch (const std::exception& e) {
    log_warning(std::string("Ошибка мониторинга tar: ") + e.what());
  }
}

void monitor_cp(const FolderCopyJob& job, const std::atomic<bool>& done, std::atomic<bool>& stop) {
  try {
    while (pause_until(done, job, stop, job.monitor_interval)) {
      std::size_t counted = 0;
      try {
        counted = count_files_recursive(job.destination);
      } catch (...) {
        continue;  // a tree that changes under the walk: next round
      }
      // 50 entries of 200 give 25%; a total of 0 gives 0 instead of a division by zero. Entries
      // that were in the destination before the copy count too, so the figure can run ahead, and
      // the cap holds it at 95.
      const int percent =
          job.total_files ? std::min(95, static_cast<int>(static_cast<double>(counted) / job.total_files * 100)) : 0;
      report(job, percent,
             std::to_string(percent) + "% (" +
                 format_count_pair(static_cast<long long>(counted), static_cast<long long>(job.total_files)) +
                 ") | Время: " + elapsed_text(job));
    }
    if (done && !stop) report(job, 100, "Завершено");
  } catch (const std::exception& e) {
    log_warning(std::string("Ошибка мониторинга cp: ") + e.what());
  }
}

// The tools start in "/", so a relative source or destination would be resolved from there.
// Callers replace the discarded output where they need a pipe.
ChildStart tool_start(const FolderCopyJob& job, std::vector<std::string> argv) {
  ChildStart start;
  start.argv = std::move(argv);
  start.credentials = job.credentials;
  start.working_dir = "/";
  start.out = ChildOutput::discarded;
  start.err = ChildOutput::discarded;
  return start;
}

}  // namespace

std::string copy_strategy_name(CopyStrategy strategy) {
  switch (strategy) {
    case CopyStrategy::rsync: return "rsync";
    case CopyStrategy::tar: return "tar";
    case CopyStrategy::cp: return "cp";
  }
  return "";
}

// The slash after the source makes rsync copy the folder's contents, not the folder: /a/cfg/x
// lands at /dest/x. With --inplace the target files are rewritten directly, so an interrupted copy
// can leave one half updated.
std::vector<std::string> rsync_copy_argv(const std::string& source, const std::string& destination) {
  return {"rsync", "--archive", "--inplace", "--no-whole-file", "--progress", "--human-readable",
          "--info=progress2", source + "/", destination};
}

// Archiving "." from inside the source keeps the names relative, so the second tar can unpack them
// below the destination, which must already exist.
std::vector<std::vector<std::string>> tar_copy_argv(const std::string& source, const std::string& destination) {
  return {{"tar", "-C", source, "-cf", "-", "."}, {"tar", "-C", destination, "-xf", "-"}};
}

// "/." takes the contents, hidden files included, without creating the source folder's own name in
// the destination.
std::vector<std::string> cp_copy_argv(const std::string& source, const std::string& destination) {
  return {"cp", "-a", "-R", source + "/.", destination};
}

// "1.23M 45% 12,34MB/s" gives bytes "1.23M", percent 45, speed 12.34 and unit "MB". A line without
// this pattern, such as an error message, gives nothing.
std::optional<RsyncProgressLine> parse_rsync_progress(const std::string& line) {
  // Bytes are digits with separators, or with --human-readable a number and
  // a unit letter; the speed's decimal mark may be a comma in some locales.
  static const std::regex pattern(R"(([\d][\d.,]*[KMGTPE]?)\s+(\d+)%\s+([\d][\d.,]*)(\w+)/s)");
  std::smatch m;
  if (!std::regex_search(line, m, pattern)) return std::nullopt;
  RsyncProgressLine out;
  out.bytes = m[1];
  out.percent = std::stoi(m[2]);
  std::string speed = m[3];
  for (auto& ch : speed)
    if (ch == ',') ch = '.';
  try {
    out.speed = std::stod(speed);
  } catch (...) {
    out.speed = 0;
  }
  out.unit = m[4];
  return out;
}

std::size_t count_files_recursive(const std::string& directory) {
  std::size_t count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(directory, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate error code keeps one unreadable entry from ending the walk, which stops when `ec`
    // is set; such an entry is counted.
    std::error_code type_ec;
    // is_directory follows links, so the second test is what counts a link to a folder.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) ++count;
  }
  return count;
}

FolderCopyResult run_folder_copy(const FolderCopyJob& job) {
  FolderCopyResult result;
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::vector<std::unique_ptr<CopyChild>> children;  // the last one decides the outcome
  std::chrono::milliseconds grace = 2s;
  std::thread monitor;
  // The monitor uses `job`, `stop` and `done` by reference, so it must be joined before they go
  // away. It is not joinable when a tool failed to start.
  auto finish_monitor = [&] {
    done = true;
    if (monitor.joinable()) monitor.join();
  };
  try {
    std::string error;
    if (job.strategy == CopyStrategy::rsync) {
      ChildStart start = tool_start(job, rsync_copy_argv(job.source, job.destination));
      start.out = ChildOutput::streamed;
      // Error output shares the pipe, so the monitor drains it too and the parser passes over it.
      start.err = ChildOutput::to_stdout;
      auto spawned = spawn_child(start, &error);
      if (!spawned) throw std::runtime_error(error);
      children.push_back(std::make_unique<CopyChild>(spawned->pid));
      grace = 5s;
      const int fd = spawned->out_fd;
      // The descriptor is captured by value because `spawned` ends with this block; the thread
      // then owns it and closes it.
      monitor = start_named_thread("FolderCopyMonitor", [&job, fd, &stop] {
        monitor_rsync(job, fd, stop);
        ::close(fd);
      });
    } else if (job.strategy == CopyStrategy::tar) {
      auto argv = tar_copy_argv(job.source, job.destination);
      ChildStart reading = tool_start(job, argv[0]);
      reading.out = ChildOutput::streamed;
      auto reader = spawn_child(reading, &error);
      if (!reader) throw std::runtime_error(error);
      children.push_back(std::make_unique<CopyChild>(reader->pid));
      ChildStart writing = tool_start(job, argv[1]);
      // The reading tar's output feeds the writing one directly. Were this process to keep its end
      // open, a reader whose writer had died would block on a full pipe instead of failing.
      writing.stdin_fd = reader->out_fd;
      auto writer = spawn_child(writing, &error);
      ::close(reader->out_fd);  // the pipe belongs to the two tars alone
      // The reader is already in `children`, so the handler below ends it.
      if (!writer) throw std::runtime_error(error);
      children.push_back(std::make_unique<CopyChild>(writer->pid));
      monitor = start_named_thread("FolderCopyMonitor", [&] { monitor_tar(job, done, stop); });
    } else {
      auto spawned = spawn_child(tool_start(job, cp_copy_argv(job.source, job.destination)), &error);
      if (!spawned) throw std::runtime_error(error);
      children.push_back(std::make_unique<CopyChild>(spawned->pid));
      monitor = start_named_thread("FolderCopyMonitor", [&] { monitor_cp(job, done, stop); });
    }

    CopyChild& last = *children.back();
    while (!last.poll()) {
      // Either thread may notice the cancel first.
      if (cancel_seen(job) || stop) {
        log_warning("Копирование прервано пользователем");
        // All children are signalled before any is waited for, so they shut down side by side;
        // each wait has its own grace.
        for (auto& child : children) child->terminate();
        for (auto& child : children) child->wait(grace);
        for (auto& child : children) child->kill();  // also what a quick leader left behind
        finish_monitor();
        result.end = FolderCopyResult::End::cancelled;
        return result;
      }
      std::this_thread::sleep_for(job.poll);
    }
    // The reading tar ends with the pipe once the writing one is gone.
    for (auto& child : children)
      if (!child->wait(60s)) child->kill();
    finish_monitor();
    result.exit_code = last.exit_code();
    result.end = result.exit_code == 0 ? FolderCopyResult::End::copied : FolderCopyResult::End::failed;
    return result;
  } catch (const std::exception& e) {
    // Reached when a tool could not be started or a later step threw; whatever was already running
    // is ended before the error is returned.
    for (auto& child : children) child->terminate();
    for (auto& child : children) child->end(2s);
    finish_monitor();
    result.end = FolderCopyResult::End::error;
    result.error = e.what();
    return result;
  }
}

}  // namespace qvt
