/*
 * Drives the time synchronisation of the update tab through its real button, and the writing and
 * removing of its marker file directly. For each table row a temporary directory holds a shell
 * script standing in for ntpdate, the record of its calls, and the marker; the window's settings
 * point there with short limits. The row clicks the button, pumps the event loop until the run
 * ends, then compares captions, recorded calls, marker and both logs. The marker test runs in a
 * sandbox, because it uses the real fixed path. Both tests collect their checks inside a callback
 * and see them as an exit code.
 */
#include "gui/tabs/os_update/time_sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/machine/sandbox.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// A file that cannot be opened reads as an empty string. The row without ntpdate relies on this:
// its script never runs, so "calls" is never created and must compare equal to "".
std::string read_file_time_sync(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the text is complete on disk before
// the next step reads or runs the file. Earlier content is replaced.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A recording ntpdate: "fail.*" servers refuse, "hang.*" never answer, "ok.*" pass.
fs::path fake_ntpdate(const fs::path& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path script = bin / "ntpdate";
  // The arguments are "-s" and the server, so "$2" is the server and "$*" records a line such as
  // "-s hang.one". The exec turns the shell itself into sleep, so ending the started process
  // leaves no sleeping child behind. A server matching no pattern ends with 2.
  write_file(script, "#!/bin/sh\n"
                     "echo \"$*\" >> '" + (dir / "calls").string() + "'\n"
                     "case \"$2\" in\n"
                     "  fail.*) echo 'no server suitable for synchronization found' >&2; exit 1 ;;\n"
                     "  hang.*) exec sleep 600 ;;\n"
                     "  ok.*) echo 'adjust time server 10.0.0.1 offset 0.001 sec'; exit 0 ;;\n"
                     "esac\n"
                     "exit 2\n");
  // The file is created without an execute bit, and without one the script could not be started by
  // name.
  fs::permissions(script, fs::perms::owner_all);
  return bin;
}

// One row of the button test. An empty calls string means ntpdate must not run at all. The two log
// lists need not be complete: further lines are allowed.
struct SyncCase {
  const char* name;
  std::vector<std::string> servers;
  bool with_ntpdate;
  bool flag_before;
  std::string calls;       // ntpdate's arguments, one run a line
  std::string caption;     // the result caption
  bool caption_returns;    // back to "Синхронизировать время" by the timer
  bool flag_after;
  std::vector<std::string> small_log;  // lines expected in log_text
  std::vector<std::string> analysis;   // lines expected in the analysis log
};

// The button end to end with a recording ntpdate: servers strictly in order,
// the first success ends the attempts and writes the marker with the local
// time; a hanging server is given up at its limit; failures remove the
// marker; without ntpdate the error caption stays. A click while a
// synchronisation runs starts nothing.
TEST(TimeSyncThreads, ButtonTriesServersInOrderAndKeepsTheMarkerRight) {
  QVT_XVFB_OR_SKIP(display);
  // In the first row hang.one runs into its limit, fail.two exits with 1 and ok.three with 0, so
  // ok.four must be missing from the calls. The other two rows start with a marker, so its absence
  // afterwards proves a removal.
  const SyncCase cases[] = {
      {"hang, fail, pass",
       {"hang.one", "fail.two", "ok.three", "ok.four"},
       true,
       false,
       "-s hang.one\n-s fail.two\n-s ok.three\n",
       "✓ Синхронизировано (ok.three)",
       true,
       true,
       {"Запуск синхронизации времени...", "[OK] Время синхронизировано через ntpdate (ok.three)"},
       {"Список NTP серверов для синхронизации (4 серверов)", "Пробуем сервер: hang.one",
        "[WARNING] Таймаут при синхронизации с hang.one",
        "[WARNING] ntpdate fail.two вернул код 1: no server suitable for synchronization found",
        "adjust time server 10.0.0.1 offset 0.001 sec", "[OK] Флаг синхронизации создан"}},
      {"all failing",
       {"fail.a", "fail.b"},
       true,
       true,
       "-s fail.a\n-s fail.b\n",
       "✗ Ошибка синхронизации",
       true,
       false,
       {"Флаг синхронизации удалён (синхронизация неуспешна)",
        "[ERROR] Не удалось синхронизировать время ни с одним из серверов"},
       {}},
      {"no ntpdate",
       {"ok.a"},
       false,
       true,
       "",
       "Ошибка: ntpdate не найден",
       false,
       false,
       {"[ERROR] ntpdate не найден. Установите пакет ntpdate", "Флаг синхронизации удалён (ntpdate недоступен)"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row, since the script appends to "calls" and a marker left by one
    // row would decide the next.
    test::TempDir dir;
    const fs::path bin = fake_ntpdate(dir.path());
    const fs::path flag = dir.path() / "qvt-time-synced";
    if (c.flag_before) write_file(flag, "2020-01-01 00:00:00");
    // PATH is set before the window is built. The system directories after bin let the script find
    // sleep, while "/nonexistent" leaves no ntpdate to be found.
    auto result = test::with_window("light", [&](ChildChecks& checks) {
      ::setenv("PATH", c.with_ntpdate ? (bin.string() + ":/usr/bin:/bin").c_str() : "/nonexistent", 1);
      auto logger = test::start_window_logger(dir.path());
      ApplicationOptions options = test::window_options_in(dir.path());
      options.os_update.time_sync_flag = flag.string();
      // Two seconds bound the wait for hang.one, which sleeps for 600. The 300 ms for the caption
      // are the base of the 900 ms wait further down.
      options.os_update.ntpdate_timeout = std::chrono::seconds(2);
      options.os_update.sync_caption_ms = 300;
      options.os_update.ntp_servers = [&] { return c.servers; };
      Application app(std::move(options));
      auto caption = [&] { return tk_value({app.os_update_tab->sync_time_button, "cget", "-text"}); };
      const std::time_t started = std::time(nullptr);

      tcl_call({app.os_update_tab->sync_time_button, "invoke"});
      checks.expect(caption() == "Синхронизация..." &&
                        tk_value({app.os_update_tab->sync_time_button, "cget", "-state"}) == "disabled",
                    "running caption, disabled");
      // Calls the handler itself, because Tk ignores invoke on a disabled button. A second run
      // would show as extra lines in "calls".
      _sync_time_button_clicked_func(*app.os_update_tab);  // a click while it runs
      checks.expect(test::pump_until([&] { return caption() == c.caption; }), "result caption: " + caption());
      // Awaited apart from the caption, so the button's state below is read only after the run is
      // marked as over.
      checks.expect(test::pump_until([&] { return !app.os_update_tab->_time_sync_running; }), "run over");
      checks.expect(tk_value({app.os_update_tab->sync_time_button, "cget", "-state"}) == "normal", "enabled again");
      if (c.caption_returns) {
        checks.expect(test::pump_until([&] { return caption() == "Синхронизировать время"; }), "caption back");
      } else {
        bool later = false;
        // That something does not happen cannot be awaited directly, so events are pumped for 900
        // ms, three times the caption's 300 ms, before the caption is read again.
        ui_after(900, [&] { later = true; });
        test::pump_until([&] { return later; });
        checks.expect(caption() == c.caption, "error caption stays: " + caption());
      }
      checks.expect(read_file_time_sync(dir.path() / "calls") == c.calls, "calls: " + read_file_time_sync(dir.path() / "calls"));
      checks.expect(fs::exists(flag) == c.flag_after, "marker present: " + std::to_string(c.flag_after));
      if (c.flag_after) {
        const std::string stamp = read_file_time_sync(flag);
        std::tm parts{};
        // The regex must match the whole text, so a trailing newline or a one-digit month fails,
        // which strptime alone would let through.
        checks.expect(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")) &&
                          strptime(stamp.c_str(), "%Y-%m-%d %H:%M:%S", &parts) != nullptr,
                      "local time in the marker: " + stamp);
        // With -1 mktime works out itself whether daylight saving applies. The zero from the
        // initialiser would mean standard time and shift a summer stamp by an hour.
        parts.tm_isdst = -1;
        const std::time_t written = std::mktime(&parts);
        // The stamp holds whole seconds, so one second of slack is given on both sides. A UTC
        // stamp would fall outside the range wherever local time differs from UTC.
        checks.expect(written >= started - 1 && written <= std::time(nullptr) + 1, "the time of the run");
      }
      // "end-1c" leaves out the newline that Tk itself keeps at the end of a text widget. The
      // search below adds "\n", so an expected text must reach the end of its line.
      const std::string pane = tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"});
      for (const auto& line : c.small_log) checks.expect(pane.find(line + "\n") != std::string::npos, "small log: " + line);
      for (const auto& line : c.analysis) {
        bool found = false;
        for (const auto& logged : logger->get_analysis_buffer()) found |= logged.find(line) != std::string::npos;
        checks.expect(found, "analysis: " + line);
      }
    });
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }
}

// As root in /tmp, a link planted at the marker's name redirects nothing: the
// write replaces the link, the removal unlinks it, the target stays as it was.
TEST(TimeSyncFlag, PlantedLinkLeavesItsTargetAlone) {
  QVT_REQUIRE_SANDBOX();
  auto result = test::run_in_sandbox(
      [] {
        test::ChildChecks checks;
        const fs::path flag = TIME_SYNC_FLAG;
        const fs::path target = "/tmp/victim";
        write_file(target, "keep");
        // Clears the name first, since create_symlink fails on an existing one. The second call
        // finds the regular file left by the write.
        auto plant = [&] {
          std::error_code ec;
          fs::remove(flag, ec);
          fs::create_symlink(target, flag);
        };
        plant();
        std::string error;
        checks.expect(write_time_sync_flag(flag, "2026-12-15 18:00:00", &error), "written: " + error);
        checks.expect(read_file_time_sync(target) == "keep", "target unchanged by the write");
        // symlink_status looks at the name itself. A check that follows links would see the
        // target's regular file and pass even if the link were still there.
        checks.expect(fs::is_regular_file(fs::symlink_status(flag)) && read_file_time_sync(flag) == "2026-12-15 18:00:00",
                      "the marker is a file of its own");
        struct stat st {};
        // The mask 07777 keeps the setuid, setgid and sticky bits beside the nine permission bits,
        // so none of them may be set either.
        checks.expect(::stat(flag.c_str(), &st) == 0 && (st.st_mode & 07777) == 0644, "mode 0644");
        plant();
        checks.expect(remove_time_sync_flag(flag, &error), "removed");
        checks.expect(!fs::exists(fs::symlink_status(flag)) && read_file_time_sync(target) == "keep", "link gone, target kept");
        // A marker that is already absent gives false with an empty error, which sets it apart
        // from a removal that failed.
        checks.expect(!remove_time_sync_flag(flag, &error) && error.empty(), "nothing to remove");
        return checks.exit_code();
      });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
