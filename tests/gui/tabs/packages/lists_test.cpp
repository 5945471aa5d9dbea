/*
 * Checks how rows of the package lists are built from two kinds of text: tab-separated lines for
 * installed packages and stanza dumps for offered ones. Tables of cases pin down single rows
 * first. Then the same dumps go through the general stanza reader and the compact one, and the
 * records must be equal, so the first path is the reference for the second. The compact list is
 * also checked for filtering, status edits and progress calls. The last test installs packages
 * from a local repository inside a sandbox and compares both loaders with what the real tools
 * report.
 */
#include "gui/tabs/packages/lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "support/apt/apt_kit.h"
#include "support/machine/sandbox.h"
#include "support/machine/sandbox_apt.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "core/text/utf8_chars.h"

namespace qvt {
namespace {

TEST(PackageLists, InstalledLines) {
  // 120 letters of two bytes each make 240 bytes, so a cut counted in bytes would leave 50 letters
  // where 100 are expected.
  std::string long_ru;
  for (int i = 0; i < 120; ++i) long_ru += "ж";
  struct Case {
    std::string line;
    std::optional<PackageRecord> record;
  };
  // The size column counts kilobytes: 7168 / 1024 gives 7.00 MB, while 512 stays in KB. An empty
  // size becomes 0 B, and a text that is no number is shown as it stands. Tabs after the fourth
  // belong to the description, so the last field may hold more of them. The state config-files, a
  // line with too few fields and an empty line give no record, but an unpacked package is still
  // listed.
  const Case cases[] = {
      {"installed\tbash\t5.2-1\t7168\tGNU Bourne Again SHell",
       PackageRecord{"bash", "5.2-1", "7.00 MB", "GNU Bourne Again SHell", "Утилиты", ""}},
      {"installed\tqvt-half\t1\t512\tsummary", PackageRecord{"qvt-half", "1", "512.0 KB", "summary", "Утилиты", ""}},
      {"unpacked\tqvt-u\t1\t\tsummary", PackageRecord{"qvt-u", "1", "0 B", "summary", "Утилиты", ""}},
      {"installed\tqvt-odd\t1\tmany\tsummary", PackageRecord{"qvt-odd", "1", "many", "summary", "Утилиты", ""}},
      {"installed\tqvt-ru\t1\t1\t" + long_ru,
       PackageRecord{"qvt-ru", "1", "1.00 KB", utf8_head(long_ru, 100), "Утилиты", ""}},
      {"installed\tqvt-tab\t1\t1\ta\tb\tc", PackageRecord{"qvt-tab", "1", "1.00 KB", "a\tb\tc", "Утилиты", ""}},
      {"config-files\tgone\t1\t1\tleft behind", std::nullopt},
      {"installed\tshort\t1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(installed_record_from_line(c.line), c.record) << c.line;
  // The table takes its expected text from utf8_head itself, so the length is checked once more on
  // its own. Index 4 is the qvt-ru case; inserting a case before it means changing this index.
  EXPECT_EQ(utf8_length(installed_record_from_line(cases[4].line)->description), 100u);
}

TEST(PackageLists, AvailableRecords) {
  auto stanza = [](std::vector<std::pair<std::string, std::string>> fields) { return PackageStanza{std::move(fields)}; };
  // The status is decided by this set alone: vlc is in it, the other names are not.
  const std::unordered_set<std::string> installed = {"vlc"};
  struct Case {
    PackageStanza stanza;
    PackageRecord record;
  };
  // Installed-Size counts kilobytes and wins over Size, which counts bytes: with 512 and 99 the
  // row shows 512.0 KB, while a Size of 2048 alone shows 2.00 KB. With neither field the size
  // stays empty, unlike the installed list with its 0 B. A record without a section falls into the
  // group Утилиты.
  const Case cases[] = {
      {stanza({{"Package", "vlc"}, {"Version", "3"}, {"Installed-Size", "512"}, {"Size", "99"},
               {"Description", "media player"}, {"Section", "video"}}),
       {"vlc", "3", "512.0 KB", "media player", "Мультимедиа", "Установлен"}},
      {stanza({{"Package", "a"}, {"Size", "2048"}}), {"a", "", "2.00 KB", "", "Утилиты", "Не установлен"}},
      {stanza({{"Package", "b"}, {"Installed-Size", "lots"}}), {"b", "", "lots", "", "Утилиты", "Не установлен"}},
      {stanza({{"Package", "c"}, {"Section", "science"}}), {"c", "", "", "", "Наука", "Не установлен"}},
  };
  for (const auto& c : cases) EXPECT_EQ(available_record(c.stanza, installed), c.record) << c.record.package;
}

// The one-pass reader keeps of each record only what the list shows; it must
// give the records the general stanza reader and available_record give.
std::vector<PackageRecord> by_stanzas(const std::string& dump, const std::unordered_set<std::string>& installed) {
  PackageStanzaReader reader;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) reader.feed_line(line);
  // A dump may end inside a record, as the first one below does with b, so the reader has to be
  // told that the input is over before its stanzas are read.
  reader.finish();
  std::vector<PackageRecord> out;
  for (const auto& stanza : reader.stanzas()) out.push_back(available_record(stanza, installed));
  return out;
}

std::vector<PackageRecord> by_compact_reader(const std::string& dump, const std::unordered_set<std::string>& installed) {
  AvailableListReader reader;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) reader.feed_line(line);
  // An unordered_set iterates in no fixed order, so the names are copied and sorted before finish
  // gets them.
  std::vector<std::string> sorted(installed.begin(), installed.end());
  std::sort(sorted.begin(), sorted.end());
  // finish yields a compact PackageList; returning it as a vector unpacks it into full records,
  // which can then be compared with those of by_stanzas.
  return reader.finish(sorted);
}

TEST(PackageLists, CompactReaderGivesTheStanzaRecords) {
  std::string long_ru;
  for (int i = 0; i < 130; ++i) long_ru += "Ж";
  std::string many;  // more names than the reader's first table holds, then some again
  for (int i = 0; i < 1500; ++i) many += "Package: p" + std::to_string(i) + "\nVersion: 1\n\n";
  // Names p0, p7, p14 up to p1498 come a second time, 215 of them, which makes 1715 records for
  // 1500 rows. Such a row keeps its first place but must show version 2 and the new section, so a
  // lookup that loses names when the table grows would show up as extra rows.
  for (int i = 0; i < 1500; i += 7) many += "Package: p" + std::to_string(i) + "\nVersion: 2\nSection: games\n\n";
  // Each of these names occurs in at least one dump, and p7 is among the repeated ones, so a
  // replaced record has to keep the right status too.
  const std::unordered_set<std::string> installed = {"a", "p7", "vlc"};
  const std::string dumps[] = {
      // continuation of the version, then a second record
      "Package: a\nVersion: 1.0\n more\n\nPackage: b\nVersion: 2\n",
      // a name met twice: first place, last fields; fields before any record
      "Section: games\nPackage: a\nVersion: 1\nSection: web\n\nPackage: b\n\nPackage: a\nVersion: 3\n\n",
      // a field given twice, a blank-only line closes nothing, CR line ends
      "Package: a\r\nSize: 10\r\nSize: 20\r\n  \r\nVersion: x\r\nInstalled-Size: 512\r\n\r\n",
      // long descriptions cut after joining their lines, emoji kept in the record
      "Package: ru\nDescription: " + long_ru + "\n " + long_ru + "\n\nPackage: e\nDescription: Game \xF0\x9F\x98\x80 of\n"
          " .\n Chess\nDescription-md5: 00\n",
      "Package: lng\nDescription: " + std::string(500, 'x') + "\n more\nDescription: again\n",
      // sizes and sections: number, text, none; plain, prefixed, unknown, case
      "Package: vlc\nInstalled-Size: lots\nSection: Video\n\nPackage: c\nSection: contrib/utils\n\n"
          "Package: libvideo-x\nSize: 2048\n\nPackage: d\nSection: science\nDescription: A Mail client\n",
      // a continuation of a field the list does not keep, an empty name, no colon
      "Package: f\nDepends: x,\n y\nVersion: 1\nnonsense line\n\nPackage:\nVersion: 0\n",
      many,
  };
  for (const auto& dump : dumps) {
    const auto expected = by_stanzas(dump, installed);
    // The dump of many names is too long for a failure message; its first 200 bytes are enough to
    // tell which case failed.
    EXPECT_EQ(by_compact_reader(dump, installed), expected) << dump.substr(0, 200);
  }
}

TEST(PackageLists, CompactListFiltersAndKeepsItsTexts) {
  // The last two rows carry an empty status and a group and status of their own wording. The list
  // must hand such texts back unchanged and not only the usual ones.
  const std::vector<PackageRecord> records = {
      {"libfoo", "1", "1 KB", "Shell LIBrary", "Системные", "Установлен"},
      {"ЛибОфис", "2", "", "Офисный пакет", "Офис", "Не установлен"},
      {"science-x", "3", "", "Числа", "Наука", ""},
      {"odd", "4", "", "", "Своя группа", "Своё состояние"},
  };
  const PackageList list(records);
  EXPECT_EQ(static_cast<std::vector<PackageRecord>>(list), records);
  struct Case {
    std::string search, group;
    std::vector<std::uint32_t> kept;
  };
  // The result holds row indexes in list order. The search is looked up in the name and in the
  // description: lib finds row 0 by its name, library finds it by its description, and либ matches
  // ЛибОфис, so folding covers Cyrillic as well. An empty group and Все both let all rows through;
  // another group must match, together with the search.
  const Case cases[] = {
      {"", "", {0, 1, 2, 3}},        {"", "Все", {0, 1, 2, 3}},     {"lib", "Все", {0}},
      {"либ", "", {1}},              {"library", "", {0}},         {"пакет", "Офис", {1}},
      {"", "Наука", {2}},            {"", "Сеть", {}},             {"", "нет такой", {}},
      {"", "Своя группа", {3}},      {"LIB", "", {}},  // the search comes lower-cased
  };
  for (const auto& c : cases) EXPECT_EQ(list.filter(c.search, c.group), c.kept) << c.search << "|" << c.group;

  // Edits go to a copy, and the source must keep its own status for row 0. The second edit uses a
  // text that no record had before, so set_status has to accept new wording.
  PackageList changed = list;
  changed.set_status(1, PACKAGE_INSTALLED);
  changed.set_status(0, "другое");
  EXPECT_EQ(changed.status(1), PACKAGE_INSTALLED);
  EXPECT_EQ(changed.status(0), "другое");
  EXPECT_EQ(list.status(0), PACKAGE_INSTALLED);
}

TEST(PackageLists, CompactReaderReportsProgress) {
  std::string dump;
  for (int i = 0; i < 120; ++i) dump += "Package: p" + std::to_string(i) + "\n\n";
  AvailableListReader reader;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) reader.feed_line(line);
  std::vector<std::pair<std::size_t, std::size_t>> seen;
  // The callback comes after every 50 records, not at the end: 120 records give calls at 50 and
  // 100 and none at 120. With no installed names passed in, the first row must be marked as not
  // installed.
  const PackageList list = reader.finish({}, [&](std::size_t done, std::size_t total) { seen.emplace_back(done, total); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{50, 120}, {100, 120}}));
  EXPECT_EQ(list.size(), 120u);
  EXPECT_EQ(list.status(0), PACKAGE_NOT_INSTALLED);
}

// Keeps order and duplicates, so comparing two results also catches a row that is misplaced or
// listed twice.
std::vector<std::string> names_of(const std::vector<PackageRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.package);
  return out;
}

// The loaders against the real dpkg-query and apt-cache, with packages of a
// local repository installed in the sandbox.
TEST(PackageListsSystem, RealToolsInTheSandbox) {
  QVT_REQUIRE_SANDBOX();
  test::TempDir tmp;
  std::string long_ru;
  for (int i = 0; i < 150; ++i) long_ru += "ё";
  test::AptRepoSpec spec;
  test::DebSpec tabs;
  tabs.package = "qvt-tabs";
  // Tabs and line breaks inside the description could be taken for column and row separators of
  // the query output. Only the first line, without tabs, is expected in the list.
  tabs.description = "tabs inside\n a\tlong\tline\twith\ttabs\n .\n more";
  tabs.control = {{"Installed-Size", "512"}};
  test::DebSpec russian;
  russian.package = "qvt-russian";
  russian.description = long_ru;
  russian.control = {{"Section", "science"}};
  test::DebSpec offered;
  offered.package = "qvt-offered";
  offered.version = "2.0";
  spec.packages = {tabs, russian, offered};
  std::string error;
  ASSERT_TRUE(test::make_apt_repository(tmp / "repo", spec, &error)) << error;

  test::SandboxOptions options;
  // The repository is built before the sandbox starts, so its directory has to be shared for the
  // code inside to reach it.
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(10);
  auto r = test::run_in_sandbox(
      [&]() -> int {
        // Results are collected here and leave the sandbox as an exit code, which the test
        // compares with 0. The two setup steps return early, since the later checks make no sense
        // without the packages.
        test::ChildChecks c;
        std::string why;
        if (!c.expect(test::use_only_apt_repository(tmp / "repo", spec, &why), "apt source: " + why))
          return c.exit_code();
        if (!c.expect(test::run_subprocess({"apt-get", "install", "-y", "-q", "qvt-tabs", "qvt-russian"}).ok(),
                      "installed"))
          return c.exit_code();
        // Removed but not purged: dpkg remembers it, it is not installed.
        test::run_subprocess({"dpkg", "--remove", "qvt-russian"});

        const PackageListLimits limits;
        PackageListLoad installed = read_installed_packages(limits);
        c.expect(installed.end == PackageListLoad::End::loaded, "installed loaded: " + installed.detail);
        // The doubled backslash passes a literal \n on to dpkg-query, which turns it into the line
        // break itself. Neither the state nor the name holds a blank, so the loop below can read
        // them as pairs.
        auto listed = test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status} ${Package}\\n"});
        std::vector<std::string> expected;
        std::istringstream in(listed.out);
        for (std::string state, name; in >> state >> name;)
          if (state != "config-files") expected.push_back(name);
        c.expect(names_of(installed.records) == expected, "rows are dpkg's installed packages");
        // The rows are counted because a description broken at its tabs or line ends could yield a
        // second row under the same name.
        int tab_rows = 0;
        for (const auto& rec : installed.records) {
          if (rec.package != "qvt-tabs") continue;
          ++tab_rows;
          c.expect(rec.size == "512.0 KB" && rec.description == "tabs inside", "qvt-tabs: " + rec.size + "|" + rec.description);
        }
        c.expect(tab_rows == 1, "one record for the tabbed description");

        PackageListLoad available = read_available_packages(limits);
        c.expect(available.end == PackageListLoad::End::loaded, "available loaded: " + available.detail);
        // A lookup with brackets adds an empty record for a missing name, so a package that was
        // not offered makes the checks below fail instead of stopping the run.
        std::map<std::string, PackageRecord> by_name;
        for (const auto& rec : available.records) by_name[rec.package] = rec;
        c.expect(by_name.count("qvt-tabs") && by_name.count("qvt-russian") && by_name.count("qvt-offered"),
                 "the repository's three offered");
        c.expect(by_name["qvt-tabs"].status == "Установлен", "qvt-tabs installed");
        c.expect(by_name["qvt-russian"].status == "Не установлен", "removed qvt-russian not installed");
        c.expect(by_name["qvt-offered"].status == "Не установлен" && by_name["qvt-offered"].version == "2.0",
                 "qvt-offered");
        c.expect(by_name["qvt-russian"].description == utf8_head(long_ru, 100) &&
                     by_name["qvt-russian"].group == "Наука",
                 "Cyrillic cut at 100 characters: " + by_name["qvt-russian"].description);
        return c.exit_code();
      },
      options);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
