// The APT list model: single lines as read and written back, whole files
// through every change, files that must not change, and each entry form as
// written passing a real apt-get update against a test APT root.
#include "repos/apt_sources_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "support/apt/apt_kit.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

class AptSourcesListTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so tmp, root and lists must keep theirs: each is
  // built from the one before.
  AptSourcesListTest() : root(tmp / "root"), lists(root.repo_paths()) {}
  // The model takes file names as strings, and an empty name stands for this main list: the tests
  // call toggle_repos("", ...) and then read the change back from here.
  std::string main_file() const { return root.sources_list().string(); }
  std::string dropin(const std::string& name) const { return (root.sources_list_d() / name).string(); }
  void write(const std::string& file, const std::string& content) const {
    fs::create_directories(fs::path(file).parent_path());
    // Truncation and binary mode put exactly these bytes into the file; the tests for line ends
    // and for encoding depend on that.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
  }
  static std::string read(const std::string& file) { return TempDir::read(file); }

  TempDir tmp;
  test::AptConfigRoot root;
  AptSourcesList lists;
};

// One row of the single-line table. Rows with repo false fill in just the first two members, which
// leaves the other pointers null, so the test may read type, uri, dist and comps after checking
// repo.
struct Golden {
  const char* line;
  bool repo;  // false: RawEntry
  const char* type;
  const char* uri;
  const char* dist;
  const char* comps;
  bool trusted;
  bool enabled;
  const char* written;  // nullptr: unchanged
};

// Each line alone in a file, loaded, then written back by a rewrite of that
// file; a RawEntry moves below every repository line.
TEST_F(AptSourcesListTest, GoldenTableOfSingleLines) {
  // The rows cover the borders of the parser. An option block is kept as written, spaces inside
  // the brackets of a cdrom label belong to the URI, and any run of "#" and spaces before deb
  // means disabled. A line without a distribution, or with a tab after deb, is no repository line
  // and stays raw.
  const Golden table[] = {
      {"deb [arch=amd64 signed-by=/k.gpg] file:/srv/r d main", true, "deb", "file:/srv/r", "d", "main", false, true,
       nullptr},
      {"deb [trusted=yes] file:/srv/r d main", true, "deb", "file:/srv/r", "d", "main", true, true, nullptr},
      {"#deb-src file:/srv/r d main contrib", true, "deb-src", "file:/srv/r", "d", "main contrib", false, false,
       "# deb-src file:/srv/r d main contrib"},
      {"##   deb  file:/srv/r   d   main   contrib", true, "deb", "file:/srv/r", "d", "main contrib", false, false,
       "# deb file:/srv/r d main contrib"},
      {"deb cdrom:[Disc 1 of 2]/ 1.7_x86-64 contrib main", true, "deb", "cdrom:[Disc 1 of 2]/", "1.7_x86-64",
       "contrib main", false, true, nullptr},
      {"deb file:/srv/r", false},
      {"deb [trusted=yes] file:/srv/r", false},
      {"deb\tfile:/srv/r d main", false},
      {"# a comment", false},
  };
  // Already enabled, so toggling it on changes nothing in it and still forces the file to be
  // rewritten around the line under test.
  const std::string other = "deb http://example.org/x y z";
  for (const auto& g : table) {
    SCOPED_TRACE(g.line);
    write(main_file(), std::string(g.line) + "\n" + other + "\n");
    AptListLoad load = lists.load_sources_list();
    ASSERT_TRUE(load.ok()) << load.error;
    ASSERT_EQ(load.records.size(), 2u);
    // get_if answers null when the record holds a RawEntry, so the pointer doubles as the check of
    // the kind.
    const auto* e = std::get_if<RepoEntry>(&load.records[0]);
    ASSERT_EQ(e != nullptr, g.repo);
    if (e) {
      EXPECT_EQ(e->repo_type, g.type);
      EXPECT_EQ(e->uri, g.uri);
      EXPECT_EQ(e->distribution, g.dist);
      EXPECT_EQ(e->components, g.comps);
      EXPECT_EQ(e->trusted, g.trusted);
      EXPECT_EQ(e->is_enabled(), g.enabled);
    } else {
      // A raw record keeps its line end, unlike the parsed fields of a repository line.
      EXPECT_EQ(std::get<RawEntry>(load.records[0]).raw, std::string(g.line) + "\n");
    }
    // Any change of the file rewrites it: toggle the other line.
    auto [count, error] = lists.toggle_repos("", {{"deb", "http://example.org/x", "y", "z"}}, true);
    ASSERT_EQ(count, 1) << error.value_or("");
    const std::string written = g.written ? g.written : g.line;
    // An enabled line keeps its place before the other one. A disabled or raw line sinks below it:
    // "#deb-src file:/srv/r d main contrib" is first in the file and comes back second, as "#
    // deb-src file:/srv/r d main contrib".
    const std::string expected =
        !g.repo ? other + "\n" + written + "\n" : (g.enabled ? written + "\n" + other + "\n" : other + "\n" + written + "\n");
    EXPECT_EQ(read(main_file()), expected);
  }
}

TEST_F(AptSourcesListTest, EntriesBuiltByCallersAreWrittenWithTheTrustedBlock) {
  // An entry without an options text gets the complete block from the flag, check-valid-until=no
  // included. Compare the entry with a block of its own below, to which trusted=yes alone is
  // added.
  RepoEntry mirror{.repo_type = "deb", .uri = "file:///mnt/Install/repo", .distribution = "1.7_x86-64",
                   .components = "main contrib", .trusted = true};
  EXPECT_EQ(entry_to_line(mirror), "deb [trusted=yes check-valid-until=no] file:///mnt/Install/repo 1.7_x86-64 main contrib");
  // The second argument true writes the entry as disabled.
  EXPECT_EQ(entry_to_line(mirror, true), "# deb [trusted=yes check-valid-until=no] file:///mnt/Install/repo 1.7_x86-64 main contrib");
  // The separator before the distribution is written even when the distribution is empty, hence
  // the space at the end. Empty components add none, as "u d" below shows.
  RepoEntry empty_dist{.repo_type = "deb", .uri = "http://h/r"};
  EXPECT_EQ(entry_to_line(empty_dist), "deb http://h/r ");
  // A block keeps its options; trusted is added or taken out to match the flag.
  RepoEntry blocked{.repo_type = "deb", .uri = "u", .distribution = "d", .options = "[arch=amd64]", .trusted = true};
  EXPECT_EQ(entry_to_line(blocked), "deb [trusted=yes arch=amd64] u d");
  blocked.options = "[trusted=yes arch=amd64]";
  // The flag wins over the text of the block: trusted=yes is cut out and arch=amd64 stays.
  blocked.trusted = false;
  EXPECT_EQ(entry_to_line(blocked), "deb [arch=amd64] u d");
  // The stored line end is dropped here; the conversion returns a bare line.
  EXPECT_EQ(entry_to_line(AptListRecord(RawEntry{"# x\n"})), "# x");
  EXPECT_EQ(normalize_uri("file:/srv/r///"), "file:/srv/r");
  EXPECT_EQ(normalize_uri(""), "");
  EXPECT_FALSE(parse_repo_line(""));
  auto cd = parse_repo_line("deb cdrom:[Disc1]/ d main");
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->uri, "cdrom:[Disc1]/");
  // The label has spaces and no slash after the bracket. The closing bracket ends the URI, so "d"
  // is still found as the distribution.
  auto label = parse_repo_line("deb cdrom:[Astra Linux 1.7] d main");
  ASSERT_TRUE(label);
  EXPECT_EQ(label->uri, "cdrom:[Astra Linux 1.7]");
  EXPECT_EQ(label->distribution, "d");
}

TEST_F(AptSourcesListTest, RewriteOrdersEnabledDisabledOtherAndReadsEveryLineEnd) {
  // Four lines with three kinds of line end: "\r\n" after the header, a lone "\r" after the first
  // entry, then "\n" after the second entry and for the empty line.
  write(main_file(), "# header\r\ndeb file:/a d main\r#deb file:/b d main\n\n");
  auto [count, error] = lists.toggle_repos("", {{"deb", "file:/a", "d", "main"}}, true);
  EXPECT_EQ(count, 1);  // already enabled: still counted, still rewritten
  // Enabled entries come first, then disabled ones, then the rest in their old order. Each line
  // end becomes "\n", and the empty line survives as a raw record.
  EXPECT_EQ(read(main_file()), "deb file:/a d main\n# deb file:/b d main\n# header\n\n");
}

TEST_F(AptSourcesListTest, DuplicatesAcrossSlashesAndStates) {
  write(main_file(), "# deb file:/srv/r d main\n");
  const std::string before = read(main_file());
  // The new entry differs in the slash, the components and in being enabled. It is still a
  // duplicate, since the comparison looks at the URI without its final slashes and at the
  // distribution.
  auto [added, message] = lists.add_repo({.repo_type = "deb", .uri = "file:/srv/r/", .distribution = "d",
                                          .components = "other"});
  EXPECT_FALSE(added);
  EXPECT_EQ(message, "Дубликат (уже есть такой репозиторий)");
  EXPECT_EQ(read(main_file()), before);
  EXPECT_TRUE(lists.has_duplicate("", "file:/srv/r//", "d"));
  EXPECT_FALSE(lists.has_duplicate("", "file:/srv/r", "e"));
  // The entry and the question carry the same URI, yet a bare slash with an empty distribution is
  // not reported as a duplicate.
  EXPECT_FALSE(find_duplicate({RepoEntry{.repo_type = "deb", .uri = "/"}}, "/", ""));
  write(dropin("x.list"), "deb http://h/x y z\n");
  EXPECT_TRUE(lists.has_duplicate_any_source_file("http://h/x/", "y"));
  EXPECT_FALSE(lists.has_duplicate_any_source_file("http://h/x", "d"));
}

TEST_F(AptSourcesListTest, KeyOperationsOnTwinLines) {
  write(main_file(), "deb file:/t d main\n# note\ndeb file:/t d main\ndeb file:/u d main\n");
  // A key is the type, URI, distribution and components. It holds neither the state nor the
  // position, so it cannot tell the two twin lines apart.
  const RepoEntryKey twin{"deb", "file:/t", "d", "main"};
  auto [toggled, error] = lists.toggle_repos("", {twin}, false);
  EXPECT_EQ(toggled, 2);
  EXPECT_EQ(read(main_file()), "deb file:/u d main\n# deb file:/t d main\n# deb file:/t d main\n# note\n");
  // Unlike toggling and removing, an update takes the first match alone. One disabled twin becomes
  // the new entry, which is enabled and so moves up among the enabled lines; the other twin stays.
  auto [updated, update_error] =
      lists.update_repo("", twin, {.repo_type = "deb", .uri = "file:/v", .distribution = "d", .components = "main"});
  EXPECT_TRUE(updated);
  EXPECT_EQ(read(main_file()), "deb file:/u d main\ndeb file:/v d main\n# deb file:/t d main\n# note\n");
  // The key still finds an entry after the update: the twin that was left, still disabled.
  auto got = lists.get_entry_by_key("", twin);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->is_enabled());
  write(main_file(), "deb file:/t d main\ndeb file:/t d main\n");
  EXPECT_EQ(lists.remove_repos("", {twin}).first, 2);
  EXPECT_EQ(read(main_file()), "");
  // No match: nothing is written.
  write(main_file(), "#  deb   file:/w d\n");
  // The odd spacing is the proof that nothing was written: a rewrite would have turned this line
  // into "# deb file:/w d".
  EXPECT_FALSE(lists.update_repo("", twin, {}).first);
  EXPECT_EQ(lists.remove_repos("", {twin}).first, 0);
  EXPECT_EQ(read(main_file()), "#  deb   file:/w d\n");
}

// What changed between two readings, line by line: twins count one by one, a
// line of another file is another line, and a new order alone is no change.
TEST_F(AptSourcesListTest, LineChangesBetweenTwoReadings) {
  using Kind = RepoLineChange::Kind;
  // The state of the main list and of one drop-in file before and after, with the expected changes
  // in order.
  struct Case {
    const char* name;
    std::string before, dropin_before, after, dropin_after;
    std::vector<std::pair<Kind, std::string>> want;
  };
  // Changes are expected grouped by kind: enabled, disabled, added, removed. In the first case b
  // is switched on and a off, n is new and c is gone, while the moved lines and the note report
  // nothing.
  const std::vector<Case> cases = {
      {"switched both ways, added and gone",
       "deb file:/a d main\n# deb file:/b d main\ndeb file:/c d main\n# note\n", "",
       "deb file:/b d main\n# deb file:/a d main\ndeb file:/n d main\n# note\n", "",
       {{Kind::enabled, "deb file:/b d main"},
        {Kind::disabled, "deb file:/a d main"},
        {Kind::added, "deb file:/n d main"},
        {Kind::removed, "deb file:/c d main"}}},
      {"one of two twins switched off", "deb file:/t d main\ndeb file:/t d main\n", "",
       "deb file:/t d main\n# deb file:/t d main\n", "", {{Kind::disabled, "deb file:/t d main"}}},
      {"the same line in another file", "deb file:/t d main\n", "deb file:/t d main\n", "deb file:/t d main\n",
       "# deb file:/t d main\n", {{Kind::disabled, "deb file:/t d main"}}},
      {"a new order and comments alone", "deb file:/a d main\n# x\ndeb file:/b d main\n", "",
       "deb file:/b d main\ndeb file:/a d main\n# y\n", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(main_file(), c.before);
    write(dropin("z.list"), c.dropin_before);
    // Loaded before the files are overwritten, since both readings use the same two paths.
    const AptListLoad before = lists.load_all_tagged_apt_repo_entries();
    write(main_file(), c.after);
    write(dropin("z.list"), c.dropin_after);
    const AptListLoad after = lists.load_all_tagged_apt_repo_entries();
    std::vector<std::pair<Kind, std::string>> got;
    for (const auto& change : repo_line_changes(before.records, after.records)) {
      got.emplace_back(change.kind, change.line);
      // A case with no drop-in text has its changes in the main list. In the case that fills both
      // files the line is switched off in the drop-in alone, so the change has to name that file
      // although the main list has the same line.
      if (c.dropin_before.empty()) EXPECT_EQ(change.source_path, main_file());
      else EXPECT_EQ(change.source_path, dropin("z.list"));
    }
    EXPECT_EQ(got, c.want);
  }
  // The second argument is the reason and lands in brackets between the state and the line.
  EXPECT_EQ(repo_line_change_text({Kind::disabled, "deb file:/a d main", std::nullopt}, "путь недоступен"),
            "[REPOS] Репозиторий отключён (путь недоступен): deb file:/a d main");
}

TEST_F(AptSourcesListTest, MissingFileReadsEmptyAndAddCreatesIt) {
  fs::remove(main_file());
  EXPECT_TRUE(lists.load_sources_list().records.empty());
  // The main list is named among the files only while it exists.
  EXPECT_TRUE(lists.discover_apt_repo_list_files().empty());
  auto [added, message] = lists.add_repo({.repo_type = "deb", .uri = "file:/n", .distribution = "d"});
  EXPECT_TRUE(added);
  EXPECT_EQ(message, "Добавлено");
  EXPECT_EQ(read(main_file()), "deb file:/n d\n");
  struct stat st {};
  ASSERT_EQ(::stat(main_file().c_str(), &st), 0);
  // A new file gets mode 0644; the mask leaves out the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(AptSourcesListTest, RewriteKeepsOwnerAndMode) {
  write(dropin("kept.list"), "deb file:/k d main\n");
  ::chmod(dropin("kept.list").c_str(), 0640);
  // Giving a file to another owner takes root rights. As an ordinary user the test checks the mode
  // and the content alone.
  if (::geteuid() == 0) ASSERT_EQ(::chown(dropin("kept.list").c_str(), 65534, 65534), 0);
  EXPECT_EQ(lists.toggle_repos(dropin("kept.list"), {{"deb", "file:/k", "d", "main"}}, false).first, 1);
  struct stat st {};
  ASSERT_EQ(::stat(dropin("kept.list").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (::geteuid() == 0) EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(read(dropin("kept.list")), "# deb file:/k d main\n");
}

TEST_F(AptSourcesListTest, ListingMergedStatsAndFileKeys) {
  write(main_file(), "deb file:/m d main\n# deb file:/m2 d main\n");
  write(dropin("b.list"), "deb file:/b d main\n");
  write(dropin("a.list"), "# deb file:/a d main\n");
  write(dropin("c.sources"), "Types: deb\nURIs: file:/c\nSuites: d\nComponents: main\n");
  // Neither this name, which ends in .save, nor the folder named dir.list below may be taken for a
  // list file.
  write(dropin("d.list.save"), "deb file:/d d main\n");
  fs::create_directories(dropin("dir.list"));
  // The main list comes first and the drop-ins follow by name, though b.list was written before
  // a.list.
  EXPECT_EQ(lists.discover_apt_repo_list_files(),
            (std::vector<std::string>{main_file(), dropin("a.list"), dropin("b.list")}));
  EXPECT_EQ(lists.discover_deb822_source_files(), std::vector<std::string>{dropin("c.sources")});
  auto merged = lists.get_merged_entries_with_stats();
  // Active are m and b, disabled are m2 and a, from the main list, a.list and b.list. The entry in
  // c.sources is not counted.
  EXPECT_EQ(merged.status, "Загружено: 4 (активных: 2, отключенных: 2), файлов: 3");
  ASSERT_EQ(merged.records.size(), 4u);
  // Records follow the file order: two from the main list, then the one from a.list.
  EXPECT_EQ(std::get<RepoEntry>(merged.records[2]).source_path, dropin("a.list"));

  // These keys have the file in front of the four usual parts, so one call can change several
  // files. Of the four keys two match; the short one and the one with an unknown URI are passed
  // over without an error.
  auto [total, error] = lists.toggle_repos_by_file_keys(
      {{dropin("a.list"), "deb", "file:/a", "d", "main"},
       {main_file(), "deb", "file:/m2", "d", "main"},
       {dropin("b.list"), "deb", "file:/b", "d"},  // four parts: skipped
       {dropin("a.list"), "deb", "file:/none", "d", "main"}},
      true);
  EXPECT_EQ(total, 2);
  EXPECT_FALSE(error);
  EXPECT_EQ(read(dropin("a.list")), "deb file:/a d main\n");
  EXPECT_EQ(read(main_file()), "deb file:/m d main\ndeb file:/m2 d main\n");
  EXPECT_EQ(read(dropin("b.list")), "deb file:/b d main\n");
  EXPECT_EQ(lists.remove_repos_by_file_keys({{dropin("b.list"), "deb", "file:/b", "d", "main"}}).first, 1);
  EXPECT_EQ(read(dropin("c.sources")), "Types: deb\nURIs: file:/c\nSuites: d\nComponents: main\n");
}

// A list file that is not UTF-8 is never rewritten: each change answers the
// decoder's error and the bytes stay as they were.
TEST_F(AptSourcesListTest, NonUtf8FileIsRefusedAndKeptByteForByte) {
  // The first line takes 19 bytes with its line end, and "# " takes positions 19 and 20, so the
  // first byte that is not UTF-8, 0xCF, is at position 21, counted from zero. The errors below
  // name that place.
  const std::string bytes = "deb file:/x d main\n# \xCF\xF0\xE8\xEC\xE5\xF0 cp1251\n";
  write(dropin("legacy.list"), bytes);
  write(main_file(), "deb file:/m d main\n");
  const std::string f = dropin("legacy.list");
  const RepoEntryKey key{"deb", "file:/x", "d", "main"};
  std::vector<std::string> errors;
  errors.push_back(lists.add_repo({.repo_type = "deb", .uri = "file:/y", .distribution = "d"}, f).second);
  errors.push_back(lists.remove_repos(f, {key}).second.value_or(""));
  errors.push_back(lists.update_repo(f, key, {.repo_type = "deb", .uri = "file:/z", .distribution = "d"}).second.value_or(""));
  errors.push_back(lists.toggle_repos(f, {key}, false).second.value_or(""));
  errors.push_back(lists.toggle_repos_by_file_keys({{f, "deb", "file:/x", "d", "main"}}, false).second.value_or(""));
  errors.push_back(lists.remove_repos_by_file_keys({{f, "deb", "file:/x", "d", "main"}}).second.value_or(""));
  errors.push_back(lists.ensure_offline_repo_in_list("1.7_x86-64", f).second);
  errors.push_back(lists.disable_all_repos_except_offline().second);
  errors.push_back(lists.get_merged_entries_with_stats().error);
  for (const auto& e : errors) EXPECT_NE(e.find("не в кодировке UTF-8: байт 0xCF в позиции 21"), std::string::npos) << e;
  EXPECT_FALSE(lists.is_only_offline_repo_active());
  EXPECT_EQ(read(f), bytes);
  // Listed first, the main file was done before the error and stays rewritten.
  EXPECT_EQ(read(main_file()), "# deb file:/m d main\n");
}

TEST_F(AptSourcesListTest, WriteErrorIsLoggedAndPassedOn) {
  // The parent folder does not exist, so the write itself fails, whatever rights the test runs
  // with.
  const std::string file = (tmp / "no-such-folder" / "x.list").string();
  std::string error;
  EXPECT_FALSE(lists.save_sources_list({RawEntry{"x"}}, file, &error));
  EXPECT_FALSE(error.empty());
  // A missing file reads as empty, so adding gets as far as the write and must hand its error text
  // on unchanged.
  auto [added, message] = lists.add_repo({.repo_type = "deb", .uri = "file:/a", .distribution = "d"}, file);
  EXPECT_FALSE(added);
  EXPECT_EQ(message, error);
}

// Every form of entry the model writes, enabled, is a line apt accepts: a real
// apt-get update against repositories of the kit, under a test APT root.
TEST_F(AptSourcesListTest, EveryWrittenFormPassesARealAptGetUpdate) {
  std::string error;
  // One spec serves twice for the same folder: first as d with main, then as d2 with contrib,
  // keeping the package and the signature.
  test::AptRepoSpec spec;
  spec.distribution = "d";
  spec.packages = {{.package = "qvt-forms"}};
  spec.sign = true;
  const fs::path repo = tmp / "repo";
  ASSERT_TRUE(test::make_apt_repository(repo, spec, &error)) << error;
  spec.distribution = "d2";
  spec.component = "contrib";
  ASSERT_TRUE(test::make_apt_repository(repo, spec, &error)) << error;
  const std::string key = test::apt_signing_keyring(&error).string();
  ASSERT_FALSE(key.empty()) << error;
  // Forms 3 and 4 carry neither signed-by nor trusted=yes, so apt has to find the signing key
  // trusted in the test root.
  ASSERT_TRUE(root.trust_signing_key());
  // apt wants one set of options per repository: each form gets its own
  // path to the same folder.
  auto r = [&](int form) {
    const fs::path link = tmp / ("form" + std::to_string(form));
    if (!fs::exists(link)) fs::create_directory_symlink(repo, link);
    return "file:" + link.string();
  };
  // The table's forms, disabled ones included; the toggle enables them all.
  write(main_file(),
        "deb [arch=amd64 signed-by=" + key + "] " + r(1) + " d main\n"
        "deb [trusted=yes] " + r(2) + " d main\n"
        "#deb-src " + r(3) + " d main\n"
        "##   deb  " + r(4) + "   d2   contrib\n"
        "deb cdrom:[Disc 1 of 2]/ 1.7_x86-64 contrib main\n");
  AptListLoad load = lists.load_sources_list();
  ASSERT_TRUE(load.ok());
  std::vector<RepoEntryKey> keys;
  for (const auto& record : load.records)
    if (const auto* e = std::get_if<RepoEntry>(&record); e && !e->uri.starts_with("cdrom:")) keys.push_back(repo_entry_key(*e));
  // Five lines were written and the cdrom one is skipped, which leaves four keys.
  ASSERT_EQ(keys.size(), 4u);
  ASSERT_EQ(lists.toggle_repos("", keys, true).first, 4);
  // The offline form: trusted, without a block of its own.
  ASSERT_TRUE(lists.add_repo({.repo_type = "deb", .uri = "file://" + r(5).substr(5) + "/", .distribution = "d2",
                              .components = "contrib", .trusted = true},
                             dropin("offline-form.list"))
                  .first);
  // A cdrom line needs a disc apt has recorded: the one form left out.
  ASSERT_EQ(lists.remove_repos("", {{"deb", "cdrom:[Disc 1 of 2]/", "1.7_x86-64", "contrib main"}}).first, 1);
  const std::string content = read(main_file()) + read(dropin("offline-form.list"));
  // A line still disabled would be ignored by apt, and the update would then prove nothing about
  // it.
  ASSERT_EQ(content.find("# deb"), std::string::npos) << content;
  test::SubprocessOptions o;
  // apt reads its configuration from the file named in this variable, which points it at the test
  // root.
  o.env["APT_CONFIG"] = root.config_file().string();
  o.timeout = std::chrono::minutes(3);
  auto update = test::run_subprocess({"apt-get", "update"}, o);
  EXPECT_TRUE(update.ok()) << content << update.all();
  // apt-get update can end with exit code 0 after a failed download and merely warn, so its output
  // is searched for warnings and errors too.
  EXPECT_EQ(update.all().find("W:"), std::string::npos) << content << update.all();
  EXPECT_EQ(update.all().find("E:"), std::string::npos) << content << update.all();
}

}  // namespace
}  // namespace qvt
