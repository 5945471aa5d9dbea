// Installs the SMB client tools (mount.cifs, smbclient) from the package kit
// shipped in the resource directory, PacketDeps/deps_astra_<build>.tar.gz, with
// one `dpkg -i` of the kit's packages that are not installed yet. No network,
// no repository. Runs on the GUI's background thread SmbDepsBgInstaller.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "core/base/slots.h"

namespace qvt {

// What the installer reads of the machine; empty members mean the real one.
struct SmbDepsEnvironment {
  std::function<bool()> is_linux;
  std::function<std::optional<std::string>()> astra_build;  // the supported build, as get_astra_build
  std::function<std::filesystem::path()> resource_dir;
  std::optional<std::string> search_path;                    // where the tools are looked for (default PATH)
  std::filesystem::path temp_base = "/var/tmp";              // parent of the working folder
  std::string dpkg_program = "dpkg";
  std::chrono::milliseconds dpkg_list_limit{std::chrono::seconds(30)};
  std::chrono::milliseconds dpkg_install_limit{std::chrono::seconds(300)};
};

// Start-up's finding that mount.cifs or smbclient is missing; the window's
// background install clears it once the tools are in. Any thread.
bool smb_deps_missing();
void set_smb_deps_missing(bool missing);

// True when both tools are present afterwards (or this is not Linux). Raises nothing.
bool ensure_smb_deps(const SmbDepsEnvironment& env = {});

// (mount.cifs found, smbclient found) on the search path.
std::pair<bool, bool> _check_tools(const SmbDepsEnvironment& env = {});
// <resource dir>/PacketDeps/deps_astra_<build>.tar.gz (the file may be absent).
std::filesystem::path _get_deps_archive_path(const std::filesystem::path& resource_dir, const std::string& build);
// One diagnostic line: "[DEBUG deps_installer] <message>" at INFO.
void _dbg(const std::string& message);

// The package name of a .deb file name (the part before the first "_").
std::string deb_package_name(const std::string& file_name);
// Installed packages of `dpkg -l` output ("ii " lines, architecture dropped).
std::vector<std::string> installed_packages_from_dpkg_list(const std::string& output);

}  // namespace qvt
