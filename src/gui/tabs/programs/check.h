// "Проверить компоненты": when no installation work runs, the statuses an
// interrupted operation left behind are cleared and the tree is rebuilt, so
// every row shows its tested state again.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qvt {

struct WineTab;

// An apt or dpkg process that installs, upgrades, configures or removes, by
// its name and command line; nothing when the process list cannot be read.
using AptActivityScan = std::function<std::optional<bool>()>;
std::optional<bool> scan_apt_dpkg_activity();
bool is_apt_dpkg_work(const std::string& name, const std::string& cmdline);

// What the check asks of the machine; empty members mean the real scans.
struct WineCheckScans {
  AptActivityScan apt;                 // scan_apt_dpkg_activity
  std::function<bool()> wine_running;  // the first handler's Wine process scan
};

// Starts the check on the thread WineCheckThread (Tk thread).
void run_wine_check(WineTab& tab, WineCheckScans scans = {});

}  // namespace qvt
