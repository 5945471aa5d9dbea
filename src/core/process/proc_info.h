// Facts about live processes, read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvt {

struct ProcStat {
  pid_t pid = 0;
  std::string name;  // the kernel's process name (at most 15 bytes)
  char state = '?';  // R, S, D, Z, ...
  pid_t ppid = 0;
  pid_t pgid = 0;
  std::uint64_t cpu_ticks = 0;           // user + system time
  std::uint64_t waited_children_ticks = 0;  // of children it has reaped
  std::uint64_t rss_bytes = 0;
};

// The rest of an open file, read to its end; nothing on a read error. A /proc
// file of a process that ends between open and read fails with ESRCH, which a
// stream buffer would throw out of an iterator and end the program.
std::optional<std::string> read_to_end(int fd);
// The whole of /proc/<pid>/<name>; nothing when the process is gone.
std::optional<std::string> read_proc_file(pid_t pid, const char* name);
// Nothing when the process is gone or cannot be read.
std::optional<ProcStat> read_proc_stat(pid_t pid);
// Every process visible now.
std::vector<ProcStat> list_processes();
// Every descendant of `pid` at any depth, found through parent links and `pid`'s
// process group (members whose parent has gone are still found).
std::vector<ProcStat> list_descendants(pid_t pid);
// The arguments of a process; empty when gone, unreadable or a kernel thread.
std::vector<std::string> read_cmdline(pid_t pid);
// CPU time used by `pid` and all its descendants, in clock ticks; nothing when
// `pid` itself cannot be read.
std::optional<std::uint64_t> tree_cpu_ticks(pid_t pid);
long clock_ticks_per_second();
// True when `pid` has exited (gone or a zombie).
bool process_exited(pid_t pid);

}  // namespace qvt
