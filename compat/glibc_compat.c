// Lets executables built against a new glibc start on glibc 2.28 (Astra Linux
// 1.7): what has no version at or below 2.28 is provided here on top of the
// older entry points, and glibc_forwards.S binds every other newer symbol to
// its older version (scripts/gen_glibc_forwards.py writes that file from the
// linked executables). Everything is hidden, so only this executable sees it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>

#define HIDDEN __attribute__((visibility("hidden")))
#define OLD(local, name, version) __asm__(".symver " #local "," #name "@" #version)

// --- Start-up -------------------------------------------------------------
// A start object of glibc 2.34 or later passes no init function and expects
// libc to run the executable's constructors; older libc runs only the one it
// is given. Passing our own through the old entry point works on both.
typedef int (*qvt_main_fn)(int, char**, char**);
extern int qvt_old_libc_start_main(qvt_main_fn main, int argc, char** argv, void (*init)(int, char**, char**),
                                   void (*fini)(void), void (*rtld_fini)(void), void* stack_end);
OLD(qvt_old_libc_start_main, __libc_start_main, GLIBC_2.2.5);

extern void _init(void);
extern void (*__init_array_start[])(int, char**, char**) HIDDEN;
extern void (*__init_array_end[])(int, char**, char**) HIDDEN;

static void qvt_run_constructors(int argc, char** argv, char** envp) {
  _init();
  const size_t count = (size_t)(__init_array_end - __init_array_start);
  for (size_t i = 0; i < count; ++i) __init_array_start[i](argc, argv, envp);
}

HIDDEN int __libc_start_main(qvt_main_fn main, int argc, char** argv, void (*init)(int, char**, char**),
                             void (*fini)(void), void (*rtld_fini)(void), void* stack_end) {
  (void)init;
  (void)fini;  // destructors run from ld.so's fini pass on every version
  return qvt_old_libc_start_main(main, argc, argv, qvt_run_constructors, NULL, rtld_fini, stack_end);
}

// --- stat family ----------------------------------------------------------
// Before 2.33 these were inline wrappers around the versioned __xstat calls.
#define QVT_STAT_VER 1  // _STAT_VER_LINUX on x86_64
extern int qvt_xstat(int, const char*, struct stat*);
extern int qvt_fxstat(int, int, struct stat*);
extern int qvt_lxstat(int, const char*, struct stat*);
extern int qvt_fxstatat(int, int, const char*, struct stat*, int);
extern int qvt_xmknod(int, const char*, mode_t, dev_t*);
extern int qvt_xmknodat(int, int, const char*, mode_t, dev_t*);
OLD(qvt_xstat, __xstat, GLIBC_2.2.5);
OLD(qvt_fxstat, __fxstat, GLIBC_2.2.5);
OLD(qvt_lxstat, __lxstat, GLIBC_2.2.5);
OLD(qvt_fxstatat, __fxstatat, GLIBC_2.4);
OLD(qvt_xmknod, __xmknod, GLIBC_2.2.5);
OLD(qvt_xmknodat, __xmknodat, GLIBC_2.4);

HIDDEN int stat(const char* path, struct stat* buf) { return qvt_xstat(QVT_STAT_VER, path, buf); }
HIDDEN int fstat(int fd, struct stat* buf) { return qvt_fxstat(QVT_STAT_VER, fd, buf); }
HIDDEN int lstat(const char* path, struct stat* buf) { return qvt_lxstat(QVT_STAT_VER, path, buf); }
HIDDEN int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  return qvt_fxstatat(QVT_STAT_VER, dirfd, path, buf, flags);
}
// struct stat64 is struct stat on x86_64.
HIDDEN int stat64(const char* path, struct stat64* buf) { return stat(path, (struct stat*)buf); }
HIDDEN int fstat64(int fd, struct stat64* buf) { return fstat(fd, (struct stat*)buf); }
HIDDEN int lstat64(const char* path, struct stat64* buf) { return lstat(path, (struct stat*)buf); }
HIDDEN int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  return fstatat(dirfd, path, (struct stat*)buf, flags);
}
HIDDEN int mknod(const char* path, mode_t mode, dev_t dev) { return qvt_xmknod(0, path, mode, &dev); }
HIDDEN int mknodat(int dirfd, const char* path, mode_t mode, dev_t dev) {
  return qvt_xmknodat(0, dirfd, path, mode, &dev);
}

// --- Random bytes ---------------------------------------------------------
HIDDEN void arc4random_buf(void* buf, size_t size) {
  unsigned char* out = buf;
  while (size > 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // getrandom exists since Linux 3.17; arc4random may not fail.
      __builtin_trap();
    }
    out += got;
    size -= (size_t)got;
  }
}
HIDDEN uint32_t arc4random(void) {
  uint32_t value;
  arc4random_buf(&value, sizeof value);
  return value;
}
HIDDEN uint32_t arc4random_uniform(uint32_t bound) {
  if (bound < 2) return 0;
  const uint32_t floor = -bound % bound;  // rejects the uneven low end
  for (;;) {
    const uint32_t value = arc4random();
    if (value >= floor) return value % bound;
  }
}

// --- Thread facts ---------------------------------------------------------
// Zero means "threads may exist": the C++ runtime then always uses atomic
// reference counts, which is right, only not the fastest for one thread.
HIDDEN char __libc_single_threaded = 0;

// --- Waits on a chosen clock (glibc 2.30) -----------------------------------
// Taken from libc where it has them; otherwise the deadline is carried over to
// the realtime clock, which the older timed waits measure against.
static int qvt_realtime_deadline(clockid_t clock, const struct timespec* abstime, struct timespec* out) {
  if (clock == CLOCK_REALTIME) {
    *out = *abstime;
    return 0;
  }
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec now_clock, now_real;
  clock_gettime(clock, &now_clock);
  clock_gettime(CLOCK_REALTIME, &now_real);
  int64_t left = (int64_t)(abstime->tv_sec - now_clock.tv_sec) * 1000000000 + (abstime->tv_nsec - now_clock.tv_nsec);
  if (left < 0) left = 0;
  int64_t ns = now_real.tv_nsec + left % 1000000000;
  out->tv_sec = now_real.tv_sec + left / 1000000000 + ns / 1000000000;
  out->tv_nsec = ns % 1000000000;
  return 0;
}

static void* qvt_glibc_230(const char* name) { return dlvsym(RTLD_DEFAULT, name, "GLIBC_2.30"); }

HIDDEN int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                  const struct timespec* abstime) {
  typedef int (*fn_t)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
  static fn_t real;
  static int looked;
  if (!__atomic_load_n(&looked, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&real, (fn_t)qvt_glibc_230("pthread_cond_clockwait"), __ATOMIC_RELAXED);
    __atomic_store_n(&looked, 1, __ATOMIC_RELEASE);
  }
  fn_t fn = __atomic_load_n(&real, __ATOMIC_RELAXED);
  if (fn) return fn(cond, mutex, clock, abstime);
  struct timespec deadline;
  const int bad = qvt_realtime_deadline(clock, abstime, &deadline);
  return bad ? bad : pthread_cond_timedwait(cond, mutex, &deadline);
}

HIDDEN int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* abstime) {
  typedef int (*fn_t)(pthread_mutex_t*, clockid_t, const struct timespec*);
  fn_t fn = (fn_t)qvt_glibc_230("pthread_mutex_clocklock");
  if (fn) return fn(mutex, clock, abstime);
  struct timespec deadline;
  const int bad = qvt_realtime_deadline(clock, abstime, &deadline);
  return bad ? bad : pthread_mutex_timedlock(mutex, &deadline);
}

HIDDEN int pthread_rwlock_clockrdlock(pthread_rwlock_t* lock, clockid_t clock, const struct timespec* abstime) {
  typedef int (*fn_t)(pthread_rwlock_t*, clockid_t, const struct timespec*);
  fn_t fn = (fn_t)qvt_glibc_230("pthread_rwlock_clockrdlock");
  if (fn) return fn(lock, clock, abstime);
  struct timespec deadline;
  const int bad = qvt_realtime_deadline(clock, abstime, &deadline);
  return bad ? bad : pthread_rwlock_timedrdlock(lock, &deadline);
}

HIDDEN int pthread_rwlock_clockwrlock(pthread_rwlock_t* lock, clockid_t clock, const struct timespec* abstime) {
  typedef int (*fn_t)(pthread_rwlock_t*, clockid_t, const struct timespec*);
  fn_t fn = (fn_t)qvt_glibc_230("pthread_rwlock_clockwrlock");
  if (fn) return fn(lock, clock, abstime);
  struct timespec deadline;
  const int bad = qvt_realtime_deadline(clock, abstime, &deadline);
  return bad ? bad : pthread_rwlock_timedwrlock(lock, &deadline);
}

HIDDEN int sem_clockwait(sem_t* sem, clockid_t clock, const struct timespec* abstime) {
  typedef int (*fn_t)(sem_t*, clockid_t, const struct timespec*);
  fn_t fn = (fn_t)qvt_glibc_230("sem_clockwait");
  if (fn) return fn(sem, clock, abstime);
  struct timespec deadline;
  const int bad = qvt_realtime_deadline(clock, abstime, &deadline);
  if (bad) {
    errno = bad;
    return -1;
  }
  return sem_timedwait(sem, &deadline);
}
