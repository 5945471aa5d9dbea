// One executable per build variant; they differ only in this marker.
#include "runtime/entry.h"

int main(int argc, char** argv) {
#ifdef QVT_VARIANT_MARKER
  return qvt::program_main(argc, argv, QVT_VARIANT_MARKER);
#else
  return qvt::program_main(argc, argv, nullptr);
#endif
}
