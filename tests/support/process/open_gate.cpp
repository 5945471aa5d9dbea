/*
 * A watcher thread receives a permission event for each open of a marked file and either answers
 * it at once or parks its descriptor in `held_`. The opener stays blocked until that descriptor is
 * answered through `allow`, which also closes it. `held_` is shared with the calling thread under
 * `mutex_`, and its keys are resolved paths on both sides.
 */
#include "support/process/open_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qvt::test {

namespace fs = std::filesystem;

namespace {

// Resolves symbolic links so that the key equals the one read from the event's descriptor; a path
// that cannot be resolved is used as given.
std::string real_path(const fs::path& file) {
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  return ec ? file.string() : real.string();
}

std::string path_of_fd(int fd) {
  std::error_code ec;
  const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::string() : target.string();
}

}  // namespace

OpenGate::OpenGate(const std::vector<fs::path>& files) {
  // Permission events need a content class; the plain notification class cannot ask for them.
  fan_fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fan_fd_ < 0) {
    why_ = std::string("fanotify_init: ") + std::strerror(errno);
    return;
  }
  for (const auto& file : files) {
    if (::fanotify_mark(fan_fd_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
      why_ = "fanotify_mark " + file.string() + ": " + std::strerror(errno);
      ::close(fan_fd_);
      // Makes `available()` false, and returning here means no watcher is started.
      fan_fd_ = -1;
      return;
    }
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  watcher_ = std::thread([this] { watch(); });
}

OpenGate::~OpenGate() {
  if (watcher_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    // The watcher must be gone before the map is emptied, or it could park another open
    // afterwards.
    watcher_.join();
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, fd] : held_) allow(fd);
    held_.clear();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (fan_fd_ >= 0) ::close(fan_fd_);  // the kernel lets anything still waiting go
}

void OpenGate::allow(int event_fd) {
  fanotify_response response{};
  response.fd = event_fd;
  response.response = FAN_ALLOW;
  (void)!::write(fan_fd_, &response, sizeof response);
  ::close(event_fd);
}

void OpenGate::watch() {
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    // The poll has no time limit, so the eventfd is what wakes the thread when the gate is
    // destroyed.
    pollfd fds[2] = {{fan_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    const ssize_t got = ::read(fan_fd_, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
      // An event without a descriptor, such as a queue overflow, has nothing to answer.
      if (event->fd < 0) continue;
      // Opens by the test process itself are let through, or it would block on its own gate.
      if (!(event->mask & FAN_OPEN_PERM) || event->pid == ::getpid()) {
        allow(event->fd);
        continue;
      }
      std::lock_guard lock(mutex_);
      const std::string path = path_of_fd(event->fd);
      auto it = held_.find(path);
      // The map keeps one descriptor per path; overwriting the older one unanswered would leave
      // its opener blocked.
      if (it != held_.end()) allow(it->second);  // an older open of the same file goes on
      held_[path] = event->fd;
    }
  }
}

bool OpenGate::held(const fs::path& file) {
  const std::string path = real_path(file);
  std::lock_guard lock(mutex_);
  return held_.count(path) > 0;
}

// Acts only on an open that is held now: calling it earlier does nothing, and the next open is
// held again.
void OpenGate::release(const fs::path& file) {
  const std::string path = real_path(file);
  std::lock_guard lock(mutex_);
  auto it = held_.find(path);
  if (it == held_.end()) return;
  allow(it->second);
  held_.erase(it);
}

}  // namespace qvt::test
