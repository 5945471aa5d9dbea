/*
 * Checks how used disk space is summed from a mount table and how a background sampler hands out
 * the latest figure. measure_disk_used takes the table's path and a callback that measures one
 * mount, so the tests decide every number. BackgroundDiskSampler wraps a whole measurement:
 * request() asks for one and latest() returns the last result without waiting.
 */
#include "core/progress/progress_disk_usage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {

TEST(ProgressDiskUsage, SumsLocalFileSystemsOnly) {
  test::TempDir dir;
  auto mounts = dir.write("mounts",
                          "/dev/sda1 / ext4 rw,relatime 0 0\n"
                          "proc /proc proc rw 0 0\n"
                          "tmpfs /tmp tmpfs rw 0 0\n"
                          "//srv/share /mnt/share cifs rw 0 0\n"
                          "srv:/export /mnt/nfs nfs4 rw 0 0\n"
                          "user@host:/ /mnt/ssh fuse.sshfs rw 0 0\n"
                          "overlay /var/lib/docker/x overlay rw 0 0\n"
                          "/dev/sdb1 /media/my\\040disk vfat rw 0 0\n"
                          "/dev/sdc1 /mnt/broken ext4 rw 0 0\n");
  std::vector<std::string> asked;
  auto figure = measure_disk_used(mounts, [&](const std::string& mount) -> std::optional<std::uint64_t> {
    asked.push_back(mount);
    if (mount == "/") return 1000;
    if (mount == "/media/my disk") return 24;
    return std::nullopt;  // cannot be measured: skipped
  });
  EXPECT_EQ(figure.bytes, 1024u);
  // The pseudo, memory, network and overlay mounts are not even asked about. The \040 in the table
  // is an octal escape for a space and is decoded before the callback sees it. The sum is 1000 +
  // 24 = 1024, as /mnt/broken gives no value.
  EXPECT_EQ(asked, (std::vector<std::string>{"/", "/media/my disk", "/mnt/broken"}));
}

TEST(ProgressDiskUsage, FallsBackToRoot) {
  test::TempDir dir;
  auto only_pseudo = dir.write("mounts", "proc /proc proc rw 0 0\n");
  auto root_only = [](const std::string& mount) -> std::optional<std::uint64_t> {
    if (mount == "/") return 77;
    return std::nullopt;
  };
  EXPECT_EQ(measure_disk_used(only_pseudo, root_only).bytes, 77u);
  EXPECT_EQ(measure_disk_used(dir / "missing", root_only).bytes, 77u);

  // With no table and no figure for the root either, the result has no bytes and says why in
  // error.
  auto nothing = measure_disk_used(dir / "missing", [](const std::string&) { return std::nullopt; });
  EXPECT_FALSE(nothing.bytes);
  EXPECT_FALSE(nothing.error.empty());
}

TEST(ProgressDiskUsage, RealSystemGivesAFigure) {
  EXPECT_TRUE(measure_real_disk_used().bytes);
}

// A measurement that hangs (a dead server) must not block whoever asks.
TEST(ProgressDiskSamplerThreads, HangingMeasurementDoesNotBlockTheCaller) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  // Declared after release and calls, so it is destroyed before the things its callback refers to.
  BackgroundDiskSampler sampler([&] {
    ++calls;
    released.wait();
    return DiskFigure{4096, {}};
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    sampler.request();
    EXPECT_FALSE(sampler.latest());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  release.set_value();
  test::wait_until([&] { return sampler.latest().has_value(); });
  EXPECT_EQ(sampler.latest(), 4096u);
  // One measurement was running, and the requests made meanwhile lead to at most one more.
  EXPECT_LE(calls.load(), 2) << "requests made during a measurement are merged";
}

}  // namespace
}  // namespace qvt
