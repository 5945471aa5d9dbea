#pragma once

#include <gtest/gtest.h>

#include <string>

namespace qvt::test {

// Collects what the code under test prints to the console while alive.
class LogCapture {
 public:
  LogCapture() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  std::string finish() { return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(); }
};

}  // namespace qvt::test
