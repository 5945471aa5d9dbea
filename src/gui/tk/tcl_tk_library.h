// Debian's libtcl8.6 and libtk8.6, loaded at run time rather than linked: Tcl
// when the interpreter is created, Tk only when a window is needed. A start that
// never opens a window (console mode, --check-sudo) maps neither Tk nor X11.
//
// Each library is opened by its Debian soname from the system library folders
// only (never through LD_LIBRARY_PATH, a relative path or /tmp), and the
// functions this program calls are resolved into a table of its own. Tcl's
// headers give the types and prototypes; nothing is linked against them.
#pragma once

#include <tcl.h>

#include <string>

struct Tk_Window_;

namespace qvt {

// The Tcl functions the program calls. Reference counts go through the
// exported Tcl_DbIncrRefCount / Tcl_DbDecrRefCount (the header's macros reach
// into Tcl's private free routine).
#define QVT_TCL_FUNCTIONS(X) \
  X(FindExecutable)          \
  X(CreateInterp)            \
  X(Init)                    \
  X(DeleteInterp)            \
  X(GetStringResult)         \
  X(GetCurrentThread)        \
  X(Alloc)                   \
  X(ThreadQueueEvent)        \
  X(ThreadAlert)             \
  X(CreateTimerHandler)      \
  X(DeleteTimerHandler)      \
  X(DoOneEvent)              \
  X(NewStringObj)            \
  X(GetStringFromObj)        \
  X(DbIncrRefCount)          \
  X(DbDecrRefCount)          \
  X(EvalObjv)                \
  X(CreateObjCommand)        \
  X(DeleteCommand)

struct TclFunctions {
#define QVT_TCL_FIELD(name) decltype(&::Tcl_##name) name = nullptr;
  QVT_TCL_FUNCTIONS(QVT_TCL_FIELD)
#undef QVT_TCL_FIELD

  void incr_ref(Tcl_Obj* obj) const { DbIncrRefCount(obj, __FILE__, __LINE__); }
  void decr_ref(Tcl_Obj* obj) const { DbDecrRefCount(obj, __FILE__, __LINE__); }
};

struct TkFunctions {
  int (*Init)(Tcl_Interp* interp) = nullptr;
  // The main window and its class, which window lists and task bars show.
  Tk_Window_* (*MainWindow)(Tcl_Interp* interp) = nullptr;
  void (*SetClass)(Tk_Window_* window, const char* class_name) = nullptr;
};

// Loads libtcl8.6 once and resolves the table. Null when the library or one of
// the functions is missing (`error` says which); later calls give the same answer.
const TclFunctions* load_tcl_library(std::string* error = nullptr);
// The same for libtk8.6 (which pulls in X11). Null means no Tk: the callers
// go the way they go without a display.
const TkFunctions* load_tk_library(std::string* error = nullptr);

}  // namespace qvt
