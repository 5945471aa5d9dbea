#include "core/print.h"

#include <cstdio>

namespace qvt {

// Until the dual-stream log exists, messages go to the console only.
void universal_print(std::string_view message, const PrintOptions& options) {
  std::fprintf(stderr, "[%s] %.*s\n", options.level.c_str(), static_cast<int>(message.size()),
               message.data());
}

}  // namespace qvt
