/*
 * Finds a shared library by soname in a fixed list of system folders, loads it by absolute path
 * and looks up functions in it. open_system_library relies on system_library_path for the search,
 * and its handle is what system_library_symbol takes. Failures come back as an empty path or a
 * null pointer.
 */
#include "core/platform/system_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <vector>

namespace qvt {
namespace {

std::vector<std::string> system_library_dirs() {
  std::vector<std::string> dirs;
#ifdef QVT_LIBRARY_ARCH
  const std::string arch = QVT_LIBRARY_ARCH;
  if (!arch.empty()) {
    dirs.push_back("/usr/lib/" + arch);
    dirs.push_back("/lib/" + arch);
  }
#endif
  dirs.push_back("/usr/lib");
  dirs.push_back("/lib");
  return dirs;
}

}  // namespace

std::string system_library_path(const std::string& soname) {
  // A slash would let a name such as ../../tmp/x.so leave the listed folders.
  if (soname.empty() || soname.find('/') != std::string::npos) return {};
  for (const auto& dir : system_library_dirs()) {
    std::string path = dir + "/" + soname;
    struct stat st {};
    // stat follows links, so a soname that links to a versioned file counts as regular.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return {};
}

void* open_system_library(const std::string& soname, std::string& error) {
  const std::string path = system_library_path(soname);
  if (path.empty()) {
    error = soname + " не найдена в системных папках библиотек";
    return nullptr;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = path + ": " + (why ? why : "dlopen не удался");
  }
  return handle;
}

void* system_library_symbol(void* handle, const char* name, std::string& error) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) error = std::string("в библиотеке нет функции ") + name;
  return symbol;
}

}  // namespace qvt
