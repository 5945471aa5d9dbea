/*
 * Sets up a dependency graph for collecting the packages that two seed .deb files need.
 * wine_seed_repo() builds the seeds and the repository once per process, and
 * wine_seed_full_closure() names the files expected from that graph, so a change to one needs a
 * change to the other. point_apt_root_at() then enters the repository in a separate apt root and
 * loads its lists.
 */
#include "support/apt/wine_seed_fixture.h"

#include <fstream>
#include <memory>
#include <mutex>

#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt::test {
namespace fs = std::filesystem;

namespace {

// The README sits in a folder named after the package, so no two packages own the same file.
DebSpec pkg(const std::string& name, const std::string& depends = "", const std::string& arch = "all") {
  DebSpec spec;
  spec.package = name;
  spec.architecture = arch;
  spec.depends = depends;
  spec.files = {{"usr/share/" + name + "/README", name + "\n"}};
  return spec;
}

DebSpec provider(const std::string& name, const std::string& provides) {
  DebSpec spec = pkg(name);
  spec.control = {{"Provides", provides}};
  return spec;
}

}  // namespace

std::vector<std::string> WineSeedRepo::seed_files() const {
  // Must match the versions and architectures given to the seeds in wine_seed_repo().
  return {"qvt-wine-astra_9.0_amd64.deb", "qvt-wine-common_9.0_all.deb"};
}

std::set<std::string> wine_seed_full_closure() {
  // Versions do not narrow the set: qvt-sdl is listed at 1.0 though the seed asks for >= 2.
  // "qvt-absent | qvt-fallback" gives qvt-fallback, as the repository has no qvt-absent. For the
  // virtual qvt-virt-audio the real alternative qvt-pulse is listed, not its provider. qvt-sdl's
  // own choice is listed with its second name, qvt-or-last.
  return {"qvt-gl_1.0_all.deb",       "qvt-sdl_1.0_all.deb",     "libc6-i386_1.0_all.deb", "qvt-pulse_1.0_all.deb",
          "qvt-fallback_1.0_all.deb", "qvt-x11_1.0_amd64.deb",   "qvt-preload_1.0_all.deb", "qvt-fonts_1.0_all.deb",
          "qvt-gl-core_1.0_all.deb",  "qvt-or-last_1.0_all.deb", WINE_SEED_LEVEL3_FILE};
}

const WineSeedRepo& wine_seed_repo() {
  static std::mutex mutex;
  static std::unique_ptr<TempDir> dir;
  static WineSeedRepo fixture;
  std::lock_guard lock(mutex);
  // A set `dir` means the build was tried, even if it failed. Callers tell success by a filled
  // `repo`.
  if (dir) return fixture;
  dir = std::make_unique<TempDir>();
  fixture.seeds = dir->path() / "seeds";
  fs::create_directories(fixture.seeds);
  DebSpec astra = pkg("qvt-wine-astra",
                      "qvt-wine-common (= 9.0), qvt-gl (>= 1.0) | qvt-gl-alt, qvt-sdl:any (>= 2), "
                      "libc6:i386 (>= 2.0), qvt-virt-audio | qvt-pulse, qvt-absent | qvt-fallback, qvt-x11:amd64",
                      "amd64");
  astra.version = "9.0";
  // qvt-preload is named in this field alone, so reading Depends by itself would miss it.
  astra.control = {{"Pre-Depends", "qvt-preload"}};
  DebSpec common = pkg("qvt-wine-common", "qvt-fonts");
  common.version = "9.0";
  for (const auto& seed : {astra, common}) {
    if (build_deb(fixture.seeds, seed, &fixture.error, dir->path() / "scratch").empty()) return fixture;
  }
  // The repository's copy of a seed: a seed name is never downloaded.
  DebSpec common_in_repo = pkg("qvt-wine-common", "qvt-fonts");
  // Newer than the seed, yet unable to meet the other seed's "= 9.0".
  common_in_repo.version = "9.1";
  AptRepoSpec spec;
  // qvt-gl leads to qvt-gl-core and that to qvt-gl-deep, three levels below the seed. qvt-preinst,
  // qvt-preinst-dep, qvt-late-dep and qvt-broken are reached from neither seed.
  spec.packages = {pkg("qvt-gl", "qvt-gl-core"),
                   pkg("qvt-gl-alt"),
                   pkg("qvt-sdl", "qvt-or-first | qvt-or-last"),
                   pkg("libc6-i386"),
                   provider("qvt-provider", "qvt-virt-audio"),
                   pkg("qvt-pulse"),
                   pkg("qvt-fallback"),
                   pkg("qvt-x11", "", "amd64"),
                   pkg("qvt-preload"),
                   pkg("qvt-fonts"),
                   pkg("qvt-gl-core", "qvt-gl-deep, qvt-virt-lib"),
                   pkg("qvt-or-first"),
                   pkg("qvt-or-last"),
                   provider("qvt-vprovider", "qvt-virt-lib"),
                   pkg("qvt-gl-deep"),
                   pkg("qvt-preinst", "qvt-preinst-dep"),
                   pkg("qvt-preinst-dep"),
                   pkg("qvt-late-dep"),
                   pkg("qvt-broken"),
                   common_in_repo};
  const fs::path repo = dir->path() / "repo";
  if (!make_apt_repository(repo, spec, &fixture.error)) return fixture;
  std::error_code ec;
  // Removed after indexing, so apt still lists qvt-broken but cannot fetch it. Done earlier, the
  // package would be absent from the index as well.
  fs::remove(repo / "pool/main/qvt-broken_1.0_all.deb", ec);
  fixture.repo = repo;
  return fixture;
}

bool point_apt_root_at(const AptConfigRoot& root, const fs::path& repo, std::string* error,
                       const std::string& extra_lines) {
  std::ofstream(root.sources_list(), std::ios::trunc)
      << "deb [trusted=yes] file:" << repo.string() << " stable main\n"
      << extra_lines;
  SubprocessOptions options;
  // APT_CONFIG makes this update read the root's sources instead of the machine's.
  options.env = {{"APT_CONFIG", root.config_file().string()}};
  options.timeout = std::chrono::minutes(5);
  auto update = run_subprocess({"apt-get", "update"}, options);
  if (!update.ok() && error) *error = "apt-get update: " + update.all() + update.error;
  return update.ok();
}

}  // namespace qvt::test
