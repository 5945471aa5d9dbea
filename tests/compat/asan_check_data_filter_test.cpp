// The AddressSanitizer tree registers its globals through a filter that
// leaves out the records of the undefined-behaviour checks. Both kinds of
// check must still fire.
#include <gtest/gtest.h>

namespace {

int fenced_table[8];

// Through a pointer the compiler cannot follow: otherwise the bounds and
// object-size checks of the other sanitizer would report it first.
int read_fenced_table(volatile int index) {
  const int* volatile table = fenced_table;
  return table[index];
}

int shift_left(volatile int value, volatile int by) { return value << by; }

}  // namespace

TEST(AsanCheckDataFilter, RealGlobalsKeepTheirFencesAndChecksStillReport) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "only the AddressSanitizer tree registers its globals";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(read_fenced_table(8), "global-buffer-overflow");
  EXPECT_DEATH(shift_left(1, 40), "runtime error: shift exponent 40");
#endif
}
