// The window's kit builds on a real Programs tab: the Dunvale kit built by the
// real builder over small archives in the Kelmora folder, pressed on its row;
// a build that waits for Cancel; the Wine packages archive's refusals before
// anything changes; and a builder that throws, for each kind. During a build
// the state is `offline_archive`, the row is marked and the create button is
// grey; after it the state is `idle` and the button looks as before.
#include "gui/kit_builds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/base/state.h"
#include "core/config/catalog.h"
#include "core/process/process_state.h"
#include "gui/application.h"
#include "gui/tabs/wine_create_button.h"
#include "gui/tabs/wine_tab.h"
#include "gui/tk_bridge.h"
#include "support/app_window.h"
#include "support/temp_dir.h"
#include "support/tk_child.h"
#include "support/tk_dialogs.h"
#include "support/xvfb.h"
#include "utils/kits/archive_seams.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// The Dunvale kit with two small archives, the offline update kit, and Wine
// packages archives with a seed, without a kind, without a path and built in place.
void load_catalog(const fs::path& dir) {
  write(dir / "Kelmora/Pkg/k1.tar.gz", std::string(20000, 'a'));
  write(dir / "Kelmora/Pkg/k2.tar.gz", std::string(30000, 'b'));
  write(dir / "Kelmora/Wine/seed.tar.gz", "seed");
  write(dir / "QVT-Morvane", "#!/bin/sh\n");
  Json archives = Json::array();
  auto add = [&](const std::string& id, Json extra) {
    Json record = {{"id", id}, {"always_visible", true}};
    record.update(extra);
    archives.push_back(record);
  };
  add("dunvale", {{"local_path", "Dunvale.tar.gz"}, {"local_base", "root"}, {"monolith_role", "output"},
                  {"local_prepare_kind", "monolith"}});
  add("k1", {{"local_path", "Pkg/k1.tar.gz"}, {"folder_path", "pkg"}, {"file_name", "k1.tar.gz"}});
  add("k2", {{"local_path", "Pkg/k2.tar.gz"}, {"folder_path", "pkg"}, {"file_name", "k2.tar.gz"}});
  add("offline_system_update", {{"local_path", "Update/kit.tar.gz"}, {"local_prepare_kind", "offline_repo"},
                                {"include_in_monolith", false}});
  add("wine_pkgs", {{"local_path", "Wine/wine_packages.tar.gz"}, {"local_prepare_input", "/Wine/seed.tar.gz"},
                    {"local_prepare_output", "Wine/wine_packages.tar.gz"}, {"local_prepare_kind", "wine_packages"},
                    {"include_in_monolith", false}});
  add("wine_plain", {{"local_path", "Wine/plain.tar.gz"}, {"include_in_monolith", false}});
  add("wine_nopath", {{"local_prepare_kind", "wine_packages"}, {"include_in_monolith", false}});
  add("wine_inplace", {{"local_path", "Wine/seed.tar.gz"}, {"local_prepare_output", " /Wine/./seed.tar.gz"},
                       {"local_prepare_kind", "wine_packages"}, {"include_in_monolith", false}});
  build_catalog_tables(Json{{"components", Json::array()}, {"archives", archives}}, std::nullopt);
}

struct Window {
  std::shared_ptr<DualStreamLogger> logger;
  std::unique_ptr<Application> app;
  std::string button;
};

Window open_window(const fs::path& dir) {
  Window w;
  w.logger = test::start_window_logger(dir);
  archive_seams::set_script_dir_for_tests(dir.string());
  load_catalog(dir);
  ApplicationOptions options = test::window_options_in(dir);
  options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  w.app = std::make_unique<Application>(std::move(options));
  _update_wine_status(*w.app);
  w.button = w.app->wine_tab->create_template_button;
  return w;
}

std::string analysis(const Window& w) {
  std::string all;
  for (const auto& line : w.logger->get_analysis_buffer()) all += line + "\n";
  return all;
}
std::string stage(Application& app) { return tk_value({app.panel.wine_stage_label, "cget", "-text"}); }
std::string status(Application& app, const std::string& cell) { return tk_value({app.wine_tree, "set", cell, "status"}); }
std::string look(const std::string& button) {
  return tk_value({button, "cget", "-state"}) + " " + tk_value({button, "cget", "-text"}) + " " +
         tk_value({button, "cget", "-bg"}) + " " + tk_value({button, "cget", "-fg"});
}
void select(Application& app, const std::string& cell) {
  tcl_call({app.wine_tree, "selection", "set", cell});
  test::drain_posted();
  _update_create_template_button_state(app);
}
bool wait_idle(Application& app, const std::string& text) {
  return test::pump_until([&] { return get_process_state() == ProcessState::idle && stage(app) == text; });
}

TEST(KitBuilds, DunvaleKitFromItsRow) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    Window w = open_window(dir.path());
    Application& app = *w.app;
    select(app, "archive:dunvale");
    const std::string before = look(w.button);
    checks.expect(before.rfind("normal Создать архив", 0) == 0, "ready: " + before);

    // Cancelled dialog: only the status.
    test::when_open("archive_compression", [](const std::string& top) {
      tcl_call({top + ".body.buttons.cancel", "invoke"});
    });
    create_template_or_archive_from_selected(app);
    test::drain_posted();
    checks.expect(get_process_state() == ProcessState::idle, "cancelled: idle");
    checks.expect(test::pump_until([&] { return stage(app) == "Сборка монолитного архива отменена пользователем"; }),
                  "cancelled: " + stage(app));
    checks.expect(!fs::exists(dir.path() / "Dunvale.tar.gz"), "cancelled: no kit");
    checks.expect(look(w.button) == before, "cancelled: button " + look(w.button));

    // Level 6, then the real builder.
    test::when_open("archive_compression", [](const std::string& top) {
      tcl_call({top + ".body.compression.row.scale", "set", "6"});
      tcl_call({top + ".body.buttons.create", "invoke"});
    });
    create_template_or_archive_from_selected(app);
    checks.expect(get_process_state() == ProcessState::offline_archive, "building: offline_archive");
    checks.expect(tk_value({w.button, "cget", "-state"}) == "disabled", "building: button off");
    checks.expect(tk_value({w.button, "cget", "-bg"}) != "#9C27B0", "building: button grey");
    std::set<std::string> marks;
    checks.expect(test::pump_until([&] {
                    const std::string s = status(app, "archive:dunvale");
                    if (s == "[Подготовка]" || s == "[Упаковка]") marks.insert(s);
                    return get_process_state() == ProcessState::idle;
                  }),
                  "the build ends");
    checks.expect(!marks.empty(), "the kit's row was marked while it was built");
    checks.expect(test::pump_until([&] { return stage(app) == "Монолитный архив создан."; }), "done: " + stage(app));
    checks.expect(look(w.button) == before, "done: button back " + look(w.button));
    checks.expect(fs::file_size(dir.path() / "Dunvale.tar.gz") > 0, "the kit is written");
    checks.expect(test::pump_until([&] { return status(app, "archive:dunvale") == "[OK]"; }),
                  "row: " + status(app, "archive:dunvale"));
    checks.expect(analysis(w).find("[MONOLITH] ") != std::string::npos, "success line");
    archive_seams::set_script_dir_for_tests("");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A build that runs until Cancel: it ends as a user cancel does.
TEST(KitBuilds, OfflinePackageCancelled) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    Window w = open_window(dir.path());
    Application& app = *w.app;
    select(app, "archive:offline_system_update");
    const std::string before = look(w.button);
    auto started = std::make_shared<std::atomic<bool>>(false);
    KitBuildSeams seams;
    seams.offline_package = [started](Application&) -> KitBuildResult {
      started->store(true);
      while (!get_cancel_operation()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return {false, "Отменено пользователем"};
    };
    set_cancel_operation(true);  // a cancel left from before does not stop the new build
    _prepare_offline_package_clicked(app, {w.button}, seams);
    checks.expect(get_process_state() == ProcessState::offline_archive, "building");
    checks.expect(test::pump_until([&] { return started->load() && status(app, "archive:offline_system_update") == "[Подготовка]"; }),
                  "row: " + status(app, "archive:offline_system_update"));
    checks.expect(tk_value({w.button, "cget", "-state"}) == "disabled", "companion off");
    set_cancel_operation(true);
    checks.expect(wait_idle(app, "Создание архива отменено."), "cancelled: " + stage(app));
    checks.expect(test::pump_until([&] { return status(app, "archive:offline_system_update") == "[---]"; }),
                  "row refreshed: " + status(app, "archive:offline_system_update"));
    checks.expect(look(w.button) == before, "companion back: " + look(w.button));
    checks.expect(tk_value({app.log_text, "get", "1.0", "end-1c"}).find("[OFFLINE] Ошибка: Отменено пользователем") !=
                      std::string::npos,
                  "failure line");
    set_cancel_operation(false);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

TEST(KitBuilds, WinePackagesRefusedBeforeAnyChange) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    Window w = open_window(dir.path());
    Application& app = *w.app;
    select(app, "archive:wine_inplace");
    const std::string before = look(w.button);
    const std::string seed = (dir.path() / "Kelmora/Wine/seed.tar.gz").string();
    struct Case {
      std::string id, line;
    };
    const Case cases[] = {
        {" ", "[WINE_PREP] Не указан archive_id"},
        {"wine_plain", "[WINE_PREP] Архив wine_plain: ожидался local_prepare_kind=wine_packages, получено (пусто)"},
        {"dunvale", "[WINE_PREP] Архив dunvale: ожидался local_prepare_kind=wine_packages, получено monolith"},
        {"wine_nopath", "[WINE_PREP] У архива wine_nopath не задан local_path"},
        {"wine_inplace", "[WINE_PREP] Запрещено собирать архив in-place (вход=выход): " + seed},
    };
    bool built = false;
    KitBuildSeams seams;
    seams.wine_packages = [&built](const std::string&, const std::string&, const std::string&) -> KitBuildResult {
      built = true;
      return {true, ""};
    };
    for (const auto& c : cases) {
      _prepare_wine_packages_archive_clicked(app, c.id, {w.button}, seams);
      test::drain_posted();
      checks.expect(analysis(w).find(c.line) != std::string::npos, "logged: " + c.line);
      checks.expect(get_process_state() == ProcessState::idle, c.id + ": idle");
      checks.expect(look(w.button) == before, c.id + ": button " + look(w.button));
    }
    checks.expect(!built && app.wine_tab->archive_rows.preparing_archives.empty(), "nothing started");
    checks.expect(tk_value({app.log_text, "get", "1.0", "end-1c"}).find("WINE_PREP") == std::string::npos,
                  "no banner");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Each kind's builder ending well or throwing: the finish restores the
// button and sets the status and the log line of the outcome.
TEST(KitBuilds, FinishOfEachKind) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    Window w = open_window(dir.path());
    Application& app = *w.app;
    select(app, "archive:wine_pkgs");
    const std::string before = look(w.button);
    struct Case {
      const char* kind;
      bool throws;
      std::string status, line;
    };
    const Case cases[] = {
        {"offline", false, "Автономный пакет создан.", "[OFFLINE] Архив создан"},
        {"offline", true, "Ошибка подготовки автономного пакета.", "[OFFLINE] Ошибка: сбой сборщика"},
        {"monolith", false, "Монолитный архив создан.", "[MONOLITH] Архив создан"},
        {"monolith", true, "Ошибка сборки монолитного архива.", "[MONOLITH] Ошибка в рабочем потоке: сбой сборщика"},
        {"wine", false, "Wine-архив с зависимостями создан.", "Архив создан"},
        {"wine", true, "Ошибка подготовки Wine-архива.", "Ошибка подготовки Wine-архива: сбой сборщика"},
    };
    for (const auto& c : cases) {
      const bool throws = c.throws;
      auto outcome = [throws]() -> KitBuildResult {
        if (throws) throw std::runtime_error("сбой сборщика");
        return {true, "Архив создан"};
      };
      KitBuildSeams seams;
      seams.offline_package = [outcome](Application&) { return outcome(); };
      seams.monolith = [outcome](Application&, int) { return outcome(); };
      seams.wine_dependencies = [](const std::string&) -> KitBuildResult { return {true, ""}; };
      seams.wine_packages = [outcome](const std::string&, const std::string&, const std::string&) { return outcome(); };
      const std::string kind = c.kind;
      if (kind == "offline") {
        _prepare_offline_package_clicked(app, {w.button}, seams);
      } else if (kind == "monolith") {
        test::when_open("archive_compression", [](const std::string& top) {
          tcl_call({top + ".body.buttons.create", "invoke"});
        });
        _prepare_monolith_archive_clicked(app, {w.button}, seams);
      } else {
        _prepare_wine_packages_archive_clicked(app, "wine_pkgs", {w.button}, seams);
      }
      const std::string what = kind + (throws ? " throws" : " succeeds");
      checks.expect(wait_idle(app, c.status), what + ": " + stage(app));
      checks.expect(look(w.button) == before, what + ": button " + look(w.button));
      checks.expect(analysis(w).find(c.line) != std::string::npos, what + ": " + c.line);
      checks.expect(app.wine_tab->archive_rows.preparing_archives.empty(), what + ": no row left marked");
    }
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
