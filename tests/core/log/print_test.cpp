/*
 * These tests check where a printed message ends up: on the console, in one of the logger's two
 * buffers, or in a GUI window. Console output is observed by pointing the process's standard
 * output at a temporary file and comparing the exact text, while log lines are compared after
 * their leading time stamp is cut off. The logger and the window are process-wide settings, so a
 * test installs what it needs before printing and the fixture clears both afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/print.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

// Captures what the process writes to its standard output while alive.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Text still buffered from before the capture must go to the old destination, otherwise it
    // would turn up in the file.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutCapture() { restore(); }
  // Ends the capture as well as reading it: anything printed afterwards goes to the previous
  // standard output.
  std::string text() {
    restore();
    return test::TempDir::read(file_);
  }

 private:
  // Runs from both text() and the destructor; saved_ of -1 makes the second run a no-op. The flush
  // has to come before dup2, or buffered text would miss the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  test::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string file_ = (dir_ / "stdout").string();
  int saved_ = -1;
};

class RecordingGui : public GuiInstance, public PrintGuiTarget {
 public:
  std::shared_ptr<DualStreamLogger> logger;
  std::vector<std::string> shown;
  std::shared_ptr<DualStreamLogger> dual_logger() override { return logger; }
  void gui_log(std::string_view message) override { shown.emplace_back(message); }
};

class Print : public ::testing::Test {
 protected:
  // The window is registered as a raw pointer to an object owned by the test body, so it must not
  // stay registered for the next test.
  void TearDown() override {
    set_global_dual_logger(nullptr);
    set_gui_instance(nullptr);
  }
  // Drops the 26-character time stamp prefix, leaving for example "[INFO] z".
  static std::string text_of(const std::string& line) { return line.substr(26); }
};

TEST_F(Print, WithoutLoggerWritesLevelAndMessageToStdout) {
  StdoutCapture out;
  universal_print("нет логгера", {"analysis", "WARNING"});
  universal_print("");
  EXPECT_EQ(out.text(), "[WARNING] нет логгера\n[INFO] \n");
}

TEST_F(Print, ChoosesStreamAndEchoesTheBareText) {
  auto logger = std::make_shared<DualStreamLogger>(100);
  set_global_dual_logger(logger);
  StdoutCapture out;
  universal_print("x", {"raw", "ERROR"});
  universal_print("y", {"stderr", "DEBUG"});  // any other stream name means ANALYSIS
  log_info("z");
  EXPECT_EQ(out.text(), "x\ny\nz\n");
  // ASSERT rather than EXPECT, because the next line indexes the buffer.
  ASSERT_EQ(logger->get_raw_buffer_size(), 1u);
  EXPECT_EQ(text_of(logger->get_raw_buffer()[0]), "[ERROR] x");
  const auto analysis = logger->get_analysis_buffer();
  ASSERT_EQ(analysis.size(), 2u);
  EXPECT_EQ(text_of(analysis[0]), "[DEBUG] y");
  EXPECT_EQ(text_of(analysis[1]), "[INFO] z");
}

TEST_F(Print, LevelTagAlreadyInTheTextIsNotRepeated) {
  StdoutCapture out;
  universal_print("[WARNING] уже с тегом", {"analysis", "WARNING"});
  universal_print("[INFO] другой уровень", {"analysis", "ERROR"});
  // Without a space after the bracket this does not count as a tag, so the default [INFO] is still
  // put in front.
  universal_print("[INFO]слитно");
  EXPECT_EQ(out.text(), "[WARNING] уже с тегом\n[ERROR] [INFO] другой уровень\n[INFO] [INFO]слитно\n");
}

// A block of lines is printed line by line as universal_print would, with one
// time stamp in the log.
TEST_F(Print, LinesOfABlockArePrintedLikeSingleMessages) {
  {
    StdoutCapture out;
    const std::string_view lines[] = {"a", "[ERROR] b"};
    universal_print_lines(lines, {"raw", "ERROR"});
    EXPECT_EQ(out.text(), "[ERROR] a\n[ERROR] b\n") << "without a logger: tagged on the console";
  }
  auto logger = std::make_shared<DualStreamLogger>(100);
  set_global_dual_logger(logger);
  StdoutCapture out;
  const std::string_view lines[] = {"один", "", "[INFO] два"};
  universal_print_lines(lines, {"raw", "INFO"});
  // An empty block adds neither a console line nor a log entry, so the counts below stay at three.
  universal_print_lines({}, {"raw", "INFO"});
  EXPECT_EQ(out.text(), "один\n\n[INFO] два\n");
  const auto raw = logger->get_raw_buffer();
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(text_of(raw[0]), "[INFO] один");
  EXPECT_EQ(text_of(raw[1]), "[INFO] ");
  // The log holds the tag once, although the console echo kept the text as passed.
  EXPECT_EQ(text_of(raw[2]), "[INFO] два");
  EXPECT_EQ(raw[0].substr(0, 26), raw[2].substr(0, 26)) << "one time stamp";

  RecordingGui gui;
  gui.logger = logger;
  set_gui_instance(&gui);
  // out.text() has already put standard output back, so this second capture starts from the
  // original one.
  StdoutCapture quiet;
  universal_print_lines(lines, {"analysis", "INFO", true});
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(gui.shown, (std::vector<std::string>{"один", "", "[INFO] два"}));
  EXPECT_EQ(logger->get_analysis_buffer_size(), 3u);
}

TEST_F(Print, WindowPrefersItsLoggerAndGetsGuiLogMessages) {
  auto global = std::make_shared<DualStreamLogger>(100);
  auto window_logger = std::make_shared<DualStreamLogger>(100);
  set_global_dual_logger(global);
  auto gui = std::make_unique<RecordingGui>();
  gui->logger = window_logger;
  set_gui_instance(gui.get());
  StdoutCapture out;
  universal_print("shown", {"analysis", "INFO", true});
  universal_print("not shown");
  // The change takes effect without registering the window again.
  gui->logger = nullptr;  // a window runner without a logger: the process-wide one
  universal_print("to global");
  EXPECT_EQ(out.text(), "");  // no console echo while the window exists
  EXPECT_EQ(window_logger->get_analysis_buffer_size(), 2u);
  ASSERT_EQ(global->get_analysis_buffer_size(), 1u);
  EXPECT_EQ(text_of(global->get_analysis_buffer()[0]), "[INFO] to global");
  EXPECT_EQ(gui->shown, std::vector<std::string>{"shown"});
}

TEST_F(Print, FailingGuiLogIsSwallowed) {
  struct Throwing : GuiInstance, PrintGuiTarget {
    std::shared_ptr<DualStreamLogger> dual_logger() override { throw std::runtime_error("x"); }
    void gui_log(std::string_view) override { throw std::runtime_error("y"); }
  };
  auto logger = std::make_shared<DualStreamLogger>(100);
  set_global_dual_logger(logger);
  Throwing gui;
  set_gui_instance(&gui);
  EXPECT_NO_THROW(universal_print("m", {"analysis", "INFO", true}));
  // Both window calls throw, yet the message still reaches the process-wide logger.
  EXPECT_EQ(logger->get_analysis_buffer_size(), 1u);
}

// The override changes the whole process, so it runs in a child of the test.
TEST_F(Print, OverrideSendsStandardStreamsThroughTheChannel) {
  auto body = [] {
    auto logger = std::make_shared<DualStreamLogger>(100);
    set_global_dual_logger(logger);
    std::string echoed;
    {
      StdoutCapture out;  // taken before the override, so the echo lands here
      init_print_override();
      // The pieces up to the line end form one entry, "[INFO] из cout 42".
      std::cout << "из cout " << 42 << std::endl;
      std::cerr << "из cerr\n" << std::flush;
      init_print_override();  // a second call keeps the console taken first
      std::cout << "ещё" << std::endl;
      echoed = out.text();
    }
    std::vector<std::string> got;
    for (const auto& l : logger->get_analysis_buffer()) got.push_back(text_of(l));
    const std::vector<std::string> want = {"[INFO] из cout 42", "[INFO] из cerr", "[INFO] ещё"};
    // The child reports its result through the exit code, and _Exit skips destructors and static
    // cleanup while the streams are still overridden.
    if (got != want || echoed != "из cout 42\nиз cerr\nещё\n") std::_Exit(1);
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qvt
