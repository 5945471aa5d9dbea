/*
 * Starts child processes, exchanges data with them over pipes and ends them together with their
 * descendants. spawn_child prepares everything first, then starts a child that shares the
 * program's memory and reports over a pipe whether exec worked. ChildProcess owns the result:
 * wait_for alternates between reaping and pump, which feeds stdin and drains both outputs, so a
 * full pipe does not stall the child. run_streamed adds a time limit and cancellation to that
 * loop, while launch hands the bare pid to the caller.
 */
#include "core/process/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "core/log/print.h"
#include "core/process/proc_info.h"
#include "core/process/shared_memory_child.h"
#include "core/text/strings.h"

extern char** environ;

namespace qvt {
namespace {

// A kept stream that grows past 262144 bytes is cut to its last 131072. The distance between the
// two limits spares moving the tail at every read.
constexpr std::size_t OUTPUT_KEEP_MAX = 256 * 1024;
constexpr std::size_t OUTPUT_KEEP_TAIL = 128 * 1024;

// The reset to -1 makes a second close harmless; the old number may by then belong to another
// file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close on exec and with the object, so an early return from spawn_child leaks neither.
// An end that must live longer is swapped out of fd.
struct Pipe {
  int fd[2] = {-1, -1};
  bool open(std::string* error) {
    if (::pipe2(fd, O_CLOEXEC) == 0) return true;
    if (error) *error = std::strerror(errno);
    return false;
  }
  ~Pipe() {
    close_fd(fd[0]);
    close_fd(fd[1]);
  }
};

// Moves a descriptor above the standard three, so that a dup2 onto 0..2 in the
// child never meets a descriptor it still needs (or is a no-op that keeps
// close-on-exec).
bool above_std(int& fd, std::string* error) {
  if (fd < 0 || fd > 2) return true;
  // F_DUPFD_CLOEXEC picks the lowest free number from 3 up and sets close-on-exec on the copy.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  ::close(fd);
  fd = moved;
  return true;
}

std::vector<std::string> with_additions(std::vector<std::string> env, const std::vector<std::string>& extra_env) {
  for (const auto& extra : extra_env) {
    // The prefix includes the equals sign: PATH=/x removes an older PATH= entry but leaves
    // PATHS=/y. Replacing matters because a lookup takes the first match, and the old value would
    // win.
    const std::string prefix = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  return env;
}

// Searches the PATH of the environment meant for the new program, not the caller's own; an empty
// value counts as unset.
std::string path_of(const std::vector<std::string>& env) {
  auto path = env_get(env, "PATH");
  return path && !path->empty() ? *path : DEFAULT_PROGRAM_PATH;
}

// The program to execute for argv[0]; empty when it is not found.
std::string resolve_program(const std::string& name, const std::vector<std::string>& env) {
  // Passed on unchecked, so a missing file shows up as the errno of exec. In spawn_child a
  // relative name is resolved after the child's chdir, against working_dir when one is given.
  if (name.find('/') != std::string::npos) return name;
  return find_program(name, path_of(env));
}

// The null-terminated array that execve takes. The pointers lead into the strings of store, which
// must outlive this object and stay unchanged.
struct CStrings {
  std::vector<char*> ptrs;
  explicit CStrings(std::vector<std::string>& store) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  char** get() { return ptrs.data(); }
};

// A write to a pipe whose reader has gone must not end the program with
// SIGPIPE: while this lives the signal is blocked for the thread, and a
// pending one is taken back at the end.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_set_);
  }
  ~SigpipeBlock() {
    // pump tests the errno of its write after this object is gone, so the calls here must not
    // disturb it.
    const int saved = errno;
    timespec none{0, 0};
    // The zero timeout makes this a poll that returns at once when no SIGPIPE is pending. It has
    // to come before the mask is restored, or the pending signal would be delivered then.
    while (::sigtimedwait(&pipe_set_, nullptr, &none) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_set_, nullptr);
    errno = saved;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_set_, old_set_;
};

// What the child does before exec. It shares the program's memory (see
// shared_memory_child.h), so it reads this record and makes raw system calls,
// nothing else.
struct ChildSetup {
  const char* program;
  char** argv;
  char** envp;
  bool new_session;
  // A separate flag, since 0 is itself a valid umask.
  bool set_umask;
  mode_t umask;
  bool set_credentials;
  uid_t uid;
  gid_t gid;
  const gid_t* groups;
  std::size_t group_count;
  const char* working_dir;  // nullptr: the program's
  int std_fds[3];           // what becomes 0, 1, 2
  int report_fd;            // close-on-exec; gets errno when exec fails
  pid_t parent;             // the program, or 0 when the child outlives it
};

// The kernel's own layout of a signal action (x86_64 and most others).
struct KernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  // One bit per signal: 64 signals fill the 8 bytes this has on a 64-bit machine, the size passed
  // to rt_sigaction.
  unsigned long mask;
};

// Raw system calls return the negated errno, so a result of -2 is sent as 2, ENOENT. The parent
// reads that number from the pipe, and the exit code 127 goes unused there.
[[noreturn]] QVT_CHILD_CODE void child_fail(const ChildSetup& s, long result) {
  const int code = static_cast<int>(-result);
  raw_syscall(SYS_write, s.report_fd, reinterpret_cast<long>(&code), sizeof code);
  raw_exit(127);
}

// Runs up to exec and does not return. Steps whose failure would leave the child with the wrong
// account, folder or standard streams end in child_fail; the results of the signal, session, group
// and umask calls are ignored.
QVT_CHILD_CODE void child_main(const void* arg) {
  const ChildSetup& s = *static_cast<const ChildSetup*>(arg);
  long r;
  // The account first: a change of credentials clears the parent-death signal.
  // The bare calls change this child alone, never the program's threads.
  if (s.set_credentials) {
    // Groups, then gid, then uid: after setuid has given up root, the other two would be refused.
    if ((r = raw_syscall(SYS_setgroups, static_cast<long>(s.group_count), reinterpret_cast<long>(s.groups))) < 0 ||
        (r = raw_syscall(SYS_setgid, s.gid)) < 0 || (r = raw_syscall(SYS_setuid, s.uid)) < 0)
      child_fail(s, r);
  }
  if (s.parent != 0) {
    // Killed when the program ends; a program that ended before the setting
    // took hold has already handed the child to another parent.
    if ((r = raw_syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL)) < 0) child_fail(s, r);
    // Exits without a report, since the process that would read it has ended.
    if (raw_syscall(SYS_getppid) != s.parent) raw_exit(127);
  }
  // Handlers of the program are gone at exec anyway; ignored signals are not,
  // so every disposition goes back to the default before the mask is lifted.
  KernelSigaction dfl;
  dfl.handler = nullptr;  // SIG_DFL
  dfl.flags = 0;
  dfl.restorer = nullptr;
  dfl.mask = 0;
  // Signals run from 1 to 64; the kernel refuses to change SIGKILL and SIGSTOP.
  for (long sig = 1; sig < 65; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP)
      raw_syscall(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
  // Either way the child leads a group whose id is its own pid, which kill_process_tree relies on.
  if (s.new_session)
    raw_syscall(SYS_setsid);
  else
    raw_syscall(SYS_setpgid, 0, 0);
  if (s.set_umask) raw_syscall(SYS_umask, s.umask);
  if (s.working_dir && (r = raw_syscall(SYS_chdir, reinterpret_cast<long>(s.working_dir))) < 0) child_fail(s, r);
  // Flags of 0 leave the copy without close-on-exec, so 0, 1 and 2 survive exec while their
  // sources close. dup3 fails when source and target are equal, hence the sources at 3 or above.
  for (long target = 0; target < 3; ++target)
    if ((r = raw_syscall(SYS_dup3, s.std_fds[target], target, 0)) < 0) child_fail(s, r);
  const unsigned long none = 0;
  // Lifted last, so a signal that waited until now meets the default disposition and not a handler
  // of the program.
  raw_syscall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  r = raw_syscall(SYS_execve, reinterpret_cast<long>(s.program), reinterpret_cast<long>(s.argv),
                  reinterpret_cast<long>(s.envp));
  child_fail(s, r);
}

}  // namespace

// On success the caller owns the pid, which it must reap, and the pipe ends. On failure the guards
// close what was opened, and a child that had already started has been reaped.
std::optional<SpawnedChild> spawn_child(const ChildStart& request, std::string* error) {
  if (request.argv.empty() || request.argv[0].empty()) {
    if (error) *error = "пустая команда";
    return std::nullopt;
  }
  std::vector<std::string> env_store =
      with_additions(request.env ? *request.env : environment_entries(), request.extra_env);
  const std::string program = resolve_program(request.argv[0], env_store);
  if (program.empty()) {
    if (error) *error = "программа не найдена: " + request.argv[0];
    return std::nullopt;
  }
  // execve takes pointers to non-const characters, so the arguments are copied; the copies must
  // last until exec.
  std::vector<std::string> arg_store = request.argv;
  CStrings args(arg_store), envp(env_store);

  // A given descriptor takes precedence over a text or a pipe.
  const bool want_in = !request.stdin_fd && (request.stdin_text.has_value() || request.stdin_pipe);
  // to_stdout means something for stderr alone; for stdout it counts as discarded.
  const bool want_out = request.out != ChildOutput::discarded && request.out != ChildOutput::to_stdout;
  const bool want_err = request.err == ChildOutput::captured || request.err == ChildOutput::streamed;
  Pipe in, out, err, report;
  if ((want_in && !in.open(error)) || (want_out && !out.open(error)) || (want_err && !err.open(error)) ||
      !report.open(error))
    return std::nullopt;
  int null_fd = -1;
  // Streams without a source get /dev/null. Left closed, their numbers would go to the first files
  // the new program opens.
  if (!want_in || !want_out || !want_err) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
      if (error) *error = std::string("/dev/null: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  // Holds a reference, not the number, so it closes the descriptor that above_std may have put in
  // its place.
  struct NullFd {
    int& fd;
    ~NullFd() { close_fd(fd); }
  } null_guard{null_fd};
  int given_in = -1;
  if (request.stdin_fd) {
    // A duplicate leaves the caller's descriptor open and in its ownership, and starts at 3 like
    // the others.
    given_in = ::fcntl(*request.stdin_fd, F_DUPFD_CLOEXEC, 3);
    if (given_in < 0) {
      if (error) *error = std::string("stdin: ") + std::strerror(errno);
      return std::nullopt;
    }
  }
  NullFd given_guard{given_in};
  // If null_fd were 0 and meant for stdout, filling 0 with the stdin pipe would destroy it before
  // it was copied to 1.
  for (int* fd : {&in.fd[0], &out.fd[1], &err.fd[1], &null_fd, &report.fd[1]})
    if (!above_std(*fd, error)) return std::nullopt;

  ChildSetup setup{};
  setup.program = program.c_str();
  setup.argv = args.get();
  setup.envp = envp.get();
  setup.new_session = request.group == ChildGroup::new_session;
  setup.set_umask = request.umask.has_value();
  setup.umask = request.umask.value_or(0);
  if (request.credentials) {
    setup.set_credentials = true;
    setup.uid = request.credentials->uid;
    setup.gid = request.credentials->gid;
    // Points into the request, which stays in place because this function waits for the report
    // before it returns.
    setup.groups = request.credentials->groups.data();
    setup.group_count = request.credentials->groups.size();
  }
  setup.working_dir = request.working_dir ? request.working_dir->c_str() : nullptr;
  setup.std_fds[0] = given_in >= 0 ? given_in : want_in ? in.fd[0] : null_fd;
  setup.std_fds[1] = want_out ? out.fd[1] : null_fd;
  // to_stdout reuses the source chosen for stdout, pipe or /dev/null, so both streams arrive mixed
  // in one pipe.
  setup.std_fds[2] = want_err ? err.fd[1] : request.err == ChildOutput::to_stdout ? setup.std_fds[1] : null_fd;
  setup.report_fd = report.fd[1];
  setup.parent = request.outlives_program ? 0 : ::getpid();

  // No handler of the program may run in the child before exec: every signal
  // stays blocked until the child has put the dispositions back.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = start_shared_memory_child(child_main, &setup);
  // Kept before the mask is restored, because a handler that runs at that moment may change errno.
  const int start_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    if (error) *error = std::string("clone: ") + std::strerror(start_errno);
    return std::nullopt;
  }
  if (request.group == ChildGroup::process_group) ::setpgid(pid, pid);  // either side may be first
  // The program's copies of the child's ends must go: while one write end stays open here, reading
  // the output or the report would not meet its end of file.
  close_fd(in.fd[0]);
  close_fd(out.fd[1]);
  close_fd(err.fd[1]);
  close_fd(report.fd[1]);

  // The report pipe closes at a successful exec; an errno arrives when it failed.
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(report.fd[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  // The child sent an errno, for example 2 for a missing program, and then exited. It is reaped
  // here so that no zombie remains.
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (error) *error = request.argv[0] + ": " + std::strerror(exec_errno);
    return std::nullopt;
  }
  SpawnedChild child;
  child.pid = pid;
  // Taken out of the Pipe objects, whose destructors would otherwise close them on return.
  std::swap(child.in_fd, in.fd[1]);
  std::swap(child.out_fd, out.fd[0]);
  std::swap(child.err_fd, err.fd[0]);
  return child;
}

// exit(3) gives 3 and death by SIGKILL gives -9, so a negative value points to a signal. A status
// that is neither gives -1.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

namespace {

// The request without its stdin text (a password, perhaps, that is not to be
// copied around): a pipe stands for it.
ChildStart shape_of(const ChildStart& request) {
  // Copied field by field: a field added to ChildStart has no effect in start and launch until it
  // is added here too.
  ChildStart shape;
  shape.argv = request.argv;
  shape.extra_env = request.extra_env;
  shape.env = request.env;
  shape.group = request.group;
  shape.out = request.out;
  shape.err = request.err;
  // Set from the text alone, so in start and launch a valid in_fd implies that stdin_text has a
  // value and may be dereferenced.
  shape.stdin_pipe = request.stdin_text.has_value();
  shape.stdin_fd = request.stdin_fd;
  shape.umask = request.umask;
  shape.outlives_program = request.outlives_program;
  shape.credentials = request.credentials;
  shape.working_dir = request.working_dir;
  return shape;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const ChildStart& request, std::string* error) {
  ChildStart shape = shape_of(request);
  // A streamed output needs the same pipe as a captured one; the difference is made later, in
  // pump, by out_lines_.
  if (shape.out == ChildOutput::streamed) shape.out = ChildOutput::captured;
  if (shape.err == ChildOutput::streamed) shape.err = ChildOutput::captured;
  auto spawned = spawn_child(shape, error);
  if (!spawned) return std::nullopt;
  ChildProcess child;
  child.pid_ = spawned->pid;
  child.out_fd_ = spawned->out_fd;
  child.err_fd_ = spawned->err_fd;
  child.in_fd_ = spawned->in_fd;
  if (child.in_fd_ >= 0) {
    // Kept for pump to write in pieces. The pipe becomes non-blocking, so a child that does not
    // read its input cannot hold up the draining of its output.
    child.in_ = *request.stdin_text;
    ::fcntl(child.in_fd_, F_SETFL, ::fcntl(child.in_fd_, F_GETFL) | O_NONBLOCK);
    // An empty text still means end of file for a child that reads stdin.
    if (child.in_.empty()) child.close_stdin();
  }
  return child;
}

// Leaves no owner behind: the caller gets the pid, or -1, and with it the task of reaping. Both
// outputs are discarded because nobody would drain their pipes.
pid_t ChildProcess::launch(const ChildStart& request, std::string* error) {
  ChildStart shape = shape_of(request);
  shape.out = ChildOutput::discarded;
  shape.err = ChildOutput::discarded;
  auto spawned = spawn_child(shape, error);
  if (!spawned) return -1;
  if (spawned->in_fd >= 0) {
    {
      SigpipeBlock no_sigpipe;
      write_all(spawned->in_fd, *request.stdin_text);  // a child that stops reading early is no failure here
    }
    close_fd(spawned->in_fd);
  }
  return spawned->pid;
}

// The source is left with no pid, no descriptors and exited_ set, so its destructor neither kills
// the child nor closes what this object now owns.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), in_fd_(o.in_fd_), out_fd_(o.out_fd_), err_fd_(o.err_fd_), in_(std::move(o.in_)),
      in_written_(o.in_written_), exited_(o.exited_), exit_code_(o.exit_code_), out_(std::move(o.out_)),
      err_(std::move(o.err_)), out_lines_(std::move(o.out_lines_)), partial_line_(std::move(o.partial_line_)) {
  o.pid_ = -1;
  o.in_fd_ = o.out_fd_ = o.err_fd_ = -1;
  o.exited_ = true;
}

// Dropping the object ends a running child and its descendants. This can block for the grace
// period and then for the wait that reaps the child.
ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exited_) {
    kill_process_tree();
    ensure_process_terminated();
  }
  close_stdin();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ChildProcess::close_stdin() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
  // clear() alone would leave the bytes in the string's memory, so they are overwritten first.
  if (!in_.empty()) ::explicit_bzero(in_.data(), in_.size());  // it may have been a password
  in_.clear();
}

void ChildProcess::pump(int timeout_ms) {
  pollfd fds[3];
  int n = 0;
  if (in_fd_ >= 0) fds[n++] = {in_fd_, POLLOUT, 0};
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  // With the pipes closed there is nothing to poll; the sleep keeps wait_for from spinning until
  // the child exits.
  if (n == 0) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  // A timeout and an interrupted poll end the round alike; the loop in wait_for tries again.
  if (::poll(fds, n, timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // POLLHUP and POLLERR arrive unasked. The read or write below then finds the end or the error
    // and closes the descriptor; if skipped, they would make poll return at once in every round.
    if (!(fds[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
    if (fds[i].fd == in_fd_) {
      ssize_t put;
      {
        SigpipeBlock no_sigpipe;
        // May take part of the text: of 100000 bytes with 65536 written, the next round goes on
        // with the remaining 34464.
        put = ::write(in_fd_, in_.data() + in_written_, in_.size() - in_written_);
      }
      if (put > 0) in_written_ += static_cast<std::size_t>(put);
      // EINTR and EAGAIN leave the rest for a later round; another error, such as EPIPE, ends the
      // input without failing the run.
      if (in_written_ >= in_.size() || (put < 0 && errno != EINTR && errno != EAGAIN)) close_stdin();
      continue;
    }
    char buf[8192];
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
    std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
    // With a line callback stdout goes out line by line and out_ stays empty.
    if (got > 0 && fds[i].fd == out_fd_ && out_lines_) {
      hand_out(buf, static_cast<std::size_t>(got));
    } else if (got > 0) {
      sink.append(buf, static_cast<size_t>(got));
      if (sink.size() > OUTPUT_KEEP_MAX) sink.erase(0, sink.size() - OUTPUT_KEEP_TAIL);
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      ::close(fd);
      fd = -1;
    }
  }
}

// Passes on complete lines without their newline. A read of ab, newline, cd hands out ab and keeps
// cd for the next read; run_streamed delivers a rest left at the end.
void ChildProcess::hand_out(const char* data, std::size_t size) {
  partial_line_.append(data, size);
  std::size_t start = 0;
  // One buffer for the lines of this read: a long output allocates per read,
  // not per line.
  std::string line;
  for (std::size_t end; (end = partial_line_.find('\n', start)) != std::string::npos; start = end + 1) {
    line.assign(partial_line_, start, end - start);
    out_lines_(line);
  }
  // start is just past the last newline, or 0 when there was none and the whole text stays.
  partial_line_.erase(0, start);
}

void ChildProcess::reap() {
  // Once reaped, the pid may be given to another process, so it is not waited for again.
  if (exited_ || pid_ <= 0) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    exit_code_ = exit_code_of(status);
  } else if (r < 0 && errno == ECHILD) {
    // The child was reaped elsewhere or SIGCHLD is ignored; its status is lost and exit_code_
    // keeps its earlier value.
    exited_ = true;
  }
}

// True once the child has exited and its pipes have been drained, false when the time ran out
// first. A wait of 0 reaps once and returns without polling.
bool ChildProcess::wait_for(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    reap();
    if (exited_) {
      close_stdin();
      // What is left in the pipes; a grandchild holding them open is not waited for.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < until) pump(50);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // An exit does not by itself wake poll while a grandchild holds the pipes, so slices of at
    // most 50 ms bring the loop back to reap.
    pump(static_cast<int>(std::min<long long>(left.count(), 50)));
  }
}

void ChildProcess::kill_process_tree(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || exited_) return;
  // Found before anything ends: once the child is gone its descendants no
  // longer hang below it.
  // Each one is also signalled by its pid: one that leaves its group for a
  // session of its own after the listing (setsid just as the time runs out)
  // escapes the groups' signals.
  std::set<pid_t> groups;
  std::vector<pid_t> descendants;
  const pid_t own_group = ::getpgrp();
  for (const auto& p : list_descendants(pid_)) {
    descendants.push_back(p.pid);
    // killpg with 1 would reach every process the program may signal, and its own group would
    // include the program. The child's group is signalled separately.
    if (p.pgid > 1 && p.pgid != pid_ && p.pgid != own_group) groups.insert(p.pgid);
  }
  auto signal_all = [&](int sig) {
    for (pid_t group : groups) ::killpg(group, sig);
    // Skipped once the child is reaped, since its pid may have a new owner. When the group cannot
    // be signalled, the child alone is.
    if (!exited_ && ::killpg(pid_, sig) != 0) ::kill(pid_, sig);
    for (pid_t pid : descendants) ::kill(pid, sig);  // a gone one is skipped by the kernel
  };
  signal_all(SIGTERM);
  wait_for(grace);
  // Sent even if the child ended within the grace period, for descendants that ignored SIGTERM.
  signal_all(SIGKILL);
}

bool ChildProcess::ensure_process_terminated(std::chrono::milliseconds max_wait) {
  auto deadline = std::chrono::steady_clock::now() + max_wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (wait_for(std::chrono::milliseconds(100))) return true;
  }
  // A last look after the deadline, and the only one when max_wait is zero.
  if (wait_for(std::chrono::milliseconds(0))) return true;
  log_warning("Процесс не завершился после killpg за " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(max_wait).count()) + " секунд");
  return false;
}

namespace {

// A clock given in limits governs the timeout alone; wait_for measures its intervals with
// steady_clock.
std::chrono::steady_clock::time_point now_of(const ChildLimits& limits) {
  return limits.now ? limits.now() : std::chrono::steady_clock::now();
}

}  // namespace

ChildRun ChildProcess::run(const ChildStart& request, const ChildLimits& limits) {
  return run_streamed(request, limits, {});
}

// on_line runs on the calling thread, from inside wait_for, and may still be called while the
// child is being ended.
ChildRun ChildProcess::run_streamed(const ChildStart& request, const ChildLimits& limits,
                                    const std::function<void(const std::string& line)>& on_line) {
  ChildRun run;
  auto child = ChildProcess::start(request, &run.error);
  if (!child) return run;
  // Set before the first wait_for, so no output is read without the callback.
  child->out_lines_ = on_line;
  // A timeout of zero or less means no limit.
  const bool limited = limits.timeout.count() > 0;
  const auto deadline = now_of(limits) + limits.timeout;
  run.end = ChildRun::End::exited;
  while (!child->wait_for(limits.poll_interval)) {
    // Looked at between waits, so the reaction takes up to about one poll_interval. Cancellation
    // wins when the time has run out as well.
    if (limits.cancelled && limits.cancelled()) {
      run.end = ChildRun::End::cancelled;
    } else if (limited && now_of(limits) >= deadline) {
      run.end = ChildRun::End::timed_out;
      // Cut to whole seconds: 1500 ms reads as 1.
      run.error = "таймаут " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.timeout).count()) + " сек";
    } else {
      continue;
    }
    child->kill_process_tree();
    child->ensure_process_terminated();
    break;
  }
  // After a cancellation or a timeout the code would describe the kill, so it is not taken over.
  if (run.exited()) run.exit_code = child->exit_code();
  if (on_line && !child->partial_line_.empty()) on_line(child->partial_line_);
  run.out = child->out();
  run.err = child->err();
  return run;
}

ChildRun ChildProcess::run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                           const std::vector<std::string>& extra_env) {
  ChildStart request;
  request.argv = argv;
  request.extra_env = extra_env;
  ChildLimits limits;
  limits.timeout = timeout;
  return run(request, limits);
}

// Returns only on failure. The process keeps its pid, and descriptors without close-on-exec pass
// to the new program.
bool exec_replace(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                  std::string* error) {
  if (argv.empty() || argv[0].empty()) {
    if (error) *error = "пустая команда";
    return false;
  }
  std::vector<std::string> env_store = env ? *env : environment_entries();
  const std::string program = resolve_program(argv[0], env_store);
  if (program.empty()) {
    if (error) *error = "программа не найдена: " + argv[0];
    return false;
  }
  std::vector<std::string> arg_store = argv;
  CStrings args(arg_store), envp(env_store);
  ::execve(program.c_str(), args.get(), envp.get());
  if (error) *error = std::strerror(errno);
  return false;
}

std::string find_program(const std::string& name, const std::string& path_value) {
  if (name.empty()) return {};
  auto runnable = [](const std::string& file) {
    struct stat st {};
    // The regular-file test is needed because X_OK also holds for a folder that may be searched.
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return runnable(name) ? name : std::string();
  std::size_t start = 0;
  while (start <= path_value.size()) {
    // For /a::/b the parts end at 2, 3 and 6. The empty one in the middle is skipped, so it does
    // not stand for the current folder as it would in a shell.
    const std::size_t end = std::min(path_value.find(':', start), path_value.size());
    if (end > start) {
      std::string candidate = path_value.substr(start, end - start) + "/" + name;
      if (runnable(candidate)) return candidate;
    }
    start = end + 1;
  }
  return {};
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path && *path ? path : DEFAULT_PROGRAM_PATH);
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> env;
  // environ may be null, for instance after clearenv; the list is then empty.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Works on its own copy and returns it. Older entries of the name are removed first, so one
// remains, at the end of the list.
std::vector<std::string> env_set(std::vector<std::string> env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + value);
  return env;
}

// The first match wins. A variable set to nothing gives an empty string, which differs from a
// missing one.
std::optional<std::string> env_get(const std::vector<std::string>& env, const std::string& name) {
  std::string prefix = name + "=";
  for (const auto& e : env)
    if (e.starts_with(prefix)) return e.substr(prefix.size());
  return std::nullopt;
}

}  // namespace qvt
