// The component archive worker with the real tar and gzip over a small
// prefix: what is packed and how it is named, what the progress shows, and
// that a failed or cancelled rebuild leaves an existing archive, no
// temporary file and no list file behind.
#include "gui/tabs/programs/archives/component_archive_build.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/process/proc_info.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

TEST(ComponentArchiveBuild, TarLinesCountEachFileOnceAndMessagesNever) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::size_t processed;
    const char* last_entry;
    const char* last_message;
  };
  const Case cases[] = {
      {"files in order", {"system.reg", "dosdevices/c:/a b.exe"}, 2, "dosdevices/c:/a b.exe", ""},
      {"a file printed twice counts once", {"a", "b", "a"}, 2, "b", ""},
      {"blanks around and empty lines", {"  a  ", "", "   ", "a"}, 1, "a", ""},
      {"tar's own messages in any case", {"a", "tar: a: file changed as we read it", "TAR: Exiting"}, 1, "a",
       "TAR: Exiting"},
      {"the compressor's messages are not files",
       {"a", "gzip: warning: GZIP environment variable is deprecated", "gzip: stdout: Broken pipe"}, 1, "a", ""},
  };
  for (const auto& c : cases) {
    TarProgressRecord record;
    for (const auto& line : c.lines) record.take_line(line);
    const auto seen = record.snapshot();
    EXPECT_EQ(seen.processed, c.processed) << c.what;
    EXPECT_EQ(seen.last_entry, c.last_entry) << c.what;
    EXPECT_EQ(seen.last_message, c.last_message) << c.what;
  }
}

TEST(ComponentArchiveBuild, PollTextStaysBelowTheEnd) {
  struct Case {
    std::size_t processed, total;
    const char* last_entry;
    int percent;
    const char* stage;
    const char* details_tail;
  };
  const Case cases[] = {
      {0, 3, "", 0, "Архивация компонента  Файлы: 0 / 3 (0%)", ""},
      {1, 3, "system.reg", 33, "Архивация компонента  Файлы: 1 / 3 (33%)", " | system.reg"},
      {1234, 10000, "dosdevices/c:/Program Files/App/a b.exe", 12, "Архивация компонента  Файлы: 1 234 / 10 000 (12%)",
       " | a b.exe"},
      {10000, 10000, "x", 95, "Архивация компонента  Файлы: 10 000 / 10 000 (95%)", " | x"},
      {12, 10, "x", 95, "Архивация компонента  Файлы: 10 / 10 (95%)", " | x"},
  };
  for (const auto& c : cases) {
    const auto poll = component_archive_poll_text({c.processed, c.last_entry, ""}, c.total, 2048);
    EXPECT_EQ(poll.percent, c.percent) << c.stage;
    EXPECT_EQ(poll.stage, c.stage);
    const std::string pair = poll.stage.substr(poll.stage.find("Файлы: "));
    EXPECT_EQ(poll.details.rfind(pair + ", размер: ", 0), 0u) << poll.details;
    EXPECT_TRUE(poll.details.ends_with(c.details_tail)) << poll.details;
    EXPECT_NE(poll.details.find("КБ"), std::string::npos) << "Russian units: " << poll.details;
  }
}

// A prefix with names that read as tar options or break a line-based list.
struct Fixture {
  test::TempDir dir;
  fs::path prefix = dir.path() / "prefix";
  fs::path archive = dir.path() / "out/comp.tar.gz";
  fs::path tmp = dir.path() / "tmp";
  test::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
  std::vector<std::string> want = {"dosdevices/c:/App/--exclude=*", "dosdevices/c:/App/-T x",
                                   "dosdevices/c:/App/-leading", "dosdevices/c:/App/a b.txt",
                                   "dosdevices/c:/App/line\nbreak", "dosdevices/c:/App/sub/deep.bin", "system.reg"};
  Fixture() {
    for (const char* name : {"--exclude=*", "-T x", "-leading", "a b.txt", "line\nbreak", "sub/deep.bin"})
      dir.write(std::string("prefix/drive_c/App/") + name, std::string("content of ") + name);
    dir.write("prefix/system.reg", "WINE REGISTRY");
    dir.write("prefix/drive_c/App/x", "the name -T x would add");
    fs::create_directories(prefix / "dosdevices");
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
    fs::create_directories(tmp);
  }
  ComponentArchiveJob job(int level) {
    ComponentArchiveJob job;
    job.name = "Компонент";
    job.prefix = prefix.string();
    job.archive_path = archive.string();
    job.level = level;
    job.include_patterns = {"drive_c/App/**", "system.reg"};
    job.exclude_patterns = {"drive_c/App/x"};
    return job;
  }
  // The members as tar lists them, a newline in a name shown as "\n".
  std::string members(const char* flags = "-tf") const {
    test::SubprocessOptions plain;
    plain.unset_env = {"TAR_OPTIONS", "GZIP"};
    const auto listed = test::run_subprocess({"tar", "--quoting-style=escape", flags, archive.string()}, plain);
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    return listed.out;
  }
  std::string want_listing() const {
    std::string all;
    for (auto name : want) {
      if (auto nl = name.find('\n'); nl != std::string::npos) name.replace(nl, 1, "\\n");
      all += name + "\n";
    }
    return all;
  }
  // Nothing beside the archive but the archive, no list file left.
  std::string leftovers() const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(tmp)) all += entry.path().filename().string() + " ";
    if (fs::exists(archive.parent_path()))
      for (const auto& entry : fs::directory_iterator(archive.parent_path()))
        if (entry.path() != archive) all += entry.path().filename().string() + " ";
    return all;
  }
};

std::string head_bytes(const fs::path& file, std::size_t offset, std::size_t count) {
  const std::string all = test::TempDir::read(file);
  return all.size() < offset + count ? "" : all.substr(offset, count);
}

// Levels 0 and 6 over the same prefix, with TAR_OPTIONS and GZIP set in the
// program's environment: the members are exactly the listed files under their
// own names in ascending order; what tar reported never counts a message.
TEST(ComponentArchiveBuild, PacksExactlyTheListedNames) {
  Fixture f;
  test::ScopedEnv tar_options("TAR_OPTIONS", "--exclude=*");
  test::ScopedEnv gzip("GZIP", "-1");
  for (int level : {0, 6}) {
    std::mutex mutex;
    std::vector<std::tuple<std::string, int, std::string>> reports;
    auto job = f.job(level);
    job.report = [&](const std::string& stage, int percent, const std::string& details) {
      std::lock_guard lock(mutex);
      reports.emplace_back(stage, percent, details);
    };
    const auto outcome = build_component_archive(job);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.files, f.want.size());
    EXPECT_EQ(outcome.size, fs::file_size(f.archive));
    if (level == 0)
      EXPECT_EQ(head_bytes(f.archive, 257, 5), "ustar") << "a plain tar";
    else
      EXPECT_EQ(head_bytes(f.archive, 0, 2), "\x1f\x8b") << "gzip";
    EXPECT_EQ(f.members(level == 0 ? "-tf" : "-tzf"), f.want_listing()) << "level " << level;
    EXPECT_EQ(f.leftovers(), "");
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(std::get<0>(reports.front()), "Подготовка архива компонента...");
    EXPECT_EQ(std::get<2>(reports.front()), "Компонент: 7 файлов");
    for (std::size_t i = 1; i < reports.size(); ++i) {
      const auto& [stage, percent, details] = reports[i];
      EXPECT_LE(percent, 95) << stage;
      EXPECT_EQ(stage.rfind("Архивация компонента  Файлы: ", 0), 0u) << stage;
      EXPECT_EQ(details.find("gzip"), std::string::npos) << details;
      EXPECT_EQ(details.find("tar:"), std::string::npos) << details;
    }
  }
}

// Many files polled often: while tar runs the counts only rise, stay within
// the total at most 95 %, and name a listed file as the last entry.
TEST(ComponentArchiveBuild, ProgressRisesWhileTarRuns) {
  Fixture f;
  constexpr int FILES = 3000;
  const std::string block(1024, 'q');
  for (int i = 0; i < FILES; ++i) f.dir.write("prefix/drive_c/Many/f" + std::to_string(i) + ".dat", block + std::to_string(i));
  auto job = f.job(6);
  job.include_patterns = {"drive_c/Many"};
  job.exclude_patterns = {};
  job.poll = std::chrono::milliseconds(1);
  std::vector<std::tuple<long, int, std::string>> seen;  // count, percent, details
  job.report = [&](const std::string& stage, int percent, const std::string& details) {
    const auto at = stage.find("Файлы: ");
    if (at == std::string::npos) return;
    std::string digits;
    for (char c : stage.substr(at + std::string("Файлы: ").size(), stage.find(" / ") - at - std::string("Файлы: ").size()))
      if (c != ' ') digits += c;
    seen.emplace_back(std::stol(digits), percent, details);
  };
  const auto outcome = build_component_archive(job);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  ASSERT_FALSE(seen.empty());
  long before = 0;
  bool midway = false;
  for (const auto& [count, percent, details] : seen) {
    EXPECT_GE(count, before);
    EXPECT_LE(count, FILES);
    EXPECT_LE(percent, 95);
    before = count;
    if (count > 0) {
      midway = true;
      const std::string name = details.substr(details.rfind(" | ") + 3);
      EXPECT_TRUE(name.starts_with("f") && name.ends_with(".dat")) << details;
    }
  }
  EXPECT_TRUE(midway) << "a poll while tar was packing";
}

// An archive already at the path: a rebuild whose tar fails after its own
// message, and one cancelled while tar runs, leave it byte for byte; a
// successful one replaces it whole. No temporary file, list file or tar stays.
TEST(ComponentArchiveBuild, ExistingArchiveIsReplacedOnlyWhole) {
  Fixture f;
  f.dir.write("out/comp.tar.gz", "the only copy");

  auto failing = f.job(6);
  failing.files_collected = [&] { fs::remove(f.prefix / "drive_c/App/a b.txt"); };
  auto outcome = build_component_archive(failing);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error.rfind("Команда tar завершилась с ошибкой: tar: ", 0), 0u) << outcome.error;
  EXPECT_EQ(test::TempDir::read(f.archive), "the only copy");
  EXPECT_EQ(f.leftovers(), "");
  f.dir.write("prefix/drive_c/App/a b.txt", "back");

  // The second question comes while tar runs: the first poll has been reported.
  // tar is held stopped from its start, so it cannot end before that question
  // (it did once on 2 busy cores, and the build succeeded); the cancel wakes it.
  auto cancelled = f.job(0);
  cancelled.tar_started = [](pid_t pid) { ::kill(-pid, SIGSTOP); };
  std::atomic<int> asked{0};
  cancelled.cancelled = [&] { return ++asked >= 2; };
  outcome = build_component_archive(cancelled);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, "Операция отменена пользователем.");
  EXPECT_EQ(test::TempDir::read(f.archive), "the only copy");
  EXPECT_EQ(f.leftovers(), "");
  EXPECT_TRUE(list_descendants(::getpid()).empty()) << "tar was stopped and reaped";

  outcome = build_component_archive(f.job(0));
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(f.members(), f.want_listing());
  EXPECT_EQ(f.leftovers(), "");

  // Nothing to pack: the error names the component, no archive is made.
  fs::remove(f.archive);
  auto empty = f.job(0);
  empty.include_patterns = {"drive_c/missing/**"};
  outcome = build_component_archive(empty);
  EXPECT_EQ(outcome.error, "Не найдено файлов для архивации по правилам компонента 'Компонент'.");
  EXPECT_FALSE(fs::exists(f.archive));
  EXPECT_EQ(f.leftovers(), "");
}

}  // namespace
}  // namespace qvt
