// Records the apt and dpkg outputs the system update tests replay (see
// support/apt/apt_scenarios.h) into a folder, normally tests/data/apt_output
// (scripts/record_apt_output.sh). Everything runs with real apt and dpkg in
// the tests' system sandbox against dpkg roots of its own.
//
// Written files:
// - <name>.txt: a command streamed through the process runner: stdout and
//   stderr read through one pipe and cut into the runner's lines;
// - <name>.out, <name>.err, <name>.exit: a command run directly with captured
//   output: its two streams as they came and its exit code.
// The test folder's path and the repository server's address are replaced by
// RECORDED_DIR and RECORDED_URL, so a new recording differs only where apt did.
#include <cstdio>
#include <fstream>
#include <string>

#include "support/apt/apt_kit.h"
#include "support/apt/apt_scenarios.h"
#include "support/apt/dpkg_root.h"
#include "support/peers/http_test_server.h"
#include "support/machine/sandbox.h"
#include "support/files/temp_dir.h"

namespace fs = std::filesystem;
using namespace qvt::test;

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

constexpr int ANY_EXIT = -1000;  // the code is recorded, whatever it is

struct Recorder {
  fs::path out_dir;   // inside the sandbox: a shared folder
  std::string tmp;    // the test folder, replaced in every file
  std::string url;    // the server address, replaced likewise
  bool ok = true;

  std::string normal(const std::string& text) const {
    return replace_all(replace_all(text, url, RECORDED_URL), tmp, RECORDED_DIR);
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(out_dir / name, std::ios::binary | std::ios::trunc) << text;
  }
  // A command the process runner streams.
  void streamed(const std::string& name, const DpkgRoot& root, const std::vector<std::string>& argv,
                const std::vector<std::string>& env, int expected_exit = 0) {
    SubprocessOptions options = root.run_options(env);
    options.unset_env = {"LANGUAGE"};
    auto r = record_output(argv, options);
    std::string lines;
    for (const auto& line : split_runner_lines(normal(r.out))) lines += line + "\n";
    write(name + ".txt", lines);
    check(name, r, expected_exit);
  }
  // A command run directly, its output captured.
  void direct(const std::string& name, const DpkgRoot& root, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, int expected_exit = 0) {
    SubprocessOptions options = root.run_options(env);
    options.unset_env = {"LANGUAGE"};
    auto r = run_subprocess(argv, options);
    write(name + ".out", normal(r.out));
    write(name + ".err", normal(r.err));
    write(name + ".exit", std::to_string(r.exit_code) + "\n");
    check(name, r, expected_exit);
  }
  void check(const std::string& name, const SubprocessResult& r, int expected_exit) {
    std::fprintf(stderr, "%s: exit %d\n", name.c_str(), r.exit_code);
    if ((expected_exit != ANY_EXIT && r.exit_code != expected_exit) || r.timed_out || !r.error.empty()) {
      std::fprintf(stderr, "  unexpected: %s%s\n", r.all().c_str(), r.error.c_str());
      ok = false;
    }
  }
};

int fail(const std::string& what) {
  std::fprintf(stderr, "record_apt_output: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: record_apt_output <output folder>");
  const fs::path target = fs::absolute(argv[1]);
  fs::create_directories(target);
  if (const std::string why = sandbox_unavailable_reason(); !why.empty()) return fail("sandbox: " + why);
  std::string error;
  const auto locale = russian_locale_env(&error);
  if (locale.empty()) return fail(error);
  const std::string locpath = locale.front().substr(std::string("LOCPATH=").size());
  apt_guard_dir();

  TempDir tmp;
  AptScenarioFiles files;
  if (!build_apt_scenarios(tmp.path(), &files, &error)) return fail(error);
  HttpTestServer server;
  serve_folder(server, "/repo", files.repo);
  fs::create_directories(tmp / "out");

  SandboxOptions options;
  options.share = {tmp.path().string(), locpath};
  options.timeout = std::chrono::minutes(20);
  auto result = run_in_sandbox(
      [&]() {
        Recorder rec{tmp / "out", tmp.path().string(), server.url("/repo")};
        std::string why;
        DpkgRoot ru(tmp / "ru", {"amd64", "i386"}, locpath);
        if (!install_upgrade_start_state(ru, files, server.url("/repo"), &why)) return fail(why);
        rec.direct("apt_list_upgradable", ru, {"apt", "list", "--upgradable"}, russian_run_env());
        rec.streamed("dist_upgrade", ru, dist_upgrade_command(), russian_run_env());
        rec.streamed("up_to_date", ru, dist_upgrade_command(), russian_run_env());
        rec.direct("apt_list_upgradable_none", ru, {"apt", "list", "--upgradable"}, russian_run_env());
        rec.direct("autoremove_simulate", ru, {"apt-get", "autoremove", "--simulate"}, russian_run_env());
        rec.direct("apt_get_check", ru, {"apt-get", "check"}, russian_run_env());

        DpkgRoot c(tmp / "c", {"amd64", "i386"}, locpath);
        if (!install_upgrade_start_state(c, files, server.url("/repo"), &why)) return fail(why);
        rec.streamed("dist_upgrade_c_locale", c, dist_upgrade_command(), c_run_env());

        DpkgRoot broken(tmp / "broken", {"amd64"}, locpath);
        if (!install_broken_state(broken, files, &why)) return fail(why);
        rec.direct("dpkg_audit_half_configured", broken, {"dpkg", "--audit"}, russian_run_env(), ANY_EXIT);
        rec.direct("apt_get_check_unmet", broken, {"apt-get", "check"}, russian_run_env(), ANY_EXIT);
        return rec.ok ? 0 : 1;
      },
      options);
  std::fprintf(stderr, "%s", result.all().c_str());
  if (!result.ok()) return fail("the recording failed (exit " + std::to_string(result.exit_code) + ")");
  for (const auto& entry : fs::directory_iterator(tmp / "out"))
    fs::copy_file(entry.path(), target / entry.path().filename(), fs::copy_options::overwrite_existing);
  std::fprintf(stderr, "recorded into %s\n", target.c_str());
  return 0;
}
