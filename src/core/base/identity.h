// Program identity: name, version and build time.
#pragma once

namespace qvt {

inline constexpr const char* APP_NAME = "QVT-Morvane";
inline constexpr const char* APP_VERSION = "V5.5.400";
// YYYY-MM-DD HH:MM of this build; empty when the build gives none.
extern const char* const APP_BUILD_TIME;

}  // namespace qvt
