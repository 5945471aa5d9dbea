// The folder a double click opens, over a temporary home and prefix, and the
// start of the file manager on it.
#include "gui/tabs/wine_component_path.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Builds a small home and prefix on disk, because the answer depends on what exists: the same kind
// of path can lead to itself, to its parent or to a wildcard match.
TEST(WineComponentPath, FolderByTheFormOfTheGivenPath) {
  test::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path prefix = dir.path() / "prefix";
  fs::create_directories(home / "Apps/Tool");
  fs::create_directories(prefix / "drive_c/Program Files/Tovrix");
  fs::create_directories(prefix / "drive_c/windows/system32");
  std::ofstream(prefix / "drive_c/Program Files/Tovrix/tovrix.exe") << "x";
  std::ofstream(prefix / "drive_c/windows/system32/d3d.dll") << "x";
  fs::create_directories(dir.path() / "only/one_match");
  // A second prefix beside the default one. Its row must resolve inside this folder even though
  // the default prefix is passed to the call as well, which shows that the record's own prefix
  // wins.
  const fs::path own_prefix = dir.path() / "own";
  fs::create_directories(own_prefix / "drive_c/windows");
  const auto default_prefix = [&] { return prefix.string(); };
  struct Case {
    const char* name;
    Json record;
    std::optional<fs::path> want;
  };
  // Missing paths split by their last part: "New/new.exe" gives the folder "New", while
  // "gone/folder" is returned as it stands. An unmatched "*.exe" likewise falls back to "only". A
  // library that exists keeps its file name in the result, and a missing one gives the folder it
  // would lie in.
  const Case cases[] = {
      {"~/ names the home", {{"check_paths", {"~/Apps/Tool"}}}, home / "Apps/Tool"},
      {"drive_c/ lies in the prefix", {{"check_paths", {"drive_c/Program Files/Tovrix"}}},
       prefix / "drive_c/Program Files/Tovrix"},
      {"an existing file opens its folder", {{"check_paths", {(prefix / "drive_c/Program Files/Tovrix/tovrix.exe").string()}}},
       prefix / "drive_c/Program Files/Tovrix"},
      {"a missing file name opens its folder", {{"check_paths", {"drive_c/Program Files/New/new.exe"}}},
       prefix / "drive_c/Program Files/New"},
      {"a missing folder stays", {{"check_paths", {(dir.path() / "gone/folder").string()}}}, dir.path() / "gone/folder"},
      {"a wildcard takes its match", {{"check_paths", {(dir.path() / "only/one_*").string()}}},
       dir.path() / "only/one_match"},
      {"a file pattern without a match opens its folder", {{"check_paths", {(dir.path() / "only/*.exe").string()}}},
       dir.path() / "only"},
      {"`path` when there are no check paths", {{"path", "~/Apps"}}, home / "Apps"},
      {"the record's own prefix", {{"wineprefix_path", own_prefix.string()}, {"check_paths", {"drive_c/windows"}}},
       own_prefix / "drive_c/windows"},
      {"a library under windows", {{"category", "wine_config"}, {"library_path", "system32/d3d.dll"}},
       prefix / "drive_c/windows/system32/d3d.dll"},
      {"a missing library: its folder", {{"category", "wine_config"}, {"library_path", "drive_c/windows/system32/x.dll"}},
       prefix / "drive_c/windows/system32"},
      {"a prefix opens its drive_c",
       {{"category", "wine_environment"}, {"check_method", "wineprefix"}, {"check_paths", {"drive_c/windows"}}},
       prefix / "drive_c"},
      {"no path at all", {{"name", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = component_open_path(c.record, home.string(), default_prefix);
    if (c.want)
      EXPECT_EQ(got.value_or("<none>"), c.want->string()) << c.name;
    else
      EXPECT_FALSE(got.has_value()) << c.name;
  }
  // A relative path is taken against the current folder.
  const auto relative = component_open_path(Json{{"check_paths", {"rel/folder"}}}, home.string(), default_prefix);
  EXPECT_EQ(relative.value_or(""), (fs::current_path() / "rel/folder").string());
}

TEST(WineComponentPath, FileManagerGetsTheFolderAsOneArgument) {
  test::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  const fs::path record = dir.path() / "argv";
  {
    // The inner block closes the stream before the script is started. Until then its text may
    // still sit in the buffer, and Linux refuses to execute a file that is open for writing.
    std::ofstream script(bin / "fly-fm");
    // The script writes to a ".tmp" name and renames it at the end, so once the awaited file
    // exists it is complete.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << record.string() << ".tmp'\nmv '" << record.string()
           << ".tmp' '" << record.string() << "'\n";
  }
  fs::permissions(bin / "fly-fm", fs::perms::owner_all);
  // A shell would split this name at the space and the semicolon and run the part in $(). Getting
  // it back unchanged as a single argument shows that no shell read it on the way.
  const fs::path folder = dir.path() / "a b;$(id)";
  fs::create_directories(folder);
  std::ofstream(folder / "file.txt") << "x";
  // /usr/bin and /bin stay on PATH because the script itself needs mv.
  test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  // A test run started through sudo would otherwise bring its own SUDO_USER into the call.
  test::ScopedEnv sudo_user("SUDO_USER", std::nullopt);
  _open_component_path((folder / "file.txt").string());
  // The program runs on its own, so the test waits for its file. ASSERT stops here on a timeout,
  // since the reads below would have nothing to read.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); })) << "fly-fm ran";
  std::ifstream in(record);
  std::string count, arg;
  std::getline(in, count);
  std::getline(in, arg);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(arg, folder.string());

  // Without the file manager: the error line.
  test::ScopedEnv empty_path("PATH", (dir.path() / "nothing").string());
  // The folder exists and PATH names a directory that was never created, so only the start of the
  // program can fail here.
  test::LogCapture capture;
  _open_component_path(folder.string());
  EXPECT_NE(capture.finish().find("Ошибка открытия папки: "), std::string::npos);
}

}  // namespace
}  // namespace qvt
