/*
 * Prepares an apt repository and a machine state that fits it. make_offline_kit_repository() fills
 * the pool and reports the dpkg-dev version it packed; passing that version to
 * use_offline_kit_repository() makes the installed dpkg-dev equal the one on offer. The latter
 * overwrites apt's sources and dpkg's status file of the system it runs on. offline_kit_catalog()
 * names packages of the same repository, so the two must change together.
 */
#include "support/apt/offline_kit_repo.h"

#include <fstream>

#include "support/apt/apt_kit.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt::test {

namespace fs = std::filesystem;

namespace {

DebSpec all_package(const std::string& package, const std::string& version) {
  DebSpec spec;
  spec.package = package;
  spec.version = version;
  return spec;
}

// This machine's dpkg-dev re-packed from its installed files.
bool repack_dpkg_dev(const fs::path& out_dir, const fs::path& scratch, std::string* version, std::string* error) {
  auto v = run_subprocess({"dpkg-query", "-W", "-f=${Version}", "dpkg-dev"});
  // The comma expression stores the message and then returns false, so `error` must not be null.
  if (!v.ok() || v.out.empty()) return *error = "dpkg-dev is not installed here: " + v.all(), false;
  *version = v.out;
  DebSpec spec = all_package("dpkg-dev", *version);
  std::ifstream list("/var/lib/dpkg/info/dpkg-dev.list");
  std::string path;
  while (std::getline(list, path)) {
    std::error_code ec;
    // dpkg's list also names directories. symlink_status does not follow links, so symbolic links
    // are left out of the package along with directories and missing files.
    if (path.empty() || !fs::is_regular_file(fs::symlink_status(path, ec))) continue;
    // Package paths are relative: "/usr/bin/x" is stored as "usr/bin/x".
    spec.files[path.substr(1)] = TempDir::read(path);
  }
  return !build_deb(out_dir, spec, error, scratch).empty();
}

}  // namespace

bool make_offline_kit_repository(const fs::path& root, const fs::path& scratch, std::string* dev_version,
                                 std::string* error) {
  AptRepoSpec spec;
  // qvt-hello comes in two versions because 1.0 is later recorded as installed, which makes 1.1 an
  // upgrade.
  for (auto [name, version] : {std::pair{"qvt-hello", "1.0"}, {"qvt-hello", "1.1"}, {"qvt-mandatory", "1.0"},
                               {"linux-image-qvt-test", "1.0"}, {"qvt-unused", "1.0"}})
    spec.packages.push_back(all_package(name, version));
  // dpkg-dev joins the pool first: make_apt_repository builds only the
  // packages of its spec and indexes the whole pool.
  return repack_dpkg_dev(root / "pool/main", scratch, dev_version, error) && make_apt_repository(root, spec, error);
}

// The blank line at the end closes the record, so entries can be written one after another.
std::string dpkg_status_entry(const std::string& package, const std::string& version) {
  return "Package: " + package + "\nStatus: install ok installed\nPriority: optional\nSection: misc\n"
         "Maintainer: QVT Tests <qvt@example.invalid>\nArchitecture: all\nVersion: " + version +
         "\nDescription: test package\n\n";
}

void clear_apt_sources_and_lists() {
  std::ofstream("/etc/apt/sources.list", std::ios::trunc).close();
  std::error_code ec;
  for (const char* dir : {"/etc/apt/sources.list.d", "/var/lib/apt/lists"})
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (!it->is_directory()) fs::remove(it->path(), ec);
}

void use_offline_kit_repository(const std::string& apt_line, const std::string& dev_version) {
  clear_apt_sources_and_lists();
  std::ofstream("/etc/apt/sources.list", std::ios::trunc) << apt_line;
  // Replaces the whole database: dpkg forgets every other package, though their files stay on
  // disk. These are records alone; nothing is unpacked for them.
  std::ofstream("/var/lib/dpkg/status", std::ios::trunc)
      << dpkg_status_entry("qvt-hello", "1.0") << dpkg_status_entry("linux-image-qvt-test", "1.0")
      << dpkg_status_entry("dpkg-dev", dev_version);
}

Json offline_kit_catalog() {
  // The role's value must equal the id of an archive below it. {ASTRA_BUILD} stays as literal text
  // here.
  return Json::parse(R"({
    "astra_build_catalog": {"1-8": {"codename": "1.8_x86-64"}},
    "offline_update_archive_name_template": "Update_Astra_{ASTRA_BUILD}.tar.gz",
    "offline_archive_mandatory_packages": ["qvt-mandatory"],
    "roles": {"offline_system_update_archive_id": "offline_system_update"},
    "archives": [{"id": "offline_system_update", "local_path": "Update/Update_Astra_{ASTRA_BUILD}.tar.gz"},
                 {"id": "dunvale", "local_path": "Dunvale/Dunvale_Astra_{ASTRA_BUILD}.tar.gz", "local_base": "root"}],
    "components": [{"id": "hello", "install_method": "package_manager", "command_name": "qvt-hello"}]})");
}

}  // namespace qvt::test
