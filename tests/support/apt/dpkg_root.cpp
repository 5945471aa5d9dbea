/*
 * Gives dpkg a database of its own below one folder and steers the real tools to it in two ways.
 * The constructor adds dpkg's options and the architectures to the root's apt.conf, and writes
 * shell wrappers that export that file's path and exec the real tool. Both take their options from
 * dpkg_options(), so dpkg works on the same database whether apt or a wrapper starts it.
 * run_options() puts the wrappers first on a child's PATH; add_foreign_architectures() goes
 * through the dpkg wrapper.
 */
#include "support/apt/dpkg_root.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "core/text/shell_quote.h"
#include "core/text/strings.h"

namespace qvt::test {
namespace fs = std::filesystem;

namespace {

// The stream is a temporary, so the file is written and closed before its mode is set. Setting the
// mode explicitly keeps it independent of the umask.
void write_root_file(const fs::path& file, const std::string& content, fs::perms mode) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(file, mode);
}

// Looks in fixed folders rather than on PATH: with wrapper_dir() on PATH, a wrapper could
// otherwise find and exec itself. A tool found nowhere still gets a path, so the failure shows
// when the wrapper runs.
std::string real_tool(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "/usr/bin/" + name;
}

}  // namespace

DpkgRoot::DpkgRoot(const fs::path& root, std::vector<std::string> architectures, std::string locpath)
    : AptConfigRoot(root), architectures_(std::move(architectures)) {
  fs::create_directories(admindir() / "updates");
  fs::create_directories(admindir() / "info");
  fs::create_directories(dpkg_log().parent_path());
  std::string conf = "DPkg::Options {";
  for (const auto& option : dpkg_options()) conf += " \"" + option + "\";";
  // Needs at least one architecture. {"amd64", "i386"} gives APT::Architecture "amd64" and both
  // names in APT::Architectures.
  conf += " };\nAPT::Architecture \"" + architectures_.front() + "\";\nAPT::Architectures {";
  for (const auto& arch : architectures_) conf += " \"" + arch + "\";";
  conf += " };\n";
  // Appends, to keep the settings the file already holds.
  std::ofstream(config_file(), std::ios::app) << conf;

  // Each wrapper names the real tool by its absolute path: the guard of the
  // test program would refuse a runner-started apt, whose environment no
  // longer says that it runs in the sandbox.
  std::string exports = "export APT_CONFIG=" + shell_quote(config_file().string()) + "\n";
  if (!locpath.empty()) exports += "export LOCPATH=" + shell_quote(locpath) + "\n";
  std::string dpkg_args;
  for (const auto& option : dpkg_options()) dpkg_args += " " + shell_quote(option);
  for (const char* tool : {"apt", "apt-get", "apt-cache", "apt-mark", "dpkg", "dpkg-query"}) {
    const std::string name = tool;
    std::string args;
    // The apt tools get no extra arguments, since they pass dpkg its options from apt.conf.
    // dpkg-query gets just the database folder.
    if (name == "dpkg") args = dpkg_args;
    if (name == "dpkg-query") args = " --admindir=" + shell_quote(admindir().string());
    write_root_file(wrapper_dir() / name,
               "#!/bin/sh\n# Points the real " + name + " at the test's dpkg root.\n" + exports + "exec " +
                   real_tool(name) + args + " \"$@\"\n",
               fs::perms(0755));
  }
}

std::vector<std::string> DpkgRoot::dpkg_options() const {
  return {"--root=" + root().string(), "--admindir=" + admindir().string(), "--log=" + dpkg_log().string(),
          "--force-script-chrootless"};
}

std::string DpkgRoot::wrapped_path() const {
  const char* path = ::getenv("PATH");
  // An empty PATH counts as unset: a trailing ":" would add the current folder to the search.
  return wrapper_dir().string() + ":" + (path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
}

SubprocessOptions DpkgRoot::run_options(const std::vector<std::string>& extra) const {
  SubprocessOptions options;
  options.env["PATH"] = wrapped_path();
  options.env["APT_CONFIG"] = config_file().string();
  options.env["DEBIAN_FRONTEND"] = "noninteractive";
  // Splits at the first '=', so a value may hold more of them. Extra entries come last and replace
  // the defaults above.
  for (const auto& entry : extra) options.env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  options.timeout = std::chrono::minutes(5);
  return options;
}

bool DpkgRoot::add_foreign_architectures(std::string* error) const {
  // Index 0 is dpkg's own architecture and needs no registration. A failure leaves the earlier
  // ones registered.
  for (std::size_t i = 1; i < architectures_.size(); ++i) {
    auto r = run_subprocess({(wrapper_dir() / "dpkg").string(), "--add-architecture", architectures_[i]},
                            run_options());
    if (!r.ok()) {
      if (error) *error = "dpkg --add-architecture: " + r.all() + r.error;
      return false;
    }
  }
  return true;
}

SubprocessResult record_output(const std::vector<std::string>& argv, SubprocessOptions options) {
  options.merge_stderr = true;
  return run_subprocess(argv, options);
}

std::vector<std::string> split_runner_lines(std::string_view output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Runs one step past the end, so a last line without a line break is kept too. For "a\r\nb", i =
  // 1 stores "a" and skips the "\n", start becomes 3, and i = 4 stores "b".
  for (std::size_t i = 0; i <= output.size(); ++i) {
    if (i < output.size() && output[i] != '\n' && output[i] != '\r') continue;
    std::string line = trim_right(output.substr(start, i - start));
    if (!line.empty()) lines.push_back(std::move(line));
    if (i + 1 < output.size() && output[i] == '\r' && output[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return lines;
}

}  // namespace qvt::test
