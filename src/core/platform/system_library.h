// Opening Debian's shared libraries at run time, for those the program needs
// only on some paths (Tcl/Tk, OpenSSL's libcrypto): every library named in the
// executable is loaded by every start, --check-sudo included.
//
// A library is opened by its soname from the system library folders only, by
// absolute path: never through LD_LIBRARY_PATH, a relative path or /tmp. The
// handle is kept for the life of the process.
#pragma once

#include <string>

namespace qvt {

// "<folder>/<soname>" for the first system library folder holding `soname`, or
// empty (also for a name with a slash). The folders are Debian's multiarch
// ones, then /usr/lib and /lib.
std::string system_library_path(const std::string& soname);

// dlopen of system_library_path(soname), symbols resolved at once and kept
// local. Null with `error` set when the library is missing or cannot be loaded.
void* open_system_library(const std::string& soname, std::string& error);

// The address of `name` in `handle`, or null with `error` naming it.
void* system_library_symbol(void* handle, const char* name, std::string& error);

}  // namespace qvt
