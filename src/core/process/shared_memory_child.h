// Starting a child the way vfork does, without fork.
//
// fork() runs every handler libraries registered with pthread_atfork, in the
// parent and in the child, and copies the page tables of the whole program.
// In a program with many threads both hurt: a handler in the child can wait
// forever for a lock another thread held at the fork (Tcl's allocator under the
// sanitizers does), and copying the tables of a large window process stalls the
// calling thread for a noticeable time. The child started here shares the
// program's memory and runs on its own small stack; the calling thread waits
// until the child has executed another program or exited. No handler runs.
//
// What the child runs is bound by that sharing: raw system calls only (see
// raw_syscall), no allocation, no locks, no call into the C library or into a
// sanitizer's wrappers, and it never returns.
#pragma once

#include <sys/types.h>

// Marks a function run in the child: its code must not reach a sanitizer,
// whose bookkeeping belongs to the parent's thread.
#define QVT_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined"), noinline))

namespace qvt {

// The entry run in the child. It ends with an exec or with raw_exit.
using SharedMemoryChildEntry = void (*)(const void* arg);

// Starts the child and returns its pid once it has executed a program or
// exited; -1 with errno set when no child could be started.
pid_t start_shared_memory_child(SharedMemoryChildEntry entry, const void* arg);

// A system call with no C-library wrapper in between: answers the kernel's
// result, a negative errno on failure. Safe in the child above.
long raw_syscall(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0);

// Ends the calling task (the child above) with the given code.
[[noreturn]] void raw_exit(int code);

}  // namespace qvt
