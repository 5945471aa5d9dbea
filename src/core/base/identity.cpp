#include "core/base/identity.h"

namespace qvt {

#ifdef QVT_BUILD_TIME
const char* const APP_BUILD_TIME = QVT_BUILD_TIME;
#else
const char* const APP_BUILD_TIME = "2026-04-30 16:16";
#endif

}  // namespace qvt
