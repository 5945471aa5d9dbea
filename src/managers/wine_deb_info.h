// A diagnostic step of the OS update: the Depends block of the Wine 9 package
// in the Kelmora Wine archive, written to the analysis log, so a failed Wine
// install after an update can be compared with what the package asked for.
// It only logs; nothing it meets changes the update.
#pragma once

#include <string>

namespace qvt {

struct WineDebInfoPaths {
  std::string kelmora_dir;          // empty: get_kelmora_dir()
  std::string temp_root = "/var/tmp";
};

// The archive and member the log reads: "Wine/wine_packages.tar.gz" under the
// Kelmora folder and "wine_9.0-1_amd64.deb", or what the component
// "astra_wine_9"'s `package_file` names ("<archive>.tar.gz/<member>").
struct WineDebLocation {
  std::string archive;
  std::string member;
};
WineDebLocation _wine9_deb_location(const std::string& kelmora_dir);

// Logs the Depends block; never throws.
void _log_wine9_deb_depends(const WineDebInfoPaths& paths = {});

}  // namespace qvt
