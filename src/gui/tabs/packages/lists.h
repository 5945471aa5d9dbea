// The packages tab's two lists as records: what dpkg says is installed, and
// what apt's cache offers with an installed mark. The loaders run the tools
// and build the records on a worker thread; nothing here touches a widget.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// A list's records held compactly, as one copy sized to the data: every text
// in one arena, one fixed-size entry per package pointing into it, the group
// and the status as indexes into small tables of their texts. Beside each
// name and description it keeps their lower-cased form (sharing the bytes
// when they are the same), so a search over tens of thousands of records
// allocates nothing. Iterating gives the records as plain values.
class PackageList {
 public:
  PackageList() = default;
  explicit PackageList(const std::vector<PackageRecord>& records);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view package(std::size_t i) const { return text(entries_[i].package); }
  std::string_view version(std::size_t i) const { return text(entries_[i].version); }
  std::string_view size_text(std::size_t i) const { return text(entries_[i].size); }
  std::string_view description(std::size_t i) const { return text(entries_[i].description); }
  std::string_view group(std::size_t i) const { return groups_[entries_[i].group]; }
  std::string_view status(std::size_t i) const { return statuses_[entries_[i].status]; }
  void set_status(std::size_t i, std::string_view status);
  PackageRecord record(std::size_t i) const;

  void push_back(const PackageRecord& record);
  // The indexes of the records whose lower-cased name or description holds
  // `lower_search` (any, when empty) and whose group is `group` (any, when
  // empty or "Все"), in list order.
  std::vector<std::uint32_t> filter(std::string_view lower_search, std::string_view group) const;
  // Gives back the room the list grew into while it was read.
  void shrink_to_fit();
  // Bytes the list holds.
  std::size_t memory_bytes() const;

  class const_iterator {
   public:
    using value_type = PackageRecord;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const PackageList* list, std::size_t at) : list_(list), at_(at) {}
    PackageRecord operator*() const { return list_->record(at_); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    const PackageList* list_ = nullptr;
    std::size_t at_ = 0;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  // The records spelled out as plain values.
  operator std::vector<PackageRecord>() const;

 private:
  friend class AvailableListReader;
  struct Text {
    std::uint32_t offset = 0, length = 0;
  };
  struct Entry {
    Text package, version, size, description, lower_package, lower_description;
    std::uint8_t group = 0, status = 0;
  };
  std::string_view text(Text t) const { return std::string_view(arena_).substr(t.offset, t.length); }
  Text add_text(std::string_view text);
  // The lower-cased form of `original` (already in the arena as `stored`).
  Text add_lower(std::string_view lower, Text stored);
  static std::uint8_t index_in(std::vector<std::string>& table, std::string_view text);

  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<std::string> groups_ = initial_groups();
  std::vector<std::string> statuses_ = {"", PACKAGE_INSTALLED, PACKAGE_NOT_INSTALLED};
  static std::vector<std::string> initial_groups();
};

// Reads `apt-cache dumpavail` line by line, in one pass, into a PackageList,
// keeping of each record only what the list shows (name, version, size, the
// description's first characters, group). Follows the rules of
// PackageStanzaReader and available_record; once its buffers have grown it
// allocates nothing per line.
class AvailableListReader {
 public:
  AvailableListReader();
  void feed_line(std::string_view line);
  // Stores the record still open; then every record is marked against dpkg's
  // installed names (sorted), `progress(done, total)` after every 50th.
  PackageList finish(const std::vector<std::string>& sorted_installed,
                     const std::function<void(std::size_t, std::size_t)>& progress = {});

 private:
  enum Field : int { f_package, f_version, f_description, f_installed_size, f_size, f_section, FIELDS, f_other };
  void store_open();
  std::uint32_t* slot_of(std::string_view name);

  bool open_ = false;
  int last_ = f_other;
  std::string values_[FIELDS];
  bool present_[FIELDS] = {};
  std::string lower_name_, lower_description_;
  PackageList list_;
  // Names to entries: an open-addressing table of entry index + 1 (0: free).
  std::vector<std::uint32_t> slots_;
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
  PackageList records;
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
