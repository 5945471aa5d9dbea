/*
 * Finds the Tcl and Tk libraries in fixed system folders, opens them and fills a table of function
 * pointers for each. A public loader runs its private counterpart once, which gets a path, opens
 * it and resolves names until one fails. The outcome and its error text are stored beside the
 * table, and the table is handed out only if every name was resolved.
 */
#include "gui/tcl_tk_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <tk.h>

#include <type_traits>
#include <vector>

namespace qvt {
namespace {

// The table's Tk entry must match Debian's prototype.
static_assert(std::is_same_v<decltype(TkFunctions::Init), decltype(&::Tk_Init)>);

const char TCL_SONAME[] = "libtcl8.6.so";
const char TK_SONAME[] = "libtk8.6.so";

std::vector<std::string> system_library_dirs() {
  std::vector<std::string> dirs;
#ifdef QVT_LIBRARY_ARCH
  const std::string arch = QVT_LIBRARY_ARCH;
  // An empty value would only add the general folders a second time.
  if (!arch.empty()) {
    dirs.push_back("/usr/lib/" + arch);
    dirs.push_back("/lib/" + arch);
  }
#endif
  // Searched after the architecture's folders, since the first match wins.
  dirs.push_back("/usr/lib");
  dirs.push_back("/lib");
  return dirs;
}

// Opens `soname` from a system folder; the handle is kept for the life of the process.
void* open_system_library(const char* soname, std::string& error) {
  const std::string path = system_library_path(soname);
  if (path.empty()) {
    error = std::string(soname) + " не найдена в системных папках библиотек";
    return nullptr;
  }
  // RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL keeps
  // the library's symbols out of the lookup for others.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = path + ": " + (why ? why : "dlopen не удался");
  }
  return handle;
}

// On failure the slot keeps its earlier value.
template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string& error) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) {
    error = std::string("в библиотеке нет функции ") + name;
    return false;
  }
  slot = reinterpret_cast<Fn>(symbol);
  return true;
}

struct Loaded {
  bool ok = false;
  std::string error;
};

Loaded load_tcl(TclFunctions& table) {
  Loaded out;
  void* handle = open_system_library(TCL_SONAME, out.error);
  if (!handle) return out;
// Returns from load_tcl at the first missing function, with ok still false and earlier slots
// already filled.
#define QVT_TCL_RESOLVE(name) \
  if (!resolve(handle, "Tcl_" #name, table.name, out.error)) return out;
  QVT_TCL_FUNCTIONS(QVT_TCL_RESOLVE)
#undef QVT_TCL_RESOLVE
  out.ok = true;
  return out;
}

Loaded load_tk(TkFunctions& table) {
  Loaded out;
  void* handle = open_system_library(TK_SONAME, out.error);
  if (!handle) return out;
  out.ok = resolve(handle, "Tk_Init", table.Init, out.error);
  return out;
}

}  // namespace

std::string system_library_path(const std::string& soname) {
  // A slash could lead the name out of the listed folders.
  if (soname.empty() || soname.find('/') != std::string::npos) return {};
  for (const auto& dir : system_library_dirs()) {
    std::string path = dir + "/" + soname;
    struct stat st {};
    // stat follows symbolic links, so a soname that links to the real library file is accepted.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return {};
}

const TclFunctions* load_tcl_library(std::string* error) {
  static TclFunctions table;
  // Initialised once, even with concurrent first calls; a failure is kept too and not retried.
  static const Loaded loaded = load_tcl(table);
  if (!loaded.ok && error) *error = loaded.error;
  return loaded.ok ? &table : nullptr;
}

const TkFunctions* load_tk_library(std::string* error) {
  static TkFunctions table;
  static const Loaded loaded = load_tk(table);
  if (!loaded.ok && error) *error = loaded.error;
  return loaded.ok ? &table : nullptr;
}

}  // namespace qvt
