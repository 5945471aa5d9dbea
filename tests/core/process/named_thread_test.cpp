/*
 * Starts real threads through the named-thread helpers and checks the name each carries, in the
 * registry and in the kernel, and what becomes of an exception that leaves the body. Joined
 * threads write what they saw into locals that the test reads only after the join; the detached
 * one hands its name back through a promise.
 */
#include "core/process/named_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <stdexcept>

#include "support/files/log_capture.h"

namespace qvt {
namespace {

std::string kernel_name_of_self() {
  // Linux thread names hold at most 15 bytes plus the terminator, so the buffer has room to spare,
  // and zero filling makes a failed call read as an empty name.
  char buf[32] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(NamedThreadThreads, FullNameRegisteredAndKernelGetsFifteenBytes) {
  struct Seen {
    std::string full, kernel;
    std::vector<std::string> running;
  };
  // These have 15, 13 and 24 bytes: at the kernel's limit, below it and past it.
  for (const std::string name : {"RemoteAvailWave", "AvailLocalCol", "OfflineRepoPrepareThread"}) {
    SCOPED_TRACE(name);
    Seen seen;
    std::thread t = start_named_thread(name, [&] {
      seen.full = current_thread_name();
      seen.kernel = kernel_name_of_self();
      seen.running = running_thread_names();
    });
    t.join();
    EXPECT_EQ(seen.full, name);
    EXPECT_EQ(seen.kernel, name.substr(0, 15));
    EXPECT_NE(std::find(seen.running.begin(), seen.running.end(), name), seen.running.end());
    // Gone from the registry once it has ended.
    const auto after = running_thread_names();
    EXPECT_EQ(std::find(after.begin(), after.end(), name), after.end());
  }
  EXPECT_EQ(current_thread_name(), "") << "a thread not started here has no registered name";
  EXPECT_EQ(kernel_thread_name("OfflineRepoPrepareThread"), "OfflineRepoPrep");
}

TEST(NamedThreadThreads, EscapedExceptionIsLoggedNotFatal) {
  // With an empty label the line falls back to the thread's name; 42 is no std::exception and has
  // no what(), hence the generic text.
  struct Case {
    const char* label;
    std::function<void()> body;
    std::string line;
  } cases[] = {
      {"", [] { throw std::runtime_error("сбой"); }, "[ERROR] Поток WorkerThread: сбой"},
      {"Проверка доступности компонентов", [] { throw std::runtime_error("сбой"); },
       "[ERROR] Проверка доступности компонентов: сбой"},
      {"", [] { throw 42; }, "[ERROR] Поток WorkerThread: неизвестная ошибка"},
  };
  for (auto& c : cases) {
    test::LogCapture capture;
    start_named_thread("WorkerThread", c.body, c.label).join();
    EXPECT_NE(capture.finish().find(c.line), std::string::npos) << c.line;
  }
}

TEST(NamedThreadThreads, DaemonThreadRunsDetached) {
  // Shared with the thread: it may still be ending when the test returns.
  auto name = std::make_shared<std::promise<std::string>>();
  auto seen = name->get_future();
  ASSERT_TRUE(start_daemon_thread("UpdateCheckThread", [name] { name->set_value(current_thread_name()); }));
  EXPECT_EQ(seen.get(), "UpdateCheckThread");
}

}  // namespace
}  // namespace qvt
