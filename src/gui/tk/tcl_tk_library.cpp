/*
 * Fills the Tcl and Tk function tables through the shared system library helpers, which also
 * supply the error text. Each public loader runs its private one on the first call only, keeps the
 * outcome in a static and returns the table only if all its functions were found.
 */
#include "gui/tk/tcl_tk_library.h"

#include <tk.h>

#include <type_traits>

#include "core/platform/system_library.h"

namespace qvt {
namespace {

// The table's Tk entry must match Debian's prototype.
static_assert(std::is_same_v<decltype(TkFunctions::Init), decltype(&::Tk_Init)>);
// A prototype that differs stops the build, where the cast in resolve would hide it.
static_assert(std::is_same_v<decltype(TkFunctions::MainWindow), decltype(&::Tk_MainWindow)>);
static_assert(std::is_same_v<decltype(TkFunctions::SetClass), decltype(&::Tk_SetClass)>);

const char TCL_SONAME[] = "libtcl8.6.so";
const char TK_SONAME[] = "libtk8.6.so";

// The slot is written even on failure, so a missing function leaves it null.
template <class Fn>
bool resolve(void* handle, const char* name, Fn& slot, std::string& error) {
  void* symbol = system_library_symbol(handle, name, error);
  slot = reinterpret_cast<Fn>(symbol);
  return symbol != nullptr;
}

struct Loaded {
  bool ok = false;
  std::string error;
};

Loaded load_tcl(TclFunctions& table) {
  Loaded out;
  void* handle = open_system_library(TCL_SONAME, out.error);
  if (!handle) return out;
// The early return leaves ok false, so a partly filled table is never handed out.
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
  // Stops at the first missing function, so the error is the one for that name.
  out.ok = resolve(handle, "Tk_Init", table.Init, out.error) &&
           resolve(handle, "Tk_MainWindow", table.MainWindow, out.error) &&
           resolve(handle, "Tk_SetClass", table.SetClass, out.error);
  return out;
}

}  // namespace

const TclFunctions* load_tcl_library(std::string* error) {
  static TclFunctions table;
  // A failed load is remembered as well: later calls return null with the same error text.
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
