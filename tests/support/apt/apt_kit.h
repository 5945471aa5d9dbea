// The apt test kit: real packages, real repositories and a real apt that
// never reaches this host's /etc/apt.
//
// - build_deb: a .deb by dpkg-deb.
// - make_apt_repository: pool/ and dists/ with dpkg-scanpackages and a plain
//   (unsigned) Release, used as a file: folder or served over the tests' HTTP
//   server (serve_folder).
// - AptConfigRoot: a folder laid out like / for apt, with an APT_CONFIG file
//   that points every apt path into it; repo_paths() gives the list model the
//   same files.
// - russian_locale_env: ru_RU.UTF-8 built by localedef into a test folder,
//   used through LOCPATH, for apt's and dpkg's Russian output.
// - The apt guard: while the test program runs, wrappers named apt, apt-get,
//   apt-cache, apt-config, apt-mark and dpkg stand first on its PATH. They
//   refuse (exit 100, a line on stderr) any call that is neither inside the
//   system sandbox (tests/support/machine/sandbox.h) nor pointed at an AptConfigRoot
//   by APT_CONFIG; apt-config (which only reads) and dpkg's architecture
//   queries pass.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "repos/repo_paths.h"
#include "support/peers/http_test_server.h"

namespace qvt::test {

struct DebSpec {
  std::string package;
  std::string version = "1.0";
  std::string architecture = "all";
  std::string depends;                         // the Depends field, when not empty
  std::map<std::string, std::string> files;    // path inside the package -> content (mode 0755)
  std::string postinst;                        // a postinst script, when not empty
  std::vector<std::string> conffiles;          // absolute paths of files that are conffiles
  // Further control fields ("Multi-Arch", "Conflicts", "Replaces"...), in this order.
  std::vector<std::pair<std::string, std::string>> control;
  std::string prerm;                           // a prerm script, when not empty
  std::string triggers;                        // DEBIAN/triggers ("interest x", "activate x"), when not empty
  // The Description field: the summary, then continuation lines each starting with a blank.
  std::string description = "test package";
  std::string preinst;                         // a preinst script, when not empty
};

// Builds <out_dir>/<package>_<version>_<architecture>.deb; its path, or empty
// with `error`. `scratch` holds the package tree (default: beside out_dir).
std::filesystem::path build_deb(const std::filesystem::path& out_dir, const DebSpec& spec,
                                std::string* error = nullptr, const std::filesystem::path& scratch = {});
// The short form: version 1.0, architecture all.
bool build_deb(const std::filesystem::path& out_dir, const std::filesystem::path& scratch, const std::string& package,
               const std::map<std::string, std::string>& files, const std::string& postinst = "");

struct AptRepoSpec {
  std::string distribution = "stable";
  std::string component = "main";
  std::string architecture = "amd64";
  // Further architectures with an index of their own (each index holds its
  // architecture's packages and those of "all").
  std::vector<std::string> more_architectures;
  std::vector<DebSpec> packages;
  // Signs the Release (InRelease and Release.gpg) with the kit's test key.
  bool sign = false;
};

// The public half of the kit's signing key as a binary keyring file, for
// "signed-by="; made once per test program. Empty with `error` when gpg failed.
std::filesystem::path apt_signing_keyring(std::string* error = nullptr);

// A repository at `root`: pool/<component>/ with the packages,
// dists/<distribution>/<component>/binary-<architecture>/Packages, an empty
// source/Sources and a plain
// Release with its SHA256 list. False with `error` when a tool failed.
bool make_apt_repository(const std::filesystem::path& root, const AptRepoSpec& spec, std::string* error = nullptr);

// Routes every file below `root` at <url_prefix>/<relative path>.
void serve_folder(HttpTestServer& server, const std::string& url_prefix, const std::filesystem::path& root);

// A root for apt: etc/apt (sources.list, sources.list.d, apt.conf.d,
// preferences.d, trusted.gpg.d), var/lib/apt/lists, var/cache/apt, an empty
// dpkg status, and apt.conf naming them all.
class AptConfigRoot {
 public:
  explicit AptConfigRoot(const std::filesystem::path& root);
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_file() const { return root_ / "apt.conf"; }
  std::filesystem::path sources_list() const { return root_ / "etc/apt/sources.list"; }
  std::filesystem::path sources_list_d() const { return root_ / "etc/apt/sources.list.d"; }
  // "APT_CONFIG=<config_file>".
  std::string env_entry() const { return "APT_CONFIG=" + config_file().string(); }
  // Puts the kit's signing key into etc/apt/trusted.gpg.d, as a system's own
  // keys are: signed repositories then pass without signed-by.
  bool trust_signing_key() const;
  // The list model's paths below the root (as_root: true).
  RepoPaths repo_paths() const;

 private:
  std::filesystem::path root_;
};

// The line every AptConfigRoot's apt.conf carries; the guard looks for it.
inline constexpr const char* APT_CONFIG_ROOT_MARKER = "// qvt-apt-test-root";

// "LOCPATH=...", "LANG=ru_RU.UTF-8", "LC_ALL=ru_RU.UTF-8", "LANGUAGE=ru"; the
// locale is built once per test program. Empty with `error` when localedef failed.
std::vector<std::string> russian_locale_env(std::string* error = nullptr);

// The folder of guard wrappers (made and put on PATH at the first call; the
// test program's start does that already).
std::filesystem::path apt_guard_dir();

}  // namespace qvt::test
