/*
 * Makes a short-lived certificate authority and a server certificate by running openssl three
 * times: a self-signed CA, a server key with its request, then the signing of that request. Each
 * step reads files left by earlier ones, so the first failure ends the chain.
 */
#include "support/peers/test_ca.h"

#include <fstream>
#include <vector>

#include "core/process/child_process.h"

namespace qvt::test {
namespace {

bool run(const std::vector<std::string>& argv, std::string* error) {
  auto run = ChildProcess::run(argv, std::chrono::seconds(60));
  if (run.exited() && run.exit_code == 0) return true;
  // A program that never started has no stderr, so the launch error is used; otherwise the
  // subcommand leads, as in "x509: ...".
  if (error) *error = run.end == ChildRun::End::not_started ? run.error : argv[1] + ": " + run.err;
  return false;
}

}  // namespace

std::optional<TestCa> TestCa::create(const std::filesystem::path& dir, std::string* error) {
  std::filesystem::create_directories(dir);
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  // Given to the signing step as a file because "x509 -req" does not take extensions from the
  // request by default.
  std::ofstream(ext) << "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  const std::string ec = "ec", curve = "ec_paramgen_curve:prime256v1";
  if (!run({"openssl", "req", "-x509", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout", ca_key.string(),
            "-out", ca.ca_cert.string(), "-days", "2", "-subj", "/CN=QVT Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
           error) ||
      !run({"openssl", "req", "-new", "-newkey", ec, "-pkeyopt", curve, "-nodes", "-keyout",
            ca.server_key.string(), "-out", csr.string(), "-subj", "/CN=localhost"},
           error) ||
      !run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.ca_cert.string(), "-CAkey", ca_key.string(),
            "-CAcreateserial", "-out", ca.server_cert.string(), "-days", "2", "-extfile", ext.string()},
           error))
    return std::nullopt;
  return ca;
}

}  // namespace qvt::test
