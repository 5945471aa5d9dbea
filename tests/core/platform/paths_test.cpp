/*
 * Checks where the program finds its own folder and the folders beside it, how a leading tilde is
 * expanded, and when one path lies inside another. The public functions are compared with this
 * test binary's own /proc/self/exe, while the variants that take a link as an argument are given
 * links made for the test. SUDO_USER and HOME drive the tilde tests. The containment rule is first
 * tried on plain text and then on paths whose links the test has resolved itself.
 */
#include "core/platform/paths.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "core/platform/path_within.h"
#include "core/platform/real_user.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Reads the link once and takes the parent of its text, with no further resolving, so links among
// the parent folders stay as they are.
std::string own_exe_dir() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

TEST(Paths, StartDirIsTheExecutablesFolderWhateverTheWorkingDirectory) {
  auto cwd = fs::current_path();
  TempDir elsewhere;
  fs::current_path(elsewhere.path());
  std::string got = _get_start_dir();
  // The working directory is shared by the whole process, and the temporary folder is about to be
  // removed, so it is restored right after the call.
  fs::current_path(cwd);
  EXPECT_EQ(got, own_exe_dir());
  EXPECT_EQ(get_script_dir(), own_exe_dir());
}

TEST(Paths, StartDirFromLinkTargetAsRead) {
  TempDir t;
  fs::create_directories(t / "real");
  fs::create_directory_symlink(t / "real", t / "linked");
  // No file named prog exists: only the text of the link is read, so a link that leads nowhere
  // still gives a folder.
  fs::create_symlink(t / "linked/prog", t / "exe");
  // Links in the target's folder are not resolved further.
  EXPECT_EQ(_get_start_dir_from((t / "exe").string()), (t / "linked").string());

  // A relative link target has to come back as an absolute folder. The link's own folder is also
  // the working directory during the call, so "sub/prog" becomes "sub" below it.
  fs::create_symlink("sub/prog", t / "relative");
  auto cwd = fs::current_path();
  fs::current_path(t.path());
  std::string got = _get_start_dir_from((t / "relative").string());
  fs::current_path(cwd);
  EXPECT_EQ(got, (t / "sub").string());
}

TEST(Paths, StartDirFailures) {
  TempDir t;
  const std::string missing = (t / "missing").string();
  // The error is caught by hand because its full text is compared; FAIL is reached only if nothing
  // was thrown. A missing link and an unreadable one have different messages.
  try {
    _get_start_dir_from(missing);
    FAIL() << "no error";
  } catch (const StartDirError& e) {
    EXPECT_EQ(std::string(e.what()), "Не удалось определить директорию бинарника: " + missing +
                                         " недоступен. Требуется Linux с /proc/self/exe.");
  }
  // Reading a regular file as a link fails with EINVAL, which is the "Invalid argument" in the
  // expected message.
  const std::string plain = t.write("plain", "x").string();
  try {
    _get_start_dir_from(plain);
    FAIL() << "no error";
  } catch (const StartDirError& e) {
    EXPECT_EQ(std::string(e.what()), "Не удалось определить директорию бинарника: ошибка чтения " + plain +
                                         ": Invalid argument. Без этого пути папки (Kelmora, Log) могут "
                                         "создаваться не рядом с программой.");
  }
}

TEST(Paths, NamedFoldersBesideTheExecutable) {
  EXPECT_EQ(get_kelmora_dir(), own_exe_dir() + "/Kelmora");
  EXPECT_EQ(get_dunvale_dir(), own_exe_dir() + "/Dunvale");
  // An empty folder name is refused with ConfigError, and the text given as the second argument
  // becomes the whole message.
  EXPECT_THROW(_join_start_dir("", "KELMORA_DIR_NAME в конфигурации пуст. Задайте имя директории Kelmora в config."),
               ConfigError);
  try {
    _join_start_dir("", "пусто");
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "пусто");
  }
  // The three outcomes: an empty setting means no source folder, an absolute path is used as it
  // is, and a relative one goes under the executable's folder.
  EXPECT_EQ(get_source_dir(""), std::nullopt);
  EXPECT_EQ(get_source_dir("/srv/kits"), "/srv/kits");
  EXPECT_EQ(get_source_dir("Kits/a"), own_exe_dir() + "/Kits/a");
}

TEST(Paths, RelocationSourceIsFullyResolved) {
  EXPECT_EQ(get_linux_frozen_reloc_source_path(), fs::canonical("/proc/self/exe").string());
  TempDir t;
  t.write("real/prog", "x", 0755);
  fs::create_directory_symlink(t / "real", t / "via");
  fs::create_symlink(t / "via/prog", t / "exe");
  // Unlike the start folder, this path has the links among its parents resolved too: exe reads
  // via/prog, and the result is real/prog. A missing link gives no value here instead of an
  // exception.
  EXPECT_EQ(_reloc_source_path_from((t / "exe").string()), fs::canonical(t / "real/prog").string());
  EXPECT_EQ(_reloc_source_path_from((t / "missing").string()), std::nullopt);
}

TEST(Paths, ExpandUserPathReplacesOnlyALeadingTilde) {
  TempDir home;
  ScopedEnv env;
  // HOME points away from the daemon account's home, so a result under that home can only come
  // from looking up SUDO_USER.
  env.set("SUDO_USER", "daemon").set("HOME", home.path().string());
  // This is the home of the daemon account on Debian-like systems; the expected values depend on
  // it.
  const std::string daemon_home = "/usr/sbin";
  struct Case {
    const char* in;
    std::string expected;
  };
  // The tilde counts only when it stands alone or is followed by a slash. "~other/x" stays as it
  // is and is not looked up as another account's home.
  const Case cases[] = {
      {"~/Desktop", daemon_home + "/Desktop"},
      {"~", daemon_home},
      {"~/", daemon_home + "/"},
      {"/data/a~b", "/data/a~b"},
      {"C:/PROGRA~1/App", "C:/PROGRA~1/App"},
      {"~other/x", "~other/x"},
      {"", ""},
      {"plain/path", "plain/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_user_path(c.in), c.expected) << c.in;

  // Without a real user, or with one the user database does not know: the
  // program account's home.
  for (std::optional<std::string> sudo_user :
       {std::optional<std::string>{}, std::optional<std::string>{"root"}, std::optional<std::string>{""},
        std::optional<std::string>{"no-such-user-qvt"}}) {
    // Passing no value removes the variable, which is a different case from setting it to an empty
    // string.
    env.set("SUDO_USER", sudo_user);
    EXPECT_EQ(expand_user_path("~/x"), home.path().string() + "/x") << sudo_user.value_or("<unset>");
  }
  // With neither a real user nor HOME, the home comes from the account entry of the effective
  // user.
  env.set("HOME", std::nullopt);
  EXPECT_EQ(expand_user_path("~/x"), lookup_account(::geteuid())->home + "/x");
}

// The one "is this path inside that folder" rule: component by component,
// lexical, and a folder of "/" holds nothing.
TEST(PathWithin, Cases) {
  struct Case {
    std::string path, folder;
    // The two answers differ only for the folder itself: "/home/a" is within "/home/a" but not
    // strictly within it. Folding comes first, so "/home/a/x/.." is again the folder itself and
    // gets the same pair.
    bool within, strictly;
  };
  const Case cases[] = {
      {"/home/a", "/home/a", true, false},  // equal paths
      {"/home/a/x", "/home/a", true, true},
      {"/home/a/x/y", "/home/a", true, true},
      {"/home/ab", "/home/a", false, false},  // a prefix of the text, not a child
      {"/home/ab/x", "/home/a", false, false},
      {"/home", "/home/a", false, false},  // the parent
      {"/home/a/", "/home/a", true, false},  // trailing slashes do not count
      {"/home/a", "/home/a/", true, false},
      {"/home/a/x/", "/home/a//", true, true},
      {"/home//a///x", "/home/a", true, true},  // doubled slashes
      {"/home/a/./x", "/home/./a", true, true},
      {"/home/a/x/..", "/home/a", true, false},  // ".." folded lexically
      {"/home/a/../b", "/home/a", false, false},
      {"/home/a/../a/x", "/home/a", true, true},
      {"/home/a/../../etc", "/home/a", false, false},
      {"/../home/a/x", "/home/a", true, true},  // ".." of "/" stays "/"
      {"/", "/", false, false},                 // "/" holds nothing, not even itself
      {"/etc/passwd", "/", false, false},
      {"/home/a", "/.", false, false},
      {"/home/a", "//", false, false},
      {"/home/a", "/home/..", false, false},
      {"home/a/x", "home/a", false, false},  // relative paths are never within
      {"/home/a/x", "home/a", false, false},
      {"home/a/x", "/home/a", false, false},
      {"", "/home/a", false, false},  // empty
      {"/home/a", "", false, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(path_within(k.path, k.folder), k.within) << k.path << " in " << k.folder;
    EXPECT_EQ(path_strictly_within(k.path, k.folder), k.strictly) << k.path << " strictly in " << k.folder;
  }
}

// Links are not resolved by the rule: a caller that judges where a change
// lands passes real paths, and then a link out of the folder shows.
TEST(PathWithin, LinksCountOnlyWhenTheCallerResolvesThem) {
  TempDir home;
  TempDir outside;
  fs::create_directories(home / "real");
  fs::create_symlink(outside.path(), home / "out");
  fs::create_symlink(home / "real", home / "in");
  fs::create_symlink("/", home / "root");
  auto real = [](const fs::path& p) {
    // realpath writes up to PATH_MAX bytes into a buffer supplied by the caller, and it fails
    // unless the whole path exists.
    char buf[PATH_MAX];
    return std::string(::realpath(p.c_str(), buf) ? buf : "");
  };
  // The home is resolved as well. If the temporary folder itself lay behind a link, resolved paths
  // inside it would not begin with its unresolved text.
  const std::string real_home = real(home.path());
  struct Case {
    fs::path path;
    // The expected answer for the path as written, and then with both path and home resolved. For
    // "out" the text lies below the home, but the real path is the other temporary folder.
    bool lexical, resolved;
  };
  const Case cases[] = {
      {home / "out", true, false},  // a link out of the home
      {home / "in", true, true},    // a link that stays inside
      {home / "root", true, false}, // a link to "/"
  };
  for (const auto& k : cases) {
    EXPECT_EQ(path_within(k.path.string(), home.path().string()), k.lexical) << k.path;
    EXPECT_EQ(path_within(real(k.path), real_home), k.resolved) << k.path;
  }
  // A folder that resolves to "/" holds nothing.
  EXPECT_FALSE(path_within(real(home / "root/etc"), real(home / "root")));
}

}  // namespace
}  // namespace qvt
