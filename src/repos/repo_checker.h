// The repository checker: for every repository line of every APT list file,
// whether it can be used right now, written into the files (working lines
// enabled, the others commented out). Three stages under hard budgets: a quick
// classification (offline repository, network gate), a transport probe, and,
// while the network is up, an isolated `apt-get update` of each surviving line
// (its own list file and its own empty lists folder), up to six at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"
#include "repos/apt_sources_list.h"
#include "repos/repo_paths.h"
#include "repos/repo_reachability.h"

namespace qvt {

// Everything a pass reads from outside, with the system's values by default.
struct RepoCheckEnvironment {
  RepoPaths paths = system_repo_paths();
  std::function<NetworkStatus()> network_status = [] { return get_network_status(); };
  std::function<double()> clock;  // monotonic seconds; unset: the steady clock
  std::function<std::optional<std::string>()> platform;  // unset: detect_astra_version()
  std::optional<Json> repository_sources;  // unset: REPOSITORY_SOURCES_CONFIG
  std::optional<Json> repository_presets;  // unset: REPOSITORY_PRESETS_CONFIG
  double repo_check_timeout = 3;            // REPO_CHECK_TIMEOUT_DEFAULT
  double prepare_max_seconds = 10;          // REPO_PREPARE_MAX_SECONDS
  double apt_verify_timeout = 90;           // REPO_APT_VERIFY_TIMEOUT
  double apt_verify_phase_max_seconds = 240;  // REPO_APT_VERIFY_PHASE_MAX_SECONDS
  int apt_max_parallel = 6;                 // REPO_APT_MAX_PARALLEL
  double now() const;
};

struct RepoCheckStats {
  int activated = 0;
  int deactivated = 0;
  std::vector<std::string> working_repos;
  std::vector<std::string> broken_repos;
};

class RepoChecker {
 public:
  // `gui_terminal` is kept and not read.
  explicit RepoChecker(void* gui_terminal = nullptr, RepoCheckEnvironment environment = {});

  // True after a completed pass, nullopt when it failed with an error. The
  // deadlines are instants of the environment's clock; defaults: now + 10 s
  // for the classification, now + 240 s for the apt probes.
  std::optional<bool> process_all_repos(std::optional<double> repo_check_timeout = std::nullopt,
                                        std::optional<double> deadline = std::nullopt,
                                        std::optional<double> apt_verify_deadline = std::nullopt);
  RepoCheckStats get_statistics() const;

  // One line as entry_to_line writes it.
  bool check_repo_availability(const std::string& repo_line, std::optional<double> timeout = std::nullopt,
                               bool fast_tcp_only = true, std::optional<double> apt_timeout = std::nullopt);
  bool _isolated_apt_get_update(const std::string& repo_line, double apt_timeout, const std::string& scheme) const;
  bool _apt_verify_worker(const std::string& line, double apt_timeout) const;

  // Whether a line can only work with the network up.
  bool _repo_entry_requires_network_for_gate(const RepoEntry& entry, const std::string& uri,
                                             const std::string& scheme,
                                             const std::optional<std::string>& platform) const;

  int activated_count = 0;
  int deactivated_count = 0;
  std::vector<std::string> working_repos;
  std::vector<std::string> broken_repos;

 private:
  ReachabilityFacts facts() const;
  void count(const std::string& line, bool working);

  void* gui_terminal_;
  RepoCheckEnvironment env_;
};

// `_prep_remaining`: seconds left before `deadline` (negative when past).
double _prep_remaining(double deadline, double now);
// `_prep_op_timeout`: 0 when no time is left, else the time left clipped to [floor, cap].
double _prep_op_timeout(double deadline, double now, double cap = 3.0, double floor = 0.35);

// The isolated probe on its own, for workers that outlive the checker: the
// temporary list file and folder go under `temp_dir`. Its limit is the larger
// of `min_timeout` and `apt_timeout`; at the limit its process group is ended.
bool isolated_apt_get_update(const std::string& repo_line, double apt_timeout, const std::string& scheme,
                             const std::string& temp_dir, double min_timeout = 15);

// Whether apt-get update's output tells of a list it could not fetch
// ("Failed to", "не удалось", "Не удалось"): apt exits 0 after such warnings.
bool apt_update_output_reports_failure(const std::string& output);

// How many isolated probes of this process run now: while any does, their
// "apt-check-lists-" folders are in use and must not be cleaned away.
int running_isolated_probes();

}  // namespace qvt
