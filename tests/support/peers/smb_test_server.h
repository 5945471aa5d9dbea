// smbd for the download tests, in a network namespace of its own listening on
// 127.0.0.1:445, with a guest share and a user share. The SMB user exists only
// inside a private mount namespace (copies of /etc/passwd, group and shadow
// bound over the originals there), so the host's user database is untouched.
// The namespace also has a veth pair and a default route, so the network gate
// passes inside it. Tests run their smbclient inside it through NetnsScope.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qvt {
class ChildProcess;
}

namespace qvt::test {

class SmbTestServer {
 public:
  static constexpr const char* USER = "qvtsmbuser";
  static constexpr const char* PASSWORD = "Qvt-Smb-Pass1";

  SmbTestServer();
  ~SmbTestServer();
  SmbTestServer(const SmbTestServer&) = delete;
  SmbTestServer& operator=(const SmbTestServer&) = delete;

  // False when the server could not be made here (not root, tools missing...);
  // error() says why, and the test is skipped with it.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  // Files placed here are served by //127.0.0.1/guest and //127.0.0.1/user.
  std::filesystem::path guest_dir() const { return root_ / "guest"; }
  std::filesystem::path user_dir() const { return root_ / "user"; }
  // Writes a world-readable file into a share folder.
  void put(const std::filesystem::path& file, const std::string& content) const;

  // Freezes (true) or thaws (false) smbd and its children.
  void freeze(bool frozen) const;
  // Limits loopback traffic in the namespace (kbit/s; 0 removes the limit).
  bool limit_rate(int kbit) const;

  // Runs the calling thread inside the server's network namespace while alive;
  // children started meanwhile (smbclient) live there too.
  class NetnsScope {
   public:
    explicit NetnsScope(const SmbTestServer& server);
    ~NetnsScope();
    bool ok() const { return ok_; }

   private:
    int own_ = -1;
    bool ok_ = false;
  };

 private:
  bool start();
  bool run_in_ns(const std::vector<std::string>& argv, const std::string& input = "") const;

  std::filesystem::path root_;
  pid_t holder_ = -1;
  std::unique_ptr<ChildProcess> smbd_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace qvt::test
