// The login smbclient is given, built one way for transfers and queries alike.
//
// The real user's ~/.smbcredentials wins when it exists ("-A" and its path).
// Otherwise a login with a non-empty password goes into a 0600 authentication
// file of the same format ("username=", "password=", "domain=" lines; the user
// is "guest" when none is given), handed over with "-A" and removed when the
// login goes away. Anything else is "-N". A password is never on a command
// line and never in a child's environment.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/transfer/download_settings.h"
#include "core/transfer/download_types.h"

namespace qvt {

class SmbLogin {
 public:
  // nullopt with `error` set when the authentication file cannot be written.
  static std::optional<SmbLogin> build(const DownloadSettings& settings, const DownloadAuth* auth,
                                       std::string* error);
  SmbLogin(SmbLogin&& other) noexcept;
  SmbLogin& operator=(SmbLogin&&) = delete;
  SmbLogin(const SmbLogin&) = delete;
  ~SmbLogin();

  // "-A <file>" or "-N".
  const std::vector<std::string>& args() const { return args_; }

 private:
  SmbLogin() = default;
  std::vector<std::string> args_;
  std::string auth_file_;  // ours to remove; empty for ~/.smbcredentials and -N
};

// smbclient //server/share --option=name resolve order=bcast <login> (no -c).
std::vector<std::string> smbclient_base_command(const DownloadSettings& settings, const std::string& server,
                                                const std::string& share, const SmbLogin& login);

}  // namespace qvt
