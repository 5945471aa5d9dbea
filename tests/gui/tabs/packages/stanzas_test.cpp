/*
 * Feeds package dumps line by line to PackageStanzaReader and compares the records, flattened into
 * one string per dump, with the expected text. The cases settle where a record opens and closes,
 * how continuation lines and repeated fields are joined, and which lines are dropped.
 */
#include "gui/tabs/packages/stanzas.h"

#include <gtest/gtest.h>

#include <sstream>

namespace qvt {
namespace {

// "name:field=value,field=value" per record, records joined by " / ".
std::string describe(const std::vector<PackageStanza>& stanzas) {
  std::string out;
  for (const auto& s : stanzas) {
    if (!out.empty()) out += " / ";
    out += s.field("Package") + ":";
    bool first = true;
    // The name already stands before the colon, so it is skipped here; a record with no other
    // field reads "t:".
    for (const auto& [name, value] : s.fields) {
      if (name == "Package") continue;
      out += (first ? "" : ",") + name + "=" + value;
      first = false;
    }
  }
  return out;
}

std::vector<PackageStanza> read_stanzas(const std::string& dump) {
  PackageStanzaReader reader;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) reader.feed_line(line);
  // Must come before take: several dumps end without a blank line, which leaves their last record
  // open.
  reader.finish();
  return reader.take();
}

TEST(PackageStanzas, ReadsDumps) {
  struct Case {
    const char* what;
    const char* dump;
    const char* records;
  };
  // The comparison is exact, so order and blanks count. For the name met twice, Section=net must
  // vanish, because the later record replaces the earlier one whole instead of being merged into
  // it.
  const Case cases[] = {
      {"an indented line continues the version of a, a blank line ends a",
       "Package: a\nVersion: 1.0\n extra\n\nPackage: b\nVersion: 2\n", "a:Version=1.0 extra / b:Version=2"},
      {"a name twice: the last record's fields at the first place",
       "Package: x\nVersion: 1\nSection: net\n\nPackage: y\nVersion: 5\n\nPackage: x\nVersion: 2\n",
       "x:Version=2 / y:Version=5"},
      {"fields before any Package are ignored, also after a closed record",
       "Origin: nowhere\nVersion: 9\nPackage: p\nVersion: 1\n\nSize: 3\n", "p:Version=1"},
      {"a blank-only line continues and closes nothing", "Package: q\nDescription: short\n   \n .\n more\nSize: 7\n",
       "q:Description=short . more,Size=7"},
      {"a field met twice is appended after a blank", "Package: r\nTag: a\nTag: b\n", "r:Tag=a b"},
      {"names and values trimmed, a colon in the value kept", "Package:  s \nDepends : libc6 (>= 2:1.0) \n",
       "s:Depends=libc6 (>= 2:1.0)"},
      {"lines without a colon, and continuations outside a record, are ignored",
       " stray\nnonsense\nPackage: t\nnoise line\n\n  late\n", "t:"},
      {"CR line ends", "Package: u\r\nVersion: 3\r\n\r\nPackage: v\r\n", "u:Version=3 / v:"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(read_stanzas(c.dump)), c.records) << c.what;
}

}  // namespace
}  // namespace qvt
