// What the Wine packages archive asks of dpkg-deb and apt: one control field
// of a .deb, whether apt has an install candidate (answers cached for one
// build, a "no" too), the direct dependencies apt knows of a package, the
// package lists and the download of one package into a given folder. Every
// child runs directly with captured output and a time-out, stdin on the null
// device and DEBIAN_FRONTEND=noninteractive; the apt-cache queries under the C
// locale, since their output is read. A package name reaches a command line
// only after "--" and only when it is a plain package name (package_name.h);
// any other is logged and counts as unknown. A failed query gives the neutral
// answer: no candidate, no dependencies, an empty field.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/process/child_process.h"

namespace qvt {

struct WinePrepareLimits {
  std::chrono::milliseconds field{std::chrono::seconds(20)};
  std::chrono::milliseconds policy{std::chrono::seconds(20)};
  std::chrono::milliseconds depends{std::chrono::seconds(30)};
  std::chrono::milliseconds update{std::chrono::seconds(300)};
  std::chrono::milliseconds download{std::chrono::seconds(600)};
};

// Package name -> whether apt has an install candidate for it.
using CandidateCache = std::map<std::string, bool>;

// apt-get, dpkg-deb and apt-cache on the PATH, in that order: (true, "") or
// (false, "Не найден инструмент '<name>'. Запускайте в Astra Linux.").
std::pair<bool, std::string> check_wine_prepare_tools();

// `dpkg-deb -f <file> <field>`, trimmed; empty when it fails or prints nothing.
std::string _deb_get_field(const std::string& file, const std::string& field, const WinePrepareLimits& limits = {});
// `apt-cache policy <name>`: does the name have an install candidate.
bool _apt_package_has_candidate(const std::string& name, CandidateCache& cache, const WinePrepareLimits& limits = {});
// The first alternative with a candidate; empty when none has one.
std::string _pick_installable_dep(const std::vector<std::string>& group, CandidateCache& cache,
                                  const WinePrepareLimits& limits = {});
// `apt-cache depends <name>`: for each Depends/PreDepends line the alternative
// picked as above, each name once, in order of first appearance.
std::vector<std::string> _apt_cache_depends(const std::string& name, CandidateCache& cache,
                                            const WinePrepareLimits& limits = {});
// Sorted paths of the regular ".deb" files directly in `folder`; empty when it cannot be read.
std::vector<std::string> _list_debs(const std::string& folder);

// `apt-get update`.
ChildRun wine_prepare_apt_update(const WinePrepareLimits& limits = {});
// `apt-get download -- <name>` with `folder` as the child's working folder;
// a name that is not a plain package name is not run (end not_started).
ChildRun wine_prepare_apt_download(const std::string& name, const std::string& folder,
                                   const WinePrepareLimits& limits = {});

// True for a plain package name; otherwise logs it (with `where` it came from) and gives false.
bool wine_prepare_name_ok(const std::string& name, const std::string& where);

}  // namespace qvt
