// The watch over a child transfer. Here the test itself grows the PartFile, so
// the limit is measured against growth it controls, not against how fast a
// real tool starts on a loaded machine.
#include "core/transfer/download_transport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/base/state.h"
#include "core/process/child_process.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child that runs until released: it waits for one byte on a FIFO.
class HeldChild {
 public:
  HeldChild(const fs::path& dir, const std::string& name)
      : fifo_(make_fifo(dir / name)), child_(ChildProcess::start({"head", "-c", "1", fifo_.string()}, {}, &error_)) {
    EXPECT_TRUE(child_) << error_;
    pid_ = child_ ? child_->pid() : -1;
  }
  ~HeldChild() { release(); }
  ChildProcess& child() { return *child_; }
  pid_t pid() const { return pid_; }
  // Lets the child end, once it has the FIFO open; a child already ended
  // needs nothing.
  void release() {
    if (released_.exchange(true) || pid_ < 0) return;
    int fd = -1;
    test::wait_until([&] {
      fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0 || test::process_ended(pid_);
    });
    if (fd < 0) return;
    [[maybe_unused]] auto n = ::write(fd, "x", 1);
    ::close(fd);
  }

 private:
  static fs::path make_fifo(const fs::path& path) {
    ::mkfifo(path.c_str(), 0600);
    return path;
  }

  fs::path fifo_;
  std::string error_;
  std::optional<ChildProcess> child_;
  pid_t pid_ = -1;
  std::atomic<bool> released_{false};
};

void append(const fs::path& file, std::size_t bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << std::string(bytes, 'p');
}

// Growth every 50 ms against a 2 s limit: the slow path is forty times the
// fast one. The steady transfer lasts longer than the limit and still ends by
// itself; once the growth stops, the watch ends the child no sooner than the limit.
TEST(ChildTransferWatchThreads, IdleLimitCountsFromTheLastGrowth) {
  set_cancel_operation(false);
  test::TempDir tmp;
  const fs::path part = tmp / "f.part";
  std::ofstream(part).close();
  constexpr auto LIMIT = 2s;
  constexpr auto POLL = 50ms;

  {
    HeldChild held(tmp.path(), "steady");
    const auto start = Clock::now();
    std::thread grower([&] {
      while (Clock::now() - start < LIMIT + 1s) {
        append(part, 100);
        std::this_thread::sleep_for(POLL);
      }
      held.release();
    });
    const auto end = watch_child_transfer(held.child(), part, LIMIT, POLL, "Test");
    grower.join();
    EXPECT_EQ(end, ChildTransferEnd::exited);
    EXPECT_GT(Clock::now() - start, LIMIT);
  }

  HeldChild held(tmp.path(), "stalled");
  std::atomic<Clock::rep> last_growth{0};
  std::atomic<bool> watch_done{false};
  std::thread grower([&] {
    for (int i = 0; i < 10; ++i) {
      const auto now = Clock::now();  // taken before the growth, so the watch cannot see it earlier
      append(part, 100);
      last_growth = now.time_since_epoch().count();
      std::this_thread::sleep_for(POLL);
    }
    // Without a working idle limit the watch would wait for ever: let the child
    // go long after the limit, so the test fails instead of hanging.
    test::wait_until([&] { return watch_done.load(); }, 60s);
    held.release();
  });
  const pid_t pid = held.pid();
  const auto end = watch_child_transfer(held.child(), part, LIMIT, POLL, "Test");
  const auto returned = Clock::now();
  watch_done = true;
  grower.join();
  EXPECT_EQ(end, ChildTransferEnd::stalled);
  EXPECT_GE(returned - Clock::time_point(Clock::duration(last_growth.load())), LIMIT);
  EXPECT_TRUE(test::process_ended(pid)) << "the stalled child is ended";
}

}  // namespace
}  // namespace qvt
