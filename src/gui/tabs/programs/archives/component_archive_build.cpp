#include "gui/tabs/programs/archives/component_archive_build.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "gui/tabs/programs/archives/component_archive_files.h"
#include "core/platform/permissions.h"
#include "core/text/strings.h"
#include "core/text/text_case.h"
#include "core/text/text_format.h"

namespace qvt {

namespace {

namespace fs = std::filesystem;

constexpr const char* CANCEL_TEXT = "Операция отменена пользователем.";
constexpr int MAX_PERCENT_WHILE_RUNNING = 95;
constexpr auto STOP_GRACE = std::chrono::seconds(5);
constexpr auto READER_GRACE = std::chrono::milliseconds(1500);

bool archive_build_starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

struct OwnedFd {
  int fd = -1;
  OwnedFd() = default;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A file made by mkostemp (0600, never an existing path or link), deleted
// with this object unless it was kept.
struct TempFile {
  std::string path;
  OwnedFd file;
  bool keep = false;
  bool make(const std::string& pattern) {
    std::string name = pattern;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return false;
    path = name;
    file.fd = fd;
    return true;
  }
  ~TempFile() {
    file.reset();
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

std::string errno_text(int error) { return std::strerror(error); }

// The program's environment without the variables that add options to tar
// or gzip behind the argument list.
std::vector<std::string> tar_environment() {
  std::vector<std::string> env;
  for (auto& entry : environment_entries())
    if (!archive_build_starts_with(entry, "GZIP=") && !archive_build_starts_with(entry, "TAR_OPTIONS=")) env.push_back(std::move(entry));
  return env;
}

// Reaps `pid` within `limit`; true once it has ended.
bool reap_within(pid_t pid, std::chrono::milliseconds limit, int* status) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t got = ::waitpid(pid, status, WNOHANG);
    if (got == pid || (got < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// tar and what it started (gzip) share its session: SIGTERM to all (woken
// if stopped), SIGKILL after the grace, then reaped.
void stop_tar(pid_t pid) {
  ::kill(-pid, SIGTERM);
  ::kill(-pid, SIGCONT);
  int status = 0;
  if (!reap_within(pid, STOP_GRACE, &status)) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::kill(-pid, SIGKILL);  // a compressor left behind
}

// The two readers of tar's streams: the archive bytes into the temporary
// file, the listing and messages into the progress record.
class TarReaders {
 public:
  TarReaders(int out_fd, int err_fd, int archive_fd, TarProgressRecord& record)
      : out_fd_(out_fd), err_fd_(err_fd), archive_fd_(archive_fd), record_(record) {
    out_thread_ = std::thread([this] { copy_archive(); });
    err_thread_ = std::thread([this] { read_lines(); });
  }
  ~TarReaders() { join(); }

  // Waits until both streams have ended or `limit` passed, or `stop` says so.
  bool wait_done(std::chrono::milliseconds limit, const std::function<bool()>& stop = {}) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, limit, [&] { return finished_ == 2 || (stop && stop()); }) && finished_ == 2;
  }
  void join() {
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }
  // The errno of a failed write into the archive file, 0 when none.
  int write_error() const {
    std::lock_guard lock(mutex_);
    return write_error_;
  }

 private:
  void finish() {
    std::lock_guard lock(mutex_);
    ++finished_;
    done_.notify_all();
  }
  void copy_archive() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t got = ::read(out_fd_.fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (!write_all(archive_fd_, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) {
        std::lock_guard lock(mutex_);
        write_error_ = errno ? errno : EIO;
        break;  // closing the pipe ends tar with a write error of its own
      }
    }
    out_fd_.reset();
    finish();
  }
  void read_lines() {
    std::vector<char> buffer(1 << 14);
    std::string pending;
    for (;;) {
      const ssize_t got = ::read(err_fd_.fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(buffer.data(), static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        record_.take_line(std::string_view(pending).substr(start, end - start));
      pending.erase(0, start);
    }
    if (!pending.empty()) record_.take_line(pending);
    err_fd_.reset();
    finish();
  }

  OwnedFd out_fd_, err_fd_;
  int archive_fd_;
  TarProgressRecord& record_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  int finished_ = 0;
  int write_error_ = 0;
  std::thread out_thread_, err_thread_;
};

ComponentArchiveOutcome failure(std::string error) {
  ComponentArchiveOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

}  // namespace

void TarProgressRecord::take_line(std::string_view raw) {
  const std::string line = trim(raw);
  if (line.empty()) return;
  const std::string head = to_lower_ascii(std::string_view(line).substr(0, 5));
  std::lock_guard lock(mutex_);
  if (archive_build_starts_with(head, "tar:")) {
    state_.last_message = line;
    return;
  }
  if (archive_build_starts_with(head, "gzip:")) return;
  if (!seen_.insert(line).second) return;
  ++state_.processed;
  state_.last_entry = line;
}

TarProgressRecord::Snapshot TarProgressRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

ComponentArchivePoll component_archive_poll_text(const TarProgressRecord::Snapshot& seen, std::size_t total,
                                                 std::uintmax_t archive_bytes) {
  const std::size_t processed = std::min(seen.processed, total);
  const int percent =
      total == 0 ? 0 : std::min<int>(MAX_PERCENT_WHILE_RUNNING, static_cast<int>(processed * 100 / total));
  const std::string pair = format_count_pair(processed, total, true, percent);
  ComponentArchivePoll poll;
  poll.percent = percent;
  poll.stage = "Архивация компонента  Файлы: " + pair;
  poll.details = "Файлы: " + pair + ", размер: " + format_size(archive_bytes, "ru");
  if (!seen.last_entry.empty()) {
    const auto slash = seen.last_entry.rfind('/');
    poll.details += " | " + (slash == std::string::npos ? seen.last_entry : seen.last_entry.substr(slash + 1));
  }
  return poll;
}

std::vector<std::string> component_archive_tar_args(const std::string& prefix, int level) {
  std::vector<std::string> args = {"--create",        "--verbose", "--file=-", "--directory=" + prefix,
                                   "--no-recursion", "--null",    "--verbatim-files-from", "--files-from=-"};
  if (level > 0) args.push_back("--use-compress-program=gzip -" + std::to_string(std::clamp(level, 1, 9)));
  return args;
}

ComponentArchiveOutcome build_component_archive(const ComponentArchiveJob& job) {
  auto report = [&](const std::string& stage, int percent, const std::string& details) {
    if (job.report) job.report(stage, percent, details);
  };
  // The files.
  const ComponentArchiveFiles files =
      _collect_component_archive_relative_files(job.prefix, job.include_patterns, job.exclude_patterns);
  if (files.relative_paths.empty())
    return failure("Не найдено файлов для архивации по правилам компонента '" + job.name + "'.");
  if (job.files_collected) job.files_collected();
  const std::size_t total = files.relative_paths.size();

  // The archive's folder, handed to the real user (not its contents).
  const fs::path archive(job.archive_path);
  const std::string folder = archive.parent_path().empty() ? "." : archive.parent_path().string();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failure("Не удалось создать каталог архива " + folder + ": " + ec.message());
  fix_permissions(folder);

  // The progress bar shows the file count.
  report("Подготовка архива компонента...", 5, job.name + ": " + format_count(total) + " файлов");

  // The list: NUL-separated, so no name can end early or read as an option.
  TempFile list;
  if (!list.make((fs::temp_directory_path(ec) / "qvt-component-list-XXXXXX").string()))
    return failure("Не удалось создать список файлов: " + errno_text(errno));
  std::string names;
  for (const auto& rel : files.relative_paths) names.append(rel).push_back('\0');
  if (!write_all(list.file.fd, names) || ::lseek(list.file.fd, 0, SEEK_SET) != 0)
    return failure("Не удалось записать список файлов: " + errno_text(errno));

  TempFile part;
  if (!part.make(folder + "/." + archive.filename().string() + ".qvt-part-XXXXXX"))
    return failure("Не удалось создать временный файл архива в " + folder + ": " + errno_text(errno));

  // tar, with its compressor, writing into the part file.
  ChildStart start;
  start.argv = {job.tar_program.empty() ? std::string("tar") : job.tar_program};
  for (auto& arg : component_archive_tar_args(job.prefix, job.level)) start.argv.push_back(std::move(arg));
  start.env = tar_environment();
  start.stdin_fd = list.file.fd;
  start.out = ChildOutput::streamed;
  start.err = ChildOutput::streamed;
  start.credentials = job.reader;
  start.working_dir = "/";
  std::string spawn_error;
  const auto child = spawn_child(start, &spawn_error);
  if (!child) return failure("Не удалось запустить tar: " + spawn_error);
  const pid_t pid = child->pid;
  if (child->in_fd >= 0) ::close(child->in_fd);
  if (job.tar_started) job.tar_started(pid);

  // The readers.
  TarProgressRecord record;
  TarReaders readers(child->out_fd, child->err_fd, part.file.fd, record);
  bool reaped = false;
  int status = 0;
  struct TarGuard {  // a tar still running when this function leaves is stopped
    pid_t pid;
    bool& reaped;
    ~TarGuard() {
      if (!reaped) stop_tar(pid);
    }
  } guard{pid, reaped};

  // Poll until both streams have ended (tar and its compressor are done).
  const auto cancelled = [&] { return job.cancelled && job.cancelled(); };
  for (;;) {
    if (cancelled()) {
      stop_tar(pid);
      reaped = true;
      readers.join();
      return failure(CANCEL_TEXT);
    }
    struct stat st {};
    const std::uintmax_t size = ::fstat(part.file.fd, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    const ComponentArchivePoll poll = component_archive_poll_text(record.snapshot(), total, size);
    report(poll.stage, poll.percent, poll.details);
    if (readers.wait_done(job.poll, cancelled)) break;
  }
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  reaped = true;
  // Streams that stay open after tar (a stray compressor) are ended.
  if (!readers.wait_done(READER_GRACE)) ::kill(-pid, SIGKILL);
  readers.join();

  // A failed write, a failed tar or an empty file leaves the archive as it was.
  if (const int error = readers.write_error())
    return failure("Не удалось записать архив " + job.archive_path + ": " + errno_text(error));
  if (exit_code_of(status) != 0) {
    const std::string message = record.snapshot().last_message;
    return failure(message.empty() ? "Команда tar завершилась с ошибкой."
                                   : "Команда tar завершилась с ошибкой: " + message);
  }
  struct stat st {};
  if (::fstat(part.file.fd, &st) != 0 || st.st_size <= 0) return failure("Файл архива не создан или пуст.");

  // The whole file replaces the archive, then goes to the real user.
  if (::fsync(part.file.fd) != 0 || ::fchmod(part.file.fd, 0644) != 0)
    return failure("Не удалось записать архив " + job.archive_path + ": " + errno_text(errno));
  if (::rename(part.path.c_str(), job.archive_path.c_str()) != 0)
    return failure("Не удалось заменить архив " + job.archive_path + ": " + errno_text(errno));
  part.keep = true;
  fix_permissions(job.archive_path);
  ComponentArchiveOutcome outcome;
  outcome.ok = true;
  outcome.files = total;
  outcome.size = static_cast<std::uintmax_t>(st.st_size);
  return outcome;
}

}  // namespace qvt
