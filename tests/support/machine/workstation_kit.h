// What a workstation needs for a whole maintenance pass of the real
// executable with the shipped catalog, made once per test program on this
// host and laid into a test machine (support/machine/machine.h) by furnish():
//
// - a repository of the apt test kit (distribution "stable", component
//   "main") offering TOOL_PACKAGE 1.1 over the 1.0 that furnish() installs,
//   and stubs of the catalog's apt packages at a version below any real one
//   (a package the host has stays as it is);
// - the Kelmora folder the catalog's records name: the Wine build archive
//   holding its single .deb, whose programs hand over to Debian's Wine (so
//   real wineboot makes prefixes) except that `wine <path>.exe` plays a
//   Windows installer and makes the files the Tovrix record checks; stubs of
//   its preinstall packages in Wine/deps; the Winetricks archive with a
//   recording winetricks that makes each catalog verb's check paths; the
//   Tovrix archive with its installer.
//
// The stand-ins (the Wine build's programs and preinst, winetricks, the
// tool's preinst)
// record their calls and obey flag files in STAND_IN_DIR: `hold-<what>`
// makes the next one write its pid to `held-<what>` and then wait for ever (until it is
// killed); `fail-<what>` makes it fail. <what> is "installer", "winetricks",
// "wine-build" (its package's preinst), "preinst" (the tool's), or a
// winetricks verb for fail-. `hold-apt-postinst` holds the postinst of the
// cabextract stub once: run again (held-apt-postinst there) it goes through.
#pragma once

#include <filesystem>
#include <string>

#include "support/apt/apt_kit.h"
#include "support/machine/machine.h"

namespace qvt::test {

inline constexpr const char* TOOL_PACKAGE = "qvt-machine-tool";
inline constexpr const char* TOOL_VERSION_FILE = "/usr/share/qvt-machine-tool/VERSION";
inline constexpr const char* STAND_IN_DIR = "/var/tmp/qvt-stand-ins";

struct WorkstationKit {
  std::filesystem::path root;     // shared into the machine; empty when the kit failed
  std::filesystem::path repo;     // pool/ and dists/ of the repository
  std::filesystem::path kelmora;  // the Kelmora folder's contents
  std::filesystem::path old_tool;  // TOOL_PACKAGE 1.0
  AptRepoSpec spec;               // the repository's packages
  std::string error;
};

// Built on first use; kept until the test program ends.
const WorkstationKit& workstation_kit();

// Machine options with the kit shared in and a limit fit for a whole pass.
MachineOptions workstation_options();

// Inside the machine: TOOL_PACKAGE 1.0 installed, the Kelmora folder filled
// (the test user's), the user's desktop folder ~/Desktops/Desktop1 as a Fly
// session makes it, STAND_IN_DIR ready. The repository is not listed: the
// test lists it (use_apt_repository with the kit's spec) or another one.
bool furnish(Machine& m, std::string* error);

// Flag files of the stand-ins.
std::filesystem::path stand_in_flag(const std::string& name);
// The stand-ins' calls so far, one line each ("wine <args>", "winetricks <args>").
std::string stand_in_calls();

}  // namespace qvt::test
