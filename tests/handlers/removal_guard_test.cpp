/*
 * Asks _is_safe_to_remove_dir for a verdict on a path and a home folder, first for a table of path
 * strings and then for real symbolic links in a temporary home. The expected answers allow paths
 * strictly below the home, /tmp or /var/tmp and refuse those folders themselves.
 */
#include "handlers/removal_guard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "support/files/temp_dir.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;

TEST(RemovalGuard, TableForHomeOfU) {
  unsetenv("SUDO_USER");
  // HOME matches the home passed in the table, so the "~/" row has the same expansion by either
  // route.
  setenv("HOME", "/home/u", 1);
  struct Case { const char* path; bool allowed; };
  // "/home/u/a/../b" resolves to /home/u/b and stays inside, while "/home/u/../../etc" ends at
  // /etc. "/home/u2/x" shares only leading text with /home/u.
  const Case cases[] = {
      {"/home/u/.wine-pellitor", true}, {"~/.cache/winetricks", true}, {"/tmp/x", true},
      {"/var/tmp/astra_extract_1", true}, {"/home/u/a/../b", true},
      {"/home/u2/x", false}, {"/home/u", false}, {"/home/u/", false}, {"/tmp", false}, {"/var/tmp", false},
      {"/opt/wine-9", false}, {"/opt/other", false}, {"/usr/share/x", false}, {"relative/x", false},
      {"relative/tmp/x", false}, {"/etc/x/tmp/y", false}, {"/home/u/../../etc", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(_is_safe_to_remove_dir(c.path, "/home/u"), c.allowed) << c.path;
  // A home of "/" holds nothing: it does not open the whole system to removal.
  for (const char* path : {"/srv/data", "/usr/share/x", "/home/u/x"})
    EXPECT_FALSE(_is_safe_to_remove_dir(path, "/")) << path;
  EXPECT_TRUE(_is_safe_to_remove_dir("/tmp/x", "/"));
}

TEST(RemovalGuard, RefusesPathsThatLeaveThroughALink) {
  test::TempDir home;
  fs::create_directories(home / ".wine-pellitor/dosdevices");
  fs::create_symlink("/", home / ".wine-pellitor/dosdevices/z:");
  fs::create_symlink("/usr", home / "usr-link");
  const std::string h = home.path().string();
  EXPECT_TRUE(_is_safe_to_remove_dir(h + "/.wine-pellitor", h));
  // The link itself lies inside the home; what lies behind it does not.
  EXPECT_TRUE(_is_safe_to_remove_dir(h + "/.wine-pellitor/dosdevices/z:", h));
  // The path continues through z:, which points to /, so it really names /etc.
  EXPECT_FALSE(_is_safe_to_remove_dir(h + "/.wine-pellitor/dosdevices/z:/etc", h));
  EXPECT_FALSE(_is_safe_to_remove_dir(h + "/usr-link/share", h));
}

}  // namespace
}  // namespace qvt
