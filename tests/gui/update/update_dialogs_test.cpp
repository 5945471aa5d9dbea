/*
 * Opens the updater's dialogs for the SMB login, the source choice and the update confirmation,
 * and checks their texts, their key handling and what they return or start. A show function called
 * on the Tk thread comes back only when its dialog is closed, so a when_open handler registered
 * beforehand reads the widgets and closes the dialog, and the checks follow the return. After a
 * confirmed update, and in the component download, the work runs on a worker thread while the Tk
 * thread pumps until a box or a flag reports the end. The peers are a closed port or a local smbd.
 */
#include "gui/update/update_dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/state.h"
#include "core/download/downloader.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/apt/apt_kit.h"
#include "support/window/layout_judge.h"
#include "support/peers/loopback_ports.h"
#include "support/peers/loopback_downloads.h"
#include "support/peers/release_fixture.h"
#include "support/peers/smb_test_server.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"
#include "utils/credentials/smb_prompt.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

bool contains_update_dialogs(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Searches all lines buffered so far, and the tests never clear them between steps. A check that a
// text is absent therefore has to come before the step that logs it.
bool analysis_has(DualStreamLogger& logger, const std::string& text) {
  for (const auto& line : logger.get_analysis_buffer())
    if (contains_update_dialogs(line, text)) return true;
  return false;
}

// Keeps a missing value apart from an empty one in failure messages: null against a pair of
// quotes.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "null"; }

// Keys as typed: Return in the user field moves to the password field and
// Return there confirms; a blank field answers nothing in its place; Escape
// and the window's close cancel.
TEST(UpdateDialogs, SmbLoginByKeys) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    struct Case {
      const char* what;
      std::string user, password;  // typed into the fields
      const char* finish;          // "Return", "Escape" or "close"
      // nullopt stands for no answer at all, which the comparison treats as different from an
      // empty string.
      std::optional<std::string> want_user, want_password;
    };
    // The blank case keeps the password, so one empty field does not discard the other. The last
    // two type both fields and still expect nothing, which shows that leaving the dialog drops
    // what was entered.
    const Case cases[] = {
        {"both typed", "u", "p", "Return", "u", "p"},
        {"blank user", "", "p", "Return", std::nullopt, "p"},
        {"Escape", "u", "p", "Escape", std::nullopt, std::nullopt},
        {"closed", "u", "p", "close", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
      std::string title, info, focus_after_return, shown_password, problems;
      // Runs while the call below is blocked in the dialog, so it has to end by closing it. The
      // locals it fills are declared per case, so no value carries over from the previous one.
      test::when_open("smb_auth", [&](const std::string& top) {
        title = tk_value({"wm", "title", top});
        info = tk_value({top + ".body.info", "cget", "-text"});
        shown_password = tk_value({top + ".body.password.entry", "cget", "-show"});
        // The layout is judged while the dialog is on screen; after the return there would be no
        // widgets left to measure.
        for (const auto& p : test::judge_layout(top)) problems += p + "\n";
        const std::string user = top + ".body.user.entry", password = top + ".body.password.entry";
        test::type_text(user, c.user);
        // Pressed in the user field even when that is blank, so the focus has to move on
        // regardless of what was typed.
        test::press(user, "Return");
        focus_after_return = tk_value({"focus"});
        test::type_text(password, c.password);
        // "wm protocol" returns the command registered for the window manager's close button, and
        // running it takes the same route as a click there. Destroying the window directly would
        // bypass that handler.
        if (std::string(c.finish) == "close")
          tcl_call({tk_value({"wm", "protocol", top, "WM_DELETE_WINDOW"})});
        else
          test::press(password, c.finish);
      });
      // The 2 and 3 are the attempt and the limit, which the text shows as "Попытка 2 из 3".
      const SmbAuthDialogResult answer = show_smb_auth_dialog_func(app, ".", "Сервер обновлений", 2, 3);
      const std::string what = c.what;
      checks.expect(answer.user == c.want_user && answer.password == c.want_password,
                    what + ": " + show(answer.user) + ", " + show(answer.password));
      checks.expect(title == "Аутентификация SMB - Сервер обновлений", what + ": title " + title);
      checks.expect(info == "Источник: Сервер обновлений\nПопытка 2 из 3", what + ": " + info);
      // Only the tail of the focus path is compared, because the dialog's own path is known just
      // inside the handler.
      checks.expect(contains_update_dialogs(focus_after_return, ".body.password.entry"),
                    what + ": Return moves to the password, focus " + focus_after_return);
      checks.expect(shown_password == "*", what + ": the password shows stars");
      checks.expect(problems.empty(), what + ": layout\n" + problems);
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Builds an available record of 3000 bytes with local_size unset. needs_update and reason are
// taken as given and not checked against each other, so a caller has to pass a matching pair.
UpdateSourceInfo source(const std::string& id, bool needs_update, const std::string& reason) {
  UpdateSourceInfo info;
  info.id = id;
  info.name = "Источник " + id;
  info.description = "http://mirror-" + id + "/rel";
  info.available = true;
  info.version = "V5.6.0";
  info.build_time = "2026-06-01 12:00";
  info.file_size = 3000;
  info.needs_update = needs_update;
  info.update_reason = reason;
  return info;
}

// Three records: 390 high, the first selected, a reason line only where an
// update is needed, the size against the running executable; Return chooses,
// a close chooses nothing, and a parent that is gone refuses with a warning.
TEST(UpdateDialogs, SourceSelection) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    auto logger = test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    // The 1000 bytes give the size difference below: the record has 3000, and 2000 / 1024 is
    // 1.953125, shown as "+1.9531 KB". The full size, 3000 / 1024, appears as "2.93 KB".
    std::ofstream(dir.path() / "running", std::ios::binary) << std::string(1000, 'x');
    UpdateDialogSettings settings;
    settings.updater.current_path = dir.path() / "running";
    const std::vector<UpdateSourceInfo> records = {source("a", true, "new_version"),
                                                   source("b", true, "build_time_diff"), source("c", false, "none")};

    std::string geometry, chosen_var, reasons, info_a, problems;
    test::when_open("source_selection", [&](const std::string& top) {
      geometry = tk_value({"wm", "geometry", top});
      // Asks the radio button for the name of its variable, then reads that variable. It holds the
      // id of the selected record, so "a" means that the first one is selected before any key is
      // pressed.
      chosen_var = tk_value({"set", tk_value({top + ".list.source0.choice", "cget", "-variable"})});
      for (int i = 0; i < 3; ++i) {
        const std::string reason = top + ".list.source" + std::to_string(i) + ".reason";
        // The existence test comes first because a record without a needed update has no reason
        // label to query. "-" marks such a gap and "|" closes each entry, so three records give
        // three closed parts.
        reasons += tk_value({"winfo", "exists", reason}) == "1" ? tk_value({reason, "cget", "-text"}) : "-";
        reasons += "|";
      }
      info_a = tk_value({top + ".list.source0.info", "cget", "-text"});
      for (const auto& p : test::judge_layout(top)) problems += p + "\n";
      test::press(top, "Return");
    });
    const auto chosen = show_source_selection_dialog_func(app, ".", records, settings);
    // Nothing was clicked before Return, so the result can come only from the initial selection.
    checks.expect(chosen && chosen->id == "a", "Return chooses the preselected first record");
    // Tk appends the position to the size, as in "700x390+x+y", so just the beginning is compared.
    checks.expect(geometry.rfind("700x390", 0) == 0, "size " + geometry);
    checks.expect(chosen_var == "a", "first selected: " + chosen_var);
    checks.expect(reasons == "Новая версия|Новая сборка той же версии|-|", "reason lines " + reasons);
    checks.expect(info_a == "Версия: V5.6.0 | Сборка: 2026-06-01 12:00 | Размер: 2.93 KB (3 000) (+1.9531 KB)",
                  "info line " + info_a);
    checks.expect(problems.empty(), "layout\n" + problems);

    test::when_open("source_selection", [&](const std::string& top) {
      // Selects the third record before the close, so an empty result shows that even an explicit
      // selection is dropped without a confirmation.
      tcl_call({top + ".list.source2.choice", "invoke"});
      tcl_call({tk_value({"wm", "protocol", top, "WM_DELETE_WINDOW"})});
    });
    checks.expect(!show_source_selection_dialog_func(app, ".", records, settings), "a close chooses nothing");

    // Creating the window and destroying it gives a well-formed path that no longer exists, just
    // as when a parent is closed before its dialog is shown.
    tcl_call({"toplevel", ".gone"});
    tcl_call({"destroy", ".gone"});
    // No handler is registered here: the call has to return by itself without opening a dialog.
    checks.expect(!show_source_selection_dialog_func(app, ".gone", records, settings), "closed parent: nothing");
    checks.expect(analysis_has(*logger, "[WARNING] Окно выбора источника: родительское окно уже закрыто, показ отменён"),
                  "closed parent: the warning");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The confirmation's text, and what "Да" starts. The updater's source is
// unreachable, so the update fails after the settings were saved.
class UpdateConfirmation {
 public:
  // Members are set up before the body runs, so loopback_ can already hand out its download
  // settings. The installed file must exist too, since an update measures it.
  explicit UpdateConfirmation(const fs::path& dir) : dir_(dir), loopback_(dir / "net") {
    fs::create_directories(dir / "install");
    std::ofstream(dir / "install" / "QVT-Morvane", std::ios::binary) << "installed";
    sources_ = Json::array({test::LoopbackDownloads::http_source("main", 1, test::closed_port(), "/rel")});
    settings.updater.current_path = dir / "install" / "QVT-Morvane";
    settings.updater.install_binary_dir = dir / "install";
    settings.updater.detect_platform = [] { return std::optional<std::string>("1-8"); };
    settings.updater.download_settings = loopback_.settings();
    // The updater settings point into this object, so the scene has to outlive every updater built
    // from them.
    settings.updater.update_sources = &sources_;
    settings.updater.settings_path = (dir / ".settings.json").string();
    settings.version = "V5.5.400";
    settings.build_time = "2026-04-30 16:16";
    settings.start_delay_seconds = 0;
    // Bounds how long a confirmed update waits for the settings to be saved. ConfirmedUpdate has a
    // saver that blocks longer than this on purpose.
    settings.save_wait_seconds = 0.2;
  }

  // Builds a new updater on each call, with the same version and build time that the dialog
  // settings show as current.
  std::shared_ptr<SelfUpdater> updater() {
    return std::make_shared<SelfUpdater>("V5.5.400", "2026-04-30 16:16", std::nullopt, std::nullopt,
                                         settings.updater);
  }

  UpdateDialogSettings settings;

 private:
  fs::path dir_;
  test::LoopbackDownloads loopback_;
  Json sources_;
  test::TestReleaseTrust trust_;
};

TEST(UpdateDialogs, ConfirmationText) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    UpdateConfirmation scene(dir.path());
    UpdateSourceInfo same_size = source("a", true, "new_version");
    // Equal to the record's file_size of 3000, so the expected text gives the size without a
    // difference in brackets. The 9-byte installed file plays no part once the record has its own
    // local size.
    same_size.local_size = 3000;
    UpdateSourceInfo no_size = source("b", true, "new_version");
    // Without a size the whole line is left out of the text, not shown as zero.
    no_size.file_size.reset();
    UpdateSourceInfo smaller = source("c", true, "new_version");
    // 3000 - 4024 is -1024 bytes, exactly one KB less, hence "(-1.0000 KB)" after the size.
    smaller.local_size = 4024;
    struct Case {
      const char* what;
      std::optional<UpdateSourceInfo> record;
      std::string version, text;
    };
    // The last case has neither record nor version, so the lines describing the source drop out
    // and the text begins with the current version.
    const Case cases[] = {
        {"same size", same_size, "V5.6.0",
         "Источник a\nДоступна версия: V5.6.0\nСборка источника: 2026-06-01 12:00\n"
         "Текущая версия: V5.5.400 (2026-04-30 16:16)\nРазмер файла: 2.93 KB\n\nХотите обновиться сейчас?"},
        {"no size", no_size, "V5.6.0",
         "Источник b\nДоступна версия: V5.6.0\nСборка источника: 2026-06-01 12:00\n"
         "Текущая версия: V5.5.400 (2026-04-30 16:16)\n\nХотите обновиться сейчас?"},
        {"smaller", smaller, "V5.6.0",
         "Источник c\nДоступна версия: V5.6.0\nСборка источника: 2026-06-01 12:00\n"
         "Текущая версия: V5.5.400 (2026-04-30 16:16)\nРазмер файла: 2.93 KB (-1.0000 KB)\n\nХотите обновиться сейчас?"},
        {"no record, no version", std::nullopt, "",
         "Текущая версия: V5.5.400 (2026-04-30 16:16)\n\nХотите обновиться сейчас?"},
    };
    for (const auto& c : cases) {
      std::string text, title, geometry, problems;
      test::when_open("update_available", [&](const std::string& top) {
        text = tk_value({top + ".message", "cget", "-text"});
        title = tk_value({"wm", "title", top});
        geometry = tk_value({"winfo", "width", top});
        for (const auto& p : test::judge_layout(top)) problems += p + "\n";
        // Escape is sent to the yes button, so it has to work from there too. It closes the dialog
        // without starting an update, which lets all cases share one scene.
        test::press(top + ".buttons.yes", "Escape");
      });
      show_update_dialog_func(app, ".", scene.updater(), c.version, c.record, scene.settings);
      checks.expect(text == c.text, std::string(c.what) + ": " + text);
      checks.expect(title == "Обновление доступно", title);
      // winfo gives the real width in pixels, so this is a lower bound and a longer text may widen
      // the dialog.
      checks.expect(std::stoi(geometry) >= 460, std::string(c.what) + ": width " + geometry);
      checks.expect(problems.empty(), std::string(c.what) + ": layout\n" + problems);
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// "Да" while components are being installed starts nothing and says why.
// Idle, it saves the settings (a failing saver is logged, the others run, a
// saver that hangs is not waited for beyond the save wait) and reports the
// failed update, with why it failed, in a box; an error raised by the update
// shows its text.
TEST(UpdateDialogsThreads, ConfirmedUpdate) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    auto logger = test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    UpdateConfirmation scene(dir.path());
    const UpdateSourceInfo record = source("main", true, "new_version");
    // Shared with the box answerer, which keeps adding to the list until *stop is set on the last
    // line of the body.
    auto seen = std::make_shared<std::vector<test::BoxSeen>>();
    auto stop = std::make_shared<bool>(false);
    test::answer_boxes(seen, stop);
    auto yes = [](const std::string& top) { tcl_call({top + ".buttons.yes", "invoke"}); };

    // The state is process-wide and has to be set before the yes is pressed. The press is handled
    // inside the dialog call, so going back to idle right after that call does not lift the
    // refusal.
    set_process_state(ProcessState::installing);
    test::when_open("update_available", yes);
    show_update_dialog_func(app, ".", scene.updater(), "V5.6.0", record, scene.settings);
    set_process_state(ProcessState::idle);
    // The refusal box may still be queued when the dialog call returns, so posted work runs before
    // the boxes are counted.
    test::drain_posted();
    checks.expect(seen->size() == 1 && seen->front().title == "Предупреждение" &&
                      seen->front().text ==
                          "Обновление невозможно: выполняется установка компонентов. Повторите после завершения.",
                  "the refusal box");
    // This has to stand before the confirmed run below, which logs the same banner into the same
    // buffer.
    checks.expect(!analysis_has(*logger, "Обновление приложения"), "no task banner");
    // Emptied so that front and failure_box below look at boxes of the next step only.
    seen->clear();

    // Savers run on the Tk thread, the same one that reads the list later, so it needs no lock.
    // The throwing saver sits between two others and "b" comes after the slow one, so the full
    // list shows that neither stopped the rest.
    std::vector<std::string> saved;
    app._on_close_save_callbacks = {
        [&] { saved.push_back("a"); },
        [&] { throw std::runtime_error("диск полон"); },
        [&] {
          // Holds the Tk thread until the worker has stopped waiting for it.
          test::wait_until([&] { return analysis_has(*logger, "Начало обновления..."); });
          // Reached after the worker has logged the start of the update, which it does once the
          // 0.2 second save wait has run out. Had the worker waited for this saver, the two would
          // be waiting for each other.
          saved.push_back("slow");
        },
        [&] { saved.push_back("b"); },
    };
    test::when_open("update_available", yes);
    show_update_dialog_func(app, ".", scene.updater(), "V5.6.0", record, scene.settings);
    // The failure box may replace the information box while that is still up.
    auto failure_box = [&]() -> const test::BoxSeen* {
      // Returns a pointer into the vector, which a new box or a clear may invalidate, so callers
      // use it at once and do not keep it.
      for (const auto& box : *seen)
        if (box.title == "Ошибка") return &box;
      return nullptr;
    };
    checks.expect(test::pump_until([&] { return failure_box() != nullptr; }), "the failure box");
    // Checks the first box only: the information box when it was recorded, otherwise the failure
    // box that replaced it.
    checks.expect(seen->front().title == "Обновление" || seen->front().title == "Ошибка", "no other box");
    if (!seen->empty() && seen->front().title == "Обновление")
      checks.expect(seen->front().text ==
                        "Начинается обновление приложения. Окно закроется автоматически после завершения.",
                    "the information box");
    // The source is on a closed port, so no signed list can be fetched and the update is refused
    // for lack of one, before any file is replaced.
    checks.expect(failure_box() && failure_box()->text ==
                                       "Не удалось обновиться:\nОбновление отклонено: нет подписанного списка "
                                       "контрольных сумм",
                  "failure text: " + (failure_box() ? failure_box()->text : std::string()));
    // The failure box can appear while the slow saver's effects are already in: by now the Tk
    // thread has left the savers, so the list is complete and in registration order.
    checks.expect(saved == std::vector<std::string>({"a", "slow", "b"}), "every saver ran");
    checks.expect(analysis_has(*logger, "[WARNING] Ошибка сохранения настроек перед обновлением: диск полон"),
                  "the failing saver logged");
    checks.expect(analysis_has(*logger, "[UPDATER] Обновление приложения"), "the task banner");
    checks.expect(analysis_has(*logger, "Ошибка обновления"), "the failure logged");
    // Without this, the next wait would find the failure box of the previous run and end at once.
    seen->clear();

    // The running executable vanished: the update cannot measure it and raises.
    app._on_close_save_callbacks.clear();
    // Built while the executable still exists, so the removal below affects the update itself and
    // not the construction of the updater.
    auto updater = scene.updater();
    fs::remove(dir.path() / "install" / "QVT-Morvane");
    test::when_open("update_available", yes);
    show_update_dialog_func(app, ".", updater, "V5.6.0", std::nullopt, scene.settings);
    checks.expect(test::pump_until([&] { return failure_box() != nullptr; }), "the error box");
    // The box puts the reason on a line of its own under the heading, while the log keeps both on
    // one line; hence the different texts in these two checks.
    checks.expect(failure_box() && failure_box()->text.rfind("Ошибка обновления:\nНе удалось определить размер ", 0) == 0,
                  "the raised error's box: " + (failure_box() ? failure_box()->text : std::string()));
    checks.expect(analysis_has(*logger, "Ошибка обновления: Не удалось определить размер "), "the error logged");
    *stop = true;
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A component download whose SMB source refuses the anonymous login asks
// through the window's login dialog; the right login typed there fetches the
// file and is stored.
TEST(UpdateDialogsThreads, SmbLoginDialogServesComponentDownloads) {
  QVT_XVFB_OR_SKIP(display);
  test::SmbTestServer smb;
  if (!smb.ok()) GTEST_SKIP() << "smbd test server unavailable: " << smb.error();
  test::SmbTestServer::NetnsScope in_ns(smb);
  ASSERT_TRUE(in_ns.ok());
  smb.put(smb.user_dir() / "dist/f.tgz", "user share file");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    test::LoopbackDownloads net(dir.path() / "net");
    net.globals = Json::array({{{"id", "smb_main"},
                                {"name", "SMB user"},
                                {"type", "smb"},
                                {"priority", 1},
                                {"params", {{"server", "127.0.0.1"}, {"share", "user"}, {"path", "dist"}}}}});
    // A declined dialog is remembered outside this test's own objects, so it is reset first to let
    // the refused login raise one.
    reset_smb_auth_dialog_declined();
    std::string info;
    test::when_open("smb_auth", [&](const std::string& top) {
      info = tk_value({top + ".body.info", "cget", "-text"});
      test::type_text(top + ".body.user.entry", test::SmbTestServer::USER);
      tcl_call({top + ".body.password.entry", "insert", "end", test::SmbTestServer::PASSWORD});
      // Return in the password field confirms, the same route that SmbLoginByKeys covers for the
      // dialog on its own.
      test::press(top + ".body.password.entry", "Return");
    });
    // fetched is a plain object: the worker writes it before setting done, and this thread reads
    // it after the join. Only the flag is touched by both at the same time, so only the flag is
    // atomic.
    std::atomic<bool> done{false};
    ComponentDownloadResult fetched;
    // The download blocks until the login is answered, and the dialog needs a running Tk loop. Run
    // on this thread, it would hold up the very loop that has to show the dialog.
    std::thread worker([&] {
      UniversalDownloader downloader(net.settings());
      fetched = download_component_with_smb_gui(downloader, Json{{"file_name", "f.tgz"}}, "tovrix",
                                                dir.path() / "out/f.tgz", nullptr, std::nullopt, net.hooks());
      // Set last, once the result has been assigned, because it ends the pumping.
      done = true;
    });
    checks.expect(test::pump_until([&] { return done.load(); }), "the download ends");
    worker.join();
    // The content is compared too, so a file that was created but holds something else does not
    // pass.
    checks.expect(fetched.ok && fetched.path && test::TempDir::read(*fetched.path) == "user share file",
                  "fetched with the typed login");
    // The dialog shows a general name for the source here, not the "SMB user" configured above.
    checks.expect(info == "Источник: SMB источник\nПопытка 1 из 3", "the first dialog: " + info);
    // Asked with a path other than the downloaded one, x in place of user/dist, so the login has
    // to be found by its server and not by the exact location.
    const auto stored = net.store.get_credentials_for_source("smb://127.0.0.1/x");
    checks.expect(stored && stored->username.value_or("") == test::SmbTestServer::USER, "the login stored");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
