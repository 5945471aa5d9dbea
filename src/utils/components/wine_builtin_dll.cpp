#include "utils/components/wine_builtin_dll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace qvt {

namespace {

// Where winebuild writes its marker: right after the DOS header.
constexpr std::size_t MARKER_OFFSET = 0x40;
constexpr std::string_view MARKERS[] = {"Wine builtin DLL", "Wine placeholder DLL"};
constexpr std::size_t HEAD_SIZE = MARKER_OFFSET + 32;

}  // namespace

bool is_wine_builtin_dll(const std::string& path) {
  // Only a regular file is opened: opening a device or a fifo may block or act.
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  char head[HEAD_SIZE];
  ssize_t got = -1;
  // Swapped for something else between the two looks: not read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (got < 2 || head[0] != 'M' || head[1] != 'Z') return false;
  for (const std::string_view marker : MARKERS)
    if (static_cast<std::size_t>(got) >= MARKER_OFFSET + marker.size() &&
        std::memcmp(head + MARKER_OFFSET, marker.data(), marker.size()) == 0)
      return true;
  return false;
}

}  // namespace qvt
