#include "core/process/package_command.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

using Cmd = std::vector<std::string>;

TEST(PackageCommand, RecognisesListsAndTexts) {
  struct Case { Cmd cmd; bool package_manager; bool dpkg_install; };
  const Case cases[] = {
      {{"dpkg", "-i", "a.deb"}, true, true},
      {{"sudo", "dpkg", "--install", "a.deb"}, true, true},
      {{" DPKG ", "-i", "a.deb"}, true, true},
      {{"apt-get", "install", "-y", "x"}, true, false},
      {{"apt", "update"}, true, false},
      {{"sudo"}, false, false},
      {{"dpkg-query", "-W", "x"}, false, false},
      {{"apt-cache", "policy"}, false, false},
      {{"dpkg-deb", "-x", "a.deb", "d"}, false, false},
      {{"dpkg", "--configure", "-a"}, true, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_is_package_manager_command(c.cmd), c.package_manager) << ::testing::PrintToString(c.cmd);
    EXPECT_EQ(_is_dpkg_install_command(c.cmd), c.dpkg_install) << ::testing::PrintToString(c.cmd);
  }
  EXPECT_TRUE(_is_package_manager_command(std::string("sudo dpkg -i a.deb")));
  EXPECT_TRUE(_is_package_manager_command(std::string("apt-get update")));
  EXPECT_FALSE(_is_package_manager_command(std::string("dpkg-query -W")));
  EXPECT_FALSE(_is_package_manager_command(std::string("apt-cache policy")));
}

}  // namespace
}  // namespace qvt
