/*
 * Checks how the user behind a sudo call is worked out from SUDO_USER, and how accounts are looked
 * up by name or uid. The first two tests change the variable between calls and expect a new
 * answer, so a result cached from an earlier call would fail them.
 */
#include "core/platform/real_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/files/scoped_env.h"

namespace qvt {
namespace {

using test::ScopedEnv;

TEST(RealUser, NamedBySudoUserUnlessEmptyOrRoot) {
  ScopedEnv env;
  env.set("SUDO_USER", "ivan");
  EXPECT_EQ(get_real_user(), "ivan");
  EXPECT_EQ(get_real_user_account(), std::nullopt);  // unknown to the user database
  for (auto v : {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"root"}}) {
    env.set("SUDO_USER", v);
    EXPECT_EQ(get_real_user(), std::nullopt);
    EXPECT_EQ(get_real_user_account(), std::nullopt);
  }
  env.set("SUDO_USER", "daemon");
  auto daemon = get_real_user_account();
  ASSERT_TRUE(daemon);
  // Uid and home come from the machine's own user database, so the test needs a daemon account set
  // up as on Debian.
  EXPECT_EQ(daemon->uid, 1u);
  EXPECT_EQ(daemon->home, "/usr/sbin");
  EXPECT_EQ(get_real_user_home(), "/usr/sbin");
}

TEST(RealUser, HandoverOwner) {
  ScopedEnv env;
  env.set("SUDO_USER", "daemon");
  auto owner = get_handover_owner();
  // Root gets the sudo user as owner, or none; another user gets its own effective uid although
  // SUDO_USER still names daemon.
  if (::geteuid() == 0) {
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->name, "daemon");
    env.set("SUDO_USER", std::nullopt);
    EXPECT_EQ(get_handover_owner(), std::nullopt);
    env.set("SUDO_USER", "root");
    EXPECT_EQ(get_handover_owner(), std::nullopt);
  } else {
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, ::geteuid());
  }
}

TEST(RealUser, LookupByNameAndUid) {
  auto root = lookup_account("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(lookup_account(0u)->name, "root");
  EXPECT_EQ(lookup_account("no-such-user-qvt"), std::nullopt);
}

}  // namespace
}  // namespace qvt
