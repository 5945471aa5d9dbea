// The handler of apt packages (`apt_packages`): a record names one or more
// Linux packages. Install repairs the package state, then runs one
// `apt install` of them all; removal takes exactly those of its packages that
// dpkg knows, removes each with `dpkg --remove` and purges what went. The
// installed test of the record decides the outcome either way.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/base/constants.h"
#include "handlers/component_handler.h"

namespace qvt {

// Both apt commands carry APT_KEEP_DOWNLOADED_PACKAGES_OPT (core/base/constants.h):
// downloaded packages stay in apt's cache.

struct AptPackageSettings {
  // Limit of the `dpkg-query` run that lists the installed packages.
  std::chrono::milliseconds dpkg_query_timeout{10000};
  // The short settling wait before the installed test; sleep_for when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Limit of apt's simulation of an install again, before a reinstall's removal.
  std::chrono::milliseconds install_again_timeout{120000};
};

// A catalog field as a package list: a list is taken as is, a text is split
// at white space (a text of nothing but white space stays one piece), any
// other value becomes one piece of its text form.
std::vector<std::string> package_list_from(const Json& value);

class AptPackageHandler : public ComponentHandler {
 public:
  explicit AptPackageHandler(HandlerOptions options = {}, AptPackageSettings settings = {});

  std::string get_category() const override { return "apt_packages"; }
  bool install(const std::string& component_id, const Json& config) override;
  bool uninstall(const std::string& component_id, const Json& config) override;
  bool check_status(const std::string& component_id, const Json& config) override;
  // apt's own simulation (`apt-get install -s --reinstall`) of installing the
  // packages of `command_name` again: a package it would not install (one
  // installed from a source apt no longer lists has no version to fetch) or
  // apt's error, named; nothing when every package would be installed.
  std::optional<std::string> install_again_obstacle(const std::string& component_id, const Json& config) override;

  // The names of `packages` that dpkg knows exactly, in the given order; all
  // of them when the query fails or runs out of time.
  std::vector<std::string> _get_exact_installed_packages(const std::vector<std::string>& packages);

 private:
  std::optional<bool> install_steps(const std::string& component_id, const Json& config);
  std::optional<bool> uninstall_steps(const std::string& component_id, const Json& config);
  void settle(std::chrono::milliseconds wait) const;

  AptPackageSettings settings_;
};

}  // namespace qvt
