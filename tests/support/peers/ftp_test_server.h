// pyftpdlib on 127.0.0.1 and a free port, run with /usr/bin/python3 for the
// download tests; stopped (its process group) when the object goes away.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace qvt {
class ChildProcess;
}

namespace qvt::test {

struct FtpServerOptions {
  std::string user;       // an account besides anonymous, when set
  std::string password;
  bool refuse_rest = false;
  bool refuse_size = false;  // SIZE answered with an error
  bool refuse_mdtm = false;  // MDTM answered with an error
  int rate = 0;           // bytes per second of downloads; 0: unlimited
  // Every command line the server receives is appended here, one a line.
  std::filesystem::path command_log;
};

class FtpTestServer {
 public:
  FtpTestServer(const std::filesystem::path& root, const FtpServerOptions& options = {});
  ~FtpTestServer();
  // False when the server could not start (reason in error()).
  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string url(const std::string& path, const std::string& login = "") const;

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  std::string error_;
};

}  // namespace qvt::test
