/*
 * Checks two facades against real objects: the report on the log's writer thread and the reset of
 * the window's detail progress bars. The first test drives a DualStreamLogger directly and parks
 * its writer with WriterHold, so that the queued and unsaved counts stand still while they are
 * read. The second builds an Application in a child process and installs the log as the
 * process-wide one before the window exists. Its checks are collected in ChildChecks and reach the
 * parent test through the child's exit code.
 */
#include "gui/application/controller_facades.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/config/settings_store.h"
#include "core/log/dual_stream_logger.h"
#include "core/progress/progress_manager.h"
#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using process_manager::logger_threads_info;
using process_manager::ThreadStatusRecord;

// Both paths lie directly in `dir`, which is not created here: it has to exist by the time file
// logging starts, not when the log is built.
std::shared_ptr<DualStreamLogger> logger_in(const fs::path& dir) {
  return std::make_shared<DualStreamLogger>(DualStreamLogger::DEFAULT_MAX_BUFFER_SIZE, (dir / "apt_raw.log").string(),
                                            (dir / "analysis.log").string());
}

// The writer stopped at its next take from the queue until released.
struct WriterHold {
  // `held` tells the test that the writer has arrived; `released` is the test's signal that it may
  // go on.
  std::promise<void> held, released;
  // Initialised from `released`, so it must stay declared after it.
  std::shared_future<void> release = released.get_future().share();
  std::atomic<bool> first{true};

  // The returned function keeps `this`, so the hold must stay alive and in place while the writer
  // can still call it. The test stops file logging before its hold goes out of scope.
  std::function<void()> hook() {
    return [this] {
      // exchange returns the old value, so the first call alone passes. Later calls return at
      // once; a second set_value on the same promise would throw.
      if (!first.exchange(false)) return;
      held.set_value();
      release.wait();
    };
  }
};

// The writer's record on the real log: waiting with nothing to do, busy with
// 3 blocks queued and 5 lines unsaved (2 of them written before file logging
// began), and no record once file logging is off or without a log.
TEST(ControllerFacadesThreads, LoggerWriterReport) {
  test::TempDir dir;
  {
    auto log = logger_in(dir.path() / "idle");
    fs::create_directories(dir.path() / "idle");
    ASSERT_TRUE(log->start_file_logging());
    const auto records = logger_threads_info(log.get());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "DualStreamLogger-FileWriter");
    EXPECT_EQ(records[0].status, "ОЖИДАНИЕ");
    EXPECT_EQ(records[0].queue_size, 0u);
    EXPECT_EQ(records[0].info,
              "Получено: 0 (RAW: 0, ANALYSIS: 0) | Сохранено: 0 (RAW: 0, ANALYSIS: 0) | Очередь: 0 | Несохранено: 0");
    log->stop_file_logging();
  }

  fs::create_directories(dir.path() / "busy");
  auto log = logger_in(dir.path() / "busy");
  // One raw and one analysis line before the start, then two raw and one analysis after it: RAW 1
  // + 2 = 3, ANALYSIS 1 + 1 = 2, 5 in all.
  log->write_raw("до начала записи 1");
  log->write_analysis("до начала записи 2");
  WriterHold hold;
  // Set before file logging starts, so that the writer's first take already meets the hook.
  log->set_writer_hold(hold.hook());
  ASSERT_TRUE(log->start_file_logging());
  // From here the writer is parked and takes nothing, so the three lines written next are all
  // still queued when the report is read.
  hold.held.get_future().wait();
  log->write_raw("строка 1");
  log->write_raw("строка 2");
  log->write_analysis("строка 3");
  auto records = logger_threads_info(log.get());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].status, "АКТИВЕН (очередь: 3, несохранено: 5)");
  EXPECT_EQ(records[0].queue_size, 3u);
  EXPECT_EQ(records[0].info,
            "Получено: 5 (RAW: 3, ANALYSIS: 2) | Сохранено: 0 (RAW: 0, ANALYSIS: 0) | Очередь: 3 | Несохранено: 5");

  // The writer sits in release.wait() until this call, so it comes before the stop.
  hold.released.set_value();
  log->stop_file_logging();
  EXPECT_TRUE(logger_threads_info(log.get()).empty()) << "file logging stopped";
  EXPECT_TRUE(logger_threads_info(nullptr).empty());
}

// Runs `body` in a child process with the variant and the toolkit flag set beforehand. The global
// progress manager is cleared after `body` returns, when an Application local to it is already
// destroyed.
test::SubprocessResult in_window_child(const std::function<void(test::ChildChecks&)>& body) {
  return test::run_tk_child(
      [&](test::ChildChecks& checks) {
        ::setenv("QVT_UI_VARIANT", "light", 1);
        set_toolkit_loaded(true);
        body(checks);
        set_global_progress_manager(nullptr);
      },
      false);
}

// The detail bars reset on a window without them does nothing and does not
// fail; with them, bars go to 0 and labels to "0 / 0 (0%)". The window's
// report reads the process-wide log when its runner has none.
TEST(ControllerFacades, DetailBarsResetAndTheWindowsLogReport) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = in_window_child([&](test::ChildChecks& checks) {
    auto log = logger_in(dir.path());
    log->start_file_logging();
    set_global_dual_logger(log);
    ApplicationOptions options;
    options.settings_file = (dir.path() / SETTINGS_FILE_NAME).string();
    options.kelmora_dir = (dir.path() / "Kelmora").string();
    options.resource_dir = dir.path() / "resources";
    options.redirect_output = [] {};
    options.repo_paths = repo_paths_under((dir.path() / "apt-root").string(), false);
    Application app(std::move(options));

    checks.expect(!app.os_update_tab->download_progress.empty() && !app.os_update_tab->config_label.empty(),
                  "the OS-update tab's bars");
    // Works on the names the tab holds itself. No value is read back, so this checks that the call
    // gets through.
    progress_controller::reset_detailed_bars(app);

    const std::string frame = app.frame_of(TAB_MAIN);
    // Pointers to the tab's fields, so that each field can be pointed at a fresh widget. The
    // widgets start at 40 and "3 / 7 (42%)", values a reset must visibly change.
    for (auto [bar, label, name] :
         {std::tuple{&app.os_update_tab->download_progress, &app.os_update_tab->download_label, "download"},
          std::tuple{&app.os_update_tab->unpack_progress, &app.os_update_tab->unpack_label, "unpack"},
          std::tuple{&app.os_update_tab->config_progress, &app.os_update_tab->config_label, "config"}}) {
      *bar = frame + "." + name + "_progress";
      *label = frame + "." + name + "_label";
      tcl_call({"ttk::progressbar", *bar, "-maximum", "100", "-value", "40"});
      tcl_call({"ttk::label", *label, "-text", "3 / 7 (42%)"});
    }
    app.os_update_tab->unpack_label.clear();  // a label the window lacks is skipped
    progress_controller::reset_detailed_bars(app);
    // The unpack bar is included although its label name was cleared: a missing label must not
    // keep its bar from going to 0.
    for (const auto* bar : {&app.os_update_tab->download_progress, &app.os_update_tab->unpack_progress,
                            &app.os_update_tab->config_progress})
      checks.expect(test::tk_value({*bar, "cget", "-value"}) == "0", *bar + " at 0");
    for (const auto* label : {&app.os_update_tab->download_label, &app.os_update_tab->config_label})
      checks.expect(test::tk_value({*label, "cget", "-text"}) == "0 / 0 (0%)",
                    *label + ": " + test::tk_value({*label, "cget", "-text"}));
    // Only the field was emptied; the widget still exists under its path. Its old text shows that
    // the reset goes by the fields, not by the widgets in the frame.
    checks.expect(test::tk_value({frame + ".unpack_label", "cget", "-text"}) == "3 / 7 (42%)", "absent label untouched");

    const auto records = process_manager::get_logger_threads_info(app);
    checks.expect(records.size() == 1 && records[0].name == "DualStreamLogger-FileWriter", "the process-wide log");
    // The log remains the process-wide one after this, so the empty report below comes from file
    // logging being off.
    log->stop_file_logging();
    checks.expect(process_manager::get_logger_threads_info(app).empty(), "no record once stopped");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
