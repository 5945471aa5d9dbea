// The local apt repository an offline OS update kit is built from in the
// system sandbox: qvt-hello 1.0 and 1.1, qvt-mandatory, linux-image-qvt-test
// and qvt-unused (all "all"), plus this machine's dpkg-dev re-packed from its
// installed files (without its Depends), so that a kit made from it carries
// dpkg-dev for a machine that lacks it. Served over the tests' HTTP server
// (serve_folder) and listed as the sandbox's only apt source.
#pragma once

#include <filesystem>
#include <string>

#include "core/base/catalog_json.h"

namespace qvt::test {

// pool/ and dists/ (distribution "stable", component "main") at `root`;
// `dev_version` gets dpkg-dev's version. False with `error`.
bool make_offline_kit_repository(const std::filesystem::path& root, const std::filesystem::path& scratch,
                                 std::string* dev_version, std::string* error);

// A dpkg status record of an installed "all" package.
std::string dpkg_status_entry(const std::string& package, const std::string& version);

// Inside the sandbox: no apt source and no downloaded lists.
void clear_apt_sources_and_lists();

// Inside the sandbox: apt sees only `apt_line`; dpkg knows only qvt-hello 1.0,
// linux-image-qvt-test and dpkg-dev (at `dev_version`) as installed.
void use_offline_kit_repository(const std::string& apt_line, const std::string& dev_version);

// The catalog a kit is built with: Astra build 1-8 ("1.8_x86-64"), the kit's
// name template, qvt-mandatory as mandatory package, the kit's archive record
// (offline_system_update, Update/Update_Astra_{ASTRA_BUILD}.tar.gz), a Dunvale
// kit record and a component installed with the package qvt-hello.
Json offline_kit_catalog();

}  // namespace qvt::test
