// The package table the scenario's upgrade (support/apt/apt_scenarios.h) must
// leave in the apt output parser, shared by the parser's and the system
// update's tests.
#pragma once

#include <string>
#include <vector>

#include "managers/system_update_parser.h"
#include "support/apt/apt_scenarios.h"

namespace qvt::test {

// What is wrong with the table of the scenario's upgrade; empty when nothing.
inline std::vector<std::string> upgrade_table_faults(const SystemUpdateParser& parser) {
  std::vector<std::string> faults;
  const auto expected = expected_upgrade_rows();
  if (parser.packages_table().size() != expected.size())
    faults.push_back("rows: " + std::to_string(parser.packages_table().size()));
  for (const auto& want : expected) {
    const PackageEntry* row = parser.find_package(want.name);
    if (row == nullptr) {
      faults.push_back("no row " + want.name);
      continue;
    }
    if (row->status != want.status) faults.push_back(want.name + " is " + row->status);
    PackageFlags flags;
    if (want.status == "REMOVE") flags.removed = true;
    if (want.status == "INSTALL" || want.status == "UPDATE") flags = {true, true, true, false};
    if (row->flags != flags) faults.push_back(want.name + ": flags");
  }
  for (const auto& name : upgrade_names_without_rows())
    if (parser.find_package(name) != nullptr) faults.push_back("a row for " + name);
  const PackageEntry* big = parser.find_package("qvt-big");
  if (big == nullptr || big->size_bytes <= 1000 * 1024) faults.push_back("qvt-big: no size over 1000 KB");
  return faults;
}

}  // namespace qvt::test
