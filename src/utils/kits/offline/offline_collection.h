// Phase 1 of an offline kit build: filling the private package cache
// (offline_package_cache.h) with every package file an offline workstation of
// this build needs, in four stages:
//   1. install the catalog's mandatory packages here (their files stay cached);
//   2. download the packages of a full OS upgrade (apt-get update first);
//   3. download the packages the catalog's apt components name;
//   4. download again every installed package, 200 names per apt run, a failed
//      batch retried one name at a time.
// No stage fails the build: apt errors, time-outs and a missing network are
// logged with their task markers and the build goes on with what the cache
// holds. Every apt/dpkg child runs directly (not through the process runner)
// with DEBIAN_FRONTEND=noninteractive and stdin on /dev/null; package names
// come after "--" and only when they pass is_valid_package_name
// (core/text/package_name.h; others are logged and left out). A non-zero
// exit is a failure, with or without error output; a failed stage 3 is
// retried one name at a time like stage 4.
//
// apt puts nothing of a file: source (a disc, a local or mounted mirror) into
// its cache: it reads those packages where they lie. So before each install or
// download run the same command is asked with --print-uris, and every package
// it names from a file: source is copied into the cache under apt's file name.
// A stage says that packages reached the cache only when the number of .deb
// files there grew.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/base/slots.h"

namespace qvt {

inline constexpr int BATCH_SIZE_INSTALLED = 200;

// Words of `command_name` of every package_manager component (options left
// out) and the catalog's `offline_archive_mandatory_packages`; sorted, unique.
std::vector<std::string> _get_offline_archive_package_list();
// The non-blank text items of `offline_archive_mandatory_packages`.
std::vector<std::string> _get_offline_archive_mandatory_packages();

// `app` (the window, or null) only decides whether progress is reported.
void _install_mandatory_packages_for_offline_archive(const GuiInstance* app);  // stage 1
void _download_system_upgrade_for_offline_archive(const GuiInstance* app);     // stage 2
void _download_packages_for_offline_archive(const std::vector<std::string>& packages,
                                            const GuiInstance* app);          // stage 3
// First words of `dpkg --get-selections` lines whose second word is "install".
std::vector<std::string> _get_installed_package_names();
void _download_installed_packages_for_offline_archive(const GuiInstance* app);  // stage 4

// With app: "[OFFLINE] <text>" to the GUI log and one report to the progress
// manager (process type "component_install", the percent as stage and overall).
void _offline_progress(const GuiInstance* app, const std::string& text, int percent);

// The apt environment every kit child gets, on top of the program's own.
std::vector<std::string> offline_apt_env();
// "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold".
std::vector<std::string> offline_dpkg_conf_opts();
// The names that may go on a command line; the others are logged with `what`.
std::vector<std::string> safe_package_names(const std::vector<std::string>& names, const std::string& what);

}  // namespace qvt
