// Test helper for tests/compat/glibc_compat_test.cpp: the waits on a chosen
// clock that compat/glibc_compat.c provides, run as on glibc 2.28 (Astra
// Linux 1.7), where libc has no GLIBC_2.30 versions and every such wait takes
// the fallback over the older timed waits. Linked like the executables, with
// -Wl,--wrap=dlvsym: the wrapper below answers every GLIBC_2.30 look-up as
// glibc 2.28 does (no such version) and counts it.
//
// For each wait: with nothing to wait for it ends with ETIMEDOUT, not before
// its limit; when the event comes (another thread posts, unlocks or
// signals) it wakes with 0 long before a distant limit; an unknown clock is
// EINVAL. One line per failed check on stderr, "ОК <n>" on stdout, exit 0
// when every check held.
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

extern "C" void* __real_dlvsym(void* handle, const char* name, const char* version);

namespace {
std::mutex lookups_mutex;
std::set<std::string> glibc_230_lookups;  // the functions looked for
}

extern "C" void* __wrap_dlvsym(void* handle, const char* name, const char* version) {
  if (std::strcmp(version, "GLIBC_2.30") == 0) {
    std::lock_guard guard(lookups_mutex);
    glibc_230_lookups.insert(name);
    return nullptr;
  }
  return __real_dlvsym(handle, name, version);
}

namespace {

constexpr long LIMIT_MS = 200;             // the limit a wait must keep
constexpr long DISTANT_MS = 120 * 1000;    // a limit an awakened wait never reaches
constexpr long HANG_MS = 60 * 1000;        // over this a wait did not keep its limit

int failures = 0;
void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "СБОЙ: %s\n", what.c_str());
  ++failures;
}

long now_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

timespec after_ms(clockid_t clock, long ms) {
  timespec t{};
  clock_gettime(clock == CLOCK_PROCESS_CPUTIME_ID ? CLOCK_MONOTONIC : clock, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// A wait under test: `hold` makes its resource unavailable, `release` makes it
// available again (from another thread), `wait` waits until `deadline` on
// `clock` and returns 0 or an error number.
struct Primitive {
  const char* name;
  std::function<void()> hold;
  std::function<void()> release;
  std::function<int(clockid_t, const timespec&)> wait;
};

void run_cases(const Primitive& p) {
  for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
    const std::string label = std::string(p.name) + (clock == CLOCK_MONOTONIC ? " (MONOTONIC)" : " (REALTIME)");

    p.hold();
    const long start = now_ms(clock);
    const int timed_out = p.wait(clock, after_ms(clock, LIMIT_MS));
    const long waited = now_ms(clock) - start;
    check(timed_out == ETIMEDOUT, label + ": без события ждёт до предела, код " + std::to_string(timed_out));
    check(waited >= LIMIT_MS && waited < HANG_MS,
          label + ": предел " + std::to_string(LIMIT_MS) + " мс, ждал " + std::to_string(waited) + " мс");

    // The event comes from another thread; the wait must end on it.
    std::thread releaser([&] { p.release(); });
    const long woke_start = now_ms(clock);
    const int woke = p.wait(clock, after_ms(clock, DISTANT_MS));
    const long woke_after = now_ms(clock) - woke_start;
    releaser.join();
    check(woke == 0, label + ": событие будит ожидание, код " + std::to_string(woke));
    check(woke_after < HANG_MS, label + ": проснулся через " + std::to_string(woke_after) + " мс");
  }
  p.hold();
  check(p.wait(CLOCK_PROCESS_CPUTIME_ID, after_ms(CLOCK_PROCESS_CPUTIME_ID, LIMIT_MS)) == EINVAL,
        std::string(p.name) + ": неизвестные часы отвергнуты (EINVAL)");
  p.release();
}

}  // namespace

int main() {
  // The condition variable as the program uses it: std::condition_variable
  // waits on the steady clock through pthread_cond_clockwait.
  {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::unique_lock lock(m);
    const auto start = std::chrono::steady_clock::now();
    const bool got = cv.wait_for(lock, std::chrono::milliseconds(LIMIT_MS), [&] { return ready; });
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    check(!got && waited.count() >= LIMIT_MS && waited.count() < HANG_MS,
          "std::condition_variable::wait_for: предел, ждал " + std::to_string(waited.count()) + " мс");
    std::thread signaller([&] {
      std::lock_guard guard(m);
      ready = true;
      cv.notify_all();
    });
    const bool woke = cv.wait_for(lock, std::chrono::milliseconds(DISTANT_MS), [&] { return ready; });
    lock.unlock();
    signaller.join();
    check(woke, "std::condition_variable::wait_for: событие будит ожидание");
  }

  pthread_mutex_t cond_mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  bool signalled = false;
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
  sem_t sem;
  sem_init(&sem, 0, 0);
  std::mutex owner_mutex;  // hands a held lock to the thread that releases it
  std::condition_variable owner_cv;
  bool holding = false;
  // A lock held by a helper thread until release() (a lock must be unlocked
  // by the thread that took it).
  std::thread holder;
  auto hold_in_thread = [&](std::function<void()> lock, std::function<void()> unlock) {
    holder = std::thread([&, lock, unlock] {
      lock();
      std::unique_lock inner(owner_mutex);
      holding = true;
      owner_cv.notify_all();
      owner_cv.wait(inner, [&] { return !holding; });
      inner.unlock();
      unlock();
    });
    std::unique_lock guard(owner_mutex);
    owner_cv.wait(guard, [&] { return holding; });
  };
  auto release_thread = [&] {
    {
      std::lock_guard guard(owner_mutex);
      holding = false;
    }
    owner_cv.notify_all();
    holder.join();
  };

  const Primitive primitives[] = {
      {"pthread_cond_clockwait",
       [&] {
         pthread_mutex_lock(&cond_mutex);
         signalled = false;
         pthread_mutex_unlock(&cond_mutex);
       },
       [&] {
         pthread_mutex_lock(&cond_mutex);
         signalled = true;
         pthread_cond_broadcast(&cond);
         pthread_mutex_unlock(&cond_mutex);
       },
       [&](clockid_t clock, const timespec& deadline) {
         pthread_mutex_lock(&cond_mutex);
         int ret = 0;
         while (!signalled && ret == 0) ret = pthread_cond_clockwait(&cond, &cond_mutex, clock, &deadline);
         pthread_mutex_unlock(&cond_mutex);
         return ret;
       }},
      {"pthread_mutex_clocklock",
       [&] { hold_in_thread([&] { pthread_mutex_lock(&mutex); }, [&] { pthread_mutex_unlock(&mutex); }); },
       release_thread,
       [&](clockid_t clock, const timespec& deadline) {
         const int ret = pthread_mutex_clocklock(&mutex, clock, &deadline);
         if (ret == 0) pthread_mutex_unlock(&mutex);
         return ret;
       }},
      {"pthread_rwlock_clockrdlock",
       [&] {
         hold_in_thread([&] { pthread_rwlock_wrlock(&rwlock); }, [&] { pthread_rwlock_unlock(&rwlock); });
       },
       release_thread,
       [&](clockid_t clock, const timespec& deadline) {
         const int ret = pthread_rwlock_clockrdlock(&rwlock, clock, &deadline);
         if (ret == 0) pthread_rwlock_unlock(&rwlock);
         return ret;
       }},
      {"pthread_rwlock_clockwrlock",
       [&] {
         hold_in_thread([&] { pthread_rwlock_rdlock(&rwlock); }, [&] { pthread_rwlock_unlock(&rwlock); });
       },
       release_thread,
       [&](clockid_t clock, const timespec& deadline) {
         const int ret = pthread_rwlock_clockwrlock(&rwlock, clock, &deadline);
         if (ret == 0) pthread_rwlock_unlock(&rwlock);
         return ret;
       }},
      {"sem_clockwait",
       [&] {
         while (sem_trywait(&sem) == 0) {
         }
       },
       [&] { sem_post(&sem); },
       [&](clockid_t clock, const timespec& deadline) {
         int ret;
         do ret = sem_clockwait(&sem, clock, &deadline);
         while (ret != 0 && errno == EINTR);
         return ret == 0 ? 0 : errno;
       }},
  };
  for (const auto& p : primitives) run_cases(p);
  sem_destroy(&sem);

  // Every wait went through the fallback: each looked for its GLIBC_2.30 entry.
  for (const auto& p : primitives)
    check(glibc_230_lookups.count(p.name) == 1, std::string(p.name) + ": запасной путь не пройден");
  if (failures) return 1;
  std::printf("ОК: %zu ожиданий на запасном пути\n", glibc_230_lookups.size());
  return 0;
}
