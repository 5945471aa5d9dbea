/*
 * Turns SUDO_USER, HOME and the user database into account records and home paths. Both
 * lookup_account overloads pass a libc call to the lookup template, which owns the buffer and the
 * retry. The getters build on each other: name, then database entry, then home, with the process's
 * own home as the last resort. Nothing is cached, so a later call sees a changed environment.
 */
#include "core/platform/real_user.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qvt {
namespace {

// getpwnam_r/getpwuid_r: safe from any thread.
template <typename Lookup>
std::optional<AccountInfo> lookup(Lookup&& call) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw{};
    struct passwd* found = nullptr;
    int rc = call(&pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit. From 16384 bytes the buffer doubles up to 1048576; at
    // that size ERANGE counts as not found.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) return std::nullopt;
    // The passwd fields point into buf, so they are copied into strings before it is freed.
    return AccountInfo{found->pw_name ? found->pw_name : "", found->pw_uid, found->pw_gid,
                       found->pw_dir ? found->pw_dir : ""};
  }
}

}  // namespace

std::optional<std::string> get_real_user() {
  const char* v = std::getenv("SUDO_USER");
  if (!v || !*v || std::string(v) == "root") return std::nullopt;
  return std::string(v);
}

std::optional<AccountInfo> lookup_account(const std::string& name) {
  return lookup([&](passwd* pw, char* b, size_t n, passwd** out) { return ::getpwnam_r(name.c_str(), pw, b, n, out); });
}

std::optional<AccountInfo> lookup_account(uid_t uid) {
  return lookup([&](passwd* pw, char* b, size_t n, passwd** out) { return ::getpwuid_r(uid, pw, b, n, out); });
}

std::optional<AccountInfo> get_real_user_account() {
  auto name = get_real_user();
  if (!name) return std::nullopt;
  return lookup_account(*name);
}

std::string get_own_home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (auto self = lookup_account(::geteuid())) return self->home;
  return {};
}

std::string get_real_user_home() {
  if (auto account = get_real_user_account(); account && !account->home.empty()) return account->home;
  return get_own_home();
}

std::optional<AccountInfo> get_handover_owner() {
  if (::geteuid() == 0) return get_real_user_account();
  return lookup_account(::geteuid());
}

}  // namespace qvt
