// The tar reader tells plain, gzip, bzip2 and xz archives from their first
// bytes (names say nothing) and reads the same members from each; a damaged
// compressed stream is a failure, not a short archive.
#include "utils/kits/tar/tar_stream.h"

#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

// Member name -> data; "<failed: ...>" as a member when reading failed.
std::map<std::string, std::string> read_all(const fs::path& archive) {
  std::map<std::string, std::string> out;
  TarReader reader;
  if (!reader.open(archive.string())) return {{"<open: " + reader.error() + ">", ""}};
  archive_entry* entry = nullptr;
  for (;;) {
    auto next = reader.next(&entry);
    if (next == TarReader::Next::end) return out;
    if (next == TarReader::Next::failed) {
      out["<failed: " + reader.error() + ">"] = "";
      return out;
    }
    std::string data;
    char buf[4096];
    for (std::int64_t got; (got = reader.read(buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(got));
    out[archive_entry_pathname(entry)] = data;
  }
}

TEST(TarStream, ReadsEveryCompressionByItsBytes) {
  test::TempDir tmp;
  tmp.write("src/a.deb", std::string(70000, 'a'));
  tmp.write("src/b.txt", "b\n");
  const std::map<std::string, std::string> expected = {{"a.deb", std::string(70000, 'a')}, {"b.txt", "b\n"}};
  // The names lie on purpose: the bytes decide.
  const std::pair<const char*, const char*> kinds[] = {
      {"", "plain.tar.xz"}, {"-z", "gzip.tar"}, {"-j", "bzip2.tar.gz"}, {"-J", "xz.tar.bz2"}};
  for (const auto& [flag, name] : kinds) {
    std::vector<std::string> argv = {"tar", "-C", (tmp / "src").string(), "-cf", (tmp / name).string()};
    if (*flag) argv.insert(argv.begin() + 1, flag);
    argv.insert(argv.end(), {"--", "a.deb", "b.txt"});
    ASSERT_TRUE(test::run_subprocess(argv).ok()) << name;
    EXPECT_EQ(read_all(tmp / name), expected) << name;
  }
  for (const char* name : {"bzip2.tar.gz", "xz.tar.bz2"}) {
    std::string bytes = test::TempDir::read(tmp / name);
    bytes[bytes.size() / 2] ^= 0x55;
    tmp.write(std::string("damaged-") + name, bytes);
    const auto damaged = read_all(tmp / (std::string("damaged-") + name));
    EXPECT_TRUE(std::any_of(damaged.begin(), damaged.end(), [](const auto& m) { return m.first.starts_with("<"); }))
        << name;
  }
}

}  // namespace
}  // namespace qvt
