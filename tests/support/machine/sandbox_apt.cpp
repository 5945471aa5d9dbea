/*
 * Points the sandbox's apt at one local repository. The order matters: `apt-get update` reads the
 * list files that the earlier steps removed and rewrote.
 */
#include "support/machine/sandbox_apt.h"

#include <fstream>

#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"

namespace qvt::test {
namespace fs = std::filesystem;

namespace {

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool use_only_apt_repository(const fs::path& root, const AptRepoSpec& spec, std::string* error) {
  // Checked before anything is touched, since the steps below delete and overwrite files in
  // /etc/apt.
  if (!in_sandbox()) return fail(error, "use_only_apt_repository: only inside the test sandbox");
  std::error_code ec;
  fs::create_directories("/etc/apt/sources.list.d", ec);
  for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d", ec)) fs::remove_all(entry.path(), ec);
  {
    std::ofstream list("/etc/apt/sources.list", std::ios::trunc);
    // Root /tmp/r, distribution d and component c give `deb [trusted=yes] file:/tmp/r d c`;
    // trusted=yes makes apt accept a repository without a signature.
    list << "deb [trusted=yes] file:" << root.string() << " " << spec.distribution << " " << spec.component << "\n";
    if (!list) return fail(error, "cannot write /etc/apt/sources.list");
  }
  SubprocessOptions options;
  options.timeout = std::chrono::minutes(3);
  auto update = run_subprocess({"apt-get", "update", "-o", "Acquire::Languages=none"}, options);
  if (!update.ok()) return fail(error, "apt-get update: " + update.all() + update.error);
  return true;
}

}  // namespace qvt::test
