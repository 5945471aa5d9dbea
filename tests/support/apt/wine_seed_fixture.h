// Fixtures of the Wine packages archive tests, made by the apt test kit once
// per test program: Wine-like seed .deb files whose Depends and Pre-Depends
// carry alternatives, version constraints, ":any", ":amd64", "libc6:i386" and
// a virtual package (dpkg refuses "[arch]" in a binary package, so that form
// is met only in the name tests), and a local repository holding their
// dependencies three levels deep.
//
// Seeds (not in the repository):
//   qvt-wine-astra 9.0 amd64
//     Depends: qvt-wine-common (= 9.0), qvt-gl (>= 1.0) | qvt-gl-alt,
//              qvt-sdl:any (>= 2), libc6:i386 (>= 2.0), qvt-virt-audio | qvt-pulse,
//              qvt-absent | qvt-fallback, qvt-x11:amd64
//     Pre-Depends: qvt-preload
//   qvt-wine-common 9.0 all      Depends: qvt-fonts
// Repository ("stable main", amd64):
//   level 1  qvt-gl (-> qvt-gl-core), qvt-gl-alt, qvt-sdl (-> qvt-or-first | qvt-or-last),
//            libc6-i386, qvt-provider (Provides qvt-virt-audio), qvt-pulse, qvt-fallback,
//            qvt-x11 (amd64), qvt-preload, qvt-fonts
//   level 2  qvt-gl-core (-> qvt-gl-deep, qvt-virt-lib), qvt-or-first, qvt-or-last,
//            qvt-vprovider (Provides qvt-virt-lib)
//   level 3  qvt-gl-deep
//   others   qvt-wine-common 9.1 (a seed's name), qvt-preinst (-> qvt-preinst-dep), qvt-preinst-dep, qvt-late-dep;
//            qvt-broken, indexed but its file removed (its download fails)
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/apt/apt_kit.h"

namespace qvt::test {

struct WineSeedRepo {
  std::filesystem::path repo;   // pool/ and dists/; empty when the fixture failed
  std::filesystem::path seeds;  // the two seed files
  std::string error;
  std::vector<std::string> seed_files() const;  // base names, sorted
};

// Built on first use (the test program keeps it until it ends).
const WineSeedRepo& wine_seed_repo();

// The package files a full build downloads, and what compact leaves out of them.
std::set<std::string> wine_seed_full_closure();
inline constexpr const char* WINE_SEED_LEVEL3_FILE = "qvt-gl-deep_1.0_all.deb";

// Writes `root`'s sources.list with the trusted file: entry of `repo` (plus
// `extra_lines`) and runs `apt-get update` against the root. False with `error`.
bool point_apt_root_at(const AptConfigRoot& root, const std::filesystem::path& repo, std::string* error = nullptr,
                       const std::string& extra_lines = "");

}  // namespace qvt::test
