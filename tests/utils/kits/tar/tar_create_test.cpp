/*
 * Checks archive creation by an external tar at three depths: the command built for a level, real
 * archives read back through TarReader and extract_archive, and the run itself with a scripted tar
 * in place of the real one. The scripted runs depend on PATH, which FakeTar changes for the whole
 * process, so a FakeTar has to live until create_archive returns. Failure and cancellation both
 * show as an empty result.
 */
#include "utils/kits/tar/tar_create.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/files/temp_dir.h"
#include "utils/kits/tar/tar_extract.h"
#include "utils/kits/tar/tar_stream.h"

#include <archive_entry.h>
#include <signal.h>

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Stops at the first result that is not an entry, so a read failure yields the names gathered so
// far, and an archive that can't be opened yields an empty list.
std::vector<std::string> member_names(const std::string& archive_path) {
  TarReader reader;
  std::vector<std::string> names;
  if (!reader.open(archive_path)) return names;
  archive_entry* e;
  while (reader.next(&e) == TarReader::Next::entry) names.push_back(archive_entry_pathname(e));
  return names;
}

// Puts a recording `tar` first on PATH for the scope.
class FakeTar {
 public:
  // The old PATH stays behind the fake directory, so the script still finds tools such as sleep.
  FakeTar(const TempDir& tmp, const std::string& body) : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    tmp.write("fakebin/tar", "#!/bin/sh\n" + body, 0755);
    ::setenv("PATH", ((tmp / "fakebin").string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeTar() { ::setenv("PATH", old_path_.c_str(), 1); }

 private:
  std::string old_path_;
};

TEST(TarCreate, CommandByLevel) {
  auto plain = _tar_create_command("/bin/tar", "/src", "/out.tar", 0);
  EXPECT_EQ(plain.argv, (std::vector<std::string>{"/bin/tar", "-cf", "/out.tar", "-C", "/src", "--", "."}));
  EXPECT_EQ(plain.gzip_env, "");
  EXPECT_DOUBLE_EQ(plain.expected_ratio, 1.05);
  auto gz = _tar_create_command("/bin/tar", "/src", "/out.tar.gz", 6);
  EXPECT_EQ(gz.argv[1], "-czf");
  EXPECT_EQ(gz.gzip_env, "-6");
  EXPECT_DOUBLE_EQ(gz.expected_ratio, 0.425);
  // The tested ratios fall by 0.025 per level from 0.55 at level 1: level 6 gives 0.55 - 5 * 0.025
  // = 0.425, and level 9 gives 0.35.
  EXPECT_DOUBLE_EQ(_tar_create_command("t", "s", "a", 1).expected_ratio, 0.55);
  EXPECT_DOUBLE_EQ(_tar_create_command("t", "s", "a", 9).expected_ratio, 0.35);
}

TEST(TarCreate, PlainAndGzipRoundTrip) {
  TempDir tmp;
  tmp.write("src/drive_c/a.txt", "alpha");
  tmp.write("src/-rf", "dash");
  fs::create_symlink("/", tmp / "src/z:");

  auto plain = create_archive((tmp / "src").string(), (tmp / "p.tar").string(), 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (tmp / "p.tar").string());
  std::string err;
  EXPECT_EQ(sniff_gzip(*plain, err), false);
  auto names = member_names(*plain);
  EXPECT_NE(std::find(names.begin(), names.end(), "./drive_c/a.txt"), names.end());

  auto gz = create_archive((tmp / "src").string(), (tmp / "g.tar.gz").string(), 6);
  ASSERT_TRUE(gz);
  EXPECT_EQ(sniff_gzip(*gz, err), true);
  auto r = extract_archive(*gz, (tmp / "out").string());
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(TempDir::read(tmp / "out/drive_c/a.txt"), "alpha");
  EXPECT_EQ(TempDir::read(tmp / "out/-rf"), "dash");
  EXPECT_EQ(fs::read_symlink(tmp / "out/z:"), fs::path("/"));

  EXPECT_FALSE(create_archive((tmp / "missing").string(), (tmp / "m.tar").string(), 0));
}

TEST(TarCreate, ChildGetsGzipLevelAndUmask) {
  TempDir tmp;
  tmp.write("src/f", "x");
  auto log = tmp / "log";
  // The call is tar -czf followed by the archive path, so $2 is that path and the script leaves an
  // empty file there.
  FakeTar fake(tmp, "echo \"GZIP=$GZIP umask=$(umask) args=$*\" > '" + log.string() + "'\n: > \"$2\"\n");
  ::umask(077);
  auto out = create_archive((tmp / "src").string(), (tmp / "a.tar.gz").string(), 6);
  ::umask(022);
  ASSERT_TRUE(out);
  auto line = TempDir::read(log);
  EXPECT_NE(line.find("GZIP=-6 "), std::string::npos) << line;
  EXPECT_NE(line.find("umask=0022"), std::string::npos) << line;
  EXPECT_NE(line.find("-- ."), std::string::npos) << line;

  // Rewrites the same script. It is destroyed before the outer object, so PATH first goes back to
  // the value with the fake directory and then to the original one.
  FakeTar failing(tmp, "exit 2\n");
  EXPECT_FALSE(create_archive((tmp / "src").string(), (tmp / "b.tar").string(), 0));
}

TEST(TarCreate, CancelEndsTarAndGivesNothing) {
  TempDir tmp;
  tmp.write("src/f", "x");
  auto pidfile = tmp / "pid";
  FakeTar fake(tmp, "echo $$ > '" + pidfile.string() + "'\nsleep 300 & wait\n");
  // Cancelled once the stand-in runs; from then on the end is prompt.
  std::chrono::steady_clock::time_point cancelled_at{};
  auto cancel_when_running = [&] {
    if (cancelled_at == std::chrono::steady_clock::time_point{} && !TempDir::read(pidfile).empty())
      cancelled_at = std::chrono::steady_clock::now();
    return cancelled_at != std::chrono::steady_clock::time_point{};
  };
  auto out = create_archive((tmp / "src").string(), (tmp / "c.tar").string(), 0, {}, cancel_when_running);
  EXPECT_FALSE(out);
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(20));
  auto pid = std::atoi(TempDir::read(pidfile).c_str());
  ASSERT_GT(pid, 0);
  // Signal 0 only probes. It would still succeed on an exited child that nobody waited for, so
  // this also needs the child to have been reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "the tar child is gone";
}

}  // namespace
}  // namespace qvt
