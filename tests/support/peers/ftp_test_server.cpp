/*
 * Runs a Python FTP server script as a child process and learns its port from what the child
 * prints. The constructor turns the options into script flags, starts the child and blocks until a
 * full line arrives, the child ends or a minute passes. A failed start leaves port_ at 0, which is
 * what ok() tests.
 */
#include "support/peers/ftp_test_server.h"
#include "support/files/test_paths.h"

#include <chrono>

#include "core/process/child_process.h"

namespace qvt::test {

FtpTestServer::FtpTestServer(const std::filesystem::path& root, const FtpServerOptions& options) {
  std::vector<std::string> argv = {"/usr/bin/python3", std::string(qvt::test::test_source_dir().string()) + "/tests/support/peers/ftp_test_server.py",
                                   "--root", root.string()};
  if (!options.user.empty()) argv.insert(argv.end(), {"--user", options.user, "--password", options.password});
  if (options.refuse_rest) argv.push_back("--no-rest");
  if (options.refuse_size) argv.push_back("--no-size");
  if (options.refuse_mdtm) argv.push_back("--no-mdtm");
  if (!options.command_log.empty()) argv.insert(argv.end(), {"--log", options.command_log.string()});
  if (options.rate > 0) argv.insert(argv.end(), {"--rate", std::to_string(options.rate)});
  auto child = ChildProcess::start(argv, {}, &error_);
  if (!child) return;
  child_ = std::make_unique<ChildProcess>(std::move(*child));
  // Python starts slowly on a loaded machine; the port line is the sign it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (child_->out().find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (child_->wait_for(std::chrono::milliseconds(50))) break;
  }
  try {
    // stoi stops at the newline, so "40123\n" gives 40123; empty output throws and leaves port_ at
    // 0.
    port_ = std::stoi(child_->out());
  } catch (...) {
    error_ = "pyftpdlib did not start: " + child_->err();
  }
}

// Defaulted here because the header just forward-declares ChildProcess, and unique_ptr needs the
// complete type to delete it.
FtpTestServer::~FtpTestServer() = default;

std::string FtpTestServer::url(const std::string& path, const std::string& login) const {
  return "ftp://" + (login.empty() ? "" : login + "@") + "127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace qvt::test
