// The real user: the account the program works for while it runs as root
// (named by SUDO_USER), and the homes that "~" stands for.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qvt {

struct AccountInfo {
  bool operator==(const AccountInfo&) const = default;
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string home;
};

// SUDO_USER when it is set, not empty and not "root"; otherwise nothing
// (a start through pkexec or directly as root).
std::optional<std::string> get_real_user();

// User database lookups; nothing for an unknown account.
std::optional<AccountInfo> lookup_account(const std::string& name);
std::optional<AccountInfo> lookup_account(uid_t uid);

// The real user's database entry; nothing without a real user or when the
// database does not know the account.
std::optional<AccountInfo> get_real_user_account();

// The home of the account the program runs as: HOME, else its database
// entry; empty when neither is known.
std::string get_own_home();

// What "~" means: the real user's home, else get_own_home().
std::string get_real_user_home();

// Who receives the files the program hands over: as root, the real user
// (nothing without one); as another account, that account itself. The
// home is the owner's home.
std::optional<AccountInfo> get_handover_owner();

}  // namespace qvt
