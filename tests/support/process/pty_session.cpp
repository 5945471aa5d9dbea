/*
 * Forks a child onto a new pseudo-terminal and plays the person at the keyboard through the master
 * side. There is no reader thread: output reaches `screen_` only when a method calls `drain`, so
 * the waiting methods drain on every try.
 */
#include "support/process/pty_session.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/process/subprocess.h"

namespace qvt::test {

PtySession::PtySession(const std::function<int()>& body) {
  int slave = -1;
  if (::openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
  // The child needs a new session before it can take the slave as its controlling terminal, which
  // is what makes Ctrl+C and hang-up reach it as signals.
  pid_ = fork_child([&]() -> int {
    ::close(master_);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd : {0, 1, 2}) ::dup2(slave, fd);
    // If the slave already was descriptor 0, 1 or 2, closing it would take away a standard stream.
    if (slave > 2) ::close(slave);
    return body();
  });
  ::close(slave);
}

PtySession::~PtySession() {
  // Reaps a child that has already ended; -1 means it has not, so it is killed.
  if (pid_ > 0 && finish(std::chrono::milliseconds(0)) == -1) {
    ::kill(pid_, SIGKILL);
    wait_exit_code(pid_);
  }
  if (master_ >= 0) ::close(master_);
}

void PtySession::drain(int timeout_ms) {
  if (master_ < 0) return;
  pollfd p{master_, POLLIN, 0};
  while (::poll(&p, 1, timeout_ms) > 0) {
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;  // EIO once the child has closed the terminal
    screen_.append(buf, static_cast<size_t>(n));
    // Only the first poll waits; later ones just take what is already there.
    timeout_ms = 0;
  }
}

bool PtySession::wait_for(const std::string& text, int count, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        drain(20);
        int seen = 0;
        // Counts from the start of everything shown, without overlaps: "aa" occurs twice in
        // "aaaa". Echoed input counts too.
        for (auto at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + text.size())) ++seen;
        return seen >= count;
      },
      limit);
}

bool PtySession::wait_for_echo_off(std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        drain(0);
        termios now{};
        return ::tcgetattr(master_, &now) == 0 && (now.c_lflag & ECHO) == 0;
      },
      limit);
}

void PtySession::type_line(const std::string& line) {
  const std::string typed = line + "\n";
  (void)!::write(master_, typed.data(), typed.size());
}

void PtySession::end_input() {
  const char eof = 4;
  (void)!::write(master_, &eof, 1);
}

void PtySession::interrupt() {
  const char ctrl_c = 3;
  (void)!::write(master_, &ctrl_c, 1);
}

void PtySession::hang_up() {
  // Saves what the child has shown so far, as it cannot be read once the master is closed.
  drain(0);
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

int PtySession::finish(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int code = -1;
  const bool ended = wait_until(
      [&] {
        // Keeps reading while it waits, since a child blocked on a full terminal would never end.
        drain(10);
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r != pid_) return false;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  // `pid_` stays set after a time-out, so a later call can wait again and the destructor still
  // ends the child.
  if (!ended) return -1;
  drain(0);
  // The child is reaped, so its pid must not be waited for or signalled again.
  pid_ = -1;
  return code;
}

const std::string& PtySession::screen() {
  drain(0);
  return screen_;
}

}  // namespace qvt::test
