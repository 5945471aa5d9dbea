// Repositories for the repositories tab's checks: an apt root of the test's
// own (APT_CONFIG points apt there, so apt never reads this host's lists)
// with repositories of the apt test kit, one served over 127.0.0.1, and a
// port that refuses.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "gui/application/application.h"
#include "support/window/app_window.h"
#include "support/apt/apt_kit.h"
#include "support/peers/http_test_server.h"
#include "support/peers/loopback_ports.h"
#include "support/files/temp_dir.h"

namespace qvt::test {

struct RepoChecksFixture {
  RepoChecksFixture() {
    AptRepoSpec spec;
    spec.distribution = "d";
    DebSpec probe;
    probe.package = "qvt-checks-probe";
    spec.packages = {probe};
    ok = make_apt_repository(tmp / "repo", spec, &error);
    serve_folder(server, "/repo", tmp / "repo");
    std::filesystem::create_directories(root.repo_paths().temp_dir);
    std::filesystem::create_directories(tmp / "window");
  }
  // Trusted list lines of the repositories.
  std::string file_line() const { return "deb [trusted=yes] file:" + (tmp / "repo").string() + " d main"; }
  std::string http_line() const { return "deb [trusted=yes] " + server.url("/repo") + " d main"; }
  std::string refused_line() const {
    return "deb [trusted=yes] http://127.0.0.1:" + std::to_string(refused_port) + "/r d main";
  }
  // Window options over the root, with apt pointed there too (in this
  // process); `dir` is the window's start folder (tmp/window is made).
  ApplicationOptions window_options(const std::filesystem::path& dir) const {
    ::setenv("APT_CONFIG", root.config_file().c_str(), 1);
    ApplicationOptions options = window_options_in(dir);
    options.repo_paths = root.repo_paths();
    return options;
  }
  void write_main(const std::string& text) const {
    std::filesystem::create_directories(root.sources_list().parent_path());
    std::ofstream(root.sources_list(), std::ios::binary | std::ios::trunc) << text;
  }

  TempDir tmp;
  HttpTestServer server;
  AptConfigRoot root{tmp / "apt-root"};
  int refused_port = closed_port();
  bool ok = false;
  std::string error;
};

}  // namespace qvt::test
