#include "core/process/shared_memory_child.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qvt {

#if defined(__x86_64__)

QVT_CHILD_CODE long raw_syscall(long number, long a1, long a2, long a3, long a4) {
  long result;
  register long r10 asm("r10") = a4;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10)
               : "rcx", "r11", "memory");
  return result;
}

QVT_CHILD_CODE void raw_exit(int code) {
  for (;;) raw_syscall(SYS_exit, code);
}

pid_t start_shared_memory_child(SharedMemoryChildEntry entry, const void* arg) {
  // Enough for an entry that makes system calls and nothing else.
  constexpr std::size_t STACK_SIZE = 64 * 1024;
  void* stack = ::mmap(nullptr, STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // Page-aligned, so 16-aligned as the call below needs.
  char* top = static_cast<char*>(stack) + STACK_SIZE;

  // The clone system call itself: the C library's wrapper is intercepted by
  // the thread sanitizer as a fork. The child starts on `top` with every
  // register but rax, rcx and r11 as the parent had them, so the entry and its
  // argument travel in r12 and r13.
  long result;
  register long r10 asm("r10") = 0;  // child tid pointer
  register long r8 asm("r8") = 0;    // tls
  register long r12 asm("r12") = reinterpret_cast<long>(entry);
  register long r13 asm("r13") = reinterpret_cast<long>(arg);
  asm volatile(
      "syscall\n\t"
      "testq %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The child: no frame above the entry, and an exit should it return.
      "xorl %%ebp, %%ebp\n\t"
      "movq %%r13, %%rdi\n\t"
      "callq *%%r12\n\t"
      "movl %[exit_call], %%eax\n\t"
      "movl $127, %%edi\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "=a"(result)
      : "a"(static_cast<long>(SYS_clone)), "D"(static_cast<long>(CLONE_VM | CLONE_VFORK | SIGCHLD)),
        "S"(reinterpret_cast<long>(top)), "d"(0L), "r"(r10), "r"(r8), "r"(r12), "r"(r13),
        [exit_call] "i"(SYS_exit)
      : "rcx", "r11", "memory");
  // CLONE_VFORK: the child has executed its program or ended, its stack is free.
  ::munmap(stack, STACK_SIZE);
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<pid_t>(result);
}

#else

// Elsewhere the C library's wrapper serves; fork handlers do run there.
long raw_syscall(long number, long a1, long a2, long a3, long a4) {
  const long result = ::syscall(number, a1, a2, a3, a4);
  return result < 0 ? -errno : result;
}

void raw_exit(int code) { ::_exit(code); }

pid_t start_shared_memory_child(SharedMemoryChildEntry entry, const void* arg) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    entry(arg);
    ::_exit(127);
  }
  return pid;
}

#endif

}  // namespace qvt
