#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "core/log/dual_stream_logger.h"
#include "core/log/log_line.h"
#include "core/log/print.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/process/wait.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

using test::ScopedEnv;

std::vector<std::string> file_lines(const std::filesystem::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(test::TempDir::read(p));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

const std::regex LINE_RE(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] .*$)");

TEST(LogLine, TimestampIsLocalWithTruncatedMilliseconds) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 3;
  tm.tm_mday = 30;
  tm.tm_hour = 16;
  tm.tm_min = 16;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  const auto base = LogLine::Clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(LogLine::timestamp(base + 123999us), "2026-04-30 16:16:05.123");
  EXPECT_EQ(LogLine::timestamp(base + 999999us), "2026-04-30 16:16:05.999");
  EXPECT_EQ(LogLine::format("[INFO] Начало выполнения: apt-get update", base),
            "[2026-04-30 16:16:05.000] [INFO] Начало выполнения: apt-get update");
  EXPECT_EQ(LogLine::with_level("WARNING", "x"), "[WARNING] x");
  EXPECT_EQ(LogLine::with_level("INFO", ""), "[INFO] ");
}

TEST(Logger, LinesCarryTheTimeAndKeepLineBreaksInOneEntry) {
  DualStreamLogger logger;
  logger.write_analysis("[INFO] first");
  logger.write_raw("two\nparts");
  const auto analysis = logger.get_analysis_buffer();
  ASSERT_EQ(analysis.size(), 1u);
  EXPECT_TRUE(std::regex_match(analysis[0], LINE_RE)) << analysis[0];
  EXPECT_EQ(analysis[0].substr(24), "] [INFO] first");
  ASSERT_EQ(logger.get_raw_buffer_size(), 1u);
  EXPECT_EQ(logger.get_raw_buffer()[0].substr(26), "two\nparts");
}

TEST(Logger, FullBufferDropsOldestAndReadersFollowBySequence) {
  DualStreamLogger logger;  // the default bound
  ASSERT_EQ(logger.max_buffer_size(), 50000u);
  for (int i = 0; i < 50000; ++i) logger.write_raw(std::to_string(i));
  const auto before = logger.read_raw_since(0);
  EXPECT_EQ(before.lines.size(), 50000u);
  EXPECT_EQ(before.next_seq, 50000u);

  logger.write_raw("50000");
  EXPECT_EQ(logger.get_raw_buffer_size(), 50000u);
  const auto copy = logger.get_raw_buffer();
  EXPECT_EQ(copy.front().substr(26), "1");
  EXPECT_EQ(copy.back().substr(26), "50000");

  // A reader that had seen everything gets exactly the new line.
  auto next = logger.read_raw_since(before.next_seq);
  ASSERT_EQ(next.lines.size(), 1u);
  EXPECT_EQ(next.lines[0].substr(26), "50000");
  EXPECT_FALSE(next.missed);
  logger.write_raw("50001");
  next = logger.read_raw_since(next.next_seq);
  ASSERT_EQ(next.lines.size(), 1u);
  EXPECT_EQ(next.lines[0].substr(26), "50001");

  // A reader left far behind is told that it missed lines.
  const auto late = logger.read_raw_since(0);
  EXPECT_TRUE(late.missed);
  EXPECT_EQ(late.first_seq, 2u);
  EXPECT_EQ(late.lines.size(), 50000u);
  EXPECT_EQ(logger.raw_received_count(), 50002u);
  EXPECT_EQ(logger.analysis_received_count(), 0u);
}

// Lines written together share one time stamp; the bound still counts lines,
// so it may cut into a block, and readers follow across blocks.
TEST(Logger, BlockOfLinesSharesOneStampAndTheBoundCutsInsideIt) {
  DualStreamLogger logger(5);
  const std::string_view first[] = {"a", "[INFO] b", "c"};
  logger.write_lines(LogStream::raw, first, "INFO");
  auto raw = logger.get_raw_buffer();
  ASSERT_EQ(raw.size(), 3u);
  for (const auto& l : raw) {
    EXPECT_TRUE(std::regex_match(l, LINE_RE)) << l;
    EXPECT_EQ(l.substr(0, 26), raw[0].substr(0, 26));
  }
  EXPECT_EQ(raw[0].substr(26), "[INFO] a");
  EXPECT_EQ(raw[1].substr(26), "[INFO] b") << "the tag is not repeated";

  const std::string_view second[] = {"d", "e\nf", "g", "h"};
  logger.write_lines(LogStream::raw, second, {});
  logger.write_lines(LogStream::raw, {}, "INFO");  // nothing
  raw = logger.get_raw_buffer();
  std::vector<std::string> texts;
  for (const auto& l : raw) texts.push_back(l.substr(26));
  EXPECT_EQ(texts, (std::vector<std::string>{"[INFO] c", "d", "e\nf", "g", "h"}));
  EXPECT_EQ(logger.raw_received_count(), 7u);

  auto slice = logger.read_raw_since(3);
  EXPECT_FALSE(slice.missed);
  ASSERT_EQ(slice.lines.size(), 4u);
  EXPECT_EQ(slice.lines[0].substr(26), "d");
  slice = logger.read_raw_since(1);
  EXPECT_TRUE(slice.missed);
  EXPECT_EQ(slice.first_seq, 2u);
  ASSERT_EQ(slice.lines.size(), 5u);
  EXPECT_EQ(slice.lines[0].substr(26), "[INFO] c");
  EXPECT_TRUE(logger.read_raw_since(7).lines.empty());
  // A limited read stops inside a block and goes on from there.
  slice = logger.read_raw_since(1, 2);
  EXPECT_TRUE(slice.missed);
  ASSERT_EQ(slice.lines.size(), 2u);
  EXPECT_EQ(slice.lines[1].substr(26), "d");
  EXPECT_EQ(slice.next_seq, 4u);
  slice = logger.read_raw_since(slice.next_seq, 2);
  ASSERT_EQ(slice.lines.size(), 2u);
  EXPECT_EQ(slice.lines[0].substr(26), "e\nf");
  EXPECT_EQ(logger.read_raw_since(slice.next_seq, 2).next_seq, 7u);

  const std::string_view many[] = {"1", "2", "3", "4", "5", "6", "7"};  // more than the bound at once
  logger.write_lines(LogStream::analysis, many, {});
  ASSERT_EQ(logger.get_analysis_buffer_size(), 5u);
  EXPECT_EQ(logger.get_analysis_buffer().front().substr(26), "3");
}

TEST(Logger, BadWriterPidFailsConstruction) {
  ScopedEnv env("QVT_LOG_WRITER_PID", "abc");
  EXPECT_THROW(DualStreamLogger logger, std::invalid_argument);
  test::TempDir dir;
  EXPECT_EQ(DualStreamLogger::create_default_logger((dir / "Log/analysis_20260101_101010.log").string()), nullptr);
}

TEST(Logger, CreateDefaultLoggerNamesTheRawFile) {
  test::TempDir dir;
  const std::string analysis = (dir / "Log/analysis_20260430_161605.log").string();
  {
    ScopedEnv env("QVT_LOG_TIMESTAMP", std::nullopt);
    auto logger = DualStreamLogger::create_default_logger(analysis);
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->raw_log_path(), (dir / "Log/apt_raw_20260430_161605.log").string());
    EXPECT_EQ(logger->analysis_log_path(), analysis);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "Log"));

    auto given = DualStreamLogger::create_default_logger(analysis, 100, "20200101_000000");
    EXPECT_EQ(given->raw_log_path(), (dir / "Log/apt_raw_20200101_000000.log").string());
    EXPECT_EQ(given->max_buffer_size(), 100u);

    auto now = DualStreamLogger::create_default_logger((dir / "other.log").string());
    EXPECT_TRUE(std::regex_match(std::filesystem::path(now->raw_log_path()).filename().string(),
                                 std::regex(R"(apt_raw_\d{8}_\d{6}\.log)")));
  }
  {
    ScopedEnv env("QVT_LOG_TIMESTAMP", "20251212_121212");
    auto logger = DualStreamLogger::create_default_logger(analysis);
    EXPECT_EQ(logger->raw_log_path(), (dir / "Log/apt_raw_20251212_121212.log").string());
  }
}

TEST(Logger, CreateDefaultLoggerReusesTheProcessWideOne) {
  test::TempDir dir;
  const std::string analysis = (dir / "analysis_20260430_161605.log").string();
  auto first = DualStreamLogger::create_default_logger(analysis);
  set_global_dual_logger(first);
  int calls = 0;
  auto again = DualStreamLogger::create_default_logger(analysis, 50000, {}, [&] { ++calls; });
  set_global_dual_logger(nullptr);
  EXPECT_EQ(again, first);
  auto other = DualStreamLogger::create_default_logger((dir / "analysis_20260430_161606.log").string());
  EXPECT_NE(other, first);
}

TEST(Logger, LoadsExistingFilesUnlessTheRunReusesThem) {
  test::TempDir dir;
  ScopedEnv env("QVT_LOG_TIMESTAMP", std::nullopt);
  dir.write("analysis_20260101_000000.log", "[t] one\n\n[t] two\n[t] three\n");
  dir.write("apt_raw_20260101_000000.log", "a\nb\n");  // only two lines: not loaded
  DualStreamLogger logger(2, (dir / "apt_raw_20260101_000000.log").string(),
                          (dir / "analysis_20260101_000000.log").string());
  logger.load_existing_file_to_buffer();
  const auto analysis = logger.get_analysis_buffer();
  ASSERT_EQ(analysis.size(), 3u);  // the bound was raised to hold them
  EXPECT_EQ(analysis[0], "[t] one");
  EXPECT_EQ(analysis[2], "[t] three");
  EXPECT_EQ(logger.get_raw_buffer_size(), 0u);
  logger.load_existing_file_to_buffer();  // loaded once only
  EXPECT_EQ(logger.get_analysis_buffer_size(), 3u);

  ScopedEnv reuse("QVT_LOG_TIMESTAMP", "20260101_000000");
  DualStreamLogger second(50000, {}, (dir / "analysis_20260101_000000.log").string());
  second.load_existing_file_to_buffer();
  EXPECT_EQ(second.get_analysis_buffer_size(), 0u);
}

class LoggerThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the log files are written only by root";
  }
  std::unique_ptr<DualStreamLogger> make_logger() {
    auto logger = std::make_unique<DualStreamLogger>(50000, raw_path(), analysis_path());
    DualStreamLogger::WriterTimings t;
    t.warmup = 0.05;
    t.interval = 0.05;
    logger->set_writer_timings(t);
    return logger;
  }
  std::string raw_path() const { return (dir_ / "apt_raw_x.log").string(); }
  std::string analysis_path() const { return (dir_ / "analysis_x.log").string(); }
  test::TempDir dir_;
};

TEST_F(LoggerThreads, LinesBetweenStartAndFlushingStopReachTheFiles) {
  auto logger = make_logger();
  logger->write_analysis("[INFO] before start");
  ASSERT_TRUE(logger->start_file_logging());
  EXPECT_TRUE(logger->is_file_logging_running());
  EXPECT_FALSE(logger->start_file_logging());  // the writer already runs
  for (int i = 0; i < 500; ++i) {
    logger->write_raw("raw " + std::to_string(i));
    logger->write_analysis("[INFO] analysis " + std::to_string(i));
  }
  logger->stop_file_logging(true);
  EXPECT_FALSE(logger->is_file_logging_running());
  EXPECT_TRUE(logger->is_file_queue_empty());
  logger->write_analysis("[INFO] after stop");
  logger->stop_file_logging(true);  // nothing runs: does nothing

  const auto raw = file_lines(raw_path());
  const auto analysis = file_lines(analysis_path());
  ASSERT_EQ(raw.size(), 500u);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(raw[i].substr(26), "raw " + std::to_string(i));
  ASSERT_GE(analysis.size(), 501u);
  EXPECT_EQ(analysis[0].substr(26), "[INFO] DualStreamLogger: файловое логирование запущено");
  // The repeated start logged its DEBUG line only in memory (no global logger here), so the
  // file holds the start line and exactly our 500 lines.
  EXPECT_EQ(analysis.size(), 501u);
  EXPECT_EQ(analysis[1].substr(26), "[INFO] analysis 0");
  EXPECT_EQ(analysis.back().substr(26), "[INFO] analysis 499");
  for (const auto& l : analysis) EXPECT_TRUE(std::regex_match(l, LINE_RE)) << l;
  EXPECT_EQ(logger->raw_saved_count(), 500u);
  EXPECT_EQ(logger->analysis_saved_count(), 500u);

  // Started again, it appends.
  ASSERT_TRUE(logger->start_file_logging());
  logger->write_raw("again");
  logger->stop_file_logging(true);
  EXPECT_EQ(file_lines(raw_path()).size(), 501u);
}

TEST_F(LoggerThreads, OnlyTheWriterProcessWritesBatches) {
  std::unique_ptr<DualStreamLogger> logger;
  {
    ScopedEnv env("QVT_LOG_WRITER_PID", std::to_string(::getpid() + 1));
    logger = make_logger();
  }
  EXPECT_EQ(logger->writer_pid(), ::getpid() + 1);
  ASSERT_TRUE(logger->start_file_logging());
  for (int i = 0; i < 50; ++i) logger->write_analysis("[INFO] line " + std::to_string(i));
  logger->write_raw("raw");
  logger->stop_file_logging(true);
  const auto analysis = file_lines(analysis_path());
  ASSERT_EQ(analysis.size(), 1u);
  EXPECT_NE(analysis[0].find("файловое логирование запущено"), std::string::npos);
  EXPECT_TRUE(file_lines(raw_path()).empty());
  EXPECT_EQ(logger->get_analysis_buffer_size(), 50u);  // still in memory
  EXPECT_EQ(logger->analysis_saved_count(), 0u);
}

TEST_F(LoggerThreads, ClearWithFlushWritesEachLineOnce) {
  auto logger = make_logger();
  DualStreamLogger::WriterTimings slow;  // batches would wait a second without the flush
  slow.warmup = 0;
  slow.batch = 1000000;
  slow.interval = 1000;
  slow.idle_interval = 1000;
  logger->set_writer_timings(slow);
  ASSERT_TRUE(logger->start_file_logging());
  for (int i = 0; i < 20; ++i) logger->write_raw("line " + std::to_string(i));
  logger->clear_raw_buffer(true);
  EXPECT_EQ(logger->get_raw_buffer_size(), 0u);
  EXPECT_EQ(file_lines(raw_path()).size(), 20u);  // already in the file
  logger->write_raw("after clear");
  logger->stop_file_logging(true);
  const auto raw = file_lines(raw_path());
  ASSERT_EQ(raw.size(), 21u);
  EXPECT_EQ(raw.back().substr(26), "after clear");
  // Sequence numbers go on across the clear.
  EXPECT_EQ(logger->read_raw_since(0).first_seq, 20u);
}

// Start-up waits on the writer's answer before the window reads the files: the
// answer comes once the queued lines are in both files, not before, and a writer
// that cannot answer in time (or none at all) is reported as such.
TEST_F(LoggerThreads, FlushAnswersOnceTheQueuedLinesAreInTheFiles) {
  auto logger = make_logger();
  DualStreamLogger::WriterTimings slow;  // batches would wait a long time without the flush
  slow.warmup = 0;
  slow.batch = 1000000;
  slow.interval = 1000;
  slow.idle_interval = 1000;
  logger->set_writer_timings(slow);
  EXPECT_FALSE(logger->flush_queue_to_files(60.0));  // no writer yet
  ASSERT_TRUE(logger->start_file_logging());
  for (int i = 0; i < 20; ++i) {
    logger->write_raw("raw " + std::to_string(i));
    logger->write_analysis("[INFO] analysis " + std::to_string(i));
  }
  EXPECT_TRUE(logger->flush_queue_to_files(60.0));
  EXPECT_TRUE(logger->is_file_queue_empty());
  EXPECT_EQ(file_lines(raw_path()).size(), 20u);
  EXPECT_EQ(file_lines(analysis_path()).size(), 21u);  // with the start line

  // A held writer: the short limit passes without an answer and nothing is claimed written.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  logger->set_writer_hold([released, holding] {
    holding->store(true);
    released.wait();
  });
  ASSERT_TRUE(test::wait_until([&] { return holding->load(); }));
  logger->write_raw("held");
  EXPECT_FALSE(logger->flush_queue_to_files(0.05));
  EXPECT_EQ(file_lines(raw_path()).size(), 20u);
  logger->set_writer_hold({});
  release.set_value();
  EXPECT_TRUE(logger->flush_queue_to_files(60.0));
  EXPECT_EQ(file_lines(raw_path()).size(), 21u);

  logger->stop_file_logging(true);
  EXPECT_FALSE(logger->flush_queue_to_files(60.0));  // the writer has ended
}

TEST_F(LoggerThreads, ManyWritersLoseNoLine) {
  auto logger = make_logger();
  ASSERT_TRUE(logger->start_file_logging());
  std::atomic<bool> done{false};
  std::uint64_t followed = 0;
  std::thread reader([&] {
    std::uint64_t seq = 0;
    while (!done.load()) {
      auto slice = logger->read_raw_since(seq);
      EXPECT_FALSE(slice.missed);
      followed += slice.lines.size();
      seq = slice.next_seq;
      std::this_thread::sleep_for(1ms);
    }
    followed += logger->read_raw_since(seq).lines.size();
  });
  // Four write single lines, two write blocks of 100.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) logger->write_raw("w" + std::to_string(t) + " " + std::to_string(i));
    });
  for (int t = 4; t < 6; ++t)
    writers.emplace_back([&, t] {
      std::vector<std::string> texts(100);
      std::vector<std::string_view> block(100);
      for (int b = 0; b < 20; ++b) {
        for (int i = 0; i < 100; ++i) block[i] = texts[i] = "w" + std::to_string(t) + " " + std::to_string(b * 100 + i);
        logger->write_lines(LogStream::raw, block, {});
      }
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  logger->stop_file_logging(true);
  EXPECT_EQ(followed, 12000u);
  const auto lines = file_lines(raw_path());
  EXPECT_EQ(lines.size(), 12000u);
  EXPECT_EQ(logger->raw_saved_count(), 12000u);
  // Each writer's lines in its own order.
  int next[6] = {};
  for (const auto& l : lines) {
    std::istringstream in(l.substr(27));
    int writer = -1, number = -1;
    in >> writer >> number;
    ASSERT_TRUE(writer >= 0 && writer < 6) << l;
    EXPECT_EQ(number, next[writer]++) << l;
  }
}

TEST_F(LoggerThreads, UnopenableFileLeavesFileLoggingOff) {
  DualStreamLogger logger(10, (dir_ / "missing/dir/raw.log").string(), analysis_path());
  EXPECT_FALSE(logger.start_file_logging());
  EXPECT_FALSE(logger.is_file_logging_running());
  logger.write_raw("still in memory");
  EXPECT_EQ(logger.get_raw_buffer_size(), 1u);
}

// A message that holds line breaks stays one entry in memory, while the files
// get one prefixed line per text line and no blank line.
TEST_F(LoggerThreads, EveryTextLineInTheFilesCarriesItsPrefix) {
  auto logger = make_logger();
  ASSERT_TRUE(logger->start_file_logging());
  const std::string_view analysis_messages[] = {"\nСТАТИСТИКА РЕПОЗИТОРИЕВ:", "[INFO] a\r\n\n  b", "plain"};
  logger->write_analysis_file_now("ERROR", {"head\n\ttrace"});  // straight to the file, before the queue
  logger->write_lines(LogStream::analysis, analysis_messages, "INFO");
  logger->write_raw("two\nparts\n");
  logger->stop_file_logging(true);

  const auto buffer = logger->get_analysis_buffer();
  ASSERT_EQ(buffer.size(), 3u);
  EXPECT_EQ(buffer[0].substr(26), "[INFO] \nСТАТИСТИКА РЕПОЗИТОРИЕВ:");
  auto texts = [](const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      EXPECT_TRUE(std::regex_match(l, LINE_RE)) << l;
      out.push_back(l.size() >= 26 ? l.substr(26) : l);
    }
    return out;
  };
  EXPECT_EQ(texts(file_lines(raw_path())), (std::vector<std::string>{"two", "parts"}));
  EXPECT_EQ(texts(file_lines(analysis_path())),
            (std::vector<std::string>{"[INFO] DualStreamLogger: файловое логирование запущено", "[ERROR] head",
                                      "[ERROR] \ttrace", "[INFO] СТАТИСТИКА РЕПОЗИТОРИЕВ:", "[INFO] a", "[INFO]   b",
                                      "[INFO] plain"}));
}

// Root opens the pair in the user's Log folder: a link planted at either name
// is not followed; logging stays in memory.
// What the kernel does with fs.protected_regular in a sticky world-writable
// folder such as /tmp, for the rest of this process: an open with the create
// flag (without O_EXCL) fails with EACCES, as it does there for a file another
// account owns. False where the filter cannot be set.
bool refuse_create_opens() {
#if defined(__x86_64__)
  constexpr unsigned ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned ARCH = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  constexpr unsigned FLAGS_LOW = offsetof(seccomp_data, args) + 2 * sizeof(std::uint64_t);  // openat's flags
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCH, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, FLAGS_LOW),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_EXCL, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Start-up makes the log files and hands them to the real user; where the
// kernel then refuses root a create-open of them, file logging still opens
// them, as long as they are that user's: a file of another account, or any
// file without a real user, is refused as the kernel refuses it.
TEST(Logger, RefusedCreateOpenTakesOnlyTheRealUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the log files are written only by root";
  const passwd* user = ::getpwnam("nobody");
  if (user == nullptr) GTEST_SKIP() << "no account nobody";
  struct Case {
    std::string name;
    const char* sudo_user;  // nullptr: none
    uid_t owner;
    bool opens;
  };
  const Case cases[] = {
      {"the real user's files", "nobody", user->pw_uid, true},
      {"another account's files", "nobody", user->pw_uid - 1, false},
      {"no real user", nullptr, user->pw_uid, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir dir;
    const std::string raw_path = (dir / "apt_raw_x.log").string(), analysis_path = (dir / "analysis_x.log").string();
    for (const auto& path : {raw_path, analysis_path}) {
      std::ofstream(path, std::ios::trunc) << "";
      ASSERT_EQ(::chown(path.c_str(), k.owner, k.owner), 0) << path;
    }
    const auto r = test::run_forked([&] {
      test::ChildChecks c;
      if (k.sudo_user) ::setenv("SUDO_USER", k.sudo_user, 1);
      else ::unsetenv("SUDO_USER");
      ::unsetenv("QVT_LOG_WRITER_PID");
      auto logger = std::make_unique<DualStreamLogger>(50000, raw_path, analysis_path);
      if (!c.expect(refuse_create_opens(), "the create-open refused")) return c.exit_code();
      DualStreamLogger::OpenFailure failure;
      const bool started = logger->start_file_logging(failure);
      c.expect(started == k.opens, "started: " + std::to_string(started));
      if (started) {
        logger->write_analysis("[INFO] in the file");
        logger->stop_file_logging(true);
      } else {
        c.expect(failure.path == raw_path && failure.error_number == EACCES,
                 "refused: " + failure.path + " " + std::to_string(failure.error_number));
      }
      return c.exit_code();
    });
    EXPECT_EQ(r.exit_code, 0) << r.all();
    const std::string written = test::TempDir::read(analysis_path);
    EXPECT_EQ(written.find("[INFO] in the file") != std::string::npos, k.opens) << written;
  }
}

TEST_F(LoggerThreads, PlantedLinkIsNotFollowed) {
  const auto target = dir_.write("target", "untouched");
  std::filesystem::create_symlink(target, analysis_path());
  {
    auto logger = make_logger();
    EXPECT_FALSE(logger->start_file_logging());
    logger->write_analysis("[INFO] stays in memory");
  }
  EXPECT_EQ(test::TempDir::read(target), "untouched");
  std::filesystem::remove(analysis_path());
  std::filesystem::remove(raw_path());
  std::filesystem::create_symlink(target, raw_path());
  auto logger = make_logger();
  EXPECT_FALSE(logger->start_file_logging());
  EXPECT_FALSE(logger->is_file_logging_running());
  EXPECT_EQ(test::TempDir::read(target), "untouched");
}

// A fifo planted at either name is refused at once (no open waits for a
// reader), with or without a reader; the lines stay in memory and a regular
// analysis file is told why. A fifo named on purpose is taken as it is.
TEST_F(LoggerThreads, FifoAtALogNameIsRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    bool at_analysis;
    bool reader;
    bool on_purpose;
    bool taken;
  } cases[] = {
      {"fifo at the analysis name", true, false, false, false},
      {"fifo at the RAW name", false, false, false, false},
      {"fifo with a reader", true, true, false, false},
      {"fifo named on purpose", true, true, true, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(analysis_path());
    std::filesystem::remove(raw_path());
    const std::string fifo = k.at_analysis ? analysis_path() : raw_path();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    if (!k.at_analysis) dir_.write("analysis_x.log", "");
    const int reader = k.reader ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    auto logger = make_logger();
    logger->set_fifo_on_purpose(k.on_purpose);
    auto started = std::async(std::launch::async, [&] { return logger->start_file_logging(); });
    // The normal path takes a moment; only an open held by the fifo reaches
    // the limit, and then a reader lets it go so the test can end.
    const bool answered = started.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!answered) {
      const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      started.wait();
      if (release >= 0) ::close(release);
    }
    EXPECT_TRUE(answered) << "the open waited for a reader of the fifo";
    EXPECT_EQ(started.get(), k.taken);
    EXPECT_EQ(logger->is_file_logging_running(), k.taken);
    struct stat st {};
    EXPECT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the fifo stays as it is";
    if (!k.at_analysis) {
      EXPECT_NE(test::TempDir::read(analysis_path()).find("[WARNING] [DualStreamLogger] Ошибка запуска файлового логирования: " +
                                                          raw_path() + ": не обычный файл"),
                std::string::npos);
    }
    logger->stop_file_logging();
    logger.reset();
    if (reader >= 0) ::close(reader);
  }
}

TEST_F(LoggerThreads, WriteAnalysisFileNowBypassesTheQueue) {
  auto logger = make_logger();
  logger->write_analysis_file_now("ERROR", {"not open yet"});
  ASSERT_TRUE(logger->start_file_logging());
  logger->write_analysis_file_now("ERROR", {"fatal", "trace"});
  const auto lines = file_lines(analysis_path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].substr(26), "[ERROR] fatal");
  EXPECT_EQ(lines[2].substr(26), "[ERROR] trace");
  EXPECT_EQ(lines[1].substr(0, 25), lines[2].substr(0, 25));  // one shared time stamp
  logger->sync_log_files();
  logger->stop_file_logging(true);
}

TEST(LoggerCallbackThreads, BurstCausesOneTerminalUpdate) {
  std::atomic<int> calls{0};
  DualStreamLogger logger(1000, {}, {}, [&] { ++calls; });
  // Longer than the production value, so a burst fits inside it even on a loaded machine.
  DualStreamLogger::WriterTimings timings;
  timings.terminal_debounce = 0.5;
  logger.set_writer_timings(timings);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) logger.write_analysis("x");
  const int early_calls = calls.load();  // read before the clock, so the window below covers it
  const auto took = std::chrono::steady_clock::now() - start;
  if (took > 400ms) GTEST_SKIP() << "the burst took longer than the debounce window";
  EXPECT_EQ(early_calls, 0);  // never before the debounce time
  auto wait_for = [&](int n) {
    test::wait_until([&] { return calls.load() >= n; });
    std::this_thread::sleep_for(800ms);  // room for a wrong second call, past the debounce time
  };
  wait_for(1);
  EXPECT_EQ(calls.load(), 1);
  logger.write_raw("next burst");
  wait_for(2);
  EXPECT_EQ(calls.load(), 2);
  // A callback that throws is called, and the logger goes on.
  logger.set_terminal_update_callback([&] {
    ++calls;
    throw std::runtime_error("ignored");
  });
  logger.write_raw("throws");
  EXPECT_TRUE(test::wait_until([&] { return calls.load() == 3; }));
  logger.write_raw("after the throw");
  EXPECT_TRUE(test::wait_until([&] { return calls.load() == 4; }));
}

// "<stream letter><number> <text>" for each line of a merged read.
std::vector<std::string> numbered(const MergedSlice& slice) {
  std::vector<std::string> out;
  for (const auto& l : slice.lines)
    out.push_back((l.stream == LogStream::raw ? "R" : "A") + std::to_string(l.number) + " " + l.text.substr(26));
  return out;
}

// One number across both streams in append order, blocks included; the
// per-stream numbers stay; a reader follows by number through the bound and
// a clear, and learns when lines it had not read were dropped.
TEST(Logger, LineNumbersAreSharedByBothStreamsInAppendOrder) {
  DualStreamLogger logger(3);
  logger.write_raw("r1");
  logger.write_analysis("a1");
  const std::string_view block[] = {"r2", "r3"};
  logger.write_lines(LogStream::raw, block, {});
  logger.write_analysis("a2");
  auto all = logger.read_lines_since(0);
  EXPECT_EQ(numbered(all), (std::vector<std::string>{"R0 r1", "A1 a1", "R2 r2", "R3 r3", "A4 a2"}));
  EXPECT_EQ(all.next_number, 5u);
  EXPECT_FALSE(all.missed);
  EXPECT_EQ(logger.read_raw_since(0).lines.size(), 3u);  // per-stream numbers as before
  EXPECT_EQ(logger.read_analysis_since(1).first_seq, 1u);

  auto part = logger.read_lines_since(1, 2);
  EXPECT_EQ(numbered(part), (std::vector<std::string>{"A1 a1", "R2 r2"}));
  part = logger.read_lines_since(part.next_number, 2);
  EXPECT_EQ(numbered(part), (std::vector<std::string>{"R3 r3", "A4 a2"}));
  EXPECT_TRUE(logger.read_lines_since(part.next_number).lines.empty());
  EXPECT_EQ(logger.read_lines_since(part.next_number).next_number, 5u);

  logger.write_raw("r4");  // the bound of 3 drops r1
  auto after_drop = logger.read_lines_since(0);
  EXPECT_TRUE(after_drop.missed);
  EXPECT_EQ(numbered(after_drop).front(), "A1 a1");
  EXPECT_FALSE(logger.read_lines_since(5).missed);

  logger.clear_raw_buffer(false);
  logger.write_analysis("a3");
  auto after_clear = logger.read_lines_since(5);
  EXPECT_TRUE(after_clear.missed);  // r4 went unread
  EXPECT_EQ(numbered(after_clear), (std::vector<std::string>{"A6 a3"}));
  EXPECT_FALSE(logger.read_lines_since(6).missed);
}

// Lines of earlier files come after this run's lines, numbered in the time
// order of both files merged: RAW first within one millisecond, and a line
// without a stamp right after the line before it in its file.
TEST(Logger, LoadedLinesAreNumberedInMergedTimeOrder) {
  test::TempDir dir;
  ScopedEnv env("QVT_LOG_TIMESTAMP", std::nullopt);
  dir.write("analysis_20260101_000000.log",
            "[2026-01-01 10:00:00.100] [INFO] a1\n"
            "[2026-01-01 10:00:00.300] [INFO] a2\n"
            "  continued a2\n"
            "[2026-01-01 10:00:01.000] [INFO] a3\n");
  dir.write("apt_raw_20260101_000000.log",
            "[2026-01-01 10:00:00.050] r1\n"
            "[2026-01-01 10:00:00.300] r2\n"
            "[2026-01-01 10:00:00.999] r3\n");
  DualStreamLogger logger(50000, (dir / "apt_raw_20260101_000000.log").string(),
                          (dir / "analysis_20260101_000000.log").string());
  logger.write_analysis("this run");
  logger.load_existing_file_to_buffer();
  std::vector<std::string> order;
  for (const auto& l : logger.read_lines_since(0).lines) {
    const auto cut = l.text.rfind(' ');
    order.push_back(std::to_string(l.number) + (l.stream == LogStream::raw ? "R" : "A") + l.text.substr(cut + 1));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"0Arun", "1Rr1", "2Aa1", "3Rr2", "4Aa2", "5Aa2", "6Rr3", "7Aa3"}));
}

// Three writers on both streams, many lines in one millisecond, while a
// reader follows by number: it gets every number once, in order, and each
// writer's lines in the order written.
TEST(LoggerNumberThreads, ReaderFollowingNumbersSeesEachLineOnce) {
  DualStreamLogger logger(100000);
  constexpr int PER_WRITER = 3000;
  std::atomic<bool> done{false};
  std::vector<NumberedLine> seen;
  std::thread reader([&] {
    std::uint64_t next = 0;
    auto take = [&] {
      auto slice = logger.read_lines_since(next, 500);
      EXPECT_FALSE(slice.missed);
      for (auto& l : slice.lines) seen.push_back(std::move(l));
      next = slice.next_number;
    };
    while (!done.load()) take();
    take();
    take();
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < PER_WRITER; ++i) {
        const std::string text = "w" + std::to_string(w) + " " + std::to_string(i);
        if (w == 2)
          logger.write_analysis(text);
        else
          logger.write_raw(text);
      }
    });
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  while (true) {  // what the reader's last pass left
    auto slice = logger.read_lines_since(seen.empty() ? 0 : seen.back().number + 1);
    if (slice.lines.empty()) break;
    for (auto& l : slice.lines) seen.push_back(std::move(l));
  }
  ASSERT_EQ(seen.size(), 3u * PER_WRITER);
  int next[3] = {};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    ASSERT_EQ(seen[i].number, i);
    std::istringstream in(seen[i].text.substr(seen[i].text.find("] ") + 3));
    int writer = -1, n = -1;
    in >> writer >> n;
    ASSERT_TRUE(writer >= 0 && writer < 3) << seen[i].text;
    EXPECT_EQ(seen[i].stream, writer == 2 ? LogStream::analysis : LogStream::raw);
    EXPECT_EQ(n, next[writer]++) << seen[i].text;
  }
}

}  // namespace
}  // namespace qvt
