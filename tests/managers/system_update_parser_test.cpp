// The apt output parser on lines shaped as apt-get and dpkg write them under a
// Russian locale, fed through a real DualStreamLogger where the RAW stream
// matters, with a recording OS-update tab and system updater.
#include "managers/system_update_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/log/dual_stream_logger.h"
#include "core/process/process_runner.h"
#include "managers/system_updater.h"
#include "support/apt/dpkg_root.h"
#include "support/fakes/installer_fakes.h"
#include "support/fakes/system_updater_fixture.h"
#include "support/apt/apt_scenarios.h"
#include "support/apt/upgrade_table.h"
#include "support/peers/http_test_server.h"
#include "support/fakes/os_update_fakes.h"
#include "support/fakes/progress_fakes.h"
#include "support/machine/sandbox.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {

using test::GlobalRecordingPanel;
using test::RecordingOsUpdateTab;
using test::RecordingParserOwner;
using test::upgrade_table_faults;

const std::string NNBSP = "\xE2\x80\xAF";  // apt's thousands separator under ru_RU.UTF-8
// Most tests feed this line first, because the parser ignores package lists and downloads until a
// trigger line has moved it out of idle. The ellipsis is the single character "…", not three dots.
const std::string TRIGGER = "Расчёт обновлений… Готово";
const std::string URL = "http://127.0.0.1:38127/repo";

// Gives each test its own logger, window and recording panel. Logger and window are put in the
// process-wide slots that the parser reaches without being handed them, so a test must not leave
// its own objects there.
class SystemUpdateParserTest : public ::testing::Test {
 protected:
  // The old values are read before the new ones are set; swapped round, TearDown would put this
  // test's own objects back.
  void SetUp() override {
    previous_logger_ = get_global_dual_logger();
    previous_window_ = get_gui_instance();
    set_global_dual_logger(logger);
    set_gui_instance(&quiet_window);  // the print channel logs without echoing
  }
  // Has to run before the fixture is destroyed: the global window slot holds a bare pointer to the
  // member quiet_window, which would dangle otherwise.
  void TearDown() override {
    set_gui_instance(previous_window_);
    set_global_dual_logger(previous_logger_);
  }

  // Hands the lines straight to parse_line, past the logger, so no RAW stream and no stamps are
  // involved. Tests of polling use write_raw and parse_from_buffer instead.
  void feed(SystemUpdateParser& parser, const std::vector<std::string>& lines) {
    for (const auto& l : lines) parser.parse_line(l);
  }
  // Keeps the table's own order, which is the order in which rows were first added, so comparing
  // with a literal list checks order and duplicates as well.
  std::vector<std::string> names(const SystemUpdateParser& parser) {
    std::vector<std::string> out;
    for (const auto& row : parser.packages_table()) out.push_back(row.package_name);
    return out;
  }
  // Searches the analysis stream, where the parser's own messages go, not RAW. Text and level must
  // stand in the same line; an empty level accepts any.
  bool logged(const std::string& part, const std::string& level = "") {
    for (const auto& l : logger->get_analysis_buffer())
      if (l.find(part) != std::string::npos && (level.empty() || l.find("[" + level + "]") != std::string::npos))
        return true;
    return false;
  }
  // Writes lines into RAW as the process runner does: one block, level INFO.
  void write_raw(const std::vector<std::string>& lines) {
    // The views borrow from the strings in lines, which outlive the call below.
    std::vector<std::string_view> views(lines.begin(), lines.end());
    logger->write_lines(LogStream::raw, views, "INFO");
  }

  std::shared_ptr<DualStreamLogger> logger = std::make_shared<DualStreamLogger>();
  GuiInstance quiet_window;
  GlobalRecordingPanel panel;

 private:
  std::shared_ptr<DualStreamLogger> previous_logger_;
  GuiInstance* previous_window_ = nullptr;
};

TEST_F(SystemUpdateParserTest, CleaningCutsTheStreamsStampAndLevelOnly) {
  struct Case { const char* line; const char* clean; };
  // The two prefixes are cut independently: stamp and level, stamp alone, or level alone. A
  // bracket counts as a stamp by its content, ":" together with "-" or ".", so that a size such as
  // "[704 B]" at the start of a line is not lost. Spaces at both ends go too.
  const Case cases[] = {
      {"[2026-12-15 04:12:33.418] [INFO] Настраивается пакет foo:amd64 (2.0) …",
       "Настраивается пакет foo:amd64 (2.0) …"},
      {"  [2026-12-15 04:12:33.418] Пол:1 x  ", "Пол:1 x"},
      {"[INFO] Пол:1 x", "Пол:1 x"},
      {"[704 B] foo", "[704 B] foo"},                  // no ":" inside: no time stamp
      {"[12:30] Пол:1", "[12:30] Пол:1"},              // ":" but neither "-" nor ".": no time stamp
      {"[2026-12-15 04:12:33.418] [NOTICE] x", "[NOTICE] x"},  // not a level of the log
      {"[2026-12-15 04:12:33.418]", "[2026-12-15 04:12:33.418]"},  // no "] " after it
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemUpdateParser::clean_line(c.line), c.clean) << c.line;
}

// Each line follows the trigger in a fresh parser: the first "Пол:" line
// starts the install stage and is itself a download.
TEST_F(SystemUpdateParserTest, DownloadLinesNameTheirPackageAndSize) {
  struct Case {
    std::string line;
    const char* name;  // nullptr: no row
    const char* size;
    long long bytes;
  };
  // The sizes are shown with a point for the comma, no thousands separator and "KB" for "kB", and
  // counted in units of 1024: "12,5 MB" is 12.5 * 1048576 = 13107200. The literal after \xA0 is
  // split in two because a hex escape would otherwise take the digit 2 as part of itself.
  const Case cases[] = {
      {"Пол:1 " + URL + " stable/main amd64 libfoo amd64 1.2-1 [1" + NNBSP + "331 kB]", "libfoo", "1331 KB",
       1331 * 1024LL},
      {"Пол:2 " + URL + " stable/main amd64 tzdata all 2024a-1 [67,2 kB]", "tzdata", "67.2 KB", 68812},
      {"Пол:3 " + URL + " stable/main i386 libtwo i386 2.0 [704 B]", "libtwo", "704 B", 704},
      {"Пол:4 " + URL + " stable/main amd64 libtwo amd64 2.0 [1\xC2\xA0" "2,5 MB]", "libtwo", "12.5 MB",
       13107200},
      {"Пол:5 " + URL + " stable/main amd64 qvt-epoch amd64 1:2.0-1 [5 kB]", "qvt-epoch", "5 KB", 5120},
      {"Пол:6 " + URL + " stable/main amd64 foo:amd64 2.0 x y [1 kB]", "foo", "1 KB", 1024},
      {"Пол:7 " + URL + " stable/main qvt-solo amd64 [796 B]", "qvt-solo", "796 B", 796},  // before a lone amd64
      {"Пол:8 " + URL + " stable InRelease [2" + NNBSP + "035 B]", nullptr, nullptr, 0},
      {"Пол:9 " + URL + " stable/main amd64 Packages [1" + NNBSP + "204 kB]", nullptr, nullptr, 0},
      {"Пол:10 " + URL + " stable/main Translation-ru [12 kB]", nullptr, nullptr, 0},
      {"Пол:11 " + URL + " stable/main amd64 Contents (deb) [40,1 MB]", nullptr, nullptr, 0},
      {"Пол:12 " + URL + " stable/main amd64 DEP-11 Metadata [4" + NNBSP + "489 kB]", nullptr, nullptr, 0},
      {"Пол:13 " + URL + " stable/main DEP-11 48x48 Icons [3" + NNBSP + "612 kB]", nullptr, nullptr, 0},
      {"Пол:14 " + URL + " stable/main amd64 http://x amd64 2.0 [1 kB]", nullptr, nullptr, 0},
      {"Пол:15 " + URL + " stable/main amd64 [bad] amd64 2.0 [1 kB]", nullptr, nullptr, 0},
      {"Пол:16 " + URL + " stable/main amd64 пакет amd64 2.0 [1 kB]", nullptr, nullptr, 0},  // not [A-Za-z0-9.+-]
      {"Пол:17 " + URL + " 2.0-1 [1 kB]", nullptr, nullptr, 0},  // fewer than 6 words
      {"Пол:18 " + URL + " stable/main qvt-flat 2.0 [796 B]", nullptr, nullptr, 0},  // the version, third from the end
  };
  // A new parser for each line keeps rows and the current package of one case out of the next.
  for (const auto& c : cases) {
    SystemUpdateParser parser(panel.manager);
    feed(parser, {TRIGGER, c.line});
    EXPECT_TRUE(parser.parsing_install_started()) << c.line;
    if (c.name == nullptr) {
      // The streamed part is evaluated only when the expectation fails, that is when the table has
      // a row, so the index 0 is valid there.
      EXPECT_TRUE(parser.packages_table().empty()) << c.line << " -> " << parser.packages_table()[0].package_name;
      continue;
    }
    // An assertion rather than an expectation, since the next line indexes the table.
    ASSERT_EQ(parser.packages_table().size(), 1u) << c.line;
    const auto& row = parser.packages_table()[0];
    EXPECT_EQ(row.package_name, c.name) << c.line;
    EXPECT_EQ(row.status, "UPDATE");
    EXPECT_EQ(row.size.value_or("-"), c.size) << c.line;
    EXPECT_EQ(row.size_bytes, c.bytes) << c.line;
    // The flags stand in the order downloaded, unpacked, configured, removed. A "Пол:" line sets
    // the first and leaves the others alone.
    EXPECT_EQ(row.flags, (PackageFlags{true, false, false, false})) << c.line;
    EXPECT_EQ(parser.current_package_name().value_or(""), c.name);
  }
  EXPECT_TRUE(logged("[PARSER] Неверное имя пакета: 'http'"));  // cut at its ":" first
  EXPECT_TRUE(logged("[PARSER] Неверное имя пакета: '2.0'"));
  EXPECT_TRUE(logged("[PARSER] Неверное имя пакета: '[bad]'"));
}

TEST_F(SystemUpdateParserTest, SizeTextsTurnIntoBytes) {
  struct Case { std::optional<std::string> text; long long bytes; };
  // Fractions of a byte are dropped, not rounded: 67.2 * 1024 = 68812.8 gives 68812, and 1.2 *
  // 1048576 = 1258291.2 gives 1258291. "2 GB" is 2147483648, one more than a 32-bit int holds,
  // hence long long. A missing or placeholder text counts as 0, and so does a number that cannot
  // be read.
  const Case cases[] = {
      {"1329 KB", 1329 * 1024LL}, {"67.2 KB", 68812},  {"1.2 MB", 1258291},     {"704 B", 704},
      {"2 GB", 2LL << 30},        {"1,5 mb", 1572864}, {"512", 512},           {"1 331 kB", 1331 * 1024LL},
      {std::nullopt, 0},          {"", 0},             {"Unknown", 0},         {"N/A", 0},
      {"none", 0},                {"12abc KB", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SystemUpdateParser::parse_size_to_bytes(c.text), c.bytes) << c.text.value_or("<null>");
  EXPECT_TRUE(logged("Не удалось распарсить размер: '12abc KB'", "WARNING"));
  EXPECT_EQ(SystemUpdateParser::_extract_size("x [1 kB] y [2 MB]").value_or(""), "2 MB");  // the last group
  // Three groups that are no size: one without a number, one with a unit that is not accepted, and
  // one whose bracket is never closed.
  EXPECT_FALSE(SystemUpdateParser::_extract_size("x [kB] [1 TB] [1 kB").has_value());
}

TEST_F(SystemUpdateParserTest, TableStageReadsTheListsUnderKnownHeadersOnly) {
  SystemUpdateParser parser(panel.manager);
  // One apt run with known and unknown headers mixed. An indented line belongs to the last header
  // above it, so the names under the kept-back, suggested and downgrade headers must not fall to
  // the list before them. "libold:i386" and "libtwo:i386" share the row of their amd64 namesake,
  // because rows are keyed by the name without its architecture.
  feed(parser, {
      "Следующие пакеты будут обновлены:",  // before any trigger: ignored
      "  early-a early-b",
      "Пол:1 " + URL + " stable/main amd64 early amd64 2.0 [1 kB]",
      "Чтение списков пакетов… Готово",
      "Построение дерева зависимостей… Готово",
      "Чтение информации о состоянии… Готово",
      TRIGGER,
      "Следующий пакет устанавливался автоматически и больше не требуется:",
      "  qvt-orphan",
      "Для его удаления используйте «apt autoremove».",
      "Следующие пакеты будут УДАЛЕНЫ:",
      "  libold libold:i386",
      "Следующие НОВЫЕ пакеты будут установлены:",
      "  qvt-newdep",
      "Следующие пакеты будут обновлены:",
      "  qvt-app qvt-data libtwo libtwo:i386 qvt-big",
      "  qvt-app",  // listed twice: one row
      "Следующие пакеты будут оставлены в неизменном виде:",
      "  qvt-held",
      "Предлагаемые пакеты:",
      "  qvt-suggested",
      "Следующие пакеты будут заменены на СТАРЫЕ версии:",
      "  qvt-down",
      "Следующие пакеты устанавливались автоматически и больше не требуются:",
      "  qvt-orphan2",
      "Следующие НОВЫЕ пакеты будут установлены:",
      "  qvt-orphan2",  // a later header wins; the counters keep the first
  });
  EXPECT_TRUE(parser.parsing_table_started());
  EXPECT_FALSE(parser.parsing_install_started());
  // None of the early names is here: while idle, even a "Пол:" line neither adds a row nor starts
  // a stage.
  EXPECT_EQ(names(parser), (std::vector<std::string>{"qvt-orphan", "libold", "qvt-newdep", "qvt-app", "qvt-data",
                                                     "libtwo", "qvt-big", "qvt-orphan2"}));
  const std::vector<std::string> statuses = {"AUTOREMOVE", "REMOVE", "INSTALL", "UPDATE",
                                             "UPDATE",     "UPDATE", "UPDATE",  "INSTALL"};
  for (std::size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(parser.packages_table()[i].status, statuses[i]) << names(parser)[i];
  // The counters add up to the eight rows, 2 + 1 + 4 + 1, by the status each row had when it was
  // added. qvt-orphan2 therefore still counts as AUTOREMOVE although its row now says INSTALL.
  EXPECT_EQ(parser.stats().total_packages, 8);
  EXPECT_EQ(parser.stats().autoremove_packages, 2);
  EXPECT_EQ(parser.stats().install_packages, 1);
  EXPECT_EQ(parser.stats().update_packages, 4);
  EXPECT_EQ(parser.stats().remove_packages, 1);
  // When qvt-orphan2 came in as AUTOREMOVE there were 1 INSTALL and 4 UPDATE rows, which makes 5.
  // Its later change to INSTALL adds no row and so does not move this value.
  EXPECT_EQ(parser.max_packages_found(), 5);  // recounted at the last added row only

  // The summary line closes the table stage and opens the install stage.
  feed(parser, {"Обновлено 4 пакетов, установлено 2 новых пакетов, для удаления отмечено 1 пакетов, и 1 пакетов "
                "не обновлено."});
  EXPECT_TRUE(parser.parsing_install_started());
  // The table now has 2 INSTALL and 4 UPDATE rows, and the summary names 4 updated and 2 new
  // packages; both give 6.
  EXPECT_EQ(parser.max_packages_found(), 6);
  // The message prints the counters, so it says INSTALL: 1 while the found count is already 6.
  EXPECT_TRUE(logged("[PARSER] Всего найдено пакетов: 8 (INSTALL: 1, UPDATE: 4, REMOVE: 1)"));
  // The dependency tree line comes before TRIGGER in the feed and already starts the table stage.
  // The package list line ahead of it does not.
  EXPECT_TRUE(logged("[PARSER] АКТИВАЦИЯ: Начало парсинга таблицы! Триггер: 'Построение дерева зависимостей… Готово'"))
      << ::testing::PrintToString(logger->get_analysis_buffer());

  // The install stage never goes back: a second apt run's lists add nothing.
  feed(parser, {TRIGGER, "Следующие НОВЫЕ пакеты будут установлены:", "  qvt-second",
                "Обновлено 0 пакетов, установлено 1 новых пакетов, для удаления отмечено 0 пакетов, и 0 пакетов "
                "не обновлено."});
  EXPECT_EQ(parser.packages_table().size(), 8u);
  EXPECT_TRUE(parser.parsing_install_started());
}

TEST_F(SystemUpdateParserTest, DpkgLinesSetTheFlags) {
  RecordingParserOwner owner;
  SystemUpdateParser parser(panel.manager, &owner);
  // Builds the table first, so that the dpkg lines below meet one REMOVE and one UPDATE row.
  feed(parser, {TRIGGER, "Следующие пакеты будут УДАЛЕНЫ:", "  libold", "Следующие пакеты будут обновлены:",
                "  qvt-app", "Обновлено 1 пакетов, установлено 0 новых пакетов, для удаления отмечено 1 пакетов, и 0 "
                "пакетов не обновлено."});
  ASSERT_EQ(names(parser), (std::vector<std::string>{"libold", "qvt-app"}));
  // Three different effects: the download flags an existing row, the selection line adds an
  // INSTALL row that no list had named, and the preparation line changes just the current name.
  feed(parser, {
      "Пол:1 " + URL + " stable/main amd64 qvt-app amd64 2.0 [1 kB]",
      "Выбор ранее не выбранного пакета qvt-newdep:i386.",
      "Подготовка к распаковке …/qvt-app_2.0_amd64.deb …",
  });
  EXPECT_EQ(parser.find_package("qvt-app")->flags, (PackageFlags{true, false, false, false}));
  EXPECT_EQ(parser.find_package("qvt-newdep")->status, "INSTALL");
  // The preparation line carries a file path instead of a package name. It is taken as it stands
  // and must not add a row or set a flag on qvt-app.
  EXPECT_EQ(parser.current_package_name().value_or(""), "…/qvt-app_2.0_amd64.deb");
  // dpkg's unpack line comes with and without the word "пакет", and both must lead to the name.
  // The removal line with a quoted path names a file, so libold's flags must stay as the line
  // before it set them.
  feed(parser, {
      "Распаковывается qvt-app (2.0) на замену (1.0) …",
      "Распаковывается пакет qvt-newdep:i386 (1.0) …",
      "Удаляется libold:amd64 (1.0) …",
      "Удаляется «/etc/qvt/old.conf»",
      "Настраивается пакет qvt-app (2.0) …",
      "Настраивается пакет qvt-late:amd64 (3.1-2) …",  // never seen: added with every flag
  });
  EXPECT_EQ(parser.find_package("qvt-app")->flags, (PackageFlags{true, true, true, false}));
  EXPECT_EQ(parser.find_package("qvt-newdep")->flags, (PackageFlags{false, true, false, false}));
  EXPECT_EQ(parser.find_package("libold")->flags, (PackageFlags{false, false, false, true}));
  ASSERT_NE(parser.find_package("qvt-late"), nullptr);
  EXPECT_EQ(parser.find_package("qvt-late")->status, "UPDATE");
  EXPECT_EQ(parser.find_package("qvt-late")->flags, (PackageFlags{true, true, true, false}));
  EXPECT_TRUE(logged("[PARSER] Пакет 'qvt-late' настроен (добавлен в таблицу)"));
  EXPECT_TRUE(logged("[PARSER] Обнаружен новый пакет для установки: qvt-newdep"));
  // Three INSTALL/UPDATE rows: two downloaded, three unpacked, two configured.
  ASSERT_FALSE(owner.bars.empty());
  // The fields are three percentages, the three counts behind them and the total. qvt-newdep came
  // without a download or configure line, so both of those stand at 2 of 3. The REMOVE row libold
  // is not part of the total.
  EXPECT_EQ(owner.bars.back(), (DetailedProgress{200.0 / 3, 100, 200.0 / 3, 2, 3, 2, 3}));
}

// The pump can take a run's last lines after the worker reported its end:
// the bars still move, the final report stays on the panel.
TEST_F(SystemUpdateParserTest, LinesParsedAfterTheEndKeepTheFinalReport) {
  const std::string summary =
      "Обновлено 1 пакетов, установлено 0 новых пакетов, для удаления отмечено 0 пакетов, и 0 пакетов не обновлено.";
  // Both ways a run can end are tried on the same panel, so the second round starts with the panel
  // already in the "complete" state.
  for (const char* end : {"complete", "cancel"}) {
    SCOPED_TRACE(end);
    RecordingParserOwner owner;
    SystemUpdateParser parser(panel.manager, &owner);
    feed(parser, {TRIGGER, "Следующие пакеты будут обновлены:", "  qvt-app", summary,
                  "Пол:1 " + URL + " stable/main amd64 qvt-app amd64 2.0 [1 kB]"});
    // Stands for the worker's last report, which arrives here before the parser has seen the
    // unpack and configure lines.
    panel.manager->update_progress(end, "Обновление завершено", 100, 100, "");
    feed(parser, {"Распаковывается qvt-app (2.0) на замену (1.0) …", "Настраивается пакет qvt-app (2.0) …"});
    EXPECT_EQ(owner.bars.back(), (DetailedProgress{100, 100, 100, 1, 1, 1, 1}));
    EXPECT_EQ(panel.manager->current_process(), end);
    panel.flush();
    EXPECT_EQ(panel.view->stage_text, "Обновление завершено");
    // An empty run's summary parsed late changes nothing either.
    SystemUpdateParser late(panel.manager, &owner);
    // Without the guard this summary would put "Система актуальна!" on the panel, as it does for a
    // run that is still open.
    feed(late, {TRIGGER, "Обновлено 0 пакетов, установлено 0 новых пакетов, для удаления отмечено 0 пакетов, и 0 "
                         "пакетов не обновлено."});
    panel.flush();
    EXPECT_EQ(panel.view->stage_text, "Обновление завершено");
  }
}

TEST_F(SystemUpdateParserTest, UpToDateSummaryEndsAtOneHundredWithNothingToDo) {
  RecordingParserOwner owner;
  // With no manager given, the parser reports to the global one. The checks on panel below hold
  // because the recording panel watches that same manager.
  SystemUpdateParser parser(nullptr, &owner);  // the process-wide manager
  feed(parser, {TRIGGER, "Обновлено 0 пакетов, установлено 0 новых пакетов, для удаления отмечено 0 пакетов, и 0 "
                         "пакетов не обновлено."});
  ASSERT_EQ(owner.bars.size(), 1u);
  // Nothing to do counts as done: with a total of 0 there is no share to compute, and the three
  // bars are set to 100.
  EXPECT_EQ(owner.bars[0], (DetailedProgress{100, 100, 100, 0, 0, 0, 0}));
  panel.flush();
  EXPECT_EQ(panel.view->stage_text, "Система актуальна!");
  EXPECT_EQ(panel.manager->global_progress(), 100);
  EXPECT_TRUE(logged("[PARSER] Обнаружено 0 пакетов для обновления"));
}

TEST_F(SystemUpdateParserTest, PollsTakeAtMostOneHundredLinesEach) {
  SystemUpdateParser parser(panel.manager);
  std::vector<std::string> lines = {TRIGGER};
  // No header stands before these names. Right after the trigger, indented names are taken as rows
  // even so, which keeps the arithmetic simple: one line, one row.
  for (int i = 1; i < 250; ++i) lines.push_back("  pkg-" + std::to_string(i));
  write_raw(lines);
  std::vector<std::size_t> rows;
  for (int poll = 0; poll < 4; ++poll) {
    parser.parse_from_buffer();
    rows.push_back(parser.packages_table().size());
  }
  // The first poll takes the trigger and 99 names, the second 100 and the third the remaining 50.
  // The fourth finds nothing new and must leave the table alone.
  EXPECT_EQ(rows, (std::vector<std::size_t>{99, 199, 249, 249}));
  // The index counts lines taken, the trigger included: 1 + 249.
  EXPECT_EQ(parser._last_processed_buffer_index(), 250u);
  EXPECT_TRUE(logged("[PARSER] Обработано 200 пакетов"));
}

// The RAW stream keeps 50,000 lines; past that each new line is still taken
// once and in order, and lines that left before the parser took them are skipped.
TEST_F(SystemUpdateParserTest, FullRawStreamIsFollowedBySequence) {
  SystemUpdateParser parser(panel.manager);
  write_raw({TRIGGER});
  // Takes the trigger by itself, so that each later block of 100 lines matches exactly one poll.
  parser.parse_from_buffer();
  std::vector<std::string> block;
  for (int i = 0; i < 60000; ++i) {
    block.push_back("  p" + std::to_string(i));
    // One poll per block keeps the parser level with the stream, so no line can drop out of the
    // buffer before it is taken. 60000 divides evenly by 100, which leaves block empty after the
    // loop.
    if (block.size() == 100) {
      write_raw(block);
      block.clear();
      parser.parse_from_buffer();
    }
  }
  // 60001 lines were written, so the buffer is full and has already dropped its oldest 10001.
  ASSERT_EQ(logger->get_raw_buffer_size(), 50000u);
  EXPECT_EQ(parser.packages_table().size(), 60000u);
  EXPECT_EQ(parser.packages_table()[59999].package_name, "p59999");
  // With the buffer full, its size no longer grows when lines arrive. A parser that went by
  // position or size would see nothing new here; one that goes by sequence number takes all 250 in
  // three polls of 100, 100 and 50.
  for (int i = 0; i < 250; ++i) block.push_back("  q" + std::to_string(i));
  write_raw(block);
  for (int poll = 0; poll < 3; ++poll) parser.parse_from_buffer();
  ASSERT_EQ(parser.packages_table().size(), 60250u);
  for (int i = 0; i < 250; ++i) ASSERT_EQ(parser.packages_table()[60000 + i].package_name, "q" + std::to_string(i));
  // 1 trigger, 60000 p lines and 250 q lines. The value runs past the buffer's 50000 because it
  // numbers lines ever received, not places in the buffer.
  EXPECT_EQ(parser._last_processed_buffer_index(), 60251u);

  // A parser left behind: what the stream no longer holds is skipped.
  SystemUpdateParser late(panel.manager);
  // The trigger has to be given by hand, since the one in the stream was the first line to be
  // dropped.
  late.parse_line(TRIGGER);
  while (late._last_processed_buffer_index() < logger->raw_received_count()) late.parse_from_buffer();
  EXPECT_EQ(late.packages_table().size(), 50000u);
  // Of 60251 lines the oldest 10251 are gone: the trigger and p0 to p10249. The rows left are
  // 49750 p names and 250 q names.
  EXPECT_EQ(late.packages_table().front().package_name, "p10250");
}

// apt's line as the runner logs it: the stream's time stamp and [INFO] in front.
TEST_F(SystemUpdateParserTest, StampedRawLinesParseAsTheBareAptLines) {
  SystemUpdateParser parser(panel.manager);
  write_raw({TRIGGER, "Пол:1 " + URL + " stable/main amd64 qvt-app amd64 2.0 [1" + NNBSP + "331 kB]",
             "Настраивается пакет qvt-app:amd64 (2.0) …"});
  // Makes sure the stream really puts a bracket prefix in front; if it did not, this test would
  // merely repeat the one on bare lines.
  ASSERT_TRUE(logger->get_raw_buffer()[1].starts_with("["));
  parser.parse_from_buffer();
  ASSERT_EQ(names(parser), (std::vector<std::string>{"qvt-app"}));
  EXPECT_EQ(parser.packages_table()[0].size.value_or(""), "1331 KB");
  // A configure line for a known row sets that one flag and does not imply the unpack. This
  // differs from a package first met at its configure line, which is added with all three set.
  EXPECT_EQ(parser.packages_table()[0].flags, (PackageFlags{true, false, true, false}));
}

TEST_F(SystemUpdateParserTest, DatabaseLinesDescribeTheCurrentStep) {
  RecordingOsUpdateTab window;
  window.tab_selected = false;  // the texts wait in the pending detail
  RecordingParserOwner owner(&window);
  SystemUpdateParser parser(panel.manager, &owner);
  // Parses one line and returns the text it left. The pending detail holds a single text, so each
  // new one replaces the last, and an empty string means none is waiting.
  const auto detail = [&](const std::string& line) {
    parser.parse_line(line);
    return parser._pending_detail_text().value_or("");
  };
  feed(parser, {TRIGGER, "Пол:1 " + URL + " stable/main amd64 foo amd64 2.0 [1 kB]"});
  // The bar has 20 cells, so 45% fills 9 of them and 5% fills 1. The text before it comes from the
  // last step and package, here the download of foo.
  EXPECT_EQ(detail("(Чтение базы данных … 45%"), "Загрузка: foo [█████████░░░░░░░░░░░] 45%");
  EXPECT_EQ(detail("(Чтение базы данных … 100%"), "Загрузка: foo [████████████████████] 100%");
  EXPECT_EQ(detail("(Чтение базы данных … на данный момент установлено 8 файлов и каталогов.)"),
            "Загрузка: foo - чтение базы данных...");

  // After a reset that starts the install stage with the summary line, nothing
  // of the earlier run is named.
  parser.reset_parser_state();
  EXPECT_TRUE(parser.packages_table().empty());
  EXPECT_EQ(parser._pending_detail_text().value_or(""), "Загрузка: foo - чтение базы данных...");  // kept
  feed(parser, {TRIGGER, "Обновлено 0 пакетов, установлено 0 новых пакетов, для удаления отмечено 0 пакетов, и 0 "
                         "пакетов не обновлено."});
  // With no current package the general text is used. The line carries no percentage, so there is
  // no bar either.
  EXPECT_EQ(detail("(Чтение базы данных … "), "Чтение базы данных dpkg...");
  EXPECT_EQ(detail("(Чтение базы данных … 5%"), "Чтение базы данных: [█░░░░░░░░░░░░░░░░░░░] 5%");
  EXPECT_TRUE(logged("[PARSER] Состояние парсера сброшено для replay"));
}

TEST_F(SystemUpdateParserTest, SelectedTabGetsBarsAndTextThroughTheTkQueue) {
  // The tab is selected by default here, so updates are posted to its queue, and nothing happens
  // until run_posted is called.
  RecordingOsUpdateTab window;
  RecordingParserOwner owner(&window);
  SystemUpdateParser parser(panel.manager, &owner);
  feed(parser, {TRIGGER, "Пол:1 " + URL + " stable/main amd64 foo amd64 2.0 [1 kB]"});
  // Nothing reached the tab or the bars yet: both wait on the Tk queue.
  EXPECT_TRUE(owner.bars.empty());
  EXPECT_TRUE(window.detail_texts.empty());
  // One posted call is for the bars and one for the detail text.
  EXPECT_EQ(window.run_posted(), 2);
  EXPECT_EQ(window.detail_texts, (std::vector<std::string>{"Загрузка: foo"}));
  ASSERT_EQ(owner.bars.size(), 1u);
  EXPECT_EQ(owner.bars[0], (DetailedProgress{100, 0, 0, 1, 0, 0, 1}));
  // A text that has reached the tab must not stay pending, or it could be shown a second time.
  EXPECT_FALSE(parser._pending_detail_text().has_value());
  panel.flush();
  EXPECT_EQ(panel.view->stage_text, "Скачано: 1, Распаковано: 0, Настроено: 0 из 1");

  // Not selected: the bars are set at once, the text waits.
  window.tab_selected = false;
  parser.parse_line("Распаковывается foo (2.0) на замену (1.0) …");
  EXPECT_TRUE(window.posted.empty());
  EXPECT_EQ(owner.bars.back(), (DetailedProgress{100, 100, 0, 1, 1, 0, 1}));
  EXPECT_EQ(parser._pending_detail_text().value_or(""), "Распаковка: foo");

  // A tab check that throws counts as not selected, with a warning for each use.
  window.tab_selected = true;
  // The check now throws although the tab is marked as selected. The error must not leave
  // parse_line: bars and text take the path of a tab that is not selected.
  window.tab_check_error = "окно закрыто";
  parser.parse_line("Настраивается пакет foo (2.0) …");
  EXPECT_TRUE(window.posted.empty());
  EXPECT_EQ(owner.bars.back(), (DetailedProgress{100, 100, 100, 1, 1, 1, 1}));
  EXPECT_EQ(parser._pending_detail_text().value_or(""), "Настройка: foo");
  // Two messages because the check is made twice for one line, once for the bars and once for the
  // text, each with its own handling of the error.
  EXPECT_TRUE(logged("[SYSTEM_UPDATER] Ошибка проверки активности вкладки прогресса: окно закрыто", "WARNING"));
  EXPECT_TRUE(logged("[SYSTEM_UPDATER] Не удалось проверить активность вкладки: окно закрыто", "WARNING"));

  // A window without the detail line: no text anywhere, the bars still move.
  window.tab_check_error = nullptr;
  window.has_detail = false;
  // Removes the text left by the configure line, so that the check below shows whether the new
  // download stored one.
  parser.clear_pending_detail_text();
  parser.parse_line("Пол:2 " + URL + " stable/main amd64 bar amd64 2.0 [1 kB]");
  window.run_posted();
  EXPECT_FALSE(parser._pending_detail_text().has_value());
  // Still just the first "Загрузка: foo"; the texts that waited were never handed to the tab.
  EXPECT_EQ(window.detail_texts.size(), 1u);
  EXPECT_EQ(owner.bars.back().total_packages, 2);
}

TEST_F(SystemUpdateParserTest, WithoutWindowOrOwnerTheTableIsStillKept) {
  RecordingParserOwner console_owner;  // console mode: no application object
  SystemUpdateParser owned(panel.manager, &console_owner);
  SystemUpdateParser bare;  // no owner, the process-wide manager
  // Both parsers go through the same lines and reach the same counts, so the panel text checked at
  // the end is the same whichever of them reported last.
  for (auto* parser : {&owned, &bare}) {
    feed(*parser, {TRIGGER, "Пол:1 " + URL + " stable/main amd64 foo amd64 2.0 [1 kB]",
                   "Распаковывается foo (2.0) на замену (1.0) …", "(Чтение базы данных … 45%"});
    EXPECT_EQ(names(*parser), (std::vector<std::string>{"foo"}));
    EXPECT_FALSE(parser->_pending_detail_text().has_value());
  }
  // With no window there is no queue to wait on, so the bars are set within parse_line.
  EXPECT_EQ(console_owner.bars.back(), (DetailedProgress{100, 100, 0, 1, 1, 0, 1}));
  panel.flush();
  EXPECT_EQ(panel.view->stage_text, "Скачано: 1, Распаковано: 1, Настроено: 0 из 1");
}

TEST_F(SystemUpdateParserTest, OverallValueUsesTheFoundCount) {
  SystemUpdateParser parser(panel.manager);
  EXPECT_EQ(parser._calculate_global_progress(), 100);  // empty table
  feed(parser, {TRIGGER, "Следующие пакеты будут УДАЛЕНЫ:", "  gone"});
  // A table that holds nothing but removals has no packages to measure, and so counts as finished,
  // like the empty one.
  EXPECT_EQ(parser._calculate_global_progress(), 100);  // no INSTALL or UPDATE row
  EXPECT_EQ(parser._calculate_detailed_progress(), (DetailedProgress{100, 100, 100, 0, 0, 0, 0}));
  feed(parser, {"Следующие пакеты будут обновлены:", "  a b c d",
                "Обновлено 4 пакетов, установлено 0 новых пакетов, для удаления отмечено 1 пакетов, и 0 пакетов не "
                "обновлено.",
                "Пол:1 " + URL + " stable/main amd64 a amd64 2.0 [1 kB]",
                "Распаковывается a (2.0) на замену (1.0) …", "Настраивается пакет a (2.0) …",
                "Пол:2 " + URL + " stable/main amd64 b amd64 2.0 [1 kB]"});
  // A package earns 33.33 for the download, 33.33 for the unpack and 33.34 for the configure step,
  // which makes exactly 100. Package a has all three and b the first, so the sum is 133.33 over
  // the 4 found packages, about 33.33. The removal of "gone" is left out of the divisor.
  EXPECT_NEAR(parser._calculate_global_progress(), (2 * 33.33 + 33.33 + 33.34) / 4, 1e-9);
  EXPECT_EQ(parser._calculate_detailed_progress(), (DetailedProgress{50, 25, 25, 2, 1, 1, 4}));
  parser.parse_line("  not-read");  // the install stage reads no lists
  // "gone" and a to d; the indented line added nothing.
  EXPECT_EQ(parser.packages_table().size(), 5u);
  EXPECT_TRUE(logged("[PARSER] Таблица готова! Начинаем отслеживание установки"));
}

TEST_F(SystemUpdateParserTest, EmptyTableReportsNothing) {
  RecordingParserOwner owner;
  SystemUpdateParser parser(panel.manager, &owner);
  feed(parser, {TRIGGER, "Подготовка к распаковке …/x.deb …"});  // enters nothing: still the table stage
  EXPECT_TRUE(owner.bars.empty());
  // The index download opens the install stage without adding a row. That is the one way here to
  // reach the progress report with an empty table, which then logs a message and touches no bar.
  feed(parser, {"Пол:1 " + URL + " stable InRelease [2 kB]", "Подготовка к распаковке …/x.deb …"});
  EXPECT_TRUE(parser.parsing_install_started());
  EXPECT_TRUE(owner.bars.empty());
  EXPECT_TRUE(logged("[PARSER] Таблица пакетов пуста!"));
}

// ---- recorded and live apt runs (support/apt/apt_scenarios.h) ---------------------------------

std::vector<std::string> recorded_lines(const std::string& name) {
  // An empty result would make many of the checks pass for no reason or fail unclearly, so the
  // callers test the size first.
  std::vector<std::string> lines;
  std::istringstream in(test::read_apt_recording(name));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Polls as the GUI pump does until the parser has every line; the number of polls.
int poll_all(SystemUpdateParser& parser, const DualStreamLogger& logger) {
  int polls = 0;
  // The comparison is with the lines ever received, not those held, as the index is a sequence
  // number. The logger given must be the global one that the parser reads; with another one the
  // index might never catch up and the loop would not end. Writers should have finished as well.
  while (parser._last_processed_buffer_index() < logger.raw_received_count()) {
    parser.parse_from_buffer();
    ++polls;
  }
  return polls;
}

TEST_F(SystemUpdateParserTest, RecordedDistUpgradeGivesTheChangedPackagesAllDone) {
  const auto lines = recorded_lines("dist_upgrade.txt");
  ASSERT_GT(lines.size(), 30u) << "tests/data/apt_output/dist_upgrade.txt";
  RecordingOsUpdateTab window;
  RecordingParserOwner owner(&window);
  SystemUpdateParser parser(panel.manager, &owner);
  write_raw(lines);
  const int polls = poll_all(parser, *logger);
  // Rounded up: 250 lines would need (250 + 99) / 100 = 3 polls. A larger number would mean that a
  // poll took fewer lines than it could.
  EXPECT_EQ(polls, static_cast<int>((lines.size() + 99) / 100));
  // The bars and texts were posted to the tab's queue, so owner.bars stays empty until this call.
  window.run_posted();
  for (const auto& fault : upgrade_table_faults(parser)) ADD_FAILURE() << fault;
  // The AUTOREMOVE and REMOVE rows do not count: six packages, all done.
  ASSERT_FALSE(owner.bars.empty());
  EXPECT_EQ(owner.bars.back(), (DetailedProgress{100, 100, 100, 6, 6, 6, 6}));
  // The bars climbed through the run.
  EXPECT_TRUE(std::is_sorted(owner.bars.begin(), owner.bars.end(), [](const auto& a, const auto& b) {
    return a.download_count + a.unpack_count + a.config_count < b.download_count + b.unpack_count + b.config_count;
  }));
  // At least one report must show the configure step half done. A parser that jumped from 0 to 6
  // at the end would pass the check on the last bar.
  EXPECT_TRUE(std::any_of(owner.bars.begin(), owner.bars.end(),
                          [](const auto& b) { return b.config_count > 0 && b.config_count < 6; }));
  EXPECT_EQ(parser._calculate_global_progress(), 100);
  panel.flush();
  EXPECT_EQ(panel.view->stage_text, "Скачано: 6, Распаковано: 6, Настроено: 6 из 6");
  // A search limited to position 0 that returns 0 means the text starts with this prefix.
  EXPECT_EQ(window.detail_texts.back().rfind("Настройка: ", 0), 0u) << window.detail_texts.back();
}

TEST_F(SystemUpdateParserTest, RecordedUpToDateRunAndCLocaleRun) {
  const auto up_to_date = recorded_lines("up_to_date.txt");
  ASSERT_FALSE(up_to_date.empty());
  RecordingParserOwner owner;
  SystemUpdateParser parser(panel.manager, &owner);
  write_raw(up_to_date);
  poll_all(parser, *logger);
  // Only the package apt no longer needs: nothing to download, unpack or configure.
  ASSERT_EQ(names(parser), (std::vector<std::string>{"qvt-libdep"}));
  EXPECT_EQ(parser.packages_table()[0].status, "AUTOREMOVE");
  // The summary line gives the one report, at 100 with a total of 0, because an AUTOREMOVE row is
  // not work to be done.
  ASSERT_EQ(owner.bars.size(), 1u);
  EXPECT_EQ(owner.bars[0], (DetailedProgress{100, 100, 100, 0, 0, 0, 0}));
  panel.flush();
  EXPECT_EQ(panel.view->stage_text, "Система актуальна!");

  // apt in another language: the parser never leaves idle.
  const auto c_locale = recorded_lines("dist_upgrade_c_locale.txt");
  ASSERT_GT(c_locale.size(), 30u);
  RecordingParserOwner c_owner;
  SystemUpdateParser c_parser(panel.manager, &c_owner);
  // Fed directly, because RAW still holds the Russian lines written above and a new parser that
  // polled would start with those.
  for (const auto& line : c_locale) c_parser.parse_line(line);
  EXPECT_TRUE(c_parser.packages_table().empty());
  EXPECT_TRUE(c_owner.bars.empty());
  EXPECT_FALSE(c_parser.parsing_table_started() || c_parser.parsing_install_started());
}

// The runner's reader threads write RAW while the Tk thread polls: every line
// is taken once and in order, whatever the interleaving.
TEST(SystemUpdateParserThreads, PollsWhileTheRawStreamIsWritten) {
  const auto lines = recorded_lines("dist_upgrade.txt");
  ASSERT_GT(lines.size(), 30u);
  auto logger = std::make_shared<DualStreamLogger>();
  // This test has no fixture, so it saves and restores the global logger and window itself.
  const auto previous_logger = get_global_dual_logger();
  GuiInstance* previous_window = get_gui_instance();
  set_global_dual_logger(logger);
  GuiInstance quiet;
  set_gui_instance(&quiet);
  RecordingParserOwner owner;
  auto manager = std::make_shared<UniversalProgressManager>();
  SystemUpdateParser parser(manager, &owner);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    // Small blocks of three make many separate writes for the polls to fall between. The min keeps
    // the last block from running past the end.
    for (std::size_t i = 0; i < lines.size(); i += 3) {
      std::vector<std::string_view> block(lines.begin() + static_cast<long>(i),
                                          lines.begin() + static_cast<long>(std::min(lines.size(), i + 3)));
      logger->write_lines(LogStream::raw, block, "INFO");
    }
    // Set after the last write. The polling loop may still stop with lines left, because they can
    // arrive between its last poll and its check of this flag.
    written = true;
  });
  while (!written) parser.parse_from_buffer();
  writer.join();
  // Takes what the loop left. It has to come after the join, when the received count no longer
  // changes, and before the old logger is put back, since the parser polls the global one.
  poll_all(parser, *logger);
  // Restored ahead of the checks because the assertion below can leave the test early, which would
  // leave the globals pointing at local objects.
  set_gui_instance(previous_window);
  set_global_dual_logger(previous_logger);
  for (const auto& fault : upgrade_table_faults(parser)) ADD_FAILURE() << fault;
  ASSERT_FALSE(owner.bars.empty());
  EXPECT_EQ(owner.bars.back(), (DetailedProgress{100, 100, 100, 6, 6, 6, 6}));
}

// The scenario run live: real apt-get dist-upgrade and dpkg in the sandbox,
// started through the process runner (its reduced environment reaches the test
// root through the wrappers) while this thread polls the parser as the GUI pump
// does. The committed recording must still give the same table.
TEST(SystemUpdateParserSandbox, LiveDistUpgradeThroughTheRunnerMatchesTheRecording) {
  QVT_REQUIRE_SANDBOX();
  test::LiveUpgradeScenario scenario;
  // A scenario that cannot run on this machine gives a skip reason and is skipped. Any other
  // failure to prepare is an error and fails the test.
  if (!scenario.prepare()) {
    if (!scenario.skip_reason.empty()) GTEST_SKIP() << scenario.skip_reason;
    FAIL() << scenario.error;
  }
  auto result = test::run_in_sandbox(
      [&]() {
        // Results inside the sandbox are collected here and come back as the exit code, which the
        // test compares with 0 at the end. The early return of 99 marks a start state that could
        // not be set up.
        test::ChildChecks checks;
        const test::DpkgRoot root = test::live_dpkg_root(scenario);
        std::string why;
        if (!test::enter_live_start_state(root, scenario, &why)) {
          std::fprintf(stderr, "start state: %s\n", why.c_str());
          return 99;
        }
        auto logger = std::make_shared<DualStreamLogger>();
        set_global_dual_logger(logger);
        GuiInstance quiet;
        set_gui_instance(&quiet);
        RecordingParserOwner owner;
        auto manager = std::make_shared<UniversalProgressManager>();
        SystemUpdateParser parser(manager, &owner);

        UniversalProcessRunner runner;
        // Starts at a value other than 0, so a run that never stored its result cannot pass for a
        // success.
        std::atomic<int> code{-99};
        std::atomic<bool> done{false};
        // The code is stored before done is set, so whoever sees done as true also sees the exit
        // code.
        std::thread worker([&] {
          code = runner.run_process(test::dist_upgrade_command());
          done = true;
        });
        while (!done) {
          parser.parse_from_buffer();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        worker.join();
        // The runner may have logged more lines between the last poll and its end; without this
        // the final configure lines could be missing from the table.
        poll_all(parser, *logger);
        checks.expect(code == 0, "dist-upgrade exit " + std::to_string(code.load()));
        for (const auto& fault : upgrade_table_faults(parser)) checks.expect(false, "live: " + fault);
        checks.expect(!owner.bars.empty() && owner.bars.back() == DetailedProgress{100, 100, 100, 6, 6, 6, 6},
                      "live bars end at 100/100/100 of 6");
        // The upgrade meets a configuration file with a local change and has to finish without
        // replacing it.
        std::ifstream conf(root.root() / "etc/qvt/qvt.conf");
        std::string kept;
        std::getline(conf, kept);
        checks.expect(kept == "setting=local", "the edited conffile is kept: " + kept);

        // The recording gives the same rows in the same order.
        auto recorded_logger = std::make_shared<DualStreamLogger>();
        // A separate logger keeps the replay's messages apart from the live run's. The lines go to
        // parse_line directly, so the replay does not depend on what RAW holds.
        set_global_dual_logger(recorded_logger);
        SystemUpdateParser replay(manager);
        for (const auto& line : recorded_lines("dist_upgrade.txt")) replay.parse_line(line);
        std::vector<std::string> live_rows, recorded_rows;
        // Name and status are joined so that one comparison covers both, along with the order of
        // the rows.
        for (const auto& row : parser.packages_table()) live_rows.push_back(row.package_name + " " + row.status);
        for (const auto& row : replay.packages_table()) recorded_rows.push_back(row.package_name + " " + row.status);
        checks.expect(live_rows == recorded_rows, "the recording's rows are the live rows");
        // Both slots are cleared while quiet still exists, as the global window pointer would
        // outlive it otherwise.
        set_gui_instance(nullptr);
        set_global_dual_logger(nullptr);
        return checks.exit_code();
      },
      scenario.sandbox_options(std::chrono::minutes(10)));
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// apt-get whose dpkg is cut off while it configures the package: its postinst
// fails, or kills dpkg. The command runs through the updater as the OS update
// runs it (real apt and dpkg in the test root, in Russian), the window takes
// in its output at the end: the package is not shown configured and the
// configure bar stays below 100.
TEST(SystemUpdateParserSandbox, FailedOrKilledDpkgNeverShowsThePackageDone) {
  QVT_REQUIRE_SANDBOX();
  test::TempDir tmp;
  std::string error;
  const auto locale = test::russian_locale_env(&error);
  if (locale.empty()) GTEST_SKIP() << "no Russian locale: " << error;
  // Relies on the first entry being the LOCPATH one and cuts off its name. The bare directory is
  // needed twice below: to share it with the sandbox and to set up the dpkg root.
  const std::string locpath = locale.front().substr(std::string("LOCPATH=").size());
  struct Case {
    std::string package;
    std::string postinst;
  };
  // The first script fails by itself and dpkg reports it. The second kills its parent process,
  // dpkg, and then exits with 0, so the failure comes from dpkg's death and not from the script's
  // own result.
  const Case cases[] = {
      {"qvt-fails", "#!/bin/sh\nexit 1\n"},
      {"qvt-killed", "#!/bin/sh\nkill -9 $PPID\nexit 0\n"},
  };
  test::AptRepoSpec repo;
  for (const auto& c : cases) {
    test::DebSpec spec{.package = c.package};
    spec.files = {{"usr/share/qvt/" + c.package, "1\n"}};
    spec.postinst = c.postinst;
    repo.packages.push_back(spec);
  }
  ASSERT_TRUE(test::make_apt_repository(tmp.path() / "repo", repo, &error)) << error;
  test::SandboxOptions options;
  // Both paths have to be visible inside the sandbox: the first holds the repository, the dpkg
  // root and the lock directories, the second the Russian locale without which the parser would
  // stay idle.
  options.share = {tmp.path().string(), locpath};
  options.timeout = std::chrono::minutes(10);
  auto result = test::run_in_sandbox(
      [&]() {
        test::ChildChecks checks;
        const test::DpkgRoot root(tmp.path() / "root", {"amd64"}, locpath);
        ::setenv("PATH", root.wrapped_path().c_str(), 1);
        ::setenv("LANG", "ru_RU.UTF-8", 1);
        ::setenv("LC_ALL", "ru_RU.UTF-8", 1);
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before apt-get reads it.
        std::ofstream(root.sources_list()) << "deb [trusted=yes] file:" << (tmp.path() / "repo").string()
                                           << " stable main\n";
        const auto update = test::run_subprocess({"apt-get", "update"}, root.run_options());
        // Stops here on failure: without the package index the installs would fail too, and the
        // check for a nonzero exit code would pass for the wrong reason.
        if (!checks.expect(update.ok(), "apt-get update: " + update.all())) return checks.exit_code();
        // Each round gets its own window, logger, bars, updater and lock directory, so that no
        // output or row of the first package reaches the second. The dpkg root is shared.
        for (const auto& c : cases) {
          test::RecordingInstallerHost window;  // the Tk thread's calls run at once
          set_gui_instance(&window);
          set_global_dual_logger(window.logger);
          test::RecordingDetailWidgets bars;
          test::RecordedPauses pauses;
          UniversalProcessRunner runner;
          SystemUpdater updater(&runner, test::test_updater_settings(tmp.path() / ("locks-" + c.package), pauses));
          updater.set_gui_instance(&window);
          updater.set_detail_widgets(bars.widgets());
          const int code = updater.run_command_with_interactive_handling({"apt-get", "install", "-y", c.package});
          checks.expect(code != 0, c.package + ": apt-get succeeded");
          // The pointer leads into the table of the updater's parser, so it is used while updater
          // is still in scope.
          const PackageEntry* row = updater.system_update_parser().find_package(c.package);
          // expect returns its condition, which keeps the two checks below from reading through a
          // null row.
          if (checks.expect(row != nullptr, c.package + ": no row")) {
            // The unpack did happen, which shows that the output was parsed. Without this, an
            // unset configured flag could simply mean that no line was read.
            checks.expect(row->flags.unpacked, c.package + ": not unpacked");
            checks.expect(!row->flags.configured, c.package + ": shown configured");
          }
          const auto& config = bars.config->values;
          // Having no value is accepted too, as the bar may not have been set before dpkg stopped.
          // The last value is read only when there is one.
          checks.expect(config.empty() || config.back() < 100,
                        c.package + ": configure bar at " + (config.empty() ? "" : std::to_string(config.back())));
          // Cleared at the end of each round, before window goes out of scope together with the
          // logger it holds.
          set_gui_instance(nullptr);
          set_global_dual_logger(nullptr);
        }
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
