/*
 * Keeps a process-wide list of started threads behind one mutex, so that any thread can ask for
 * their names. A start enters the name under a fresh serial before the std::thread is made; the
 * new thread then fills in its own id, runs the body inside a catch-all and takes its entry out
 * again. If no thread can be made, the starter removes the entry instead. The queries copy what
 * they need under the mutex, so a caller gets a snapshot that may be out of date at once.
 */
#include "core/process/named_thread.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/log/print.h"

namespace qvt {
namespace {

struct Registered {
  // Identifies the entry before the thread has an id, and stays unique where two threads share a
  // name.
  std::uint64_t serial = 0;
  std::thread::id id;  // set once the thread runs
  std::string name;
  bool daemon = false;
};

// Never destroyed: daemon threads may still end while the process exits.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<Registered>& registry() {
  static auto* r = new std::vector<Registered>;
  return *r;
}
std::uint64_t next_serial = 1;  // guarded by registry_mutex()

// A thread counts as running from its start call on, so a caller that waits for
// the name to leave the registry never sees a thread that has not begun yet.
std::uint64_t register_name(const std::string& name, bool daemon) {
  std::lock_guard lock(registry_mutex());
  const std::uint64_t serial = next_serial++;
  registry().push_back({serial, {}, name, daemon});
  return serial;
}

void unregister(std::uint64_t serial) {
  std::lock_guard lock(registry_mutex());
  auto& r = registry();
  // remove_if keeps the order of the remaining entries, so the list stays oldest first.
  r.erase(std::remove_if(r.begin(), r.end(), [&](const Registered& e) { return e.serial == serial; }), r.end());
}

void run_guarded(std::uint64_t serial, const std::string& name, const std::function<void()>& body,
                 const std::string& label) {
  {
    // The lock ends with this block, before the body runs: a body that calls current_thread_name()
    // takes the same non-recursive mutex and would otherwise deadlock.
    std::lock_guard lock(registry_mutex());
    for (auto& e : registry())
      if (e.serial == serial) e.id = std::this_thread::get_id();
  }
  ::pthread_setname_np(::pthread_self(), kernel_thread_name(name).c_str());
  const std::string head = "[ERROR] " + (label.empty() ? "Поток " + name : label) + ": ";
  try {
    body();
  } catch (const std::exception& e) {
    log_error(head + e.what());
  } catch (...) {
    log_error(head + "неизвестная ошибка");
  }
  // Reached after a normal return and after an exception alike, since both handlers fall through.
  unregister(serial);
}

std::thread start_thread(std::string name, std::function<void()> body, std::string error_label, bool daemon) {
  const std::uint64_t serial = register_name(name, daemon);
  try {
    return std::thread([serial, name = std::move(name), body = std::move(body), label = std::move(error_label)] {
      run_guarded(serial, name, body, label);
    });
  } catch (...) {
    // run_guarded never ran, so nothing else would remove the entry and the name would stay listed
    // as running.
    unregister(serial);
    throw;
  }
}

}  // namespace

std::string kernel_thread_name(std::string_view full_name) {
  // A shorter name passes whole. The cut is needed because pthread_setname_np refuses a name that
  // is too long instead of shortening it.
  return std::string(full_name.substr(0, KERNEL_THREAD_NAME_BYTES));
}

std::thread start_named_thread(std::string name, std::function<void()> body, std::string error_label) {
  return start_thread(std::move(name), std::move(body), std::move(error_label), false);
}

bool start_daemon_thread(std::string name, std::function<void()> body, std::string error_label) {
  const std::string shown = name;
  try {
    start_thread(std::move(name), std::move(body), std::move(error_label), true).detach();
    return true;
  } catch (const std::system_error& e) {
    log_error("[ERROR] Не удалось запустить поток " + shown + ": " + e.what());
    return false;
  }
}

std::string current_thread_name() {
  std::lock_guard lock(registry_mutex());
  // An entry whose thread has not begun holds a default id, which equals no running thread's id,
  // so it cannot match.
  const auto self = std::this_thread::get_id();
  for (const auto& e : registry())
    if (e.id == self) return e.name;
  return {};
}

std::vector<std::string> running_thread_names() {
  std::lock_guard lock(registry_mutex());
  std::vector<std::string> out;
  for (const auto& e : registry()) out.push_back(e.name);
  return out;
}

std::vector<RunningThread> running_threads() {
  std::lock_guard lock(registry_mutex());
  const auto self = std::this_thread::get_id();
  std::vector<RunningThread> out;
  for (const auto& e : registry()) out.push_back({e.name, e.daemon, e.id == self});
  return out;
}

}  // namespace qvt
