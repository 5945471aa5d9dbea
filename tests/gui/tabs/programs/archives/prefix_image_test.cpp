// The prefix image from the Programs tab on a real window, with the real
// Wine-environment handler (its pauses skipped). In the system sandbox, for
// the test user: the fake Wine's wineboot makes the prefix through the
// handler, then images at level 6 and 0 are written to the catalog archive's
// path and the file manager opens their folder as that user; a Cancel pressed
// while tar packs, and a pack that fails, each over an existing image that
// must stay as it was. Outside it: the refusals and their boxes, the dialog
// closed, and the error step's cut texts.
#include "gui/tabs/programs/archives/prefix_image.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/archives/create_button.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "handlers/wine/wine_environment_handler.h"
#include "support/window/app_window.h"
#include "support/machine/fake_wine.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"
#include "core/text/text_format.h"
#include "utils/components/component_utils.h"
#include "utils/kits/tar/tar_stream.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

// Drives making an archive image of a Wine prefix end to end: a catalog is built over a temporary
// folder, a real window is opened on it, a row is selected, and the action is called as its button
// would call it. Helpers arm answers for the dialog and the message boxes before the action
// starts, because the action opens them itself. The tests then pump the UI until the process state
// is idle and a box was seen, and compare stage line, box, file and folder. The process state,
// cancel flag and catalog tables are global, so runs inside the sandbox reset the first two at the
// end.
void write(const fs::path& file, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  fs::permissions(file, perms);
}

// A file that can't be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds a record that counts as installed as long as `ok` exists in `dir`. The id doubles as the
// name, so the box texts can be matched by id.
Json prefix_record(const std::string& id, const fs::path& dir, Json extra) {
  Json record = {{"id", id}, {"name", id}, {"category", "wine_environment"}, {"check_paths", {(dir / "ok").string()}}};
  // Keys in `extra` win over the common ones set above.
  record.update(extra);
  return record;
}

// An initialised prefix with its image id; records for each refusal; one
// prefix not installed.
void load_image_catalog(const fs::path& dir) {
  // One marker file serves all these records, so a refusal of any record but "gone" must come from
  // its own missing piece and not from the installed check.
  write(dir / "ok", "x");
  write(dir / "prefix/system.reg", "WINE REGISTRY Version 2");
  write(dir / "prefix/user.reg", "WINE REGISTRY Version 2");
  write(dir / "prefix/drive_c/windows/system32/kernel32.dll", std::string(64 * 1024, 'k'));
  // The folder exists but holds no registry files, so "no_reg" gets past the folder check and
  // stops at the next one.
  fs::create_directories(dir / "bare");
  const std::string prefix = (dir / "prefix").string();
  Json components = Json::array();
  components.push_back(prefix_record("pfx", dir, {{"wineprefix_path", prefix}, {"full_prefix_archive_id", "img"}}));
  components.push_back(prefix_record("no_path", dir, {{"full_prefix_archive_id", "img"}}));
  // `none` is never created, which separates "path set but absent" from "no path set" in the
  // record before.
  components.push_back(prefix_record("no_folder", dir, {{"wineprefix_path", (dir / "none").string()},
                                                        {"full_prefix_archive_id", "img"}}));
  components.push_back(prefix_record("no_reg", dir, {{"wineprefix_path", (dir / "bare").string()},
                                                     {"full_prefix_archive_id", "img"}}));
  components.push_back(prefix_record("no_id", dir, {{"wineprefix_path", prefix}}));
  // The id is set but no archive below carries it, so the failure comes from the path lookup, not
  // from a missing key as with "no_id".
  components.push_back(prefix_record("ghost_id", dir, {{"wineprefix_path", prefix}, {"full_prefix_archive_id", "ghost"}}));
  // Complete in every other respect: only the changed check path keeps this one from being imaged.
  Json gone = prefix_record("gone", dir, {{"wineprefix_path", prefix}, {"full_prefix_archive_id", "img"}});
  gone["check_paths"] = {(dir / "missing").string()};
  components.push_back(gone);
  // The `Images` folder is not created here; the refusal test relies on that when it checks that
  // no image appeared. The path must stay equal to the fixture's `image()`.
  Json archives = Json::array(
      {{{"id", "img"}, {"always_visible", true}, {"local_path", (dir / "Images/pfx.tar.gz").string()}}});
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

// In the sandbox: the prefix "~/pfx" of the test user, made by the fake
// Wine's wineboot, with its image id; the fake Wine as its Wine.
void load_user_catalog(const fs::path& dir) {
  Json wine = {{"id", "wine"}, {"category", "wine_packages"},
               {"path", (fs::path(test::FAKE_WINE_DIR) / "bin/wine").string()}};
  // The path is given with "~" on purpose: the process runs as root, yet the expected prefix lies
  // in the test user's home, as the wineboot record checked in `with_user_prefix` shows. The
  // installed state comes from the prefix itself here, not from a marker file.
  Json prefix = {{"id", "pfx"}, {"name", "pfx"}, {"category", "wine_environment"}, {"check_method", "wineprefix"},
                 {"dependencies", {"wine"}}, {"wineprefix_path", "~/pfx"}, {"full_prefix_archive_id", "img"}};
  Json archives = Json::array(
      {{{"id", "img"}, {"always_visible", true}, {"local_path", (dir / "Images/pfx.tar.gz").string()}}});
  build_catalog_tables(Json{{"components", {wine, prefix}}, {"archives", archives}}, std::nullopt);
}

// Keeps the window and what it uses alive together. Members are destroyed in reverse order, so the
// logger, declared first, outlives the application; keep it first.
struct ImageWindow {
  std::shared_ptr<DualStreamLogger> logger;
  std::unique_ptr<Application> app;
  std::shared_ptr<WineEnvironmentHandler> handler;
};

// The window with a Wine-environment handler whose fixed pauses are skipped.
ImageWindow open_image_window(const fs::path& dir, void (*catalog)(const fs::path&) = load_image_catalog) {
  // The order matters: the logger and the catalog tables are in place before the application is
  // built, and the handler is installed before the status refresh at the end.
  ImageWindow w;
  w.logger = test::start_window_logger(dir);
  catalog(dir);
  ApplicationOptions options = test::window_options_in(dir);
  options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  w.app = std::make_unique<Application>(std::move(options));
  HandlerOptions handler_options;
  // Keeps the handler's directory inside the test's own temporary folder.
  handler_options.kelmora_dir = (dir / "Kelmora").string();
  WineEnvironmentTimings timings;
  timings.sleep = [](std::chrono::milliseconds) {};
  w.handler = std::make_shared<WineEnvironmentHandler>(handler_options, timings);
  // Replaces the whole table, so Wine environments are the one category with a handler in these
  // tests.
  w.app->component_handlers = ComponentHandlerTable({{"wine_environment", w.handler}});
  // Refreshes the tab once the test's handler is in place, so the rows don't keep a state worked
  // out without it.
  _update_wine_status(*w.app->wine_tab);
  return w;
}

std::string stage_prefix_image(Application& app) { return tk_value({app.panel.wine_stage_label, "cget", "-text"}); }
std::string stage_colour_prefix_image(Application& app) { return tk_value({app.panel.wine_stage_label, "cget", "-foreground"}); }

// The stage line ends as `line`: the panel has drawn the report's own stage
// over it once, and the result step's line came back after that.
bool settles_on(Application& app, const std::string& report_stage, const std::string& line) {
  // Sticky: once the report's stage was seen it stays true. Without it, a result line drawn before
  // the report would pass at once, though the report is still to overwrite it. The sequence "Образ
  // создан: pfx.tar.gz (...)", "Образ создан", then the long line again returns true only at the
  // third step. Equality is needed, since the short text is a prefix of the long one.
  bool drawn = false;
  return test::pump_until([&] {
    drawn = drawn || stage_prefix_image(app) == report_stage;
    return drawn && stage_prefix_image(app) == line;
  });
}

// Drains the posted work before returning, so callers act on a window that has caught up with the
// new selection.
void select_image_cell(Application& app, const std::string& cell) {
  tcl_call({app.wine_tab->tree, "selection", "set", cell});
  test::drain_posted();
}

// Answers the compression dialog: a level and "Создать", or the close button.
void answer_dialog(std::optional<int> level) {
  // Only arms the answer, so call it before the action that opens the dialog. The level is
  // captured by value because the callback runs after this function has returned.
  test::when_open("archive_compression", [level](const std::string& top) {
    if (!level) {
      // Asks the window for its close handler and runs it, which takes the same path as the title
      // bar's button without needing a window manager.
      tcl_call({tk_value({"wm", "protocol", top, "WM_DELETE_WINDOW"})});
      return;
    }
    // Sets the scale directly and then presses the button, so the level goes through the dialog's
    // own reading of its widgets.
    tcl_call({top + ".body.compression.row.scale", "set", std::to_string(*level)});
    tcl_call({top + ".body.buttons.create", "invoke"});
  });
}

// Answers and records message boxes for as long as the object lives. Create it before the box can
// open, and use a fresh one for each run so that `seen` starts empty. Both fields are shared
// pointers because the answerer holds them too and may look at them after this object is gone; the
// destructor raises `stop` to end it.
struct ImageBoxes {
  std::shared_ptr<std::vector<test::BoxSeen>> seen = std::make_shared<std::vector<test::BoxSeen>>();
  std::shared_ptr<bool> stop = std::make_shared<bool>(false);
  ImageBoxes() { test::answer_boxes(seen, stop); }
  ~ImageBoxes() { *stop = true; }
  std::string last() const { return seen->empty() ? "<none>" : seen->back().title + ": " + seen->back().text; }
};

// A file that can't be read also gives false, so false alone doesn't prove a good plain tar. The
// level 0 run therefore lists the archive as well.
bool gzip_file(const fs::path& path) {
  std::string error;
  auto gz = sniff_gzip(path.string(), error);
  return gz && *gz;
}

// Looks for ".tmp-" anywhere in a name. A folder that can't be opened yields no entries and so
// gives true; callers check the image itself separately.
bool no_partial_file(const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) return false;
  return true;
}

class PrefixImageWindow : public testing::Test {
 protected:
  void SetUp() override {
    // Wine's tools and the file manager as recording stand-ins.
    write(dir_.path() / "bin/wineserver", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
    write(dir_.path() / "bin/wine", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
  }
  // Must match the `local_path` that both catalogs give the archive "img".
  fs::path image() const { return dir_.path() / "Images/pfx.tar.gz"; }
  std::string path_env() const { return (dir_.path() / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"; }

  // Runs `body` as root in the sandbox for the test user (SUDO_USER), with a
  // window whose prefix the fake Wine's wineboot has just made through the
  // handler, and a file manager where sudo finds it that records who opened what.
  void with_user_prefix(const test::XvfbDisplay& display, const std::function<void(ChildChecks&, Application&)>& body) {
    test::SandboxOptions options;
    options.share = {dir_.path().string()};
    options.create_test_user = true;
    options.env["DISPLAY"] = display.display();
    options.env["QVT_UI_VARIANT"] = "full";
    options.env["PATH"] = path_env();
    options.env["SUDO_USER"] = test::TEST_USER;
    options.timeout = std::chrono::minutes(10);
    // The body runs in a child, where gtest's expectations would not reach the parent. Failures
    // are gathered in `checks`, returned as the exit code, and turned into one expectation with
    // the child's output at the end.
    auto result = test::run_in_sandbox(
        [&]() -> int {
          ChildChecks checks;
          std::string error;
          if (!checks.expect(tcl_init(&error), "Tcl: " + error)) return checks.exit_code();
          set_toolkit_loaded(true);
          // The script writes to a temporary name and then renames it, so a test waiting for the
          // file to appear never reads half a line. Mode 0755 lets the test user run a script that
          // root wrote.
          write("/usr/local/bin/fly-fm",
                "#!/bin/sh\nprintf '%s %s\\n' \"$(id -un)\" \"$1\" > " + OPENED + ".tmp\nmv " + OPENED + ".tmp " +
                    OPENED + "\n",
                fs::perms(0755));
          // Comes before the window is opened and the handler used, since the catalog already
          // points at this Wine.
          test::install_fake_wine("ok\n");
          ImageWindow w = open_image_window(dir_.path(), load_user_catalog);
          const passwd* user = ::getpwnam(test::TEST_USER);
          if (!checks.expect(user != nullptr, "the test user")) return checks.exit_code();
          const std::string prefix = std::string(user->pw_dir) + "/pfx";
          // Installs through the handler directly, not through the window, so the prefix is ready
          // before the body starts.
          checks.expect(w.handler->install("pfx", *get_component_data("pfx")), "the handler made the prefix");
          const std::string calls = read(fs::path(test::FAKE_WINE_DIR) / "calls");
          // Compares the whole record, not a part of it: a second wineboot run would add to the
          // file and fail here, as would a run under root or on another path.
          checks.expect(calls == "1|" + std::string(test::TEST_USER) + "|" + prefix + "|--init|0\n",
                        "wineboot ran once, as the user: " + calls);
          // The window was opened before the prefix existed, so its status must be worked out
          // again before the body selects the row.
          _update_wine_status(*w.app->wine_tab);
          body(checks, *w.app);
          // Both values are global, so they are put back whatever state the body left them in.
          set_cancel_operation(false);
          set_process_state(ProcessState::idle);
          return checks.exit_code();
        },
        options);
    EXPECT_EQ(result.exit_code, 0) << result.all();
  }

  static inline const std::string OPENED = "/tmp/fly-fm-opened";
  test::TempDir dir_;
};

TEST_F(PrefixImageWindow, ImagesAtLevelSixAndZero) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  with_user_prefix(display, [&](ChildChecks& checks, Application& app) {
    select_image_cell(app, "pfx");
    _update_create_template_button_state(*app.wine_tab);
    checks.expect(tk_value({app.wine_tab->create_template_button, "cget", "-state"}) == "normal", "button on");
    // Level 6 must give a gzip file and level 0 a plain tar, under the same .tar.gz name. The
    // second pass also writes over the first one's image.
    for (int level : {6, 0}) {
      const std::string what = "level " + std::to_string(level);
      // Without this the second pass would find the first pass's record and not notice that the
      // folder was never opened again.
      fs::remove(OPENED);
      ImageBoxes boxes;
      answer_dialog(level);
      create_template_or_archive_from_selected(*app.wine_tab);
      // The call returns once the dialog is answered, with packing still to finish; that is why
      // the busy state and the disabled button can be seen here.
      checks.expect(get_process_state() == ProcessState::installing, what + ": installing");
      checks.expect(tk_value({app.wine_tab->create_template_button, "cget", "-state"}) == "disabled", what + ": button off");
      // Waits for both, as the idle state and the box need not arrive in the same step.
      checks.expect(test::pump_until([&] { return get_process_state() == ProcessState::idle && !boxes.seen->empty(); }),
                    what + ": done");
      const auto size = fs::file_size(image());
      checks.expect(gzip_file(image()) == (level != 0), what + ": format");
      // GNU tar detects compression by itself when listing, so one command serves both levels. The
      // verbose form prints links as "name -> target", which shows that `z:` was stored as a link
      // and not followed into the root folder.
      const auto listing = test::run_subprocess({"tar", "-tvf", image().string()});
      checks.expect(listing.out.find("./system.reg\n") != std::string::npos &&
                        listing.out.find("./dosdevices/z: -> /\n") != std::string::npos,
                    what + ": the prefix wineboot made: " + listing.all());
      // `rfind` with position 0 is a "starts with" test: the box may say more after the path.
      checks.expect(boxes.last().rfind("Успешно: Образ Wine-префикса успешно создан:\n" + image().string(), 0) == 0,
                    what + ": box " + boxes.last());
      const std::string line = "Образ создан: pfx.tar.gz (" + format_size(static_cast<long long>(size), "ru") + ")";
      checks.expect(settles_on(app, "Образ создан", line) && stage_colour_prefix_image(app) == "green",
                    what + ": stage " + stage_prefix_image(app) + " " + stage_colour_prefix_image(app));
      checks.expect(test::pump_until([&] {
                      return tk_value({app.wine_tab->tree, "set", "archive:img", "status"}) == "[OK]";
                    }),
                    what + ": row");
      // The file manager is a separate process and may finish later than the box, so its record is
      // waited for. The line holds the user name and the folder, which proves both at once.
      checks.expect(test::wait_until([&] { return fs::exists(OPENED); }) &&
                        read(OPENED) == std::string(test::TEST_USER) + " " + image().parent_path().string() + "\n",
                    what + ": the file manager, as the user, on " + read(OPENED));
      checks.expect(size > 0 && no_partial_file(image().parent_path()), what + ": one file");
      checks.expect(tk_value({app.wine_tab->create_template_button, "cget", "-state"}) == "normal", what + ": button back");
    }
  });
}

TEST_F(PrefixImageWindow, RefusalsChangeNothing) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::ScopedEnv path("PATH", path_env());
    ImageWindow w = open_image_window(dir_.path());
    Application& app = *w.app;
    const std::string prefix = (dir_.path() / "prefix").string();
    struct Case {
      std::string cell, box, stage;
    };
    // Each record fails at a different check. An empty `stage` means that the refusal shows just a
    // box and leaves the stage line alone.
    const Case cases[] = {
        {"gone", "Предупреждение: Компонент 'gone' не установлен.\nСтатус: [---]\n\nСначала установите компонент, затем "
                 "создайте образ.",
         "Компонент 'gone' не установлен. Сначала установите его."},
        {"no_path", "Ошибка: В конфигурации компонента no_path не задан wineprefix_path.", ""},
        {"no_folder", "Ошибка: Wine-префикс не найден:\n" + (dir_.path() / "none").string(),
         "Wine-префикс не найден: " + (dir_.path() / "none").string()},
        {"no_reg", "Ошибка: Wine-префикс не инициализирован:\n" + (dir_.path() / "bare").string(),
         "Wine-префикс не инициализирован"},
        {"no_id", "Ошибка: Для компонента 'no_id' не задан full_prefix_archive_id в каталоге.", ""},
        {"ghost_id", "Ошибка: Не удалось определить путь архива 'ghost': Архив не найден в каталоге", ""},
    };
    for (const auto& c : cases) {
      // Cleared for each case, so an expected empty stage proves that nothing was written and
      // isn't mistaken for the text of the case before.
      tcl_call({app.panel.wine_stage_label, "configure", "-text", ""});
      ImageBoxes boxes;
      select_image_cell(app, c.cell);
      create_wineprefix_template_from_selected(*app.wine_tab);
      checks.expect(boxes.seen->size() == 1 && boxes.last() == c.box, c.cell + ": " + boxes.last());
      checks.expect(stage_prefix_image(app) == c.stage, c.cell + ": stage " + stage_prefix_image(app));
      // Also checks that the compression dialog isn't open: a refusal must come before the user is
      // asked for a level.
      checks.expect(get_process_state() == ProcessState::idle && test::mapped_toplevel("archive_compression").empty(),
                    c.cell + ": nothing started");
    }
    // The dialog closed: a grey line, nothing else.
    select_image_cell(app, "pfx");
    answer_dialog(std::nullopt);
    create_wineprefix_template_from_selected(*app.wine_tab);
    checks.expect(stage_prefix_image(app) == "Создание образа отменено" && stage_colour_prefix_image(app) == "gray", "closed: " + stage_prefix_image(app));
    checks.expect(get_process_state() == ProcessState::idle && !fs::exists(image()), "closed: nothing started");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Over an image made earlier: "Отменить" pressed and answered while tar
// packs, then a tar that fails. Each time the old image stays byte for byte
// and nothing is left beside it.
TEST_F(PrefixImageWindow, CancelAndFailureKeepTheOldImage) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  // Opening a fifo for reading blocks until someone opens it for writing. No one does in this
  // test, so the packing tar can't finish before the cancel arrives, however fast the machine is.
  const fs::path fifo = dir_.path() / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path started = dir_.path() / "tar-started";
  // Packing waits on the fifo (until the cancel ends it); listing works.
  write(dir_.path() / "bin/tar",
        "#!/bin/sh\ncase \"$1\" in -t*) exec /bin/tar \"$@\";; esac\n"
        "if [ -e '" + (dir_.path() / "fail").string() + "' ]; then echo broken >&2; exit 2; fi\n"
        "touch '" + started.string() + "'\nread x < '" + fifo.string() + "'\nexec /bin/tar \"$@\"\n",
        fs::perms::owner_all);
  with_user_prefix(display, [&](ChildChecks& checks, Application& app) {
    // Not a real archive, just known bytes: any write to the final path would show up in the
    // comparison.
    write(image(), "the old image");
    select_image_cell(app, "pfx");
    for (const char* how : {"cancel", "failure"}) {
      const std::string what = how;
      if (what == "failure") write(dir_.path() / "fail", "");
      // The result's box is answered by `boxes`; the Cancel question (yes/no) before it by its own answerer.
      std::unique_ptr<ImageBoxes> boxes;
      // Stays null through the start of the cancel pass, or it would compete with the answerer for
      // the yes/no question. It is set on both paths before the wait below reads it.
      if (what != "cancel") boxes = std::make_unique<ImageBoxes>();
      answer_dialog(6);
      set_cancel_operation(true);  // left from before: the new request clears it
      create_wineprefix_template_from_selected(*app.wine_tab);
      checks.expect(!get_cancel_operation(), what + ": the request cleared the flag");
      if (what == "cancel") {
        // Cancelling earlier could end the operation before tar ran, and the test would no longer
        // cover stopping a running pack.
        checks.expect(test::pump_until([&] { return fs::exists(started); }), "tar started");
        checks.expect(tk_value({app.wine_tab->cancel_operation_button, "cget", "-state"}) == "normal", "Cancel on");
        // Armed before the click, because the click opens the question and the checks that follow
        // expect it to be answered already.
        auto question = test::answer_boxes_in_order({"yes"});
        test::click(app.wine_tab->cancel_operation_button);
        checks.expect(question->size() == 1 && (*question)[0].title == "Подтверждение отмены", "the question");
        checks.expect(get_cancel_operation(), "the cancel flag");
        boxes = std::make_unique<ImageBoxes>();
      }
      checks.expect(test::pump_until([&] { return get_process_state() == ProcessState::idle && !boxes->seen->empty(); }),
                    what + ": ends");
      // A cancel and a failed tar end in the same box and the same stage line, so one set of
      // checks serves both passes.
      checks.expect(boxes->last() == "Ошибка: Не удалось создать образ Wine-префикса", what + ": " + boxes->last());
      checks.expect(settles_on(app, "Ошибка создания образа", "Не удалось создать образ"), what + ": stage " + stage_prefix_image(app));
      checks.expect(read(image()) == "the old image", what + ": old image kept");
      checks.expect(no_partial_file(image().parent_path()), what + ": no partial file");
      set_cancel_operation(false);
    }
  });
}

TEST_F(PrefixImageWindow, ErrorTextsAreCut) {
  QVT_XVFB_OR_SKIP(display);
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    ImageWindow w = open_image_window(dir_.path());
    Application& app = *w.app;
    std::string error;
    // Builds 120 letters, one-byte "z" and two-byte "ж" in turn, 180 bytes in all. A cut counted
    // in bytes would show: 50 bytes are 16 pairs (48), a "z", and half of a "ж".
    for (int i = 0; i < 120; ++i) error += i % 2 ? "ж" : "z";
    ImageBoxes boxes;
    // The report's details show on the OS-update tab's detail line while that tab is shown.
    tcl_call({app.notebook, "select", app.frame_of(TAB_MAIN)});
    // Set to busy first, so the idle state checked after the call can only come from the error
    // step.
    set_process_state(ProcessState::installing);
    _on_wineprefix_template_error(*app.wine_tab, error, "pfx");
    checks.expect(get_process_state() == ProcessState::idle, "idle");
    // The box carries the full text; only the stage line and the report are shortened.
    checks.expect(boxes.last() == "Ошибка: Ошибка при создании образа:\n" + error, "box " + boxes.last());
    const std::string head50 = error.substr(0, 75);  // 25 one-byte and 25 two-byte letters
    checks.expect(settles_on(app, "Ошибка создания образа", "Ошибка создания образа: " + head50 + "..."),
                  "stage " + stage_prefix_image(app));
    // 100 letters are 50 of one byte and 50 of two, so 150 bytes. This cut has no dots after it,
    // unlike the 50-letter one on the stage line.
    const std::string head100 = error.substr(0, 150);
    checks.expect(test::pump_until([&] {
                    return tk_value({app.os_update_tab->detail_label, "cget", "-text"}) == "Ошибка: " + head100;
                  }),
                  "report " + tk_value({app.os_update_tab->detail_label, "cget", "-text"}));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
