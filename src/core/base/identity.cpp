#include "core/base/identity.h"

namespace qvt {

// A release stamps its build time here after the link
// (scripts/stamp_build_time.py rewrites the 16 characters after the marker),
// so that no object carries a changing time and a plain build keeps the
// fixed fallback. Writable data: the compiler may neither fold nor merge it.
char QVT_BUILD_TIME_SLOT[] = "QVT-BUILD-TIME:2026-04-30 16:16";
const char* const APP_BUILD_TIME = QVT_BUILD_TIME_SLOT + sizeof("QVT-BUILD-TIME:") - 1;

}  // namespace qvt
