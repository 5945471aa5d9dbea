// The component archive build on a real window: the refusals and the
// unconfirmed dialog change nothing; in the system sandbox, as root for the
// test user, the real tar reads the user's prefix as that user, the archive
// ends up the user's, a drive link turned to a root-only folder packs nothing
// from there, and a failed or cancelled rebuild keeps the archive that was
// there. While tar runs, the window's stage line counts the packed files up
// (tar held at chosen files), and the success redraws the component's row and
// its archive's row.
#include "gui/tabs/programs/archives/component_archive.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/proc_info.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/archives/component_archive_build.h"
#include "gui/tabs/programs/flows/flow_shared.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/window/configure_log.h"
#include "support/process/open_gate.h"
#include "support/fakes/progress_fakes.h"
#include "support/machine/sandbox.h"
#include "support/files/scoped_env.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"
#include "support/process/wait.h"
#include "support/window/wine_flow_window.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

std::string stage(Application& app) { return tk_value({app.panel.wine_stage_label, "cget", "-text"}); }
std::string stage_colour(Application& app) { return tk_value({app.panel.wine_stage_label, "cget", "-foreground"}); }

Json component(const fs::path& prefix, const std::vector<std::string>& include,
               const std::vector<std::string>& exclude = {}) {
  return {{"id", "app"},
          {"name", "Программа"},
          {"wineprefix_path", prefix.string()},
          {"archive_id", "app_archive"},
          {"local_archive_prepare_enabled", true},
          {"local_archive_include_paths", include},
          {"local_archive_exclude_paths", exclude}};
}

void load_archive_catalog(const Json& record, const fs::path& archive) {
  build_catalog_tables(Json{{"components", Json::array({record})},
                            {"archives", Json::array({{{"id", "app_archive"},
                                                       {"always_visible", true},
                                                       {"local_path", archive.string()}}})}},
                       std::nullopt);
}

// Message boxes are recorded and answered as they come: "yes" where a box
// asks, else "ok".
struct ArchiveBoxes {
  std::shared_ptr<std::vector<test::BoxSeen>> seen = std::make_shared<std::vector<test::BoxSeen>>();
  std::shared_ptr<bool> stop = std::make_shared<bool>(false);
  ArchiveBoxes() {
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [seen = seen, stop = stop, poll] {
      if (*stop) return;
      const std::string box = test::mapped_toplevel("__tk__messagebox");
      if (!box.empty()) {
        seen->push_back({box, tk_value({"wm", "title", box}), tk_value({box + ".msg", "cget", "-text"})});
        tcl_call({box + (tk_value({"winfo", "exists", box + ".yes"}) == "1" ? ".yes" : ".ok"), "invoke"});
      }
      ui_after(20, [poll] { (*poll)(); });
    };
    ui_after(20, [poll] { (*poll)(); });
  }
  ~ArchiveBoxes() { *stop = true; }
  std::string last() const { return seen->empty() ? "<none>" : seen->back().title + ": " + seen->back().text; }
};

// The progress reports go to a manager without a window: the panel's own
// refresh, which follows a report by up to 0.2 s, would otherwise write its
// stage into the same label the flow's steps write theirs.
void quiet_progress_panel() { set_global_progress_manager(std::make_shared<UniversalProgressManager>()); }

ComponentArchiveSeams at_level(std::optional<int> level) {
  ComponentArchiveSeams seams;
  seams.ask_level = [level](WineTab&, int default_level) { return level; };
  return seams;
}

// The checks before the build, an unconfirmed dialog, and a build whose
// patterns match nothing: boxes with the texts, the state left alone (or
// back to idle), no archive file.
TEST(WineComponentArchive, RefusalsAndNothingToPack) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  dir.write("prefix/drive_c/App/a.txt", "a");
  fs::create_directories(prefix / "dosdevices");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
  const fs::path archive = dir.path() / "Kelmora/app.tar.gz";
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::ScopedEnv tmpdir("TMPDIR", (dir.path() / "tmp").string());
    test::ScopedEnv sudo_user("SUDO_USER", std::nullopt);
    fs::create_directories(dir.path() / "tmp");
    test::start_window_logger(dir.path());
    load_archive_catalog(component(prefix, {"drive_c/App/**"}), archive);
    ApplicationOptions options = test::window_options_in(dir.path());
    options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
    Application app(std::move(options));
    quiet_progress_panel();
    ArchiveBoxes boxes;
    int asked = 0;
    ComponentArchiveSeams seams;
    seams.ask_level = [&](WineTab&, int default_level) {
      ++asked;
      checks.expect(default_level == 0, "the default level is 0");
      return std::optional<int>();
    };
    struct Case {
      const char* what;
      Json record;
      std::string box;
    };
    Json no_name = component(prefix, {"x"});
    no_name.erase("name");
    no_name["archive_id"] = "  ";
    Json unknown_archive = component(prefix, {"x"});
    unknown_archive["archive_id"] = "nowhere";
    Json no_prefix = component(prefix, {"x"});
    no_prefix["wineprefix_path"] = "";
    Json gone_prefix = component(dir.path() / "gone", {"x"});
    const Case cases[] = {
        {"no archive id, named by its id", no_name, "Ошибка: Для компонента 'app' не задан archive_id."},
        {"an archive the catalog lacks", unknown_archive,
         "Ошибка: Не удалось определить путь архива 'nowhere': Архив не найден в каталоге"},
        {"no prefix", no_prefix, "Ошибка: Wine-префикс компонента недоступен: не задан"},
        {"a missing prefix", gone_prefix, "Ошибка: Wine-префикс компонента недоступен: " + (dir.path() / "gone").string()},
        {"no include pattern", component(prefix, {}),
         "Ошибка: Для компонента 'Программа' не заданы local_archive_include_paths."},
    };
    set_wine_stage(*app.wine_tab, "до", "black");
    for (const auto& c : cases) {
      const std::size_t before = boxes.seen->size();
      create_component_archive_from_selected(*app.wine_tab, "app", c.record, seams);
      checks.expect(boxes.seen->size() == before + 1 && boxes.last() == c.box, std::string(c.what) + ": " + boxes.last());
      checks.expect(get_process_state() == ProcessState::idle, std::string(c.what) + ": state unchanged");
    }
    checks.expect(asked == 0 && stage(app) == "до", "no dialog before the checks pass");

    // The dialog closed: a grey line, nothing else.
    const std::size_t before = boxes.seen->size();
    create_component_archive_from_selected(*app.wine_tab, "app", component(prefix, {"drive_c/App/**"}), seams);
    checks.expect(asked == 1 && stage(app) == "Создание архива отменено" && stage_colour(app) == "gray",
                  "not confirmed: " + stage(app) + " " + stage_colour(app));
    checks.expect(boxes.seen->size() == before && get_process_state() == ProcessState::idle, "no box, state unchanged");

    // Nothing matches: the error step after the worker.
    create_component_archive_from_selected(*app.wine_tab, "app", component(prefix, {"drive_c/None/**", "missing.reg"}),
                                           at_level(6));
    checks.expect(test::pump_until([&] { return boxes.seen->size() == before + 1 && get_process_state() == ProcessState::idle; }),
                  "the error step ran");
    checks.expect(boxes.last() == "Ошибка: Не найдено файлов для архивации по правилам компонента 'Программа'.",
                  "nothing to pack: " + boxes.last());
    checks.expect(stage(app) == "Ошибка создания архива: Не найдено файлов для архивации по правилам компонента "
                                "'Программа'." && stage_colour(app) == "red",
                  "red stage: " + stage(app));
    checks.expect(!fs::exists(archive), "no archive file");
    checks.expect(fs::is_empty(dir.path() / "tmp"), "no list file left");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// As root for the test user, with a prefix in the user's home holding names
// that read as tar options or hold a newline.
TEST(WineComponentArchive, BuildsAsTheOperatorWithTheRealTar) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  test::SandboxOptions options;
  options.share = {dir.path().string()};
  options.create_test_user = true;
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "full";
  options.env["SUDO_USER"] = test::TEST_USER;
  options.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  options.timeout = std::chrono::minutes(5);
  auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        std::string why;
        if (!checks.expect(tcl_init(&why), "Tcl: " + why)) return checks.exit_code();
        set_toolkit_loaded(true);
        const passwd* user = ::getpwnam(test::TEST_USER);
        if (!checks.expect(user != nullptr, "test user")) return checks.exit_code();
        const fs::path home = user->pw_dir;
        const fs::path prefix = home / ".wine-app";
        const fs::path archive = home / "Kelmora/app.tar.gz";
        const fs::path tmp = dir.path() / "tmp";
        fs::create_directories(tmp);
        test::ScopedEnv tmpdir("TMPDIR", tmp.string());
        const std::string app_dir = "drive_c/Program Files/App/";
        for (const char* name : {"a b.txt", "-lead", "--exclude=*", "-T x", "line\nbreak", "sub/deep.bin"}) {
          fs::create_directories((prefix / app_dir / name).parent_path());
          std::ofstream(prefix / app_dir / name) << "content of " << name;
        }
        std::ofstream(prefix / app_dir / "x") << "what -T x would add";
        fs::create_directories(prefix / "drive_c/Program Files/Other");
        std::ofstream(prefix / "drive_c/Program Files/Other/o.txt") << "other";
        std::ofstream(prefix / "system.reg") << "WINE REGISTRY";
        fs::create_directory_symlink("../Other", prefix / app_dir / "linked");
        fs::create_directories(prefix / "dosdevices");
        fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
        test::run_subprocess({"chown", "-R", "-h", std::to_string(user->pw_uid) + ":" + std::to_string(user->pw_gid),
                              prefix.string()});
        // A folder only root may read, laid out like drive C.
        const fs::path secret = "/root/secret-drive";
        for (const char* name : {"Program Files/App/a b.txt", "Program Files/App/x", "secret.txt"}) {
          fs::create_directories((secret / name).parent_path());
          std::ofstream(secret / name) << "root only";
        }
        fs::permissions(secret, fs::perms::owner_all);
        auto point_c = [&](const fs::path& target) {
          fs::remove(prefix / "dosdevices/c:");
          fs::create_directory_symlink(target, prefix / "dosdevices/c:");
          ::lchown((prefix / "dosdevices/c:").c_str(), user->pw_uid, user->pw_gid);
        };

        test::start_window_logger(dir.path());
        const Json record = component(prefix, {"drive_c/Program Files/App/**", "system.reg"}, {"\\drive_c\\Program Files\\App\\x"});
        load_archive_catalog(record, archive);
        ApplicationOptions window = test::window_options_in(dir.path());
        window.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
        Application app(std::move(window));
        _update_wine_status(*app.wine_tab);
        quiet_progress_panel();
        ArchiveBoxes boxes;
        auto build = [&](const Json& rec, int level, ComponentArchiveSeams seams = {}) {
          const std::size_t before = boxes.seen->size();
          seams.ask_level = [level](WineTab&, int) { return std::optional<int>(level); };
          create_component_archive_from_selected(*app.wine_tab, "app", rec, seams);
          checks.expect(get_process_state() == ProcessState::installing || boxes.seen->size() > before,
                        "the build started");
          checks.expect(test::pump_until([&] {
                          return boxes.seen->size() == before + 1 && get_process_state() == ProcessState::idle;
                        }),
                        "a result step ran");
          return boxes.last();
        };
        auto members = [&](const char* flags) {
          return test::run_subprocess({"tar", "--quoting-style=escape", flags, archive.string()}).out;
        };
        const std::string want_members = "dosdevices/c:/Program Files/App/--exclude=*\n"
                                         "dosdevices/c:/Program Files/App/-T x\n"
                                         "dosdevices/c:/Program Files/App/-lead\n"
                                         "dosdevices/c:/Program Files/App/a b.txt\n"
                                         "dosdevices/c:/Program Files/App/line\\nbreak\n"
                                         "dosdevices/c:/Program Files/App/sub/deep.bin\n"
                                         "system.reg\n";

        // Level 6: a gzip tar of exactly the collected files, the user's.
        std::string box = build(record, 6);
        checks.expect(box.rfind("Успех: Архив компонента создан:\n" + archive.string() + "\n\nФайлов: 7\nРазмер: ", 0) == 0,
                      "success box: " + box);
        checks.expect(stage(app) == "Архив компонента создан: app.tar.gz" && stage_colour(app) == "green",
                      "green stage: " + stage(app));
        checks.expect(members("-tzf") == want_members, "members: " + members("-tzf"));
        struct stat st {};
        checks.expect(::stat(archive.c_str(), &st) == 0 && st.st_uid == user->pw_uid, "the archive is the user's");
        // The row shows the new file once the local pass it asked for has read it.
        checks.expect(
            test::pump_until([&] {
              return tk_value({app.wine_tab->tree, "set", "archive:app_archive", "status"}) == "[OK]";
            }),
            "the archive row redrawn: " + tk_value({app.wine_tab->tree, "set", "archive:app_archive", "status"}));

        // Level 0 replaces it whole with a plain tar.
        box = build(record, 0);
        checks.expect(box.rfind("Успех: ", 0) == 0, "level 0: " + box);
        checks.expect(test::TempDir::read(archive).substr(257, 5) == "ustar", "a plain tar");
        checks.expect(members("-tf") == want_members, "level 0 members: " + members("-tf"));
        const std::string kept = test::TempDir::read(archive);
        auto untouched = [&](const std::string& what) {
          checks.expect(test::TempDir::read(archive) == kept, what + ": the archive is byte for byte as before");
          std::string extra;
          for (const auto& entry : fs::directory_iterator(archive.parent_path()))
            if (entry.path() != archive) extra += entry.path().filename().string() + " ";
          checks.expect(extra.empty(), what + ": no temporary file: " + extra);
        };

        // c: turned to the root-only folder before the build: nothing from there.
        point_c(secret);
        box = build(component(prefix, {"drive_c/**", "c:/secret.txt"}), 0);
        checks.expect(box == "Ошибка: Не найдено файлов для архивации по правилам компонента 'Программа'.",
                      "c: outside before the build: " + box);
        untouched("c: outside before the build");

        // c: turned there after the check, while tar is about to read: tar,
        // reading as the user, is refused, and the archive stays.
        point_c("../drive_c");
        ComponentArchiveSeams swap;
        swap.adjust_job = [&](ComponentArchiveJob& job) { job.files_collected = [&] { point_c(secret); }; };
        box = build(record, 6, swap);
        checks.expect(box.rfind("Ошибка: Команда tar завершилась с ошибкой: tar: ", 0) == 0, "swapped c: " + box);
        checks.expect(box.find("root only") == std::string::npos, "nothing of the root folder shown");
        untouched("c: swapped after the check");
        point_c("../drive_c");

        // Cancel with the window's button while tar runs (held stopped the
        // moment it starts, over a folder it could not pack that fast anyway):
        // the operator's yes, then the cancelled error step; tar has ended and
        // the archive is as it was.
        {
          fs::create_directories(prefix / "drive_c/Many");
          for (int i = 0; i < 2000; ++i)
            std::ofstream(prefix / "drive_c/Many" / ("f" + std::to_string(i))) << "file " << i;
          std::atomic<pid_t> tar_pid{0};
          ComponentArchiveSeams held;
          held.adjust_job = [&](ComponentArchiveJob& job) {
            job.tar_started = [&](pid_t pid) {
              ::kill(pid, SIGSTOP);
              tar_pid = pid;
            };
          };
          const std::size_t before = boxes.seen->size();
          held.ask_level = [](WineTab&, int) { return std::optional<int>(0); };
          create_component_archive_from_selected(*app.wine_tab, "app", component(prefix, {"drive_c/Many"}), held);
          checks.expect(test::pump_until([&] { return tar_pid.load() > 0; }), "tar runs");
          tcl_call({app.wine_tab->cancel_operation_button, "invoke"});
          checks.expect(test::pump_until([&] {
                          return boxes.seen->size() >= before + 2 && get_process_state() == ProcessState::idle;
                        }),
                        "asked, then the error step");
          checks.expect(boxes.seen->size() == before + 2 && (*boxes.seen)[before].title == "Подтверждение отмены",
                        "the Cancel asked: " + (boxes.seen->size() > before ? (*boxes.seen)[before].title : ""));
          checks.expect(boxes.last() == "Ошибка: Операция отменена пользователем.", "cancelled: " + boxes.last());
          checks.expect(stage(app) == "Ошибка создания архива: Операция отменена пользователем.", "stage: " + stage(app));
          checks.expect(test::wait_for_process_end(tar_pid.load()), "tar has ended");
          untouched("cancelled");
        }

        checks.expect(fs::is_empty(tmp), "no list file left");
        set_global_progress_manager(nullptr);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// The count read off the window while tar runs: tar is held as it opens the
// 11th and the last of 30 files, so the stage line must read 10 and then 29
// files, the details name the last file packed, and the bar, capped while tar
// runs, stays at 95 % until the end. A GZIP setting in the environment adds
// no message to the count. The success then redraws the component's row (a
// stale status written into it goes) and its archive's row.
TEST(WineComponentArchiveThreads, CountRisesOnTheWindowAndRowsRedraw) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  const fs::path prefix = dir.path() / "prefix";
  for (int i = 0; i < 30; ++i) dir.write("prefix/drive_c/App/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".dat", "x");
  dir.write("prefix/system.reg", "WINE REGISTRY");
  fs::create_directories(prefix / "dosdevices");
  fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
  const fs::path f10 = prefix / "drive_c/App/f10.dat", f29 = prefix / "drive_c/App/f29.dat";
  {
    test::OpenGate probe({f10});
    if (!probe.available()) GTEST_SKIP() << "no fanotify: " << probe.why_unavailable();
  }
  const fs::path archive = dir.path() / "Kelmora/app.tar.gz";
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::ScopedEnv sudo_user("SUDO_USER", std::nullopt);  // tar reads as this account
    test::ScopedEnv gzip_env("GZIP", "-9");
    test::start_window_logger(dir.path());
    Json record = component(prefix, {"drive_c/App/**"});
    record["check_paths"] = {(prefix / "system.reg").string()};
    load_archive_catalog(record, archive);
    // The tab's timers never fire: no refresh of its own reads the new
    // archive file, only the one the success step asks for.
    test::ManualClock clock;
    auto timers = std::make_shared<test::FakeScheduler>(clock);
    ApplicationOptions options = test::window_options_in(dir.path());
    options.hooks.tab_builders[TAB_WINE] = [timers](Application& app) {
      AvailabilitySources sources;
      sources.timers = timers;
      create_wine_tab(app, sources);
    };
    Application app(std::move(options));
    _update_wine_status(*app.wine_tab);
    // The details line is shown on the first tab only.
    tcl_call({app.notebook, "select", std::to_string(app.main_tab_index_field().value_or(0))});
    ArchiveBoxes boxes;

    // The rows before: the archive's once the first local pass has read its
    // (missing) file; the component's real status replaced by a stale one.
    const std::string archive_row = "archive:app_archive";
    const DownloadSettingsPanel& passes = app.wine_tab->downloads;
    checks.expect(test::pump_until([&] {
                    return !test::row_status(app, archive_row).empty() && !passes.local_pass_running &&
                           !passes.queued_refresh;
                  }),
                  "the archive row's first status");
    const std::string archive_before = test::row_status(app, archive_row);
    const std::string component_status = test::row_status(app, "app");
    tcl_call({app.wine_tab->tree, "set", "app", "status", "устарело"});

    test::OpenGate gate({f10, f29});
    test::ConfigureLog stages(app.panel.wine_stage_label, "[$w cget -text]");
    test::ConfigureLog bar(app.panel.wine_progress, "[$w cget -value]");
    test::ConfigureLog details(app.os_update_tab->detail_label, "[$w cget -text]");
    checks.expect(stages.wrapped() && bar.wrapped() && details.wrapped(), "the panel's widgets are recorded");
    auto shown = [](const test::ConfigureLog& log, const std::string& value) {
      const auto values = log.values();
      return std::find(values.begin(), values.end(), value) != values.end();
    };
    auto detail_ends = [&](const std::string& tail) {
      for (const auto& value : details.values())
        if (value.size() >= tail.size() && value.compare(value.size() - tail.size(), tail.size(), tail) == 0) return true;
      return false;
    };
    auto bar_at_most = [&](double limit) {
      for (const auto& value : bar.values())
        if (std::stod(value) > limit) return false;
      return true;
    };

    create_component_archive_from_selected(*app.wine_tab, "app", record, at_level(6));
    struct Hold {
      const fs::path& file;
      std::string stage;
      std::string last_entry;
    };
    const Hold holds[] = {{f10, "Архивация компонента  Файлы: 10 / 30 (33%)", " | f09.dat"},
                          {f29, "Архивация компонента  Файлы: 29 / 30 (95%)", " | f28.dat"}};
    for (const auto& hold : holds) {
      checks.expect(test::pump_until([&] { return gate.held(hold.file); }), "tar opens " + hold.file.string());
      checks.expect(test::pump_until([&] { return shown(stages, hold.stage); }),
                    "stage line: " + hold.stage + "; last seen: " + test::wine_stage(app));
      checks.expect(
          test::pump_until([&] { return detail_ends(hold.last_entry); }),
          "details name" + hold.last_entry + ": " + tk_value({app.os_update_tab->detail_label, "cget", "-text"}));
      checks.expect(bar_at_most(95), "the bar stays at most 95 % while tar runs");
      gate.release(hold.file);
    }
    const std::size_t before = boxes.seen->size();
    checks.expect(test::pump_until([&] { return boxes.seen->size() > before && get_process_state() == ProcessState::idle; }),
                  "the build ended");
    checks.expect(boxes.last().rfind("Успех: Архив компонента создан:\n" + archive.string() + "\n\nФайлов: 30\n", 0) == 0,
                  "success: " + boxes.last());

    // Every count shown rose or stayed, with its percent, capped at 95.
    std::size_t last = 0, counts = 0;
    for (const auto& value : stages.values()) {
      const std::string head = "Архивация компонента  Файлы: ";
      unsigned n = 0, total = 0, percent = 0;
      if (value.rfind(head, 0) != 0 ||
          std::sscanf(value.c_str() + head.size(), "%u / %u (%u%%)", &n, &total, &percent) != 3)
        continue;
      ++counts;
      checks.expect(total == 30 && n >= last && percent == std::min(95u, n * 100 / 30), "count line: " + value);
      last = n;
    }
    checks.expect(counts >= 2 && last == 29, "counts shown: " + std::to_string(counts));
    // The progress manager hands its last figure to the panel on its own
    // turn, which may come after the box.
    checks.expect(test::pump_until([&] {
                    const auto values = bar.values();
                    return !values.empty() && values.back() == "100";
                  }),
                  "the bar ends full");

    // The success step redrew both rows.
    checks.expect(test::row_status(app, "app") == component_status,
                  "component row: " + test::row_status(app, "app") + " (was " + component_status + ")");
    checks.expect(test::pump_until([&] { return test::row_status(app, archive_row) == "[OK]"; }),
                  "archive row: " + test::row_status(app, archive_row) + " (was " + archive_before + ")");
    checks.expect(archive_before != "[OK]", "the archive row changed");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
