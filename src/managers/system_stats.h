// Apt figures taken before an OS update (upgradable packages, packages apt
// would remove as no longer needed, packages of three fixed groups the
// repositories offer) and their report; and the health checks run after a
// clean-up of the system. Both run on the calling worker thread and never throw.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qvt {

class SystemUpdater;

struct InstallStats {
  int python = 0;
  int utilities = 0;
  int wine = 0;
  int total = 0;
};

// The fixed package groups, in the order they are counted.
struct PackageGroup {
  std::string key;
  std::vector<std::string> packages;
};
extern const std::vector<PackageGroup> INSTALL_STATS_GROUPS;

struct SystemStatsSettings {
  // The limit of each query: a hung apt must not hold the worker for good.
  std::chrono::milliseconds query_timeout{std::chrono::seconds(120)};
};

class SystemStats {
 public:
  explicit SystemStats(SystemStatsSettings settings = {}) : settings_(settings) {}

  int updatable_packages = 0;
  int packages_to_update = 0;
  std::vector<std::string> updatable_list;  // apt's lines, its listing header left out
  int packages_to_remove = 0;
  InstallStats packages_to_install;

  // Each answers whether its query ran; a failed one keeps the earlier values.
  bool get_updatable_packages();
  bool get_autoremove_packages();
  // Always true: a group whose query fails counts all its names.
  bool calculate_install_stats();
  // The report, into the analysis log only.
  void display_statistics() const;

  // The number apt's autoremove simulation names as to be removed; 0 when
  // its output holds none of the known shapes.
  static int _autoremove_count(const std::string& output);

 private:
  SystemStatsSettings settings_;
};

// The dpkg state, broken dependencies and, with `check_disk`, free disk space,
// each through the updater's own checks, a line for each result in the
// execution log too. Without an updater only an ERROR line.
void run_system_health_checks(SystemUpdater* system_updater, bool check_disk = true);

}  // namespace qvt
