/*
 * Builds a repository of fake Wine packages once per process and makes it apt's source inside a
 * sandbox. wine_package_repo() does the build on its first call, and wine_sandbox_options() shares
 * the result. Inside, use_only_repository() or use_only_offline_repository() rewrites the sources
 * through write_lists() and refreshes apt, so one of them has to run before packages are installed
 * by name.
 */
#include "support/apt/wine_package_fixture.h"

#include <fstream>
#include <memory>
#include <mutex>

#include "support/apt/apt_kit.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt::test {
namespace fs = std::filesystem;

namespace {

// The script prints its package and version, so running it shows which build is in place. Versions
// that share a folder replace each other's file.
DebSpec wine(const std::string& package, const std::string& version, const std::string& folder) {
  DebSpec spec;
  spec.package = package;
  spec.version = version;
  spec.files = {{"opt/" + folder + "/bin/wine", "#!/bin/sh\necho " + package + " " + version + "\n"}};
  return spec;
}

bool write_lists(const std::string& line, std::string* error) {
  std::error_code ec;
  // With `ec`, a missing folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d", ec)) fs::remove_all(entry.path(), ec);
  std::ofstream("/etc/apt/sources.list", std::ios::trunc) << line << "\n";
  auto update = run_subprocess({"apt-get", "update"}, {.timeout = std::chrono::minutes(5)});
  if (!update.ok() && error) *error = "apt-get update: " + update.all() + update.error;
  return update.ok();
}

}  // namespace

fs::path WinePackageRepo::deb(const std::string& package, const std::string& version) const {
  // Fits "all" packages only and does not check that the file exists: ("qvt-fake-wine", "2.0")
  // gives pool/main/qvt-fake-wine_2.0_all.deb below the root.
  return root / "pool/main" / (package + "_" + version + "_all.deb");
}

const WinePackageRepo& wine_package_repo() {
  static std::mutex mutex;
  static std::unique_ptr<TempDir> dir;
  static WinePackageRepo repo;
  std::lock_guard lock(mutex);
  // `dir` also marks that a build was tried. It is set before the build, so a failure is not
  // retried: later callers get the same empty root and error.
  if (dir) return repo;
  dir = std::make_unique<TempDir>();
  AptRepoSpec spec;
  auto one = wine("qvt-fake-wine", "1.0", "wine-qvttest");
  one.depends = "qvt-fake-wine-dep";
  auto two = wine("qvt-fake-wine", "2.0", "wine-qvttest");
  two.depends = "qvt-fake-wine-dep";
  DebSpec dep{.package = "qvt-fake-wine-dep", .files = {{"opt/qvt-wine-dep/lib.txt", "dep"}}};
  auto badpost = wine("qvt-fake-wine-badpost", "1.0", "wine-qvtbad");
  // The file is looked for when the script runs, so deleting it lets the same package be
  // configured afterwards. Without the final "exit 0", a missing file would leave the test's
  // status 1 as the script's result.
  badpost.postinst = std::string("#!/bin/sh\n[ -e ") + POSTINST_FAILS + " ] && exit 1\nexit 0\n";
  auto badrm = wine("qvt-fake-wine-badrm", "1.0", "wine-qvtrm");
  badrm.prerm = "#!/bin/sh\necho prerm fails >&2\nexit 1\n";
  DebSpec watch{.package = "qvt-fake-trig-watch", .files = {{"opt/qvt-trig/watch", "w"}}};
  watch.triggers = "interest qvt-wine-trigger\n";
  // dpkg passes "configure" on installation and "triggered" with the trigger's name when it fires,
  // so the log tells the two apart.
  watch.postinst = "#!/bin/sh\necho \"$@\" >> /var/tmp/qvt-trigger.log\nexit 0\n";
  DebSpec fire{.package = "qvt-fake-trig-fire", .files = {{"opt/qvt-trig/fire", "f"}}};
  fire.triggers = "activate qvt-wine-trigger\n";
  spec.packages = {one, two, dep, wine("qvt-fake-wine-other", "1.0", "wine-qvtother"), badpost, badrm, watch, fire};
  repo.root = dir->path() / "repo";
  if (!make_apt_repository(repo.root, spec, &repo.error)) repo.root.clear();
  return repo;
}

SandboxOptions wine_sandbox_options() {
  SandboxOptions options;
  const auto& repo = wine_package_repo();
  // Shares the temporary folder around the repository. After a failed build nothing is shared, and
  // the caller has to look at the repository's error.
  if (!repo.root.empty()) options.share = {repo.root.parent_path().string()};
  options.create_test_user = true;
  options.timeout = std::chrono::minutes(15);
  return options;
}

bool use_only_repository(const fs::path& folder, std::string* error) {
  return write_lists("deb [trusted=yes] file:" + folder.string() + " stable main", error);
}

bool use_only_offline_repository(const fs::path& repo, std::string* error) {
  const fs::path offline = "/var/cache/apt/offline-repo";
  std::error_code ec;
  // An old copy must go first: cp would otherwise put the repository inside the existing folder,
  // one level too deep.
  fs::remove_all(offline, ec);
  fs::create_directories(offline.parent_path());
  auto copy = run_subprocess({"cp", "-a", repo.string(), offline.string()});
  if (!copy.ok()) {
    if (error) *error = "cp: " + copy.all();
    return false;
  }
  return write_lists("deb [trusted=yes] file://" + offline.string() + " stable main", error);
}

std::string dpkg_status(const std::string& package) {
  // An installed package gives "install ok installed 1.0"; one whose postinst failed gives
  // "install ok half-configured 1.0".
  auto r = run_subprocess({"dpkg-query", "-W", "-f=${Status} ${Version}", package});
  return r.ok() ? r.out : "";
}

}  // namespace qvt::test
