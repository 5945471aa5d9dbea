/*
 * Packs small tars, unpacks them into scratch folders and checks the name, mode and content of the
 * folder that results. The folder name joins the effective user id and a hash of the tar, so a
 * test can work out the name beforehand and occupy it with something hostile. The last test runs a
 * probe executable as a child process, reads the key=value lines it prints and compares the folder
 * it unpacked with the resources in the source tree.
 */
#include "core/config/resources.h"
#include "support/files/test_paths.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/config/catalog.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

struct ResourceMember {
  // The defaults let a test list a plain file as name and content, and add the type and link
  // target only where they matter.
  ResourceMember(std::string n, std::string c, mode_t t = AE_IFREG, std::string l = "")
      : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)) {}
  std::string name;
  std::string content;
  mode_t type;
  std::string link;
};

std::string make_tar_resources(const std::vector<ResourceMember>& members) {
  std::vector<char> buf(1 << 20);
  size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.type == AE_IFDIR ? 0755 : 0644);
    if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.link.c_str());
    archive_entry_set_size(e, m.type == AE_IFREG ? static_cast<la_int64_t>(m.content.size()) : 0);
    archive_write_header(a, e);
    if (m.type == AE_IFREG) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// Binary mode keeps the bytes unchanged for comparison; a file that cannot be opened reads as an
// empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

mode_t mode_of(const fs::path& p) {
  // lstat describes a symbolic link itself, not its target. The mask drops the file type and keeps
  // the permission, set-id and sticky bits; with the struct zeroed, a missing path gives 0.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Resources, UnpacksIntoAPrivateFolderNamedByContent) {
  test::TempDir base;
  std::string tar = make_tar_resources({{"Code/", "", AE_IFDIR}, {"Code/catalog/bundle.dat", "{}"}, {"README.md", "# x"}});
  fs::path dir = unpack_resources(tar, base.path());
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.filename().string(),
            "qvt-res-" + std::to_string(::geteuid()) + "-" + resource_content_hash(tar));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(test::TempDir::read(dir / "Code/catalog/bundle.dat"), "{}");
  EXPECT_EQ(test::TempDir::read(dir / "README.md"), "# x");

  // A later start reuses the folder; other content gets another folder.
  test::TempDir::read(dir / "README.md");
  // Equal bytes give an equal hash and so the same folder name, while the changed text below gives
  // a second one.
  EXPECT_EQ(unpack_resources(tar, base.path()), dir);
  std::string other = make_tar_resources({{"README.md", "# y"}});
  fs::path dir2 = unpack_resources(other, base.path());
  EXPECT_NE(dir2, dir);
  EXPECT_EQ(test::TempDir::read(dir2 / "README.md"), "# y");
  EXPECT_EQ(std::distance(fs::directory_iterator(base.path()), fs::directory_iterator()), 2)
      << "no working folders are left behind";
}

TEST(Resources, DoesNotTrustAFolderItDidNotMake) {
  test::TempDir base;
  std::string tar = make_tar_resources({{"README.md", "real"}});
  // The name is worked out before unpacking so that the test can take it first.
  const fs::path shared = base / ("qvt-res-" + std::to_string(::geteuid()) + "-" + resource_content_hash(tar));

  // A folder with open permissions under the expected name, with planted content.
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  base.write(shared.filename().string() + "/README.md", "planted");
  fs::path dir = unpack_resources(tar, base.path());
  ASSERT_FALSE(dir.empty());
  // The planted folder has the right name but mode 0777, so the content must land in a different
  // folder with mode 0700.
  EXPECT_NE(dir, shared);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(test::TempDir::read(dir / "README.md"), "real");
  // Frees the expected name so that the link below can take it.
  fs::remove_all(shared);

  // A symbolic link under the expected name is not followed.
  test::TempDir elsewhere;
  ::chmod(elsewhere.path().c_str(), 0700);
  // The target has mode 0700 and the same owner, so a check that followed the link would accept
  // it. Only looking at the link itself tells them apart.
  fs::create_directory_symlink(elsewhere.path(), shared);
  dir = unpack_resources(tar, base.path());
  ASSERT_FALSE(dir.empty());
  EXPECT_NE(dir, shared);
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST(Resources, RefusesUnsafeMembers) {
  const std::vector<std::vector<ResourceMember>> cases = {
      {{"../escape.txt", "x"}},
      {{"a/../../escape.txt", "x"}},
      {{"/abs.txt", "x"}},
      {{"link", "", AE_IFLNK, "/etc/passwd"}},
      {{"fifo", "", AE_IFIFO}},
  };
  for (const auto& members : cases) {
    test::TempDir root;
    // The base lies one level below the scratch root, so a member that climbs out, such as
    // a/../../escape.txt, would land in root/escape.txt, where the test can see it.
    fs::path base = root / "base";
    fs::create_directory(base);
    EXPECT_TRUE(unpack_resources(make_tar_resources(members), base).empty()) << members[0].name;
    EXPECT_TRUE(fs::is_empty(base)) << members[0].name << ": the working folder is removed";
    EXPECT_FALSE(fs::exists(root / "escape.txt"));
  }
  // Failure is reported as an empty path, also for an empty tar and a base folder that does not
  // exist.
  EXPECT_TRUE(unpack_resources("", "/nonexistent").empty());
}

// Runs `argv` and returns (exit code, standard output).
std::pair<int, std::string> run(const std::vector<std::string>& args, const fs::path& cwd) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    // The child reports a failed chdir as 126 and a failed exec as 127, so the caller can tell
    // them apart.
    if (::chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    // execv takes pointers to non-const characters. They point into args, which lives until the
    // exec, and args[0] must be a path because execv does not search PATH.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which could
    // otherwise print pending test output twice.
    _exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its write end, or the loop would never see end of file. The output is
  // drained before waitpid, because a child blocked on a full pipe would never exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code and gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Resources, ExecutableCopiedAloneLoadsItsEmbeddedCatalog) {
  // The executable and the unpacked files get separate folders, so the test can show that nothing
  // is written next to the executable.
  test::TempDir alone, unpack;
  const fs::path exe = alone / "probe";
  fs::copy_file(qvt::test::resource_probe_path(), exe);
  fs::permissions(exe, fs::perms::owner_all);

  auto [code, out] = run({exe.string(), unpack.path().string()}, alone.path());
  ASSERT_EQ(code, 0) << out;

  const fs::path shipped = qvt::test::test_source_dir() / "resources" / "Code" / "catalog" / "bundle.dat";
  // The expected count is taken from the source catalog, so adding components needs no change
  // here.
  const size_t expected = load_catalog(shipped).at("components").size();
  ASSERT_GT(expected, 0u);
  // The newline ends the number: without it, components=12 would also match components=123.
  EXPECT_NE(out.find("components=" + std::to_string(expected) + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("component_sources=0\n"), std::string::npos) << out;
  EXPECT_EQ(std::distance(fs::directory_iterator(alone.path()), fs::directory_iterator()), 1)
      << "nothing is written beside the executable";

  // Log lines of the print channel may come first on standard output.
  const size_t at = out.find("resource_dir=");
  ASSERT_NE(at, std::string::npos) << out;
  // 13 is the length of "resource_dir=". With the key at 0 and the newline at 20, the value is the
  // 7 characters from position 13.
  const fs::path dir = out.substr(at + 13, out.find('\n', at) - at - 13);
  EXPECT_EQ(dir.parent_path(), unpack.path());
  // The folder is named by the hash computed at build time; it matches the blob.
  const size_t hash_at = out.find("content_hash=");
  ASSERT_NE(hash_at, std::string::npos) << out;
  const std::string hash = out.substr(hash_at + 13, out.find('\n', hash_at) - hash_at - 13);
  EXPECT_EQ(hash.size(), 16u) << out;
  EXPECT_EQ(dir.filename().string(), "qvt-res-" + std::to_string(::geteuid()) + "-" + hash);
  for (const char* f : {"Code/catalog/extern.dat", "Icons/ruv-odede-vevizo.png", "README.md", "HELPME.md",
                        "PacketDeps/deps_astra_1-8.tar.gz", "PacketDeps/deps_astra_1-7.tar.gz"})
    EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
  // Every shipped file arrives byte for byte.
  const fs::path source = qvt::test::test_source_dir() / "resources";
  // The walk starts from the source tree, so a newly added resource is compared without being
  // listed here.
  for (const auto& entry : fs::recursive_directory_iterator(source)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), source);
    EXPECT_EQ(read_file(dir / relative), read_file(entry.path())) << relative;
  }
}

}  // namespace
}  // namespace qvt
