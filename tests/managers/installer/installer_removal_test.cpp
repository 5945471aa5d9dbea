/*
 * Runs uninstall and reinstall requests from start to end and checks what each did to the
 * components, the tags, the log and the progress bar. An uninstall works from children to parents;
 * a reinstall first removes its chain that way and then installs it from parents to children. The
 * fake handlers record their calls in journal and change its installed set, while status_history
 * and progress collect what the user would see. Scripted results and a hook in journal produce
 * failures and cancels at a chosen handler call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "core/config/settings_store.h"
#include "managers/installer/component_installer.h"
#include "support/fakes/installer_fakes.h"

namespace qvt {
namespace {

using test::InstallerFixture;

// installer_test_catalog() plus two roots with a shared child, and members
// whose folder decides whether an uninstalled one is removed anyway.
Json removal_catalog(const std::string& folder) {
  // Works on a copy, so the added components do not reach other users of the shared test catalog.
  Json catalog = test::installer_test_catalog();
  catalog["components"].push_back({{"id", "ra"}, {"category", "system_config"}, {"requires_repos", false}});
  catalog["components"].push_back({{"id", "rb"}, {"category", "system_config"}, {"requires_repos", false}});
  // shared depends on both ra and rb, so it belongs to the chain of each. That is what makes two
  // separate requests overlap.
  catalog["components"].push_back(
      {{"id", "shared"}, {"category", "system_config"}, {"dependencies", {"ra", "rb"}}, {"requires_repos", false}});
  // This folder is an absolute path chosen by the fixture, so a test can decide whether it exists.
  catalog["components"].push_back({{"id", "tool"}, {"category", "system_config"}, {"path", folder}});
  // This path is relative to a prefix, but the component has no dependency that would say which
  // one.
  catalog["components"].push_back({{"id", "in_prefix"}, {"category", "system_config"}, {"path", "drive_c/Tool"}});
  return catalog;
}

// Supplies the extended catalog, a scripted updater for the system checks and a platform whose
// update is already recorded. Each test then fills in what is installed and makes its own
// installer.
class RemovalFlow : public InstallerFixture {
 protected:
  void SetUp() override {
    InstallerFixture::SetUp();
    // Runs after the base SetUp so that this catalog is the one in force when a test makes its
    // installer.
    build_catalog_tables(removal_catalog((dir / "tool").string()), std::nullopt);
    updater.window = &host;
    s = seams();
    s.system_checks_updater = &updater;
    s.current_platform = [] { return std::string("1-8"); };
    // The saved state is keyed by the same text that current_platform returns. Changing one
    // without the other would leave the platform with no recorded update.
    save_settings({{"system_update_state", {{"1-8", {{"last_success_ts", 1}}}}}}, s.settings_path);
  }
  // Drops the wineserver entries, so the tests can compare the exact order of install and
  // uninstall calls without depending on when Wine is stopped.
  std::vector<std::string> handler_calls() const {
    std::vector<std::string> out;
    for (const auto& c : journal.calls)
      if (!c.starts_with("wineserver:")) out.push_back(c);
    return out;
  }
  test::ScriptedChecksUpdater updater;
  InstallerSeams s;
};

TEST_F(RemovalFlow, UninstallRemovesChildrenFirstAndMarksUninstalledCatalogChildrenMissing) {
  journal.installed = {"w9", "pfx", "app", "sc"};
  auto installer = make_installer(s);
  EXPECT_TRUE(installer->uninstall_components({"pfx"}));
  EXPECT_EQ(handler_calls(), (std::vector<std::string>{"uninstall:sc", "uninstall:app", "uninstall:pfx"}));
  // The parent w9 survives: removal extends from the requested id down to its dependants and not
  // up.
  EXPECT_EQ(journal.installed, (std::set<std::string>{"w9"}));
  // These two belong to the prefix in the catalog but were not installed. They get no handler
  // call, yet their status still has to be brought up to date once the prefix is gone.
  for (const char* child : {"app_twin", "verb"}) {
    ASSERT_FALSE(status_history[child].empty()) << child;
    EXPECT_EQ(status_history[child].back(), ComponentTag::missing) << child;
  }
  // The chain is named after its root w9, although w9 is not among the three removed members sc,
  // app and pfx.
  EXPECT_TRUE(host.logged("[UNINSTALL] Цепочка для w9: 3 компонентов (дети → родители)"));
  EXPECT_TRUE(host.logged("Все компоненты удалены успешно"));
  EXPECT_FALSE(host.logged("[SUMMARY]")) << "an uninstall prints no summary";
}

TEST_F(RemovalFlow, UninstalledMemberIsRemovedOnlyWhenItsFolderIsThere) {
  auto installer = make_installer(s);
  // Nothing to remove counts as success, so the request returns true without a handler call.
  EXPECT_TRUE(installer->uninstall_components({"tool"}));
  EXPECT_TRUE(handler_calls().empty());
  EXPECT_TRUE(host.logged("[UNINSTALL] Компонент tool не установлен, пропускаем"));

  // A leftover file makes the folder exist. The journal still says tool is not installed, but the
  // handler is now called to clear the remains.
  dir.write("tool/left.txt", "x");
  EXPECT_TRUE(installer->uninstall_components({"tool"}));
  EXPECT_EQ(handler_calls(), (std::vector<std::string>{"uninstall:tool"}));
}

TEST_F(RemovalFlow, UninstallFailuresAndErrors) {
  auto installer = make_installer(s);
  // An empty request is a failure, unlike a request whose members happen not to be installed.
  EXPECT_FALSE(installer->uninstall_components({}));
  EXPECT_TRUE(host.logged("Список компонентов для удаления пуст"));

  // A folder in a prefix nobody names: the request ends with an error its caller sees.
  EXPECT_THROW(installer->uninstall_components({"in_prefix"}), UninstallPathError);

  journal.installed = {"w9", "sys"};
  // The failure is scripted for w9 alone. w9 and sys are unrelated and form two chains, which
  // shows that a failing chain does not stop the following one.
  journal.uninstall_result["w9"] = false;
  EXPECT_FALSE(installer->uninstall_components({"w9", "sys"}));
  EXPECT_EQ(handler_calls(), (std::vector<std::string>{"uninstall:w9", "uninstall:sys"})) << "the next chain still runs";
  EXPECT_TRUE(host.logged("Некоторые компоненты не удалены"));
  EXPECT_TRUE(host.logged("Ошибка удаления компонента: Wine 9"));
}

TEST_F(RemovalFlow, OverlappingReinstallChainsAreRefusedBeforeAnyMemberIsTouched) {
  journal.installed = {"ra", "rb", "shared"};
  auto installer = make_installer(s);
  // The chains are ra with shared and rb with shared. Handling both would remove and install
  // shared twice, so the whole request is refused. Chains are counted from zero, hence the second
  // is number 1.
  EXPECT_FALSE(installer->reinstall_components({"ra", "rb"}));
  EXPECT_TRUE(host.logged("[ERROR] Обнаружено пересечение цепочек: ['Цепочка 1 пересекается с предыдущими: {'shared'}']"));
  EXPECT_TRUE(host.logged("  - Цепочка 1 пересекается с предыдущими: {'shared'}"));
  EXPECT_TRUE(handler_calls().empty());
  // Not even the reinstalling tag was set, so the overlap check comes before the first change of
  // status.
  EXPECT_TRUE(status_history.empty());
}

TEST_F(RemovalFlow, ReinstallShowsEachPhaseOfItsMembers) {
  journal.installed = {"w9", "pfx", "app"};
  auto installer = make_installer(s);
  EXPECT_TRUE(installer->reinstall_components({"pfx"}));
  // The installed dependant app is taken along because it lives in the prefix. It goes first and
  // returns last, so it is not present without its parent at any point.
  EXPECT_EQ(handler_calls(), (std::vector<std::string>{"uninstall:app", "uninstall:pfx", "install:pfx", "install:app"}));
  // Both members pass through the same five tags. They are missing between the phases and pending
  // until their turn in the install phase comes.
  for (const char* id : {"pfx", "app"})
    EXPECT_EQ(status_history[id],
              (std::vector<ComponentTag>{ComponentTag::reinstalling, ComponentTag::removing, ComponentTag::missing,
                                         ComponentTag::pending, ComponentTag::ok}))
        << id;
  EXPECT_TRUE(host.logged("[SUMMARY] ===== Сводка переустановки ====="));
  EXPECT_TRUE(host.logged("[SUMMARY] OK: 2"));
  EXPECT_TRUE(host.logged("Все компоненты переустановлены успешно"));
  // The repositories are made ready before anything else is asked of the updater, since a removed
  // member could not be put back without them.
  EXPECT_EQ(updater.calls.front(), "ensure_repos_ready_for_install");
  // Every member ticked at the start and again per chain, unticked once installed.
  EXPECT_EQ(std::count(host.checkboxes.begin(), host.checkboxes.end(), std::make_pair(std::string("app"), true)), 2);
  EXPECT_EQ(host.checkboxes.back(), std::make_pair(std::string("app"), false));
}

TEST_F(RemovalFlow, CancelInTheRemovalPhaseInstallsNothing) {
  journal.installed = {"w9", "pfx", "app"};
  auto installer = make_installer(s);
  // The hook is tied to the handler call for app, so the cancel arrives while that removal is
  // under way. It is completed, and the removal of pfx is not begun.
  journal.during = [](const std::string& action, const std::string& id) {
    if (action == "uninstall" && id == "app") set_cancel_operation(true);
  };
  EXPECT_FALSE(installer->reinstall_components({"pfx"}));
  EXPECT_EQ(handler_calls(), (std::vector<std::string>{"uninstall:app"}));
  EXPECT_EQ(status_history["pfx"].back(), ComponentTag::ok) << "left at reinstalling, then tested";
  // Removed when the cancel came: not left showing the removal.
  EXPECT_EQ(status_history["app"].back(), ComponentTag::missing);
  EXPECT_TRUE(host.logged("Некоторые компоненты не переустановлены"));
}

// A cancelled reinstall's summary says so and what was done by then: a member
// removed and not put back, one never begun, one put back before the cancel.
// A reinstall that ends normally prints no such lines.
TEST_F(RemovalFlow, CancelledReinstallSummarySaysWhatWasDoneByThen) {
  // Each case names the handler call at which the cancel arrives and the summary lines that must
  // follow, in order but not necessarily next to each other.
  struct Case {
    const char* name;
    std::string cancel_action, cancel_id;  // the handler call that sees the Cancel; empty: none
    std::vector<std::string> lines;        // summary lines, in this order
    bool call_fails = false;               // the call the Cancel cut off returns false
  };
  const std::vector<Case> cases = {
      {"in the removal of the dependant",
       "uninstall",
       "app",
       {"[SUMMARY] ===== Сводка переустановки =====", "[SUMMARY] Переустановка прервана пользователем",
        "[SUMMARY] OK: 0", "[SUMMARY] SKIP: 0", "[SUMMARY] FAIL: 0", "[SUMMARY] CANCEL: 2",
        "[SUMMARY]   pfx: не начато", "[SUMMARY]   app: удалён, не установлен заново",
        "[SUMMARY] ======================="}},
      {"in the install of the parent",
       "install",
       "pfx",
       {"[SUMMARY] Переустановка прервана пользователем", "[SUMMARY] OK: 1", "[SUMMARY]   pfx", "[SUMMARY] CANCEL: 1",
        "[SUMMARY]   app: удалён, не установлен заново"}},
      // Cut off in its install step: cancelled, as the install request words it, not failed.
      {"in the install of the dependant, which the stop made fail",
       "install",
       "app",
       {"[SUMMARY] Переустановка прервана пользователем", "[SUMMARY] OK: 1", "[SUMMARY]   pfx", "[SUMMARY] FAIL: 0",
        "[SUMMARY] CANCEL: 1", "[SUMMARY]   app: установка прервана остановкой, компонент не установлен"},
       true},
      {"no cancel", "", "", {"[SUMMARY] OK: 2", "[SUMMARY] FAIL: 0", "[SUMMARY] ======================="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cancel flag, the log and the journal would otherwise carry over, and the lines of an
    // earlier case could satisfy the checks of a later one.
    set_cancel_operation(false);
    host.logger = std::make_shared<DualStreamLogger>(200000);
    journal = {};
    journal.installed = {"w9", "pfx", "app"};
    // Scripts a false result for the same call that raises the cancel, in whichever phase the case
    // names. This is how a step cut off in the middle looks to the installer.
    if (c.call_fails)
      (c.cancel_action == "install" ? journal.install_result : journal.uninstall_result)[c.cancel_id] = false;
    auto installer = make_installer(s);
    // Set after the journal was replaced, because assigning a fresh journal also drops its hook.
    journal.during = [c](const std::string& action, const std::string& id) {
      if (action == c.cancel_action && id == c.cancel_id) set_cancel_operation(true);
    };
    // Every cancelled case must return false, including those in which no handler reported a
    // failure. The case with an empty cancel_id is the one that succeeds.
    EXPECT_EQ(installer->reinstall_components({"pfx"}), c.cancel_id.empty());
    EXPECT_TRUE(test::lines_in_order(host.lines(), c.lines));
    // A step stopped by the user must not be reported as an install error, even when its handler
    // returned false.
    EXPECT_FALSE(host.logged("Ошибка переустановки (этап установки)"));
    if (c.cancel_id.empty()) {
      EXPECT_FALSE(host.logged("[SUMMARY] CANCEL"));
      EXPECT_FALSE(host.logged("[SUMMARY] Переустановка прервана"));
    }
  }
  set_cancel_operation(false);
}

TEST_F(RemovalFlow, FailuresInEitherPhase) {
  journal.installed = {"w9", "pfx", "app"};
  // app is removed before its parent, so by the time pfx refuses to go, app is already missing.
  journal.uninstall_result["pfx"] = false;
  auto installer = make_installer(s);
  // The failed removal is enough to make the request false, although the summary below counts no
  // failure: pfx is still installed and app was skipped.
  EXPECT_FALSE(installer->reinstall_components({"pfx"}));
  // The member whose removal failed stays in the install phase (still installed,
  // so no handler call) and ends ok; its dependant is skipped.
  EXPECT_EQ(handler_calls(), (std::vector<std::string>{"uninstall:app", "uninstall:pfx"}));
  EXPECT_TRUE(host.logged("[REINSTALL] Ошибка удаления компонента pfx"));
  EXPECT_TRUE(host.logged("[SKIP] app: зависимости не выполнены: pfx"));
  EXPECT_EQ(status_history["pfx"].back(), ComponentTag::ok);
  EXPECT_EQ(status_history["app"].back(), ComponentTag::missing) << "removed, skipped, then tested: not left waiting";
  EXPECT_TRUE(host.logged("[SUMMARY] FAIL: 0"));

  // The second half reuses the installer but forgets the earlier calls and results, so this time
  // both removals would work and the install of app fails.
  journal.calls.clear();
  journal.uninstall_result.clear();
  journal.install_result["app"] = false;
  journal.installed = {"w9", "pfx", "app"};
  EXPECT_FALSE(installer->reinstall_components({"app"}));
  EXPECT_TRUE(host.logged("Ошибка переустановки (этап установки): Приложение"));
  // The error tag stays after the request has ended, so the failure remains visible to the user.
  EXPECT_EQ(installer->status_manager->transient_tag("app"), ComponentTag::error);
  EXPECT_TRUE(host.logged("[SUMMARY]   app: ошибка переустановки"));
  // Nobody cancelled: the bar ends on the failure, not on a stop.
  EXPECT_EQ(progress.back(), "complete|Ошибка переустановки|0|0|Ошибка переустановки компонентов");
  EXPECT_TRUE(
      std::none_of(progress.begin(), progress.end(), [](const std::string& p) { return p.starts_with("cancel|"); }));
}

// A chain is left as it is, nothing in it removed, when apt is not ready for
// a member that needs it, or when a member's install could not put it back
// (here the dependant of the prefix): said with the reason, the other chain
// reinstalled, the request ending with members left out.
TEST_F(RemovalFlow, ChainsThatCouldNotBePutBackAreLeftUntouched) {
  const std::string no_version = "пакет qvt-app нельзя установить заново: нет версии";
  // left lists the components that must survive untouched, and its size is also the expected SKIP
  // count. obstacles gives, for a component, the reason why its install could not be repeated.
  struct Case {
    const char* name;
    bool apt_ready;
    std::map<std::string, std::string> obstacles;
    std::vector<std::string> ids, left, lines;
  };
  const std::vector<Case> cases = {
      {"apt not ready",
       false,
       {},
       {"w9", "sys"},
       {"w9", "pfx", "app"},
       {"[SKIP] w9: APT недоступен: M", "[SKIP] pfx: APT недоступен: M", "[SKIP] app: APT недоступен: M"}},
      {"a member apt has no version of",
       true,
       {{"app", no_version}},
       {"pfx", "sys"},
       {"pfx", "app"},
       {"[REINSTALL] Приложение не удален и не переустановлен: " + no_version, "[SKIP] pfx: " + no_version,
        "[SKIP] app: " + no_version}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The scripted readiness is a flag with a message. The message M has to turn up in the skip
    // line of each member left alone.
    updater.readiness = {c.apt_ready, c.apt_ready ? "" : "M"};
    host.logger = std::make_shared<DualStreamLogger>(200000);
    journal = {};
    journal.installed = {"w9", "pfx", "app", "sys"};
    journal.install_again_obstacle = c.obstacles;
    // Both collect across requests, so they are emptied before the next case reads their last
    // entries.
    status_history.clear();
    progress.clear();
    auto installer = make_installer(s);
    // Leaving a chain out is not a failure: the request returns true, and the log and the progress
    // text tell the user that it was incomplete.
    EXPECT_TRUE(installer->reinstall_components(c.ids));
    // In both cases sys alone is handled. It needs no repositories and has no obstacle, so neither
    // problem holds it back.
    EXPECT_EQ(handler_calls(), (std::vector<std::string>{"uninstall:sys", "install:sys"}));
    EXPECT_TRUE(test::lines_in_order(host.lines(), c.lines));
    // The end state equals the start state: the chains left out kept all their members, and sys
    // was removed and put back.
    EXPECT_EQ(journal.installed, (std::set<std::string>{"w9", "pfx", "app", "sys"}));
    for (const auto& id : c.left) EXPECT_EQ(status_history[id].back(), ComponentTag::ok) << id;
    // With apt not ready, w9, pfx and app are left, giving SKIP: 3. With the obstacle on app, just
    // pfx and app are in the chain, giving SKIP: 2.
    EXPECT_TRUE(host.logged("[SUMMARY] SKIP: " + std::to_string(c.left.size())));
    // The bar still runs to 100 of 100, unlike the 0 of 0 of a failed reinstall, but its text must
    // not claim that everything was reinstalled.
    EXPECT_EQ(progress.back(),
              "complete|Некоторые компоненты не переустановлены|100|100|Некоторые компоненты не переустановлены");
    EXPECT_FALSE(host.logged("Все компоненты переустановлены успешно"));
  }
}

}  // namespace
}  // namespace qvt
