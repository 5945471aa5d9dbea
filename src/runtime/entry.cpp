#include "runtime/entry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config.h"
#include "core/identity.h"
#include "core/variants.h"

namespace qvt {

int program_main(int argc, char** argv, const char* variant_marker) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--check-sudo") return 0;
  if (!variant_marker || !VARIANT_CONFIG.count(variant_marker)) {
    std::fprintf(stderr, "[FATAL] Неизвестный вариант сборки\n");
    return 1;
  }
  setenv("QVT_UI_VARIANT", variant_marker, 1);
  load_configuration();
  std::printf("%s %s\n", APP_NAME, APP_VERSION);
  return 0;
}

}  // namespace qvt
