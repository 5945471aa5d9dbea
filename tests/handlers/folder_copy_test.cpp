// Folder copies with the real tools: rsync's progress lines (with and
// without --human-readable sizes), each strategy's result and exit code, the
// monitors' reports, and the entry count that never follows a link.
#include "handlers/folder_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "core/process/child_process.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

TEST(FolderCopy, RsyncProgressLines) {
  struct Case {
    std::string line;
    bool parsed;
    std::string bytes;
    int percent;
    double speed;
    std::string unit;
  };
  const Case cases[] = {
      {"      1,234,567  45%   12.34MB/s    0:00:01 (xfr#1, to-chk=0/3)", true, "1,234,567", 45, 12.34, "MB"},
      {"          1.23M  45%   12.34MB/s    0:00:01 (xfr#1, to-chk=0/3)", true, "1.23M", 45, 12.34, "MB"},
      {"        512.00K 100%  511.99kB/s    0:00:00", true, "512.00K", 100, 511.99, "kB"},
      {"          1,23G   7%   98,76MB/s    0:00:11", true, "1,23G", 7, 98.76, "MB"},
      {"              0   0%    0.00kB/s    0:00:00", true, "0", 0, 0, "kB"},
      {"sending incremental file list", false, "", 0, 0, ""},
      {"drive_c/App/app.exe", false, "", 0, 0, ""},
      {"  45%", false, "", 0, 0, ""},
  };
  for (const auto& k : cases) {
    auto got = parse_rsync_progress(k.line);
    ASSERT_EQ(got.has_value(), k.parsed) << k.line;
    if (!got) continue;
    EXPECT_EQ(got->bytes, k.bytes) << k.line;
    EXPECT_EQ(got->percent, k.percent) << k.line;
    EXPECT_DOUBLE_EQ(got->speed, k.speed) << k.line;
    EXPECT_EQ(got->unit, k.unit) << k.line;
  }
}

TEST(FolderCopy, CountsEntriesWithoutFollowingLinks) {
  test::TempDir dir;
  dir.write("a/b/file1", "x");
  dir.write("a/file2", "x");
  fs::create_directories(dir / "empty");
  test::TempDir elsewhere;
  elsewhere.write("many/1", "x");
  elsewhere.write("many/2", "x");
  fs::create_symlink(elsewhere / "many", dir / "a/link-to-folder");
  fs::create_symlink("/nonexistent", dir / "dangling");
  EXPECT_EQ(count_files_recursive(dir.path().string()), 4u);
  EXPECT_EQ(count_files_recursive((dir / "missing").string()), 0u);
}

struct Collected {
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> reports;
  HandlerProgress sink() {
    return [this](const std::string&, double, double overall, const std::string& details) {
      std::lock_guard lock(mutex);
      reports.emplace_back(static_cast<int>(overall), details);
    };
  }
};

// Each strategy copies the tree (links kept as links), reports 100 or
// rising percentages at the end, and passes the tool's failure code on.
TEST(FolderCopyThreads, EachStrategyCopiesAndReports) {
  test::TempDir source;
  const std::string block(256 * 1024, 'y');
  for (int i = 0; i < 40; ++i) source.write("drive_c/data/f" + std::to_string(i), block);
  source.write("drive_c/App/app.exe", "exe");
  fs::create_symlink("/", source / "z:");
  for (CopyStrategy strategy : {CopyStrategy::rsync, CopyStrategy::tar, CopyStrategy::cp}) {
    const std::string tool = copy_strategy_name(strategy);
    SCOPED_TRACE(tool);
    if (find_program(tool).empty()) GTEST_SKIP() << tool << " is not installed (scripts/deps.sh)";
    test::TempDir dest;
    Collected collected;
    FolderCopyJob job;
    job.strategy = strategy;
    job.source = source.path().string();
    job.destination = dest.path().string();
    job.total_files = count_files_recursive(job.source);
    job.progress = collected.sink();
    job.monitor_interval = std::chrono::milliseconds(1);
    job.poll = std::chrono::milliseconds(1);
    job.cancelled = [] { return false; };
    const FolderCopyResult result = run_folder_copy(job);
    ASSERT_TRUE(result.ok()) << result.error << " code " << result.exit_code;
    EXPECT_EQ(test::TempDir::read(dest / "drive_c/App/app.exe"), "exe");
    EXPECT_EQ(fs::read_symlink(dest / "z:"), "/");
    EXPECT_EQ(count_files_recursive(job.destination), job.total_files);
    ASSERT_FALSE(collected.reports.empty());
    std::vector<int> percents;
    for (const auto& [p, details] : collected.reports) percents.push_back(p);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    if (strategy == CopyStrategy::rsync) {
      // rsync's own lines (it counts links it does not send, so it may end at 99):
      // more than one value on the way, each with speed and time.
      EXPECT_GE(std::set<int>(percents.begin(), percents.end()).size(), 2u);
      EXPECT_NE(collected.reports.back().second.find("% | Скорость: "), std::string::npos);
      EXPECT_NE(collected.reports.back().second.find(" | Время: "), std::string::npos);
    } else {
      EXPECT_EQ(percents.back(), 100);
      EXPECT_EQ(collected.reports.back().second, "Завершено");
    }

    // A destination the tool cannot write into: its exit code comes back.
    job.destination = "/proc/qvt-no-such-folder";
    const FolderCopyResult failed = run_folder_copy(job);
    EXPECT_EQ(failed.end, FolderCopyResult::End::failed);
    EXPECT_NE(failed.exit_code, 0);
  }
}

}  // namespace
}  // namespace qvt
