// apt's package records as `apt-cache dumpavail` prints them ("Package: x",
// "Version: 1.0", indented continuation lines, a blank line between records),
// read line by line while the tool is still writing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qvt {

// A line that continues the field above it: it starts with a space or a tab.
inline bool continues_field(std::string_view line) {
  return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// One record's fields in the order they first appeared.
struct PackageStanza {
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of a field; empty when the record lacks it.
  const std::string& field(std::string_view name) const;
  bool has(std::string_view name) const;
};

class PackageStanzaReader {
 public:
  // One line without its line end.
  void feed_line(std::string_view line);
  // Stores the record still open at the end of the output.
  void finish();
  // The records by package name: a name met twice keeps its first place and
  // the fields of its last record.
  const std::vector<PackageStanza>& stanzas() const { return stored_; }
  std::vector<PackageStanza> take() { return std::move(stored_); }

 private:
  void store_open();

  bool open_ = false;
  PackageStanza current_;
  std::size_t last_field_ = 0;
  std::vector<PackageStanza> stored_;
  std::unordered_map<std::string, std::size_t> place_;
};

}  // namespace qvt
