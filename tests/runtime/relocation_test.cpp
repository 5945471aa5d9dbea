/*
 * Checks how is_removable_medium turns findmnt's answer for a path, together with a sysfs tree,
 * into a yes or no. FakeSysfs builds the tree in a temporary folder, FakeTools supplies a scripted
 * findmnt, and a table pairs answers with expected results. A findmnt that fails, prints an empty
 * line or is absent must yield true, so doubt counts as removable.
 */
#include "runtime/relocation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/machine/fake_tools.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;

test::FakeToolBehaviour behaviour(int exit_code, const std::string& out) {
  test::FakeToolBehaviour b;
  b.exit_code = exit_code;
  b.stdout_text = out;
  return b;
}

// A block-device tree as the kernel lays it out: class/block/<dev> links into
// devices/, a partition's folder inside its disk's folder, block/<disk> links.
class FakeSysfs {
 public:
  explicit FakeSysfs(const fs::path& root) : root_(root) {
    fs::create_directories(root_ / "class/block");
    fs::create_directories(root_ / "block");
  }
  // An empty `removable_flag` leaves the `removable` file out altogether, which is a different
  // case from a file holding 0.
  void disk(const std::string& name, const std::string& removable_flag) {
    fs::path dir = root_ / "devices/pci0/host" / name;
    fs::create_directories(dir);
    if (!removable_flag.empty()) write(dir / "removable", removable_flag + "\n");
    fs::create_directory_symlink(dir, root_ / "block" / name);
    fs::create_directory_symlink(dir, root_ / "class/block" / name);
  }
  void partition(const std::string& disk, const std::string& name) {
    fs::path dir = root_ / "devices/pci0/host" / disk / name;
    fs::create_directories(dir);
    write(dir / "partition", "1\n");
    fs::create_directory_symlink(dir, root_ / "class/block" / name);
  }
  // A mapped device (dm-0) over `slave`.
  void mapper(const std::string& name, const std::string& slave) {
    fs::path dir = root_ / "devices/virtual/block" / name;
    fs::create_directories(dir / "slaves");
    // This link leads to another link: for dm-0 over sdb1 it resolves to the folder sdb/sdb1, and
    // the flag lies one level higher, in sdb. Without a matching entry for `slave` it would
    // dangle.
    fs::create_directory_symlink(root_ / "class/block" / slave, dir / "slaves" / slave);
    fs::create_directory_symlink(dir, root_ / "class/block" / name);
  }

 private:
  static void write(const fs::path& p, const std::string& s) {
    // The temporary stream is flushed and closed at the end of the statement, so the content can
    // be read as soon as write returns.
    std::ofstream(p) << s;
  }
  fs::path root_;
};

TEST(Relocation, RemovableMediumFromFindmntAndSysfs) {
  test::TempDir tmp;
  FakeSysfs sys(tmp / "sys");
  sys.disk("sda", "0");
  sys.partition("sda", "sda1");
  sys.disk("sdb", "1");
  sys.partition("sdb", "sdb1");
  sys.disk("sdc", "1");  // a stick without a partition table
  sys.disk("vda", "");   // no removable flag at all
  sys.mapper("dm-0", "sdb1");

  struct Case {
    std::string findmnt_out;
    int findmnt_code;
    bool removable;
  } cases[] = {
      {"/dev/sda1\n", 0, false},
      {"/dev/sdb1\n", 0, true},
      {"/dev/sdc\n", 0, true},
      {"/dev/vda\n", 0, false},
      {"/dev/dm-0\n", 0, true},  // mapped over a partition of a stick
      {"  /dev/sda1  \nsecond line\n", 0, false},
      {"tmpfs\n", 0, false},
      {"OVERLAY\n", 0, false},
      {"server:/export\n", 0, true},  // network file systems count as removable
      {"[/some/bind]\n", 0, true},
      {"\n", 0, true},
      {"/dev/sda1\n", 1, true},  // findmnt failed
  };
  test::FakeTools tools;
  tools.use_on_path();
  for (const auto& c : cases) {
    tools.add("findmnt", behaviour(c.findmnt_code, c.findmnt_out));
    EXPECT_EQ(is_removable_medium("/opt/x/QVT-Morvane", (tmp / "sys").string(), 60), c.removable) << c.findmnt_out;
  }
  // The first recorded call belongs to the first case; the assertion keeps the index below valid.
  auto calls = tools.calls("findmnt");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-n", "-o", "SOURCE", "-T", "/opt/x/QVT-Morvane"}));
}

TEST(Relocation, MissingFindmntCountsAsRemovable) {
  test::TempDir tmp;
  test::FakeTools tools;  // an empty folder
  // The value is copied before setenv, which may invalidate the pointer getenv returned.
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", tools.bin_dir().c_str(), 1);
  bool removable = is_removable_medium("/opt/x", (tmp / "sys").string());
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_TRUE(removable);
}

}  // namespace
}  // namespace qvt
