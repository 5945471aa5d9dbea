// Keeping the apt output parser level with RAW: time-sliced reading, and a
// worker that waits for a window whose Tk thread is a real thread of its own.
#include "managers/parser_catch_up.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/dual_stream_logger.h"
#include "managers/os_update_tab_host.h"
#include "managers/system_updater.h"
#include "support/fakes/installer_fakes.h"
#include "support/fakes/progress_fakes.h"

namespace qvt {
namespace {

using namespace std::chrono_literals;

class ParserCatchUp : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_logger_ = get_global_dual_logger();
    previous_window_ = get_gui_instance();
    set_global_dual_logger(logger);
    set_gui_instance(&quiet_window);  // the parser's own log lines are not echoed
  }
  void TearDown() override {
    set_gui_instance(previous_window_);
    set_global_dual_logger(previous_logger_);
  }
  void write_raw(const std::vector<std::string>& lines) {
    std::vector<std::string_view> views(lines.begin(), lines.end());
    logger->write_lines(LogStream::raw, views, "INFO");
  }
  std::vector<std::string> numbered(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back("строка " + std::to_string(i));
    return lines;
  }

  std::shared_ptr<DualStreamLogger> logger = std::make_shared<DualStreamLogger>();
  GuiInstance quiet_window;
  test::GlobalRecordingPanel panel;

 private:
  std::shared_ptr<DualStreamLogger> previous_logger_;
  GuiInstance* previous_window_ = nullptr;
};

// Block by block until a block comes short; a spent budget stops after the
// block in hand and the next call goes on from there.
TEST_F(ParserCatchUp, ReadsUntilAShortBlockOrTheBudget) {
  struct Case {
    int lines;
    std::chrono::milliseconds budget;
    bool caught_up;
    std::uint64_t read;
  };
  const Case cases[] = {
      {250, 10s, true, 250},  // two full blocks and a short one
      {200, 10s, true, 200},  // the empty read after two full blocks
      {40, 0ms, true, 40},    // a short first block needs no budget
      {250, 0ms, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lines) + " lines");
    SystemUpdateParser parser(panel.manager);
    parse_pending_output(parser, 10s);  // from the end of what earlier cases wrote
    const std::uint64_t start = parser._last_processed_buffer_index();
    write_raw(numbered(c.lines));
    EXPECT_EQ(parse_pending_output(parser, c.budget), c.caught_up);
    EXPECT_EQ(parser._last_processed_buffer_index() - start, c.read);
    EXPECT_TRUE(parse_pending_output(parser, 10s));
    EXPECT_EQ(parser._last_processed_buffer_index(), logger->raw_received_count());
  }
}

using ParserCatchUpThreads = ParserCatchUp;

// A window whose Tk thread is a thread of its own: posted calls and calls
// run with a wait share one queue, in order, as on the real Tk thread.
class ThreadedWindow : public test::RecordingInstallerHost, public OsUpdateTabHost {
 public:
  ThreadedWindow() : thread_([this] { run(); }) {}
  ~ThreadedWindow() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  void run_on_ui_thread(std::function<void()> fn, std::optional<double>) override {
    bool done = false;
    post_to_tk([&] {
      fn();
      std::lock_guard lock(mutex_);
      done = true;
      wake_.notify_all();
    });
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return done; });
  }
  bool post_to_tk(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(fn));
    }
    wake_.notify_all();
    return true;
  }
  int main_tab_index() const override { return 0; }
  bool is_tab_active(int tab_index) override { return tab_index == 0; }  // the OS-update tab is shown
  bool has_detail_label() const override { return true; }
  void set_detail_text(const std::string&) override {}

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// The fault this guards against: a worker reported the end of the update
// while the window had not yet read apt's last lines, so the stage line then
// showed a stale count after the closing status. Once the wait returns, the
// parser has read every line and its last report (posted, as with the
// OS-update tab shown) has reached the progress panel. Without a window the
// wait returns at once and reads nothing.
TEST_F(ParserCatchUpThreads, WorkerWaitsUntilTheWindowTookInTheLastLines) {
  std::vector<std::string> upgrade = {"Расчёт обновлений… Готово", "Следующие пакеты будут обновлены:",
                                      "  qvt-app qvt-lib",
                                      "Обновлено 2 пакетов, установлено 0 новых пакетов, для удаления отмечено 0 "
                                      "пакетов, и 0 пакетов не обновлено."};
  for (const char* name : {"qvt-app", "qvt-lib"})
    upgrade.push_back(std::string("Пол:1 http://127.0.0.1/repo stable/main amd64 ") + name + " amd64 2.0 [12 kB]");
  // Enough lines between that the window needs several slices.
  for (int i = 0; i < 3000; ++i) upgrade.push_back("(Чтение базы данных … " + std::to_string(i % 100) + "%");
  for (const char* name : {"qvt-app", "qvt-lib"}) upgrade.push_back(std::string("Распаковывается ") + name + " (2.0) …");
  for (const char* name : {"qvt-app", "qvt-lib"}) upgrade.push_back(std::string("Настраивается пакет ") + name + " (2.0) …");

  SystemUpdater updater;
  write_raw(upgrade);
  wait_for_parser(updater);
  EXPECT_EQ(updater.system_update_parser()._last_processed_buffer_index(), 0u) << "no window, nothing read";

  ThreadedWindow window;
  updater.set_gui_instance(&window);
  wait_for_parser(updater);
  EXPECT_EQ(updater.system_update_parser()._last_processed_buffer_index(), logger->raw_received_count());
  panel.manager->update_progress("complete", "Обновление завершено", 100, 100, "Система успешно обновлена");
  updater.set_gui_instance(nullptr);
  panel.flush();
  const auto stages = panel.stages();
  ASSERT_GE(stages.size(), 2u);
  EXPECT_EQ(stages[stages.size() - 2], "Скачано: 2, Распаковано: 2, Настроено: 2 из 2");
  EXPECT_EQ(stages.back(), "Обновление завершено");
}

}  // namespace
}  // namespace qvt
