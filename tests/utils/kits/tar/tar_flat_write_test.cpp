/*
 * Packs loose files into a flat gzip tar and reads the result back, both through TarReader and
 * with the system tar. write_to hands write_flat_tar_gz an open descriptor and closes it before
 * the archive is read. Refusals are judged by the message as well as by the result.
 */
#include "utils/kits/tar/tar_flat_write.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// (name, mode, content) of every member, in archive order.
std::vector<std::tuple<std::string, int, std::string>> members_tar_flat_write(const std::string& archive_path) {
  // Reading a member stops at zero or a negative count, so damaged data shows as a shorter string,
  // not as an error.
  TarReader reader;
  std::vector<std::tuple<std::string, int, std::string>> out;
  if (!reader.open(archive_path)) return out;
  archive_entry* e;
  while (reader.next(&e) == TarReader::Next::entry) {
    std::string data;
    char buf[4096];
    for (std::int64_t n; (n = reader.read(buf, sizeof buf)) > 0;) data.append(buf, static_cast<std::size_t>(n));
    out.emplace_back(archive_entry_pathname(e), archive_entry_perm(e), data);
  }
  return out;
}

bool write_to(const fs::path& archive, const std::vector<std::string>& files, std::string& error) {
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool ok = write_flat_tar_gz(fd, files, error);
  ::close(fd);
  return ok;
}

TEST(TarFlatWrite, FilesFromNestedFoldersLandAtTheTopInTheGivenOrder) {
  TempDir tmp;
  const std::string big(3 << 20, 'x');  // more than one read
  // The names sort the other way round and this file is 0755, so the expected list shows that the
  // given order is kept and the mode is stored as 0644.
  tmp.write("a/deep/z_2.0_all.deb", "z", 0755);
  tmp.write("b/a_1.0_all.deb", big);
  const fs::path archive = tmp / "out.tar.gz";
  std::string error;
  ASSERT_TRUE(write_to(archive, {(tmp / "a/deep/z_2.0_all.deb").string(), (tmp / "b/a_1.0_all.deb").string()}, error))
      << error;
  using M = std::tuple<std::string, int, std::string>;
  EXPECT_EQ(members_tar_flat_write(archive.string()), (std::vector<M>{{"z_2.0_all.deb", 0644, "z"}, {"a_1.0_all.deb", 0644, big}}));
  // GNU tar reads it as a gzip tar with no owner names.
  auto listing = test::run_subprocess({"tar", "-tzvf", archive.string()});
  ASSERT_TRUE(listing.ok()) << listing.all();
  // With empty owner names tar prints numeric ids, so a stored name would show up here for files
  // owned by root.
  EXPECT_EQ(listing.out.find("root"), std::string::npos) << listing.out;
}

TEST(TarFlatWrite, RefusesCollidingNamesAndUnreadableFiles) {
  TempDir tmp;
  // Different folders but one base name: in a flat archive both would become x.deb.
  tmp.write("a/x.deb", "1");
  tmp.write("b/x.deb", "2");
  fs::create_directories(tmp / "dir.deb");
  // The target is a regular file, so the refusal is for the link itself.
  fs::create_symlink(tmp / "a/x.deb", tmp / "link.deb");
  const fs::path archive = tmp / "out.tar.gz";
  struct Case {
    std::vector<std::string> files;
    std::string says;
  };
  const Case cases[] = {
      {{(tmp / "a/x.deb").string(), (tmp / "b/x.deb").string()}, "повторяющееся"},
      {{(tmp / "missing.deb").string()}, "missing.deb"},
      {{(tmp / "dir.deb").string()}, "не обычный файл"},
      {{(tmp / "link.deb").string()}, "link.deb"},
  };
  for (const auto& k : cases) {
    std::string error;
    EXPECT_FALSE(write_to(archive, k.files, error)) << k.says;
    EXPECT_NE(error.find(k.says), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qvt
