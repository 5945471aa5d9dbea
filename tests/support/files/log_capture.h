#pragma once

#include <gtest/gtest.h>

#include <cstddef>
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

// How many times `what` stands in `text` (matches do not overlap).
inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

}  // namespace qvt::test
