/*
 * Runs a private Xvfb server as a child in its own process group and learns from a pipe which
 * display number it took. The constructor leaves either a live pid with a display name, or an
 * error text and no pid; ok() tells the two apart. set_display_env() then swaps DISPLAY, and the
 * destructor puts it back before it stops the server.
 */
#include "support/window/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qvt::test {
namespace {

constexpr const char* XVFB = "/usr/bin/Xvfb";

// The negative pid signals the whole group, so processes the server started there get the signal
// too. SIGTERM has about 2 s (100 polls of 20 ms) to work before SIGKILL, and waitpid reaps the
// child so no zombie stays.
void stop_process(pid_t pid) {
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::string xvfb_unavailable_reason() {
  if (::access(XVFB, X_OK) != 0) return std::string(XVFB) + " is not installed";
  return {};
}

XvfbDisplay::XvfbDisplay(const std::string& screen) {
  error_ = xvfb_unavailable_reason();
  if (!error_.empty()) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // Spawned, not forked: the test program copies no page tables for it.
  // Without GLX the server starts in half the time (nothing here draws with
  // OpenGL; Wine's windows do without it), and the suite starts one for each
  // window test. Without resets it does not compile its keyboard map again
  // each time its last client leaves (a shell and xkbcomp each time).
  const char* argv[] = {XVFB,     "-displayfd", "3",           "-nolisten", "tcp", "-extension", "GLX",
                        "-noreset", "-screen",   "0",           screen.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
  ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // dup2 clears close-on-exec
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, XVFB, &actions, &attr, const_cast<char* const*>(argv), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so the text comes from rc, not errno.
  if (rc != 0) {
    error_ = std::string("spawn ") + XVFB + ": " + std::strerror(rc);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  ::setpgid(pid, pid);
  ::close(fds[1]);
  pid_ = pid;

  std::string got;
  // Fixed once, so short reads and interrupted polls cannot stretch the 30 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "Xvfb did not report a display within 30 s";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Our copy of the write end is closed by now, so a server that dies gives end of file here at
    // once.
    if (n <= 0) {
      error_ = "Xvfb exited before it reported a display";
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (!error_.empty()) {
    stop_process(pid_);
    pid_ = -1;
    return;
  }
  // "7\n" becomes ":7".
  display_ = ":" + got.substr(0, got.find('\n'));
}

XvfbDisplay::~XvfbDisplay() {
  if (env_changed_) {
    if (saved_display_) ::setenv("DISPLAY", saved_display_->c_str(), 1);
    else ::unsetenv("DISPLAY");
  }
  if (pid_ > 0) stop_process(pid_);
}

void XvfbDisplay::set_display_env() {
  if (!ok()) return;
  // Only the first call saves the old value; a second would save our own display. An unset DISPLAY
  // stays empty here, and the destructor then unsets it.
  if (!env_changed_) {
    if (const char* cur = std::getenv("DISPLAY")) saved_display_ = cur;
    env_changed_ = true;
  }
  ::setenv("DISPLAY", display_.c_str(), 1);
}

}  // namespace qvt::test
