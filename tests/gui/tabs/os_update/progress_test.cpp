/*
 * Checks how progress messages become what the window shows. The first test covers the parser
 * alone, feeding it literal records and malformed payloads. The second drives the whole path in a
 * real window: a prefixed message goes into the OS-update tab's queue, drain_progress_messages
 * handles it, and the result is read back from the Tk labels and bars, the tab's size sum and the
 * global progress manager. Its steps share one window and build on each other, so their order
 * matters.
 */
#include "gui/tabs/os_update/progress.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log/dual_stream_logger.h"
#include "core/progress/progress_manager.h"
#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// Records are read as data: texts and numbers, nothing else, and nothing after the brace.
TEST(ProgressRecord, ReadsTextsAndNumbersAndRefusesEverythingElse) {
  // One record mixes what the parser must accept: blanks around the braces and colons, both quote
  // styles, an escaped quote, an escaped newline, a bracket inside a text, a negative number, an
  // exponent and a trailing comma.
  auto record = parse_progress_record(
      " { 'stage_name' : 'Загрузка', \"details\": 'it\\'s [x]\\n', 'global_progress': 12.5,"
      " 'download_count': -3, 'big': 1e3, } ");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->text("stage_name"), "Загрузка");
  EXPECT_EQ(record->text("details"), "it's [x]\n");
  EXPECT_EQ(record->number("global_progress"), 12.5);
  EXPECT_EQ(record->number("download_count"), -3);
  // A number can also be read as text, in plain form: 1e3 comes back as "1000".
  EXPECT_EQ(record->text("big"), "1000");
  // A missing key reads as empty text, while asking for the number of a text value gives no value
  // at all, so a caller can tell it from 0.
  EXPECT_EQ(record->text("absent"), "");
  EXPECT_FALSE(record->number("stage_name"));
  ASSERT_TRUE(parse_progress_record("{}"));

  // Refusal is all or nothing: one unsupported value, such as True, a list, a nested record, a
  // call or nan, rejects the whole payload, as do a missing brace, a doubled comma and trailing
  // text.
  for (const char* bad : {"", "stage", "{'a': 1", "{'a' 1}", "{a: 1}", "{'a': 1} tail", "{'a': True}",
                          "{'a': __import__('os').system('id')}", "{'a': [1, 2]}", "{'a': {'b': 1}}",
                          "{'a': 'open}", "{'a': 1,, 'b': 2}", "{'a': nan}", "{'a': 1.2.3}"})
    EXPECT_FALSE(parse_progress_record(bad)) << bad;
}

// The pump's step: ten messages a pass, in order, other prefixes dropped but
// counted; each handler as the tab defines it.
TEST(ProgressMessageHandlers, PanelAndProgressManagerFromEachPrefix) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // This path is put inside a Tcl exec command in one case below; the file would appear only if a
  // label text were evaluated instead of shown.
  const std::string canary = (dir.path() / "canary").string();
  // Failures inside the window are collected in checks and reach gtest only through the exit code
  // tested at the end.
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    auto logger = test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    auto manager = get_global_progress_manager();
    auto text_of = [](const std::string& w) { return tk_value({w, "cget", "-text"}); };
    auto analysis_lines = [&] { return logger->get_analysis_buffer().size(); };

    struct Case {
      const char* name;
      std::string message;
      std::string stage;   // stage_label after; "-" leaves it unchecked
      std::string detail;  // detail_label after
    };
    // The cases run in this order on one window, and the last one leaves "Этап" on the stage
    // label, which the check after the malformed payloads relies on.
    const Case cases[] = {
        {"universal", "[UNIVERSAL_PROGRESS] {'stage_name': ' Загрузка ', 'details': 'пакет 3', 'global_progress': 5}",
         "Загрузка", "пакет 3"},
        {"details equal to the stage are dropped",
         "[UNIVERSAL_PROGRESS] {'stage_name': 'Настройка', 'details': ' Настройка', 'global_progress': 5}", "Настройка",
         ""},
        {"Tcl and code shown as text",
         "[REAL_TIME_PROGRESS] {'stage_name': '[exec touch " + canary + "]', 'details': '$env(HOME) {'}", "[exec touch " +
             canary + "]",
         "$env(HOME) {"},
        {"advanced", "[ADVANCED_PROGRESS] {'stage_name': 'Этап', 'details': 'Детали', 'speed': '1 MB/s'}", "Этап",
         "Детали"},
    };
    for (const auto& c : cases) {
      app.os_update_tab->terminal_queue.put(c.message);
      drain_progress_messages(*app.os_update_tab);
      checks.expect(text_of(app.os_update_tab->stage_label) == c.stage,
                    std::string(c.name) + ": stage " + text_of(app.os_update_tab->stage_label));
      checks.expect(text_of(app.os_update_tab->detail_label) == c.detail,
                    std::string(c.name) + ": detail " + text_of(app.os_update_tab->detail_label));
    }
    checks.expect(!fs::exists(canary), "no command ran");

    // Not a record: ignored without a line, the panel as it was.
    const std::size_t before = analysis_lines();
    // Two ways to be no record: plain text after the prefix, and a record cut off before its
    // closing brace.
    app.os_update_tab->terminal_queue.put("[UNIVERSAL_PROGRESS] Загрузка завершена");
    app.os_update_tab->terminal_queue.put("[UNIVERSAL_PROGRESS] {'stage_name': 'x'");
    drain_progress_messages(*app.os_update_tab);
    checks.expect(analysis_lines() == before, "no log line for a payload that is no record");
    checks.expect(text_of(app.os_update_tab->stage_label) == "Этап", "stage unchanged");

    // A record with the bar keys goes to the updater's bars first.
    app.os_update_tab->terminal_queue.put(
        "[UNIVERSAL_PROGRESS] {'stage_name': 'Распаковка', 'details': '', 'download_progress': 100, "
        "'unpack_progress': 50, 'config_progress': 0, 'download_count': 4, 'unpack_count': 2, 'config_count': 0, "
        "'total_packages': 4}");
    drain_progress_messages(*app.os_update_tab);
    // The bar's value is compared as a number, so "100" and "100.0" both pass.
    checks.expect(std::stod(tk_value({app.os_update_tab->download_progress, "cget", "-value"})) == 100,
                  "download bar full: " + tk_value({app.os_update_tab->download_progress, "cget", "-value"}));
    checks.expect(text_of(app.os_update_tab->unpack_label) == "2 / 4 (50%)",
                  "unpack label: " + text_of(app.os_update_tab->unpack_label));

    // "[PROGRESS]": the percent stops at 100; sizes add up until a package-list stage.
    app.os_update_tab->terminal_queue.put(
        "[PROGRESS] {'type': 'apt_progress', 'package_num': 800, 'package_name': 'libc6', 'size_mb': 1.25}");
    drain_progress_messages(*app.os_update_tab);
    // The percent is package_num over a fixed 1600, so 800 gives 50.
    checks.expect(manager->global_progress() == 50, "800 of 1600 is 50 %");
    app.os_update_tab->terminal_queue.put(
        "[PROGRESS] {'type': 'apt_progress', 'package_num': 2000, 'package_name': 'bash', 'size_mb': 2}");
    drain_progress_messages(*app.os_update_tab);
    checks.expect(manager->global_progress() == 100, "2000 gives 100 %, not 125 %");
    // 1.25 + 2 = 3.25; these values are exact in binary, so comparing with == is sound.
    checks.expect(app.os_update_tab->current_download_size == 3.25, "sizes summed");
    // Had this been counted, the size would be 10.25 and the percent would fall below 1.
    app.os_update_tab->terminal_queue.put("[PROGRESS] {'type': 'other', 'package_num': 10, 'size_mb': 7}");
    drain_progress_messages(*app.os_update_tab);
    checks.expect(app.os_update_tab->current_download_size == 3.25 && manager->global_progress() == 100,
                  "other types ignored");
    app.os_update_tab->terminal_queue.put("[STAGE] Обработка триггеров");
    drain_progress_messages(*app.os_update_tab);
    checks.expect(manager->global_progress() == 100 && app.os_update_tab->current_download_size == 3.25,
                  "another stage keeps the percent and the size");
    app.os_update_tab->terminal_queue.put("[STAGE] Чтение списков пакетов… Готово");
    drain_progress_messages(*app.os_update_tab);
    checks.expect(app.os_update_tab->current_download_size == 0 && manager->global_progress() == 0,
                  "the package-list stage starts over");
    // Waited for, unlike the tab's own labels, which are read straight after the drain.
    checks.expect(test::pump_until([&] { return text_of(app.panel.wine_stage_label) == "Чтение списков пакетов… Готово"; }),
                  "stage shown on the panel: " + text_of(app.panel.wine_stage_label));

    // Ten a pass, unknown prefixes dropped and counted.
    for (int i = 0; i < 12; ++i)
      app.os_update_tab->terminal_queue.put(i % 2 ? "[OTHER] " + std::to_string(i)
                                                  : "[ADVANCED_PROGRESS] {'stage_name': 'n" + std::to_string(i) + "'}");
    // Even i carry a stage and odd i an unknown prefix. The pass takes i = 0 to 9, so n8 is the
    // last stage shown and 9 is dropped but still uses up a place; 10 and 11 stay queued.
    drain_progress_messages(*app.os_update_tab);
    checks.expect(app.os_update_tab->terminal_queue.size() == 2, "two left after a pass");
    checks.expect(text_of(app.os_update_tab->stage_label) == "n8",
                  "the tenth message was the last handled: " + text_of(app.os_update_tab->stage_label));
    drain_progress_messages(*app.os_update_tab);
    checks.expect(app.os_update_tab->terminal_queue.size() == 0 && text_of(app.os_update_tab->stage_label) == "n10",
                  "the rest next pass");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
