// A test certificate authority and a server certificate it signed, made at
// test time with the openssl tool. The server certificate names only
// "localhost", so a connection to 127.0.0.1 fails the host name check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qvt::test {

struct TestCa {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;

  // nullopt with `error` when the openssl tool fails.
  static std::optional<TestCa> create(const std::filesystem::path& dir, std::string* error);
};

}  // namespace qvt::test
