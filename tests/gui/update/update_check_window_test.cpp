/*
 * Drives the update check window on a virtual X display against loopback HTTP releases or a local
 * smbd, and reads the outcome back from the Tk widgets. A test builds a WindowScene for folders,
 * servers and settings, opens the window, then pumps the Tk loop until a widget or a value
 * captured from a dialog shows the awaited state. Dialog handlers have to be registered before the
 * step that can raise the dialog, because opening the window already starts a check. The checks
 * made inside the with_window body reach gtest through its exit code, which the last EXPECT_EQ
 * compares with 0.
 */
#include "gui/update/update_check_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/config/settings_store.h"
#include "core/process/named_thread.h"
#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/apt/apt_kit.h"
#include "support/peers/http_test_server.h"
#include "support/window/layout_judge.h"
#include "support/peers/loopback_downloads.h"
#include "support/peers/release_fixture.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::LoopbackDownloads;
using test::tk_value;

// An empty part is found in any text, so a call proves something only with a non-empty part.
bool contains_update_check_window(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The window's quick reachability probe.
const std::string PROBE_THREAD = "UpdateSourcesAvail";

// An installed V5.5.400 beside releases served over loopback HTTP: "same"
// (V5.5.400), "new1" (V5.6.0) and "new2" (V5.6.1); "down" points at a port
// nobody listens on.
class WindowScene {
 public:
  // The body serves folders from http_ and takes settings from loopback_, so both members have to
  // be constructed before it runs.
  explicit WindowScene(const fs::path& dir) : dir_(dir), loopback_(dir / "net") {
    fs::create_directories(dir / "install");
    // The stream is a temporary, so the file is flushed and closed by the end of this statement
    // and complete before anything reads it.
    std::ofstream(dir / "install" / "QVT-Morvane", std::ios::binary) << "installed";
    // The first element spells out its pair type because the element type of a braced list cannot
    // be deduced from bare inner braces; the other two follow it.
    for (const auto& [name, version] : {std::pair<std::string, std::string>{"same", "V5.5.400"},
                                        {"new1", "V5.6.0"},
                                        {"new2", "V5.6.1"}}) {
      // The executable's content is the release's own name, which fixes its size: "same" has 4
      // bytes, and RowsMarksAndSwitches expects exactly "4 B (4)" in the log line.
      test::write_release(dir / name, version, "", {{"QVT-Morvane-1-8", name}});
      test::serve_folder(http_, "/" + name, dir / name);
    }
    // Takes the number from a server that lives for this statement only. http_ is alive meanwhile
    // and holds its own port, so the two numbers differ.
    down_port_ = test::HttpTestServer().port();
    auto& o = settings.dialogs.updater;
    o.current_path = dir / "install" / "QVT-Morvane";
    o.install_binary_dir = dir / "install";
    // A fixed answer keeps the tests independent of the machine they run on, and it has to match
    // the "-1-8" ending of the executables written above.
    o.detect_platform = [] { return std::optional<std::string>("1-8"); };
    o.download_settings = loopback_.settings();
    // The updater gets a pointer, not an array. A test can therefore assign a new array to sources
    // and reopen the window to have it checked, and the scene must outlive whatever still uses
    // these settings.
    o.update_sources = &sources;
    o.settings_path = settings_file().string();
    settings.dialogs.version = "V5.5.400";
    settings.dialogs.build_time = "";
    settings.dialogs.start_delay_seconds = 0;
  }

  // Apart from "down", the id doubles as the served path, so the folder must have been served
  // under that name. "gone" has no folder, which is fine because its source is switched off before
  // use.
  Json http(const std::string& id, int priority) const {
    if (id == "down") return LoopbackDownloads::http_source(id, priority, down_port_, "/down");
    return LoopbackDownloads::http_source(id, priority, http_.port(), "/" + id);
  }
  // A signed V5.6.0 whose executable was changed by one byte after signing.
  Json tampered(const std::string& id, int priority) {
    const fs::path release = dir_ / id;
    test::write_release(release, "V5.6.0", "", {{"QVT-Morvane-1-8", test::release_executable("new")}});
    // Signing comes before the edit below: the signed checksum list describes the original bytes,
    // and the changed executable then disagrees with it.
    EXPECT_EQ(test::sign_release(release), "");
    std::fstream file(release / "VurIvaviz" / "QVT-Morvane-1-8", std::ios::in | std::ios::out | std::ios::binary);
    // Reads the last byte and seeks back to it, because get moved the position past it and a put
    // there would append. A seek is also needed between reading and writing on one stream.
    file.seekg(-1, std::ios::end);
    const char last = static_cast<char>(file.get());
    file.seekp(-1, std::ios::end);
    // Flipping the lowest bit gives a different byte whatever the old one was, 0x41 becoming 0x40
    // for instance, and leaves the file size unchanged, so the size cannot reveal the edit.
    file.put(static_cast<char>(last ^ 1));
    // Closed explicitly so that the changed byte is on disk before the folder is served; the
    // destructor would run only after the return value has been built.
    file.close();
    test::serve_folder(http_, "/" + id, release);
    return http(id, priority);
  }
  fs::path settings_file() const { return dir_ / SETTINGS_FILE_NAME; }
  // Parsing runs with exceptions off: a missing or broken file gives a value that is no object,
  // and the result is null. A comparison with the expected switches then fails as an ordinary
  // check instead of throwing.
  Json stored_switches() const {
    std::ifstream in(settings_file());
    const Json all = Json::parse(in, nullptr, false);
    return all.is_object() && all.contains("update_check_sources_enabled") ? all["update_check_sources_enabled"]
                                                                           : Json();
  }
  // Lies under the folder handed to loopback_. The SMB test points HOME here and later deletes
  // .smbcredentials from it.
  fs::path home() const { return dir_ / "net" / "home"; }

  UpdateCheckWindowSettings settings;
  Json sources = Json::array();

 private:
  fs::path dir_;
  LoopbackDownloads loopback_;
  test::HttpTestServer http_;
  int down_port_ = 0;
  // Lives as long as the scene, so it spans both the signing in tampered and the checks the window
  // runs afterwards.
  test::TestReleaseTrust trust_;
};

// Looked up anew on each call, because the tests close and reopen the window. With no window open
// it is empty, and the helpers below then build paths that do not belong to the window.
std::string window_path() { return open_update_check_window_path().value_or(""); }
std::string status_text() { return tk_value({window_path() + ".status", "cget", "-text"}); }
// A Tk text widget keeps a newline of its own at the end; "end-1c" leaves it out, so the result is
// just what was logged.
std::string log_text() { return tk_value({window_path() + ".log.text", "get", "1.0", "end-1c"}); }
// Tk counts text lines from 1 and columns from 0, so n = 2 reads from "2.0" to "2.end" without the
// newline. A line past the end reads as empty, which RowsMarksAndSwitches uses to show that no
// second line exists.
std::string log_line(int n) {
  return tk_value({window_path() + ".log.text", "get", std::to_string(n) + ".0", std::to_string(n) + ".end"});
}
// Rows count from 0 in the order shown; which is "name" or "location", and option is a Tk option
// such as "-text" or "-fg".
std::string row_label(int row, const char* which, const char* option) {
  return tk_value({window_path() + ".paths.row" + std::to_string(row) + "." + which, "cget", option});
}
// An enabled button alone would not do, since a freshly opened window that has not checked yet is
// ruled out by its "Готов к проверке" status. A caller that presses the button and waits at once
// relies on the press having changed the button or the status before it returns; otherwise the
// previous result would satisfy the wait.
bool check_done() {
  const std::string button = window_path() + ".buttons.check";
  const std::string status = status_text();
  return tk_value({button, "cget", "-state"}) == "normal" && status != "Проверка обновлений..." &&
         status != "Готов к проверке";
}

// One window however often it is opened; the marks of a served and an
// unreachable source and their result lines; a tick change stored at once;
// no ticked source; the close saving the switches without a source the
// sources file switches off.
TEST(UpdateCheckWindowThreads, RowsMarksAndSwitches) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    WindowScene scene(dir.path());
    Json gone = scene.http("gone", 0);
    gone["enabled"] = false;
    // Listed out of order on purpose: "same" with priority 1 must come out as row 0 and "down"
    // with 2 as row 1. "gone" has the lowest number, so it would take row 0 if it were shown at
    // all.
    scene.sources = Json::array({scene.http("down", 2), scene.http("same", 1), gone});
    // Has to be on disk before the window opens. "same" is left out and is still checked below, so
    // a source without a stored switch starts ticked.
    std::ofstream(scene.settings_file()) << R"({"update_check_sources_enabled": {"gone": false, "down": true}})";

    open_update_check_window_func(app, scene.settings);
    const std::string top = window_path();
    open_update_check_window_func(app, scene.settings);
    checks.expect(!top.empty() && window_path() == top, "a second open keeps the one window");
    checks.expect(tk_value({"wm", "title", top}) == "Проверка обновлений", "title");
    // The two sources left occupy row0 and row1, so a row2 could only come from the one switched
    // off.
    checks.expect(tk_value({"winfo", "exists", top + ".paths.row2"}) == "0", "no row for a source switched off");
    checks.expect(test::pump_until(check_done), "the first check ends");
    // The marks come from the reachability probe as well as from the check, so this one is awaited
    // by itself after the check has ended. rfind with position 0 matches at the start of the text
    // only.
    checks.expect(test::pump_until([] { return row_label(0, "location", "-text").rfind("✓ ", 0) == 0; }),
                  "served source marked");

    checks.expect(row_label(0, "name", "-text") == "Источник same:", "rows by priority");
    checks.expect(row_label(0, "location", "-fg") == "blue" && row_label(0, "name", "-fg") == "black",
                  "served: blue location, black name");
    checks.expect(row_label(1, "location", "-text").rfind("? ", 0) == 0 && row_label(1, "name", "-fg") == "gray" &&
                      row_label(1, "location", "-fg") == "gray",
                  "unreachable without an error text: ? and grey, " + row_label(1, "location", "-text"));
    checks.expect(status_text() == "Версия актуальна", "status " + status_text());
    checks.expect(log_line(1) == "Ист same: V5.5.400 | Лок V5.5.400 | 4 B (4) -> ✓ Актуальна", "line 1 " + log_line(1));
    checks.expect(log_line(2) == "Ист down:\t✗ Недоступен", "line 2 " + log_line(2));
    std::string problems;
    for (const auto& p : test::judge_layout(top)) problems += p + "\n";
    checks.expect(problems.empty(), "layout\n" + problems);

    // Row 1 is "down", which the file had as true, so the press turns it false. "gone" drops out
    // of the stored object because the window has no switch for it.
    tcl_call({top + ".paths.row1_switch", "invoke"});
    checks.expect(scene.stored_switches() == Json({{"same", true}, {"down", false}}),
                  "a tick change is stored at once: " + scene.stored_switches().dump());
    // With row 1 already off, this leaves nothing ticked, and the next check has no source to ask.
    tcl_call({top + ".paths.row0_switch", "invoke"});
    tcl_call({top + ".buttons.check", "invoke"});
    checks.expect(test::pump_until([] { return status_text() == "Нет включённых источников"; }), "none ticked");
    // The status text alone does not show that the button is enabled again, so the end of the
    // check is awaited separately.
    checks.expect(test::pump_until(check_done), "the button back");
    // The first check left two lines, so an empty second line shows that the log is cleared for a
    // new check.
    checks.expect(log_line(1) == "Нет включённых источников для проверки" && log_line(2).empty(), "log " + log_text());
    checks.expect(tk_value({top + ".status", "cget", "-fg"}) == "orange", "orange status");

    // Ticks "same" again so that the close has a mixed state to save, true for one and false for
    // the other.
    tcl_call({top + ".paths.row0_switch", "invoke"});
    tcl_call({top + ".buttons.close", "invoke"});
    // Both views have to agree: the program's record of an open window is gone, and so is the Tk
    // widget itself.
    checks.expect(!open_update_check_window_path() && tk_value({"winfo", "exists", top}) == "0", "closed");
    checks.expect(scene.stored_switches() == Json({{"same", true}, {"down", false}}),
                  "the close saved the window's switches only: " + scene.stored_switches().dump());
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// One newer source goes straight to its confirmation, two to the choice; a
// forced update over one up-to-date source still asks which source.
TEST(UpdateCheckWindowThreads, OffersWhatTheCheckFound) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    WindowScene scene(dir.path());

    // Only new1 is newer than the installed V5.5.400: the second number decides, 6 against 5,
    // whatever the third one is.
    scene.sources = Json::array({scene.http("new1", 1), scene.http("same", 2)});
    std::string offered;
    // Registered before the opening, as the first check may raise the dialog without any press.
    // The text it stores also serves as the signal the wait below looks for.
    test::when_open("update_available", [&](const std::string& top) {
      offered = tk_value({top + ".message", "cget", "-text"});
      // Answering no closes the dialog without starting an update, so the same scene can be used
      // for the next two openings.
      tcl_call({top + ".buttons.no", "invoke"});
    });
    open_update_check_window_func(app, scene.settings);
    checks.expect(test::pump_until([&] { return !offered.empty(); }), "the confirmation");
    checks.expect(offered.rfind("Источник new1\nДоступна версия: V5.6.0\n", 0) == 0, "for new1: " + offered);
    checks.expect(status_text() == "Доступно обновление: V5.6.0", "status " + status_text());
    checks.expect(test::pump_until(check_done), "the button back");
    checks.expect(log_line(1).find(" -> ⚠ Доступна новая версия") != std::string::npos, "line 1 " + log_line(1));

    std::string reason;
    // The reason is read before Escape, because the label goes away together with its dialog.
    test::when_open("source_selection", [&](const std::string& top) {
      reason = tk_value({top + ".list.source0.reason", "cget", "-text"});
      test::press(top, "Escape");
    });
    // Assigned after the check has ended; the reopened window reads it through the pointer stored
    // in the scene's settings.
    scene.sources = Json::array({scene.http("same", 1)});
    tcl_call({window_path() + ".buttons.close", "invoke"});
    open_update_check_window_func(app, scene.settings);
    checks.expect(test::pump_until(check_done), "the check of the one source ends");
    // An up-to-date source offers nothing by itself, so the choice expected here comes from this
    // press. Its reason text is what tells a forced offer from an ordinary one.
    tcl_call({window_path() + ".buttons.force", "invoke"});
    checks.expect(test::pump_until([&] { return !reason.empty(); }), "the forced choice");
    checks.expect(reason == "Принудительное обновление", "reason " + reason);

    std::vector<std::string> names;
    test::when_open("source_selection", [&](const std::string& top) {
      for (int i = 0; i < 2; ++i)
        names.push_back(tk_value({top + ".list.source" + std::to_string(i) + ".choice", "cget", "-text"}));
      test::press(top, "Escape");
    });
    // Both are newer than the installed version, so the choice dialog appears after the automatic
    // check and needs no forcing.
    scene.sources = Json::array({scene.http("new1", 1), scene.http("new2", 2)});
    tcl_call({window_path() + ".buttons.close", "invoke"});
    open_update_check_window_func(app, scene.settings);
    checks.expect(test::pump_until([&] { return names.size() == 2; }), "the choice between two");
    checks.expect(names == std::vector<std::string>({"Источник new1", "Источник new2"}), "both offered");
    checks.expect(status_text() == "Найдено 2 источников с обновлениями", "status " + status_text());
    checks.expect(tk_value({window_path() + ".status", "cget", "-fg"}) == "green", "green");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A signed release whose executable was changed after signing is refused:
// the installed program stays as it was, and the window says why once, in one
// box, with its stage on a failure and the check's status no longer offering
// the update.
TEST(UpdateCheckWindowThreads, RefusedUpdateSaysWhy) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    // This test keeps the logger, because the refusal is looked up in its analysis buffer at the
    // end.
    auto logger = test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    WindowScene scene(dir.path());
    scene.sources = Json::array({scene.tampered("bad", 1)});
    const fs::path installed = dir.path() / "install" / "QVT-Morvane";
    const std::string before = test::TempDir::read(installed);

    // Shared with the box answerer, which goes on recording while the test pumps the loop. It is
    // told to finish through *stop as the last step of the body.
    auto boxes = std::make_shared<std::vector<test::BoxSeen>>();
    auto stop = std::make_shared<bool>(false);
    test::answer_boxes(boxes, stop);
    test::when_open("update_available", [](const std::string& top) { tcl_call({top + ".buttons.yes", "invoke"}); });
    open_update_check_window_func(app, scene.settings);
    // Counts instead of merely finding, since a second failure box would be an error too; each
    // comparison adds 0 or 1.
    auto failure_boxes = [&] {
      int n = 0;
      for (const auto& box : *boxes) n += box.title == "Ошибка";
      return n;
    };
    checks.expect(test::pump_until([&] { return failure_boxes() > 0; }), "the failure box");
    // Lets work that is already posted run first, so a second failure box waiting in the queue
    // would be counted below.
    test::drain_posted();
    // Joins text and colour into one string, so a single wait covers both and a failed check
    // prints what was seen.
    auto stage = [&] {
      return tk_value({app.panel.wine_stage_label, "cget", "-text"}) + " | " +
             tk_value({app.panel.wine_stage_label, "cget", "-foreground"});
    };
    checks.expect(test::pump_until([&] { return stage() == "Ошибка обновления | red"; }), "the stage: " + stage());
    checks.expect(failure_boxes() == 1, "one failure box, not " + std::to_string(failure_boxes()));
    // The information box titled "Обновление" may or may not have been recorded by now, so it is
    // accepted but not required; any other title fails.
    for (const auto& box : *boxes) {
      if (box.title == "Ошибка")
        checks.expect(box.text == "Не удалось обновиться:\nОбновление отклонено: контрольная сумма QVT-Morvane-1-8 "
                                  "не совпадает с подписанным списком",
                      "the box says why: " + box.text);
      else
        checks.expect(box.title == "Обновление", "no other box: " + box.title + " " + box.text);
    }
    bool logged = false;
    for (const auto& line : logger->get_analysis_buffer())
      logged = logged || line.find("Обновление отклонено: контрольная сумма QVT-Morvane-1-8") != std::string::npos;
    checks.expect(logged, "the refusal is logged");
    // The comparison is by content, so even a replaced file with the same name and size would be
    // noticed.
    checks.expect(test::TempDir::read(installed) == before, "the installed program is unchanged");
    *stop = true;
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// With smbd: a refused login asks through the login dialog; a cancel, the
// right login on the second attempt, and an answer that comes too late.
TEST(UpdateCheckWindowThreads, SmbLoginThroughTheDialog) {
  QVT_XVFB_OR_SKIP(display);
  test::SmbTestServer smb;
  if (!smb.ok()) GTEST_SKIP() << "smbd test server unavailable: " << smb.error();
  test::SmbTestServer::NetnsScope in_ns(smb);
  ASSERT_TRUE(in_ns.ok());
  // The same version as the installed one, so a successful login ends in "Версия актуальна" and no
  // update dialog gets in the way.
  smb.put(smb.user_dir() / "rel/Version.txt", "APP_VERSION = V5.5.400\n");
  smb.put(smb.user_dir() / "rel/VurIvaviz/QVT-Morvane-1-8", "installed");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    WindowScene scene(dir.path());
    ::setenv("HOME", scene.home().c_str(), 1);
    ::unsetenv("SUDO_USER");
    // The parameters carry no login, so the first attempt is made without one and refused, which
    // is what brings up the dialog.
    scene.sources = Json::array({LoopbackDownloads::source(
        "smb", "smb", 1, {{"server", "127.0.0.1"}, {"share", "user"}, {"path", "rel"}})});
    const std::string refused = "Ошибка авторизации для Источник smb (попытка 1/3)";
    // The quick probe finds smbd's port open ("✓"); the refused login's "✗"
    // must be the row's last mark. The check's own threads pass the network
    // gate only once both probes of the first opening (at the open and at the
    // check's start) have ended, so their marks are posted before the check's.
    std::atomic<int> probes{0};
    scene.settings.dialogs.updater.download_settings.network_available = [&probes] {
      // The probe and the check's threads call the same function, and the thread name tells them
      // apart. A probe must be let through at once: if it waited below, it would wait for its own
      // end.
      if (current_thread_name() == PROBE_THREAD) {
        ++probes;
        return true;
      }
      // Both conditions are needed. A count of 1 means that the second probe has yet to start,
      // even if none is running at that moment, while a count of 2 shows only that both have
      // started, not that they have posted their marks. In later checks the count is already
      // reached, and just the running threads matter.
      test::wait_until([&] {
        const auto running = running_thread_names();
        return probes >= 2 && std::find(running.begin(), running.end(), PROBE_THREAD) == running.end();
      });
      return true;
    };

    std::string title, info;
    // Title and text are copied before the cancel, since the cancel takes the dialog's widgets
    // away.
    test::when_open("smb_auth", [&](const std::string& top) {
      title = tk_value({"wm", "title", top});
      info = tk_value({top + ".body.info", "cget", "-text"});
      tcl_call({top + ".body.buttons.cancel", "invoke"});
    });
    open_update_check_window_func(app, scene.settings);
    checks.expect(test::pump_until(check_done), "the cancelled check ends");
    checks.expect(title == "Аутентификация SMB - Источник smb" && info == "Источник: Источник smb\nПопытка 1 из 3",
                  "the dialog: " + title + " / " + info);
    checks.expect(contains_update_check_window(log_text(), refused), "the refusal line: " + log_text());
    checks.expect(contains_update_check_window(log_text(), "✗ Ввод учетных данных отменен для Источник smb"), "cancel line");
    checks.expect(row_label(0, "location", "-text").rfind("✗ ", 0) == 0 && row_label(0, "name", "-fg") == "gray" &&
                      row_label(0, "location", "-fg") == "gray",
                  "refused: ✗ and grey, " + row_label(0, "location", "-text"));

    test::when_open("smb_auth", [&](const std::string& top) {
      test::type_text(top + ".body.user.entry", test::SmbTestServer::USER);
      tcl_call({top + ".body.password.entry", "insert", "end", test::SmbTestServer::PASSWORD});
      tcl_call({top + ".body.buttons.ok", "invoke"});
    });
    // The window is still the one whose login was cancelled; the new check asks again, so a cancel
    // does not silence later checks.
    tcl_call({window_path() + ".buttons.check", "invoke"});
    checks.expect(test::pump_until(check_done), "the check with the login ends");
    checks.expect(contains_update_check_window(log_text(), "Повторная проверка Источник smb с новыми учетными данными..."), log_text());
    // The served version equals the installed one, so this status can be reached only after the
    // version file was read with the accepted login.
    checks.expect(status_text() == "Версия актуальна", "logged in on attempt 2: " + status_text());

    // Nobody answers in time; the late answer changes nothing.
    fs::remove(scene.home() / ".smbcredentials");
    tcl_call({window_path() + ".buttons.close", "invoke"});
    // Set before the window is reopened. The value only has to be short, because the handler below
    // does not answer until the check is over, however long that takes.
    scene.settings.login_wait_seconds = 0.3;
    std::string before;
    bool answered = false;
    test::when_open("smb_auth", [&](const std::string& top) {
      // Answered only once the check has given up waiting and ended.
      test::when(check_done, [&, top] {
        // Taken right before the late answer, so a difference found afterwards can come only from
        // that answer.
        before = log_text();
        tcl_call({top + ".body.user.entry", "insert", "end", test::SmbTestServer::USER});
        tcl_call({top + ".body.password.entry", "insert", "end", test::SmbTestServer::PASSWORD});
        tcl_call({top + ".body.buttons.ok", "invoke"});
        answered = true;
      });
    });
    open_update_check_window_func(app, scene.settings);
    checks.expect(test::pump_until([&] { return answered; }), "answered late");
    // Whatever the late answer may have posted runs here; without this, the comparison below could
    // pass before an unwanted line arrives.
    test::drain_posted();
    checks.expect(contains_update_check_window(before, "✗ Таймаут ввода учетных данных для Источник smb"), before);
    checks.expect(log_text() == before, "the late answer changed nothing: " + log_text());
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
