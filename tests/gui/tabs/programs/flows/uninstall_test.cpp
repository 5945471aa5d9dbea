// The uninstall flow on a real window: the removal list with the instances a
// ticked prefix takes along, the request's early ends, archives alone, a
// worker error, and the completion's clean-up of instances whose prefix is
// gone. (The installer itself stays out: these windows run on the host.)
#include "gui/tabs/programs/flows/uninstall.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "core/config/catalog.h"
#include "gui/tabs/programs/flows/install.h"
#include "gui/tabs/programs/tab.h"
#include "managers/component_status_manager.h"
#include "managers/wine_application_instances.h"
#include "support/window/app_window.h"
#include "support/files/temp_dir.h"
#include "support/files/test_paths.h"
#include "support/window/wine_flow_window.h"
#include "support/window/xvfb.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;

// Checks the ordering alone, without a window. The result has three groups: instances, with the
// ticked ones ahead of the added ones, then prefixes, then the rest, each keeping the order of the
// ticks. Instances therefore leave while their prefix is still there.
TEST(WineUninstall, RemovalListPutsInstancesFirstAndAddsThoseOfTickedPrefixes) {
  const std::vector<std::string> prefixes = {"p1", "p2", "p3"};
  // Stands in for the instance manager. p3 has no instances, which gives the case of a prefix that
  // adds nothing.
  auto instances_of = [](const std::string& prefix) {
    if (prefix == "p1") return std::vector<std::string>{"p1__wine_app_a", "p1__wine_app_b"};
    if (prefix == "p2") return std::vector<std::string>{"p2__wine_app_a"};
    return std::vector<std::string>{};
  };
  // added holds pairs of an instance and the prefix that brought it in. Instances the operator
  // ticked are not in it.
  struct Case {
    const char* name;
    std::vector<std::string> ticked, want;
    std::vector<std::pair<std::string, std::string>> added;
  };
  // In the third case p1__wine_app_b is ticked and comes first. p2 then brings its one instance,
  // and p1 brings only p1__wine_app_a, as the other is already listed; p2, p1 and y follow. In the
  // second case p1 moves ahead of x although x was ticked first.
  const Case cases[] = {
      {"others keep their order", {"x", "y"}, {"x", "y"}, {}},
      {"a prefix takes its instances along",
       {"x", "p1"},
       {"p1__wine_app_a", "p1__wine_app_b", "p1", "x"},
       {{"p1__wine_app_a", "p1"}, {"p1__wine_app_b", "p1"}}},
      {"a ticked instance is not added twice",
       {"p2", "p1", "p1__wine_app_b", "y"},
       {"p1__wine_app_b", "p2__wine_app_a", "p1__wine_app_a", "p2", "p1", "y"},
       {{"p2__wine_app_a", "p2"}, {"p1__wine_app_a", "p1"}}},
      {"a prefix without instances", {"p3"}, {"p3"}, {}},
  };
  for (const auto& c : cases) {
    const WineRemovalList list = arrange_wine_removal(c.ticked, prefixes, instances_of);
    EXPECT_EQ(list.ids, c.want) << c.name;
    EXPECT_EQ(list.added, c.added) << c.name;
  }
}

// One rule on both sides: with the shipped catalog every pair of a prefix
// and a template gives an instance that the install and the removal
// requests both take for an instance; a template without the mark makes none.
TEST(WineUninstall, ShippedCatalogInstancesAreInstancesForBothRequests) {
  // Reads the catalog from the source tree and not a made-up one, so a renamed prefix or template
  // in the shipped data makes this test fail.
  std::ifstream in(test::test_source_dir() / "resources/Code/catalog/bundle.dat");
  Json catalog = Json::parse(in);
  build_catalog_tables(catalog, std::nullopt);
  const std::vector<std::string> prefixes = get_wineprefix_component_ids();
  // An ASSERT and not an EXPECT, because prefixes[0] is used below and must exist. The same goes
  // for the count of templates, as made[0] and made[1] are read later.
  ASSERT_EQ(prefixes, std::vector<std::string>{"tovrix_wineprefix"});
  std::vector<std::string> templates;
  for (auto it = components_config().begin(); it != components_config().end(); ++it)
    if (json_flag(it.value(), "template", false)) templates.push_back(it.key());
  ASSERT_EQ(templates.size(), 2u);

  WineApplicationInstanceManager manager;
  std::vector<std::string> made;
  for (const auto& tpl : templates) made.push_back(manager.get_or_create_instance(prefixes[0], tpl).first);
  // The order is the one in which the tables list the templates, and it is not alphabetical. The
  // removal list below relies on it: made[0] is the first id here and made[1] the second.
  EXPECT_EQ(made, (std::vector<std::string>{"tovrix_wineprefix__wine_app_notepadpp",
                                            "tovrix_wineprefix__wine_app_7zip"}));

  // The predicate answers false for each id, so the instances have to be recognised from their ids
  // and the list of prefixes.
  const auto classes = classify_wine_install_ids(made, [](const std::string&) { return false; }, prefixes);
  EXPECT_EQ(classes.instances, made);
  EXPECT_TRUE(classes.others.empty());
  auto instances_of = [&](const std::string& prefix) {
    std::vector<std::string> ids;
    for (const auto& [id, instance] : manager.get_instances_for_wineprefix(prefix)) ids.push_back(id);
    return ids;
  };
  // "tovrix" is the beginning of the prefix's id but not a prefix component, so it must land last,
  // among the others; a match on part of the id would misplace it. made[1] is ticked and leads,
  // and made[0] is added by the prefix.
  const WineRemovalList removal =
      arrange_wine_removal({"tovrix", made[1], "tovrix_wineprefix"}, prefixes, instances_of);
  EXPECT_EQ(removal.ids, (std::vector<std::string>{made[1], made[0], "tovrix_wineprefix", "tovrix"}));

  // A copy is taken, since the tables that find_component points into are rebuilt three lines
  // further down. Only the id is changed, to one without "wine_app_" at its start, so the
  // exception expected below comes from the id and not from the rest of the template.
  Json unmarked = *find_component("wine_app_7zip");
  unmarked["id"] = "sevenzip";
  catalog["components"].push_back(unmarked);
  build_catalog_tables(catalog, std::nullopt);
  EXPECT_THROW(manager.get_or_create_instance(prefixes[0], "sevenzip"), WineInstanceError);
  // The tables are shared by the whole process. They are emptied so that a later test in the same
  // run does not find the shipped catalog in them.
  build_catalog_tables(Json::object(), std::nullopt);
}

// An installed Wine prefix with a template, an installed program, a missing
// one and two archives with local files.
void load_uninstall_catalog(const fs::path& dir, bool with_a2 = true) {
  const fs::path cat = dir / "cat";
  // Each template's default_path is drive_c followed by its id, and the folder is created here, so
  // the instances made from both templates find their program folder inside the prefix.
  for (const char* t : {"wine_app_t1", "wine_app_t2"}) fs::create_directories(cat / "wine" / "drive_c" / t);
  std::ofstream(cat / "ok") << "x";
  for (const char* reg : {"system.reg", "user.reg", "userdef.reg"}) std::ofstream(cat / "wine" / reg) << "WINE REGISTRY";
  Json components = Json::array();
  components.push_back({{"id", "wine"}, {"name", "Префикс"}, {"category", "wine_environment"}, {"gui_selectable", true},
                        {"check_method", "wineprefix"}, {"wineprefix_path", (cat / "wine").string()},
                        {"check_paths", {(cat / "wine").string()}}});
  for (const char* t : {"wine_app_t1", "wine_app_t2"})
    components.push_back({{"id", t}, {"name", std::string("Шаблон ") + t}, {"template", true},
                          {"default_path", std::string("drive_c/") + t}, {"install_method", "installer"},
                          {"uninstall_method", "remove_files"}, {"default_uninstall_paths", Json::array()}});
  components.push_back({{"id", "app"}, {"name", "Программа"}, {"gui_selectable", true},
                        {"check_paths", {(cat / "ok").string()}}});
  components.push_back({{"id", "todo"}, {"name", "Нет"}, {"gui_selectable", true},
                        {"check_paths", {(cat / "missing").string()}}});
  Json archives = Json::array();
  for (const char* id : {"a1", "a2"}) {
    // Skips both the entry and the file. An a2.tar.gz written by an earlier call stays on disk,
    // while the catalog no longer knows it.
    if (std::string(id) == "a2" && !with_a2) continue;
    // Written on each call, so loading the catalog again also brings back an archive that an
    // earlier uninstall in the same test has deleted.
    std::ofstream(cat / (std::string(id) + ".tar.gz")) << "archive " << id;
    archives.push_back({{"id", id}, {"display_name", std::string("Архив ") + id}, {"always_visible", true},
                        {"local_path", (cat / (std::string(id) + ".tar.gz")).string()}});
  }
  build_catalog_tables(Json{{"components", components}, {"archives", archives}}, std::nullopt);
}

// Both templates get an instance under "wine" before the refresh, so their rows are in the tree
// when a test starts to tick.
test::FlowWindow open_uninstall_window(const fs::path& dir) {
  test::FlowWindow w = test::open_flow_window(dir, [&] { load_uninstall_catalog(dir); });
  Application& app = *w.app;
  for (const char* t : {"wine_app_t1", "wine_app_t2"})
    app.component_installer->wine_app_manager.get_or_create_instance("wine", t);
  _update_wine_status(*app.wine_tab);
  return w;
}

// One window goes through four requests, none of which starts the worker: no root, nothing ticked,
// only a missing program ticked, and a dialog that is refused. Root is switched back on after the
// first, since the later ends lie behind that check.
TEST(WineUninstall, RequestsThatEndBeforeTheWorker) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::FlowWindow w = open_uninstall_window(dir.path());
    Application& app = *w.app;
    // Early ends, each without a dialog.
    *w.root = false;
    test::tick_only(app, {"app"});
    run_wine_uninstall(*app.wine_tab);
    checks.expect(test::wine_stage(app) == "Ошибка: требуются права root" &&
                      test::gui_log(app).find("[ERROR] Для удаления Wine требуются права root") != std::string::npos,
                  "without root");
    *w.root = true;
    test::tick_only(app, {});
    run_wine_uninstall(*app.wine_tab);
    checks.expect(test::wine_stage(app) == "Ничего не выбрано для удаления", "nothing ticked");
    // The refusal is armed although no dialog is expected: if one did open, it would be answered
    // and its text would replace "<no dialog>" in the summary, so the check would fail and the
    // request would not hang.
    auto none = test::answer_confirmation(false);
    test::tick_only(app, {"todo"});
    run_wine_uninstall(*app.wine_tab);
    // The answer was not used up, so it is marked done before the next one is armed for the dialog
    // that does come.
    none->done = true;
    checks.expect(none->summary == "<no dialog>", "not installed: no dialog");
    checks.expect(w.analysis().find("[UNINSTALL] Компоненты не установлены (снимаем флажки): todo") != std::string::npos &&
                      w.analysis().find("[UNINSTALL] Нет компонентов для удаления") != std::string::npos,
                  "not installed: both lines");
    checks.expect(!app.wine_tab->wine_checkboxes["todo"], "not installed: unticked");

    // The prefix takes its two instances along; the refused dialog lists them
    // with the prefix and the program that depends on nothing.
    test::tick_only(app, {"wine", "app"});
    // Clears the ticks of both instances, so that they can enter the list only through their
    // prefix.
    for (const char* t : {"t1", "t2"})
      _set_component_checkbox(*app.wine_tab, std::string("wine__wine_app_") + t, false);
    auto refused = test::answer_confirmation(false);
    run_wine_uninstall(*app.wine_tab);
    // "wine" and "app" are ticked and the prefix adds its two instances, which makes 4.
    checks.expect(refused->summary == "Будет удалено: 4", "refused: " + refused->summary);
    for (const char* t : {"t1", "t2"})
      checks.expect(w.analysis().find(std::string("Автоматически добавлен для удаления: wine__wine_app_") + t +
                                      " (при удалении wine)") != std::string::npos,
                    std::string("instance of ") + t + " added");
    checks.expect(get_process_state() == ProcessState::idle, "refused: idle");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Three confirmed requests in a row: archives with one unknown to the catalog, one archive that
// succeeds, and a worker that throws. The catalog is loaded anew between them, which also writes
// the archive files again.
TEST(WineUninstall, ArchivesAloneAndAWorkerError) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::FlowWindow w = open_uninstall_window(dir.path());
    Application& app = *w.app;
    // A missing program and two archives, one of which has left the catalog
    // since the tree was drawn: the archives-only path, red for that one.
    test::tick_only(app, {"todo", "archive:a1", "archive:a2"});
    // The swap comes after the ticks, so the tree still offers a2 while the catalog has lost it.
    // Done earlier, followed by a refresh, it could take the row away and there would be nothing
    // to tick.
    test::swap_catalog(app, [&] { load_uninstall_catalog(dir.path(), false); });
    auto confirm = test::answer_confirmation(true);
    run_wine_uninstall(*app.wine_tab);
    checks.expect(test::wait_completion(app, "[ERROR] Ошибка удаления компонентов"), "completed");
    test::drain_posted();
    // rfind with position 0 tests the beginning of the text only, so the count that follows is not
    // pinned here.
    checks.expect(confirm->title == "Подтверждение удаления архивов" && confirm->summary.rfind("Будет удалено: ", 0) == 0,
                  "archives confirmed: " + confirm->title + " / " + confirm->summary);
    checks.expect(!app.wine_tab->wine_checkboxes["todo"], "the missing program unticked");
    // The unknown a2 turns the completion red but does not keep a1 from being deleted.
    checks.expect(!fs::exists(dir.path() / "cat" / "a1.tar.gz"), "a1 removed");
    // An archive that the catalog does not know has no display name, so the fixed text for "not
    // found" takes its place in the list of names.
    checks.expect(test::gui_log(app).find("[WINE] Архивы: Архив a1, Архив не найден в конфигурации") != std::string::npos,
                  "the names: " + test::gui_log(app));
    // One archive alone: green, with its name.
    test::swap_catalog(app, [&] { load_uninstall_catalog(dir.path()); });
    // The rows were drawn from the earlier catalog and file state; the refresh shows a1 as present
    // again before it is ticked.
    _update_wine_status(*app.wine_tab);
    test::tick_only(app, {"archive:a1"});
    test::answer_confirmation(true);
    run_wine_uninstall(*app.wine_tab);
    std::vector<std::string> stages;
    checks.expect(test::wait_completion(app, "[OK] Удаление компонентов завершено успешно", &stages), "completed");
    test::drain_posted();
    const std::string log = test::gui_log(app);
    checks.expect(log.find("Удалены архивы: Архив a1") != std::string::npos, "the removed names");
    checks.expect(log.find("Удалены компоненты:") == std::string::npos, "no component names");
    checks.expect(test::was_shown(stages, "Удаление завершено успешно! (green)"), "green");
    checks.expect(!fs::exists(dir.path() / "cat" / "a1.tar.gz") && !app.wine_tab->wine_checkboxes["archive:a1"],
                  "removed and unticked");

    // A worker error: its stage text first, then one red completion.
    test::swap_catalog(app, [&] { load_uninstall_catalog(dir.path()); });
    _update_wine_status(*app.wine_tab);
    // A program and an archive are ticked together, so that the error meets a request with both
    // kinds of work. The archive's file serves below as proof that nothing was removed.
    test::tick_only(app, {"app", "archive:a2"});
    WineUninstallSeams failing;
    failing.before_work = [] { throw std::runtime_error("сбой"); };
    test::answer_confirmation(true);
    run_wine_uninstall(*app.wine_tab, failing);
    checks.expect(test::wait_completion(app, "[ERROR] Ошибка удаления компонентов", &stages), "completed after the error");
    test::drain_posted();
    // The second search starts at the place where the first one ended, so it finds the general red
    // stage only if it came after the one that carries the exception's text. The reverse order
    // would fail.
    const auto error_at = std::find(stages.begin(), stages.end(), "Ошибка удаления: сбой (red)");
    checks.expect(error_at != stages.end() && std::find(error_at, stages.end(), "Ошибка удаления (red)") != stages.end(),
                  "the error's stage, then the completion's");
    checks.expect(test::gui_log(app).find(" Ошибка удаления: сбой") != std::string::npos, "the error line");
    checks.expect(test::count_of(test::gui_log(app), "[ERROR] Ошибка удаления компонентов") == 1, "one completion");
    // The exception comes before the work begins, so even the archive, which is normally removed
    // ahead of the components, must still be on disk.
    checks.expect(fs::exists(dir.path() / "cat" / "a2.tar.gz"), "nothing removed");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Calls the completion directly, without a dialog or a worker, on a prefix removed by hand. The
// two calls differ only in the success flag, so the flag alone explains why the instances go from
// 2 to 2 and then to none.
TEST(WineUninstall, CompletionDropsTheInstancesOfAPrefixThatIsGone) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::FlowWindow w = open_uninstall_window(dir.path());
    Application& app = *w.app;
    auto& instances = app.component_installer->wine_app_manager;
    // Fixes the starting point: without two instances here, the empty list at the end would prove
    // nothing.
    checks.expect(instances.get_instances_for_wineprefix("wine").size() == 2, "two instances");
    // A failed uninstall leaves them, whatever the prefix shows.
    fs::remove_all(dir.path() / "cat" / "wine");
    app.component_status_manager->update_component_status("wine", ComponentTag::missing);
    _wine_uninstall_completed(*app.wine_tab, false);
    checks.expect(instances.get_instances_for_wineprefix("wine").size() == 2, "kept after a failure");
    _wine_uninstall_completed(*app.wine_tab, true);
    checks.expect(instances.get_instances_for_wineprefix("wine").empty(), "dropped");
    const std::string log = w.analysis();
    const std::size_t line = log.find("Удалены экземпляры из менеджера после удаления wine: ");
    // Cuts out the one log line, so that both ids must stand in it and not somewhere else in the
    // log. If the line is missing, dropped is empty and the check fails. If it is the last one
    // without a line break, the length is far too large and substr stops at the end of the text.
    const std::string dropped = line == std::string::npos ? "" : log.substr(line, log.find('\n', line) - line);
    checks.expect(dropped.find("wine__wine_app_t1") != std::string::npos &&
                      dropped.find("wine__wine_app_t2") != std::string::npos,
                  "logged: " + dropped);
    // The tree's map from rows to components must forget the instance as well, or its row could
    // still be ticked after the manager has dropped it.
    checks.expect(app.wine_tab->wine_tree_item_to_component_id.count("wine__wine_app_t1") == 0,
                  "rows gone from the tree");
    checks.expect(get_process_state() == ProcessState::idle, "idle");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
