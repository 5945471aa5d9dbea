// The catalog patterns of a component archive: how each maps into the
// prefix, and which files of a small fixture prefix they collect.
#include "gui/tabs/programs/archives/component_archive_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

TEST(ComponentArchiveFiles, PatternsMapIntoThePrefix) {
  // The test never creates this prefix; the expected values follow from the text of prefix and
  // pattern.
  const std::string p = "/home/u/.wine";
  struct Case {
    const char* pattern;
    std::string want;
  };
  // "root/" and "wineprefix/" in any case put the rest directly under the prefix with its case
  // kept. A registry file name standing alone is lowered, so "USERDEF.REG" becomes userdef.reg.
  // The other non-empty patterns land under dosdevices/c:, and "Windows/System.reg" goes there
  // too, case kept, because the file name is special only at the root.
  const Case cases[] = {
      {"root/drive_c/x.ini", p + "/drive_c/x.ini"},
      {"ROOT/Drive_C/X.ini", p + "/Drive_C/X.ini"},
      {"wineprefix/dosdevices/d:/y", p + "/dosdevices/d:/y"},
      {"WinePrefix/Y", p + "/Y"},
      {"user.reg", p + "/user.reg"},
      {"USERDEF.REG", p + "/userdef.reg"},
      {".update-timestamp", p + "/.update-timestamp"},
      {"System.Reg", p + "/system.reg"},
      {"drive_c/Program Files/App/**", p + "/dosdevices/c:/Program Files/App/**"},
      {"DRIVE_C/Program Files/App", p + "/dosdevices/c:/Program Files/App"},
      {"dosdevices/c:/windows/win.ini", p + "/dosdevices/c:/windows/win.ini"},
      {"DosDevices/C:/Windows", p + "/dosdevices/c:/Windows"},
      {"c:/users/Public", p + "/dosdevices/c:/users/Public"},
      {"C:/Users", p + "/dosdevices/c:/Users"},
      {"windows/system32/*.dll", p + "/dosdevices/c:/windows/system32/*.dll"},
      {"Windows/System.reg", p + "/dosdevices/c:/Windows/System.reg"},
      // Backslashes, a leading slash and blanks around change nothing.
      {"\\drive_c\\x", p + "/dosdevices/c:/x"},
      {"/drive_c/x", p + "/dosdevices/c:/x"},
      {"  //drive_c/x  ", p + "/dosdevices/c:/x"},
      {"root/", p + "/"},
      {"", ""},
      {"   ", ""},
      {"/", ""},
  };
  // A pattern of blanks or a lone slash maps to an empty string and not to the prefix, whereas
  // "root/" does name the prefix itself.
  for (const auto& c : cases) EXPECT_EQ(_map_component_archive_pattern_to_abs(p, c.pattern), c.want) << c.pattern;
  // A trailing slash on the prefix must not be doubled in the result.
  EXPECT_EQ(_map_component_archive_pattern_to_abs(p + "/", "system.reg"), p + "/system.reg");
}

// A prefix as Wine leaves it: drive C reached through dosdevices/c:, a
// program folder with a sub-folder, a hidden file and a linked sub-folder,
// registry files at the root, and a folder outside the prefix.
struct FixturePrefix {
  // Declared before prefix, which is initialised from dir.path(); members are initialised in the
  // order of declaration.
  test::TempDir dir;
  fs::path prefix = dir.path() / "prefix";
  FixturePrefix() {
    // The lengths of the contents in this folder matter: the total_bytes check adds up 5, 3, 1, 4
    // and 2 bytes.
    dir.write("prefix/drive_c/Program Files/App/app.exe", "12345");
    dir.write("prefix/drive_c/Program Files/App/b.dll", "123");
    dir.write("prefix/drive_c/Program Files/App/cache/c.tmp", "1");
    dir.write("prefix/drive_c/Program Files/App/data/d.dat", "1234");
    dir.write("prefix/drive_c/Program Files/App/.hidden", "12");
    dir.write("prefix/drive_c/Program Files/Other/o.txt", "o");
    dir.write("prefix/drive_c/x", "xx");
    dir.write("prefix/system.reg", "WINE");
    dir.write("prefix/user.reg", "WINE");
    dir.write("outside/secret.txt", "secret");
    fs::create_directories(prefix / "dosdevices");
    // The relative target resolves from dosdevices, so c: leads to the prefix's own drive_c.
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
    // This target stays inside the prefix, so its absence from the results shows that linked
    // folders are skipped even when they lead nowhere forbidden.
    fs::create_directory_symlink("../Other", prefix / "drive_c/Program Files/App/linked");
    // The folder link and the file link below both lead out of the prefix to a file that exists,
    // so an empty result means it was refused, not missing.
    fs::create_directory_symlink(dir.path() / "outside", prefix / "drive_c/Program Files/App/away");
    fs::create_symlink(dir.path() / "outside/secret.txt", prefix / "drive_c/Program Files/App/secret-link");
    // A link to a file inside the prefix is collected under its own name, next to its target
    // b.dll.
    fs::create_symlink("b.dll", prefix / "drive_c/Program Files/App/b-link.dll");
  }
  ComponentArchiveFiles collect(const std::vector<std::string>& include, const std::vector<std::string>& exclude = {}) {
    return _collect_component_archive_relative_files(prefix.string(), include, exclude);
  }
};

// One path per line keeps order and repeats significant in a comparison, and a failure prints the
// whole list.
std::string joined(const std::vector<std::string>& items) {
  std::string all;
  for (const auto& item : items) all += item + "\n";
  return all;
}

TEST(ComponentArchiveFiles, CollectsFilesOfThePatterns) {
  FixturePrefix f;
  const std::string app = "dosdevices/c:/Program Files/App/";
  struct Case {
    const char* what;
    std::vector<std::string> include, exclude;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a folder's files through c:, ascending; linked sub-folders are not entered, a link to a file inside stays",
       {"drive_c/Program Files/App/**"},
       {},
       {app + ".hidden", app + "app.exe", app + "b-link.dll", app + "b.dll", app + "cache/c.tmp", app + "data/d.dat"}},
      {"the folder itself gives the same", {"drive_c/Program Files/App"}, {},
       {app + ".hidden", app + "app.exe", app + "b-link.dll", app + "b.dll", app + "cache/c.tmp", app + "data/d.dat"}},
      {"an excluded folder takes everything below it", {"drive_c/Program Files/App"},
       {"drive_c/Program Files/App/cache", "c:/Program Files/App/data/**", "drive_c/Program Files/App/*-link.dll"},
       {app + ".hidden", app + "app.exe", app + "b.dll"}},
      {"a prefix-root file", {"system.reg", "USER.REG"}, {}, {"system.reg", "user.reg"}},
      {"backslashes and a leading slash", {"\\drive_c\\x", "/drive_c/x"}, {}, {"dosdevices/c:/x"}},
      {"wildcards match one level, not hidden names", {"drive_c/Program Files/*/?.*"}, {},
       {app + "b.dll", "dosdevices/c:/Program Files/Other/o.txt"}},
      {"a bracket is a wildcard too", {"drive_c/Program Files/App/[ab]*.*"}, {},
       {app + "app.exe", app + "b-link.dll", app + "b.dll"}},
      {"** spans folders in the middle", {"drive_c/**/*.dat"}, {}, {app + "data/d.dat"}},
      {"nothing matches", {"drive_c/missing/**", "drive_c/none.txt", ""}, {}, {}},
      {"a path that leaves the prefix", {"root/../outside/secret.txt", "drive_c/../../../outside/secret.txt"}, {}, {}},
      {"links out of the prefix give nothing",
       {"drive_c/Program Files/App/away/secret.txt", "drive_c/Program Files/App/secret-link"}, {}, {}},
  };
  // The joined text also proves that overlapping patterns yield a file once: "\drive_c\x" and
  // "/drive_c/x" both name dosdevices/c:/x, and one line is expected.
  for (const auto& c : cases) EXPECT_EQ(joined(f.collect(c.include, c.exclude).relative_paths), joined(c.want)) << c.what;
  // The link is excluded so that only plain files count: .hidden 2, app.exe 5, b.dll 3, c.tmp 1
  // and d.dat 4 make 15 bytes.
  EXPECT_EQ(f.collect({"drive_c/Program Files/App/**"}, {"drive_c/Program Files/App/b-link.dll"}).total_bytes,
            2u + 5u + 3u + 1u + 4u);
}

// dosdevices/c: turned towards a folder outside the prefix: not one file
// from there, whichever way the pattern names drive C; the prefix's own
// files still count.
TEST(ComponentArchiveFiles, ADriveLinkOutOfThePrefixGivesNothing) {
  FixturePrefix f;
  // Removes the link only, not the drive_c folder behind it; the new link cannot be created while
  // the name is taken.
  fs::remove(f.prefix / "dosdevices/c:");
  fs::create_directory_symlink(f.dir.path() / "outside", f.prefix / "dosdevices/c:");
  // A bare "secret.txt" maps to dosdevices/c:/secret.txt, which now exists through the turned
  // link, so there is a real file to refuse. "root/drive_c/x" reaches drive_c without passing
  // through c:, which is why it is still found and is listed as drive_c/x instead of
  // dosdevices/c:/x.
  const auto got = f.collect({"drive_c/**", "c:/secret.txt", "secret.txt", "system.reg", "root/drive_c/x"});
  EXPECT_EQ(joined(got.relative_paths), joined({"drive_c/x", "system.reg"}));
}

}  // namespace
}  // namespace qvt
