// The packages tab's two lists as records: what dpkg says is installed, and
// what apt's cache offers with an installed mark. The loaders run the tools
// and build the records on a worker thread; nothing here touches a widget.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gui/tabs/packages/stanzas.h"

namespace qvt {

inline constexpr const char* PACKAGE_INSTALLED = "Установлен";
inline constexpr const char* PACKAGE_NOT_INSTALLED = "Не установлен";
inline constexpr std::size_t PACKAGE_DESCRIPTION_CHARS = 100;

struct PackageRecord {
  std::string package, version, size, description, group;
  std::string status;  // available records only
  bool operator==(const PackageRecord&) const = default;
};

// A size field: a number of `unit` bytes ("512" kibibytes -> "512.0 KB");
// a text that is no number is shown as it is.
std::string package_size_text(std::string_view field, long long unit);

// The installed query prints one line per package: dpkg's state, name,
// version, installed size in KiB and the one-line summary, tab-separated.
// Packages dpkg only remembers (config-files, not-installed) are left out.
std::vector<std::string> installed_packages_query();
std::optional<PackageRecord> installed_record_from_line(std::string_view line);

// The record of one apt cache stanza; `installed` holds dpkg's installed names.
PackageRecord available_record(const PackageStanza& stanza, const std::unordered_set<std::string>& installed);

struct PackageListLimits {
  // Time without output after which a query is given up.
  std::chrono::milliseconds installed_query{std::chrono::seconds(30)};
  std::chrono::milliseconds available_dump{std::chrono::seconds(120)};
};

struct PackageListLoad {
  enum class End { loaded, failed, timed_out, error };
  End end = End::error;
  std::string detail;  // failed: the tool's error output; error: what went wrong
  std::vector<PackageRecord> records;
};

// dpkg-query's installed packages, in its order.
PackageListLoad read_installed_packages(const PackageListLimits& limits);
// Names dpkg has installed; nothing when the query failed.
std::optional<std::unordered_set<std::string>> read_installed_names(const PackageListLimits& limits);
// apt-cache dumpavail read as it comes, marked against dpkg's installed
// names. `progress(done, total)` is called after every 50th record built.
PackageListLoad read_available_packages(const PackageListLimits& limits,
                                        const std::function<void(std::size_t, std::size_t)>& progress = {});

}  // namespace qvt
