/*
 * Turns the text files under /proc into process records, process trees and CPU totals.
 * read_proc_stat parses one process, list_processes applies it to each numeric directory, and
 * list_descendants builds a tree from that list. Process data is not cached, so two calls may see
 * different processes. One that ends midway gives an empty result or is missing from the list.
 */
#include "core/process/proc_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace qvt {

std::optional<std::string> read_to_end(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // Only a read of zero bytes marks the end; a short read does not, so the loop goes on after
      // one.
      return text;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  // O_CLOEXEC keeps the descriptor out of a child that another thread may start meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_to_end(fd);
  ::close(fd);
  return text;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  const auto read = read_proc_file(pid, "stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  // The name sits in parentheses and may itself hold blanks and parentheses.
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  st.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
  // f[0] is field 3 (state); field n is f[n - 3].
  if (f.size() < 22) return std::nullopt;
  // Valid for fields 3 to 24: the size check above guarantees 22 entries, and field 24 is f[21],
  // the last of them. Reading a later field needs a higher minimum there.
  auto num = [&](int field) { return std::strtoull(f[field - 3].c_str(), nullptr, 10); };
  st.state = f[0].empty() ? '?' : f[0][0];
  st.ppid = static_cast<pid_t>(num(4));
  st.pgid = static_cast<pid_t>(num(5));
  st.cpu_ticks = num(14) + num(15);
  st.waited_children_ticks = num(16) + num(17);
  // Field 24 counts pages: 500 pages of 4096 bytes give 2048000 bytes.
  st.rss_bytes = num(24) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return st;
}

std::vector<ProcStat> list_processes() {
  std::vector<ProcStat> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not wholly a positive number, such as "self".
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    if (auto st = read_proc_stat(static_cast<pid_t>(pid))) out.push_back(std::move(*st));
  }
  ::closedir(dir);
  return out;
}

std::vector<ProcStat> list_descendants(pid_t pid) {
  const auto all = list_processes();
  std::multimap<pid_t, const ProcStat*> by_parent;
  for (const auto& p : all) by_parent.emplace(p.ppid, &p);
  // Starting with `pid` in the set keeps it out of its own result; the set also stops a process
  // found through both group and parent from being listed twice.
  std::set<pid_t> seen{pid};
  std::vector<ProcStat> out;
  std::vector<pid_t> todo{pid};
  auto take = [&](const ProcStat& p) {
    if (!seen.insert(p.pid).second) return;
    out.push_back(p);
    todo.push_back(p.pid);
  };
  // Group members go on the work list too, so their children are found even in another group.
  for (const auto& p : all)
    if (p.pgid == pid && p.pid != pid) take(p);
  while (!todo.empty()) {
    const pid_t parent = todo.back();
    todo.pop_back();
    auto [lo, hi] = by_parent.equal_range(parent);
    for (auto it = lo; it != hi; ++it) take(*it->second);
  }
  return out;
}

std::vector<std::string> read_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

std::optional<std::uint64_t> tree_cpu_ticks(pid_t pid) {
  const auto self = read_proc_stat(pid);
  if (!self) return std::nullopt;
  // A reaped child's time moves into its parent's waited count, so adding both keeps it in the
  // total.
  std::uint64_t total = self->cpu_ticks + self->waited_children_ticks;
  for (const auto& d : list_descendants(pid)) total += d.cpu_ticks + d.waited_children_ticks;
  return total;
}

long clock_ticks_per_second() {
  static const long ticks = [] {
    const long t = ::sysconf(_SC_CLK_TCK);
    // The fallback also keeps the value above zero for callers that divide by it.
    return t > 0 ? t : 100;
  }();
  return ticks;
}

bool process_exited(pid_t pid) {
  const auto st = read_proc_stat(pid);
  // A zombie keeps its /proc entry until its parent collects it, so a readable stat alone does not
  // prove the process is running.
  return !st || st->state == 'Z' || st->state == 'X';
}

}  // namespace qvt
