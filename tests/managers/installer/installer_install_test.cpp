/*
 * Drives install_components on a fake host and reads back which handlers ran, the log summary, the
 * progress lines and the status tags. A request is widened to the dependency chain, here w9, pfx,
 * app and sc, and run from the bottom up. How one member ends decides what happens to those that
 * depend on it and how the whole request is reported. Tests set the journal, updater and seams to
 * script a situation; the second fixture also replaces the archive copy, to try laying a full
 * prefix image in place of separate installs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/base/component_tag.h"
#include "core/base/state.h"
#include "managers/installer/component_installer.h"
#include "support/fakes/installer_fakes.h"

namespace qvt {
namespace {

using test::InstallerFixture;

// Matches a part of any line. Progress lines are joined with bars, as in "cancel|Установка
// прервана|0|0|...", so a test can give just the beginning.
bool has(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// s stays a member so that a test or a derived fixture can change single seams before it calls
// make_installer.
class InstallFlow : public InstallerFixture {
 protected:
  void SetUp() override {
    // The base goes first, because the seams and the host used below come from it.
    InstallerFixture::SetUp();
    updater.window = &host;
    s = seams();
    s.system_checks_updater = &updater;
    s.current_platform = [] { return std::string("1-8"); };
  }
  // Keeps the order of the handler calls and cuts the 8 characters of the prefix: "install:w9"
  // becomes "w9", while an entry such as "wineserver:..." is left out.
  std::vector<std::string> installs() const {
    std::vector<std::string> out;
    for (const auto& c : journal.calls)
      if (c.starts_with("install:")) out.push_back(c.substr(8));
    return out;
  }
  // Calls pile up over the requests of a test, so one that compares a second request clears them
  // first.
  test::ScriptedChecksUpdater updater;
  InstallerSeams s;
};

// The chain is w9, pfx, app. w9 installs (OK 1), pfx fails (FAIL 1), and app is skipped without
// its handler being called (SKIP 1). One failure is enough for the request to return false.
TEST_F(InstallFlow, FailedMemberSkipsItsDependantsAndFailsTheRequest) {
  journal.install_result["pfx"] = false;
  auto installer = make_installer(s);
  EXPECT_FALSE(installer->install_components({"app"}));
  EXPECT_EQ(installs(), (std::vector<std::string>{"w9", "pfx"}));
  EXPECT_TRUE(host.logged("[SKIP] app: зависимости не выполнены: pfx"));
  EXPECT_TRUE(host.logged("[SUMMARY] OK: 1"));
  EXPECT_TRUE(host.logged("[SUMMARY] SKIP: 1"));
  EXPECT_TRUE(host.logged("[SUMMARY] FAIL: 1"));
  EXPECT_TRUE(host.logged("[SUMMARY]   pfx: ошибка установки"));
  EXPECT_TRUE(host.logged("Ошибка установки компонента: Префикс"));
  // The error tag stays on the failed member, while a successful one is left without a transient
  // tag.
  EXPECT_EQ(installer->status_manager->transient_tag("pfx"), ComponentTag::error);
  EXPECT_EQ(installer->status_manager->transient_tag("w9"), ComponentTag::none);
  EXPECT_TRUE(has(progress, "cancel|Установка прервана|0|0|Ошибка установки компонентов"));
  // app was shown as pending first, before its turn came and it was skipped.
  EXPECT_EQ(status_history["app"].front(), ComponentTag::pending);
}

// A skip is not a failure: the request returns true and the progress ends in complete at 100, only
// with the text that some components were not installed. sys doesn't need the repositories and
// installs as usual.
TEST_F(InstallFlow, AptNotReadySkipsMembersThatNeedRepositories) {
  updater.readiness = {false, "M"};
  auto installer = make_installer(s);
  EXPECT_TRUE(installer->install_components({"w9", "sys"}));
  EXPECT_EQ(installs(), (std::vector<std::string>{"sys"}));
  EXPECT_TRUE(host.logged("[REPOS] Репозитории недоступны: M"));
  EXPECT_TRUE(host.logged("[SKIP] w9: APT недоступен: M"));
  EXPECT_FALSE(host.logged("Все компоненты установлены успешно"));
  EXPECT_TRUE(host.logged("Некоторые компоненты не установлены"));
  EXPECT_TRUE(has(progress, "complete|Установка завершена|100|100|Некоторые компоненты не установлены"));
  // dpkg and dependencies are still checked; the OS update is left out.
  EXPECT_EQ(updater.calls, (std::vector<std::string>{"ensure_repos_ready_for_install", "_check_dpkg_status", "_fix_broken_dependencies"}));
}

TEST_F(InstallFlow, PendingRebootCountsAsDone) {
  auto installer = make_installer(s);
  // The handler reports failure, but the pending_reboot tag set while it runs outweighs that, so
  // the member counts as OK and the request succeeds.
  journal.install_result["sys"] = false;
  journal.during = [&](const std::string&, const std::string& id) {
    if (id == "sys") installer->status_manager->update_component_status("sys", ComponentTag::pending_reboot);
  };
  EXPECT_TRUE(installer->install_components({"sys"}));
  EXPECT_TRUE(host.logged("Установка завершена, требуется перезагрузка"));
  EXPECT_TRUE(has(progress, "complete|Требуется перезагрузка|100|100|Требуется перезагрузка для применения настроек"));
  EXPECT_TRUE(host.logged("[SUMMARY] OK: 1"));
  EXPECT_EQ(installer->status_manager->transient_tag("sys"), ComponentTag::pending_reboot);
}

// An installed dependency isn't enough if its status is error. The request still returns true, yet
// the progress ends in cancel, since its only member to install was skipped.
TEST_F(InstallFlow, DependencyLeftInErrorSkipsTheMember) {
  journal.installed = {"w9", "pfx"};
  auto installer = make_installer(s);
  installer->status_manager->update_component_status("pfx", ComponentTag::error);
  EXPECT_TRUE(installer->install_components({"app"})) << "nothing failed";
  EXPECT_TRUE(installs().empty());
  EXPECT_TRUE(host.logged("[SKIP] app: зависимости в ошибке: Префикс"));
  EXPECT_TRUE(has(progress, "cancel|Установка прервана"));
}

// Each member gets a slice of 0 to 100 in proportion to its size, and the slices have to join
// without gaps so that the bar never jumps.
TEST_F(InstallFlow, RangesCoverTheBarInRunOrder) {
  dir.write("Kelmora/Apps.tar.gz", std::string(1000, 'x'));
  auto installer = make_installer(s);
  EXPECT_TRUE(installer->install_components({"sc"}));
  EXPECT_EQ(installs(), (std::vector<std::string>{"w9", "pfx", "app", "sc"}));
  std::vector<std::pair<double, double>> ranges;
  // Listed in run order, the same as the installs above, because the comparisons below rely on
  // neighbours. Exactly one range per handler also shows that each was called once.
  for (const char* category : {"wine_packages", "wine_environment", "wine_application", "desktop_shortcut"}) {
    auto* h = dynamic_cast<test::RecordingHandler*>(installer->component_handlers.find(category));
    ASSERT_EQ(h->ranges.size(), 1u);
    ASSERT_TRUE(h->ranges[0]);
    ranges.push_back(*h->ranges[0]);
  }
  EXPECT_DOUBLE_EQ(ranges.front().first, 0);
  EXPECT_NEAR(ranges.back().second, 100, 1e-9);
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_NEAR(ranges[i].first, ranges[i - 1].second, 1e-9);
  // Shares by size: w9 50 MiB, pfx 100 MiB, app its 1000-byte archive, sc 100 MiB.
  EXPECT_NEAR(ranges[0].second, 100.0 * 50 / 250, 1e-3);
  // 1000 bytes are about 0.00095 of the 250 MiB total, so app's slice is roughly 0.0004 percent
  // wide.
  EXPECT_LT(ranges[2].second - ranges[2].first, 0.001);
  EXPECT_TRUE(host.logged("[SUMMARY] OK: 4"));
  EXPECT_TRUE(host.logged("Все компоненты установлены успешно"));
  EXPECT_TRUE(host.logged("Установка компонента w9 с диапазоном прогресса: 0%-20%"));
}

// With everything installed, w9 is left alone but sc, a selected leaf, is installed again. Both
// count as OK, hence 2.
TEST_F(InstallFlow, InstalledMembersAreNotInstalledAgainButSelectedLeafChildrenAre) {
  journal.installed = {"w9", "pfx", "app", "sc"};
  auto installer = make_installer(s);
  EXPECT_TRUE(installer->install_components({"sc", "w9"}));
  EXPECT_EQ(installs(), (std::vector<std::string>{"sc"}));
  EXPECT_TRUE(host.logged("[SUMMARY] OK: 2"));
}

// A shortcut alone needs no system checks: they say so once, and only the
// repository step's readiness question reaches the updater.
TEST_F(InstallFlow, ShortcutsOnlySkipTheSystemChecksAndSayItOnce) {
  // With the rest of the chain in place only the shortcut is left to install, which makes this a
  // shortcuts-only request.
  journal.installed = {"w9", "pfx", "app"};
  auto installer = make_installer(s);
  EXPECT_TRUE(installer->install_components({"sc"}));
  EXPECT_EQ(installs(), (std::vector<std::string>{"sc"}));
  EXPECT_EQ(host.count("Установка только ярлыков — проверки системы пропущены"), 1u);
  for (const auto& call : updater.calls) EXPECT_EQ(call, "ensure_repos_ready_for_install");
}

// w9 itself succeeds and the cancel is noticed after it. Neither the rest of its chain nor sys
// begins, but the chain's closing wineserver step still runs.
TEST_F(InstallFlow, CancelInTheFirstMemberEndsTheRequestAfterItsChainsClosingSteps) {
  auto installer = make_installer(s);
  journal.during = [](const std::string&, const std::string& id) {
    if (id == "w9") set_cancel_operation(true);
  };
  EXPECT_FALSE(installer->install_components({"app", "sys"}));
  EXPECT_EQ(journal.calls,
            (std::vector<std::string>{"install:w9", "wineserver:kelmora|/nonexistent/qvt-pfx"}));
  EXPECT_TRUE(host.logged("Установка прервана пользователем после установки компонента"));
  EXPECT_TRUE(host.logged("[SUMMARY] ===== Сводка установки ====="));
  EXPECT_TRUE(host.logged("Некоторые компоненты не установлены"));
  EXPECT_FALSE(has(progress, "cancel|Установка прервана|")) << "the flag is set: no failure report";
  EXPECT_TRUE(has(progress, "cancel|Установка отменена|0|0|Установка прервана пользователем"));
  // The request leaves the flag set, so whoever starts another one has to clear it first.
  EXPECT_TRUE(get_cancel_operation()) << "left as it is";
}

// A cancelled request's summary says it was cancelled and what was done by
// then: the member a cancel cut short, those never begun, and the ones that
// ended installed. A request that ends normally prints no such lines.
TEST_F(InstallFlow, CancelledRequestSummarySaysWhatWasDoneByThen) {
  // The summary tells a cancelled member from a failed one, so handler_fails together with a
  // cancel is expected under CANCEL and not under FAIL.
  struct Case {
    const char* name;
    std::vector<std::string> installed_before;
    std::vector<std::string> request;  // "instance" stands for pfx__wine_app_tpl
    std::string cancel_in;             // the member whose handler sees the Cancel; empty: none
    bool handler_fails;
    std::vector<std::string> lines;    // summary lines, in this order
  };
  const std::string instance = "pfx__wine_app_tpl";
  // In the second row w9 finishes although the cancel came during it, so it counts as OK 1, and
  // pfx, app and sys make CANCEL 3.
  const std::vector<Case> cases = {
      {"an instance cut short",
       {"w9", "pfx"},
       {"instance"},
       "instance",
       true,
       {"[SUMMARY] ===== Сводка установки =====", "[SUMMARY] Установка прервана пользователем", "[SUMMARY] OK: 0",
        "[SUMMARY] SKIP: 0", "[SUMMARY] FAIL: 0", "[SUMMARY] CANCEL: 1",
        "[SUMMARY]   " + instance + ": установка прервана остановкой, компонент не установлен", "[SUMMARY] ======================="}},
      {"the first member done, the rest never begun",
       {},
       {"app", "sys"},
       "w9",
       false,
       {"[SUMMARY] Установка прервана пользователем", "[SUMMARY] OK: 1", "[SUMMARY]   w9", "[SUMMARY] FAIL: 0",
        "[SUMMARY] CANCEL: 3", "[SUMMARY]   pfx: не начато", "[SUMMARY]   app: не начато",
        "[SUMMARY]   sys: не начато"}},
      {"no cancel",
       {"w9", "pfx"},
       {"instance"},
       "",
       false,
       {"[SUMMARY] OK: 1", "[SUMMARY]   " + instance, "[SUMMARY] FAIL: 0", "[SUMMARY] ======================="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_cancel_operation(false);
    // A new log for each case keeps the summary of the previous one from satisfying or spoiling
    // the checks.
    host.logger = std::make_shared<DualStreamLogger>(200000);
    journal = {};
    journal.installed = {c.installed_before.begin(), c.installed_before.end()};
    auto installer = make_installer(s);
    // The instance has to exist before it is requested. Its id is the template's joined to the
    // prefix, pfx__wine_app_tpl.
    installer->wine_app_manager.get_or_create_instance("pfx", "wine_app_tpl");
    std::vector<std::string> request;
    for (const auto& id : c.request) request.push_back(id == "instance" ? instance : id);
    const std::string cancel_in = c.cancel_in == "instance" ? instance : c.cancel_in;
    if (c.handler_fails) journal.install_result[cancel_in] = false;
    // An empty cancel_in equals no member's id, so the row without a cancel never sets the flag.
    journal.during = [cancel_in](const std::string&, const std::string& id) {
      if (id == cancel_in) set_cancel_operation(true);
    };
    EXPECT_EQ(installer->install_components(request), cancel_in.empty());
    EXPECT_TRUE(test::lines_in_order(host.lines(), c.lines));
    if (cancel_in.empty()) {
      EXPECT_FALSE(host.logged("[SUMMARY] CANCEL"));
      EXPECT_FALSE(host.logged("[SUMMARY] Установка прервана"));
    }
  }
}

TEST_F(InstallFlow, RequestsThatStopBeforeAnyMember) {
  auto installer = make_installer(s);
  EXPECT_FALSE(installer->install_components({}));
  EXPECT_TRUE(host.logged("Список компонентов пуст"));

  // A listed apt-get process together with a false answer makes the request stop. The list is
  // cleared afterwards so that the next refusal can only come from dpkg.
  host.processes = {{7, "apt-get", "install"}};
  host.answers = {{false, false}};
  EXPECT_FALSE(installer->install_components({"w9"}));
  host.processes.clear();

  updater.dpkg = test::Answer::fails;
  EXPECT_FALSE(installer->install_components({"w9"}));
  EXPECT_TRUE(host.logged("[ERROR] Проблемы с dpkg не устранены. Установка компонентов остановлена."));
  // Checked once at the end, as it has to hold for all three refused requests.
  EXPECT_TRUE(installs().empty());
}

// Without a marker the update runs unasked and leaves one behind. The second request finds it and
// asks first, and as nothing is upgradable no update follows.
TEST_F(InstallFlow, OsUpdateWithoutMarkerRunsAndWritesIt) {
  auto installer = make_installer(s);
  EXPECT_TRUE(installer->install_components({"w9"}));
  EXPECT_EQ(updater.calls, (std::vector<std::string>{"ensure_repos_ready_for_install", "_check_dpkg_status", "_fix_broken_dependencies", "update_system(false)"}));
  EXPECT_TRUE(installer->_has_system_update_marker());
  // A later request of the same installer asks whether packages are upgradable.
  updater.calls.clear();
  // Makes w9 count as missing again, so that the second request has something to install.
  journal.installed.clear();
  EXPECT_TRUE(installer->install_components({"w9"}));
  EXPECT_EQ(updater.calls, (std::vector<std::string>{"ensure_repos_ready_for_install", "_check_dpkg_status", "_fix_broken_dependencies", "check_system_update_needed"}));
}

// Without an updater the chain installs with no readiness question and no checks, even though the
// fixture's updater exists.
TEST_F(InstallFlow, ConsoleInstallerRunsNoRepositoryStepNorChecks) {
  s.system_checks_updater = nullptr;
  set_gui_instance(nullptr);
  auto installer = make_installer(s, false);
  EXPECT_TRUE(installer->install_components({"app"}));
  EXPECT_EQ(installs(), (std::vector<std::string>{"w9", "pfx", "app"}));
  EXPECT_TRUE(updater.calls.empty());
}

// Sets its seams after the base SetUp, which assigns s as a whole and would overwrite them.
class InstallFlowOverlay : public InstallFlow {
 protected:
  void SetUp() override {
    InstallFlow::SetUp();
    host.full_prefix = true;
    // Stands in for unpacking the image: it notes the target and its range, and marks only that id
    // as installed. Descendants have to be found by the installed test below.
    s.copy_from_archive_fast = [this](ComponentHandler&, const std::string&, const std::string&,
                                      const std::string& id, const Json&, std::chrono::steady_clock::time_point,
                                      const std::vector<double>& range) {
      copies.push_back({id, range});
      journal.installed.insert(id);
      overlay_done = true;
      return true;
    };
    // app shows up in the prefix only a moment after the overlay.
    s.catalog_installed_test = [this](const std::string& id) {
      // Checks made before the overlay aren't counted, because && stops at overlay_done. After it
      // the first two say no and the third says yes, which forces a retry.
      if (id == "app") return overlay_done && ++app_checks >= 3;
      return journal.installed.count(id) != 0;
    };
  }
  std::vector<std::pair<std::string, std::vector<double>>> copies;
  bool overlay_done = false;
  int app_checks = 0;
};

// One copy replaces pfx's handler, and app is accepted once it shows up. sc never does, so it is
// installed normally after its tries run out.
TEST_F(InstallFlowOverlay, ConfirmedOverlayReplacesThePrefixInstallAndCoversItsDescendants) {
  dir.write("Kelmora/Prefix/pfx_full.tar.gz", "image");
  auto installer = make_installer(s);
  EXPECT_TRUE(installer->install_components({"sc"}));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].first, "pfx");
  const auto& r = copies[0].second;
  ASSERT_EQ(r.size(), 6u);
  EXPECT_GT(r[0], 0) << "the Wine build's share comes first";
  EXPECT_GT(r[1], r[0]);
  // The copy runs from r[0] to r[1], and the remaining four numbers repeat the end, so the
  // progress can't pass the prefix's share.
  EXPECT_EQ(r, (std::vector<double>{r[0], r[1], r[1], r[1], r[1], r[1]}));
  // The Wine build below the prefix installs; pfx and app without a handler
  // call; sc fails its grace check and installs.
  EXPECT_EQ(installs(), (std::vector<std::string>{"w9", "sc"}));
  EXPECT_TRUE(host.logged("[SUMMARY] OK: 4"));
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 0.25), 11 + 1) << "sc's 12 tries, app's one retry";
}

TEST_F(InstallFlowOverlay, EmptyImageFallsBackToTheNormalInstall) {
  // A zero-length image is treated like a missing one. w9 is marked installed so that pfx is the
  // only handler call to expect.
  dir.write("Kelmora/Prefix/pfx_full.tar.gz", "");
  journal.installed.insert("w9");
  auto installer = make_installer(s);
  EXPECT_TRUE(installer->install_components({"pfx"}));
  EXPECT_TRUE(copies.empty());
  EXPECT_TRUE(
      host.logged("[PREFIX_ARCHIVE] pfx_image: локальный архив отсутствует, продолжаю обычную установку"));
  EXPECT_EQ(installs(), (std::vector<std::string>{"pfx"}));
}

}  // namespace
}  // namespace qvt
