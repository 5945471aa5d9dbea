// Part of the apt test kit (support/apt/apt_kit.h): a dpkg database of the test's
// own, so real apt and dpkg install, upgrade and remove test packages without
// looking at this machine's packages; wrappers that point the real tools at it
// from a child's PATH; and a recorder that reads a command's output as the
// process runner does.
//
// - DpkgRoot: an AptConfigRoot whose apt.conf also runs dpkg with --root,
//   --admindir and --log inside the root (instdir = the root itself) and with
//   --force-script-chrootless, so the few maintainer scripts the tests use
//   (a trivial failing postinst) need no shell inside the root. Use it inside
//   the system sandbox (support/machine/sandbox.h): the guard lets dpkg run only there.
// - wrapper_dir(): apt, apt-get, apt-cache, apt-mark, dpkg and dpkg-query that
//   set APT_CONFIG (and LOCPATH when given), add dpkg's root options and exec
//   the real tool. The process runner hands apt and dpkg a reduced environment
//   without APT_CONFIG and LOCPATH but keeps PATH, so a wrapper folder first on
//   the program's PATH is how runner-started apt reaches the root.
// - record_output(): stdout and stderr through one pipe, the way the runner
//   reads a child; split_runner_lines() cuts that at CR, LF and CRLF into the
//   lines the runner logs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/apt/apt_kit.h"
#include "support/process/subprocess.h"

namespace qvt::test {

class DpkgRoot : public AptConfigRoot {
 public:
  // `architectures`: dpkg's own first, then the foreign ones apt should use.
  // `locpath`: the LOCPATH the wrappers export (russian_locale_env's), or empty.
  explicit DpkgRoot(const std::filesystem::path& root, std::vector<std::string> architectures = {"amd64"},
                    std::string locpath = {});
  std::filesystem::path admindir() const { return root() / "var/lib/dpkg"; }
  std::filesystem::path dpkg_log() const { return root() / "var/log/dpkg.log"; }
  std::filesystem::path wrapper_dir() const { return root() / "qvt-wrappers"; }
  // dpkg's options for this root: --root, --admindir, --log, --force-script-chrootless.
  std::vector<std::string> dpkg_options() const;
  // PATH with wrapper_dir() first.
  std::string wrapped_path() const;
  // The environment for a direct run: PATH through the wrappers, APT_CONFIG,
  // DEBIAN_FRONTEND=noninteractive, plus `extra` ("NAME=value" entries).
  SubprocessOptions run_options(const std::vector<std::string>& extra = {}) const;
  // Registers the foreign architectures with this root's dpkg (runs dpkg; sandbox only).
  bool add_foreign_architectures(std::string* error = nullptr) const;

 private:
  std::vector<std::string> architectures_;
};

// Runs argv with stdout and stderr in one pipe (options.merge_stderr is set);
// the output is in `out`.
SubprocessResult record_output(const std::vector<std::string>& argv, SubprocessOptions options = {});

// The lines the process runner logs from `output`: split at "\n", "\r" and
// "\r\n", trailing blanks cut, empty lines dropped.
std::vector<std::string> split_runner_lines(std::string_view output);

}  // namespace qvt::test
