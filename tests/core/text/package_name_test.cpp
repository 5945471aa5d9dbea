/*
 * Runs a table of names through is_valid_package_name and compares each verdict with the flag
 * beside the name. Accepted rows begin with a lowercase letter or digit and may carry one colon
 * followed by a non-empty suffix.
 */
#include "core/text/package_name.h"

#include <gtest/gtest.h>

#include <string>

namespace qvt {
namespace {

TEST(PackageName, AcceptsPlainNamesAndRefusesWhatToolsReadAsOptions) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"wine", true},
      {"libc6", true},
      {"g++", true},
      {"fonts-liberation2", true},
      {"libstdc++6:i386", true},
      {"wine-9.0", true},
      {"0ad", true},
      {"libc6:x32-le", true},
      {"", false},
      {"-o", false},
      {"-oDpkg::Options::=--force-all", false},
      {"--purge", false},
      {"+plus", false},
      {".dot", false},
      {"Wine", false},
      {"wine staging", false},
      {"wine\n", false},
      {"wine;rm", false},
      {"wine:", false},
      {":i386", false},
      {"wine:i386:amd64", false},
      {"wine:I386", false},
      {"wine:i386+", false},
      {"wine/stable", false},
      {"wine=1.0", false},
      {"вино", false},
  };
  // Quotes around the name keep an empty one or a trailing newline visible in the failure message.
  for (const auto& c : cases) EXPECT_EQ(is_valid_package_name(c.name), c.valid) << "'" << c.name << "'";
}

}  // namespace
}  // namespace qvt
