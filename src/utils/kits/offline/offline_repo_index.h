// The apt side of a deployed offline repository (OFFLINE_REPO_UNPACK_PATH):
//
//   pool/<file>.deb                                   flat
//   dists/<codename>/main/binary-<arch>/Packages.gz   one per target architecture
//   dists/<codename>/Release                          seven lines, then the digests of the
//                                                     indexes; no checksums, no date
//
// Indexes come from `dpkg-scanpackages -a <arch> pool /dev/null` run in the
// repository folder, so every Filename is pool/<file>. Every architecture dpkg
// serves (native first, then the foreign ones) gets an index, empty where the
// pool has nothing for it: apt expects one for each. The apt line marks the
// repository trusted, so apt checks nothing of it. The Release ends with a
// line of the indexes' digests: apt takes an unchanged Release for unchanged
// indexes, and would go on with the lists of a kit deployed before. When
// dpkg-scanpackages is missing (or its Perl library is), dpkg-dev is installed
// from the pool itself with `dpkg -i`, in dependency order inside the pool.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvt {

// `dpkg --print-architecture`, then each of `dpkg --print-foreign-architectures`
// not yet listed; "amd64" alone when both give nothing.
std::vector<std::string> _list_apt_target_architectures();

// Package name -> (file name, dependency names), from `dpkg-deb -f <file>
// Package Depends` of every ".deb" in the pool; a later file of the same
// package replaces an earlier one.
using PoolPackageTable = std::map<std::string, std::pair<std::string, std::vector<std::string>>>;
PoolPackageTable _get_pool_package_info(const std::string& pool);
// Names of a Depends field: the first alternative of each item, without its
// version; an architecture qualifier stays (and then matches no pool name).
std::vector<std::string> _parse_depends(const std::string& depends);
// The dependency closure of `root` inside the table, each package after the
// ones it depends on, ties in name order; a cycle appends the rest in name order.
std::vector<std::string> _resolve_install_order(const PoolPackageTable& table, const std::string& root = "dpkg-dev");
// Installs dpkg-dev from the pool (`dpkg -i` per package in install order, a
// failure does not stop the others); true when dpkg-scanpackages exists afterwards.
// A `dpkg -i` that runs out of time sets `timed_out`.
bool _install_dpkg_dev_from_pool(const std::string& pool, bool* timed_out = nullptr);

// The seven lines that begin dists/<codename>/Release.
std::string offline_release_text(const std::string& codename, const std::vector<std::string>& architectures);
// The line that ends the Release: "Packages-SHA256:" and, per architecture,
// " <arch>=<SHA256 of main/binary-<arch>/Packages.gz>" below `dist`
// (dists/<codename>). Nothing (with `error`) when an index cannot be read.
std::optional<std::string> offline_release_index_digests(const std::string& dist,
                                                         const std::vector<std::string>& architectures,
                                                         std::string* error = nullptr);
// Writes dists/ (every architecture's Packages.gz and the Release) for the pool
// of `folder`. (true, nullopt) or (false, error).
std::pair<bool, std::optional<std::string>> _build_dists_from_pool(const std::string& folder,
                                                                   const std::string& codename);
// pool/ holds a ".deb", the Release is a file, and every target architecture
// has a non-empty Packages.gz.
bool _offline_repo_deployment_valid(const std::string& folder, const std::string& codename);

// `text` gzip-compressed into `path`; false with `error`.
bool write_gzip_file(const std::string& path, const std::string& text, std::string* error);

}  // namespace qvt
