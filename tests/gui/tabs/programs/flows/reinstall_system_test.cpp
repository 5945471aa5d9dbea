// The reinstall flow on a whole test machine (support/window/wine_machine_scene.h):
// what an operator installed with the window is reinstalled by the real
// installer and handlers, real apt and dpkg taking the package away and
// putting it back, the prefix handler making the prefix anew with a fake Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/state.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "managers/component_status_manager.h"
#include "support/apt/apt_kit.h"
#include "support/machine/machine.h"
#include "support/process/subprocess.h"
#include "support/process/wait.h"
#include "support/window/wine_machine_scene.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::joined;
using test::tk_value;

// dpkg's own record of what it did to `package`: "remove", "purge", "install", ... in order.
std::vector<std::string> dpkg_actions(const std::string& package) {
  std::ifstream in("/var/log/dpkg.log");
  std::vector<std::string> actions;
  std::string date, time, action, what;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    if ((words >> date >> time >> action >> what) && what.rfind(package + ":", 0) == 0) actions.push_back(action);
  }
  return actions;
}

// The colour as 16-bit red, green and blue, as Tk resolves it.
bool is_orange(const std::string& colour) {
  unsigned r = 0, g = 0, b = 0;
  if (std::sscanf(tk_value({"winfo", "rgb", ".", colour}).c_str(), "%u %u %u", &r, &g, &b) != 3) return false;
  return r > 0xe000 && g > 0x5000 && g < 0xb000 && b < 0x3000;
}

const std::vector<std::string> REINSTALL_ENDS = {"[OK] Переустановка компонентов завершена успешно",
                                                 "[ERROR] Ошибка переустановки компонентов"};

// The package and the prefix an operator installed are reinstalled: dpkg
// removes and installs the package again, the prefix is made anew. Then the
// package, shown in error, is reinstalled alone.
TEST(WineReinstallSystem, OperatorReinstallsPackageAndPrefixThenAComponentInError) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  test::MachineScene s;
  test::on_machine(s, x.display(), [&](ChildChecks& c, test::Machine&, test::SceneWindow& w) {
    Application& app = *w.app;
    test::confirm_with_return();
    if (!w.installed_first(c, {"demo", "prefix"})) return;
    test::drain_posted();
    // Left in the old prefix: gone once the prefix is made anew.
    const fs::path prefix = test::Machine::home() / "Wine test";
    std::ofstream(prefix / "old-prefix-marker") << "old";
    const std::size_t actions_before = dpkg_actions("qvt-demo").size();

    auto watch = test::watch_window(app, {"demo", "prefix"});
    auto confirmation = test::confirm_with_return();
    w.press(c, app.wine_tab->reinstall_wine_button, {"demo", "prefix"});
    c.expect(w.completed_with(REINSTALL_ENDS), "the reinstall completed");
    test::drain_posted();

    c.expect(confirmation->title == "Подтверждение переустановки", "title: " + confirmation->title);
    c.expect(confirmation->summary == "Будет переустановлено: 2", "summary: " + confirmation->summary);
    for (const char* item : {"demo", "prefix"}) {
      const test::DialogRow* row = confirmation->row(item);
      c.expect(row && row->tags == "action_target_reinstall" && is_orange(confirmation->tag_colours[row->tags]),
               std::string(item) + " listed in orange: " + (row ? row->tags : "<not listed>"));
      // Installed before, first marked for the reinstall, at the end [OK].
      const auto& seen = watch->rows[item];
      c.expect(seen.size() >= 3 && seen[0] == "[OK]" && seen[1] == "[Переустановка]" && seen.back() == "[OK]",
               std::string(item) + " row: " + joined(seen));
    }
    c.expect(w.gui_log().find("[OK] Переустановка компонентов завершена успешно") != std::string::npos,
             "succeeded: " + w.gui_log());
    const auto actions = dpkg_actions("qvt-demo");
    const std::vector<std::string> since(actions.begin() + static_cast<long>(std::min(actions_before, actions.size())),
                                         actions.end());
    c.expect(test::in_order(since, {"remove", "install"}) || test::in_order(since, {"purge", "install"}),
             "dpkg removed and installed the package again: " + joined(since));
    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-demo"}).out == "installed",
             "dpkg lists the package");
    c.expect(fs::exists(prefix / "system.reg") && !fs::exists(prefix / "old-prefix-marker"),
             "the prefix made anew, with system.reg");
    c.expect(test::in_order(watch->stages, {"Переустановка...", "Переустановка завершена успешно"}) &&
                 test::in_order(watch->colours, {"blue", "green"}),
             "blue, then green: " + joined(watch->stages) + " / " + joined(watch->colours));
    c.expect(get_process_state() == ProcessState::idle, "idle");

    // The package in error counts as installed and is reinstalled. (Alone it
    // would not enable the button, which counts an error row as not installed.)
    app.component_status_manager->update_component_status("demo", ComponentTag::error);
    _update_wine_status(*app.wine_tab);
    const std::size_t before_error = dpkg_actions("qvt-demo").size();
    watch->rows.clear();
    watch->stages.clear();
    auto again = test::confirm_with_return();
    w.press(c, app.wine_tab->reinstall_wine_button, {"demo", "prefix"});
    c.expect(w.completed_with(REINSTALL_ENDS), "the second reinstall completed");
    test::drain_posted();
    c.expect(again->summary == "Будет переустановлено: 2", "in error: " + again->summary);
    c.expect(dpkg_actions("qvt-demo").size() > before_error, "in error: dpkg acted again");
    c.expect(!watch->rows["demo"].empty() && watch->rows["demo"].back() == "[OK]",
             "in error: row " + joined(watch->rows["demo"]));
    c.expect(test::in_order(watch->stages, {"Переустановка завершена успешно"}), "in error: " + joined(watch->stages));
  });
}

// The operator cancels as the reinstall begins, before any member is
// touched: the package's row leaves "[Переустановка]" for its real state as
// the request ends, and the buttons follow the ticked installed row.
TEST(WineReinstallSystem, CancelBeforeTheMembersShowsTheirRealState) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  test::MachineScene s;
  test::on_machine(s, x.display(), [&](ChildChecks& c, test::Machine&, test::SceneWindow& w) {
    Application& app = *w.app;
    test::confirm_with_return();
    if (!w.installed_first(c, {"demo"})) return;
    test::drain_posted();

    // The work waits for the operator's Cancel: the button, then "Да".
    w.reinstall_seams.before_work = [] { test::wait_until([] { return get_cancel_operation(); }); };
    auto boxes = test::answer_boxes("yes");
    test::when([&app] { return get_process_state() == ProcessState::reinstalling &&
                               test::state_of(app.wine_tab->cancel_operation_button) == "normal"; },
               [&app] { test::click_at(app.wine_tab->cancel_operation_button, 4, 4); });
    auto watch = test::watch_window(app, {"demo"});
    test::confirm_with_return();
    w.press(c, app.wine_tab->reinstall_wine_button, {"demo"});
    c.expect(w.completed_with(REINSTALL_ENDS), "the reinstall completed");
    test::drain_posted();

    c.expect(!boxes->empty(), "the Cancel asked first");
    c.expect(w.gui_log().find("[ERROR] Ошибка переустановки компонентов") != std::string::npos, "a failed reinstall");
    c.expect(test::in_order(watch->rows["demo"], {"[Переустановка]", "[OK]"}) &&
                 tk_value({app.wine_tab->tree, "set", "demo", "status"}) == "[OK]",
             "demo row: " + joined(watch->rows["demo"]));
    c.expect(app.wine_tab->wine_checkboxes["demo"], "demo still ticked");
    c.expect(test::state_of(app.wine_tab->reinstall_wine_button) == "normal" &&
                 test::state_of(app.wine_tab->uninstall_wine_button) == "normal" &&
                 test::state_of(app.wine_tab->install_wine_button) == "disabled",
             "the buttons follow the ticked installed row");
    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-demo"}).out == "installed",
             "the package untouched");
    c.expect(get_process_state() == ProcessState::idle, "idle");
  });
}

// The package was installed from a repository apt no longer lists; the one
// listed now lacks it. The reinstall would remove it and then find no version
// to install: it is left installed, its row [OK], and the window's stage line
// and the execution log say which package and why, as a skip; nothing was
// cancelled, and the analysis log does not say so.
TEST(WineReinstallSystem, PackageAptHasNoVersionOfIsLeftInstalled) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  test::MachineScene s;
  test::on_machine(s, x.display(), [&](ChildChecks& c, test::Machine& m, test::SceneWindow& w) {
    Application& app = *w.app;
    test::confirm_with_return();
    if (!w.installed_first(c, {"demo"})) return;
    test::drain_posted();
    test::AptRepoSpec later = s.spec;
    std::erase_if(later.packages, [](const test::DebSpec& d) { return d.package == "qvt-demo"; });
    std::string why;
    if (!c.expect(m.use_apt_repository(s.tmp / "later-repo", later, true, &why), "repository: " + why)) return;
    const std::size_t actions_before = dpkg_actions("qvt-demo").size();

    auto watch = test::watch_window(app, {"demo"});
    test::confirm_with_return();
    w.press(c, app.wine_tab->reinstall_wine_button, {"demo"});
    const std::string left_out = "[WARNING] Некоторые компоненты не переустановлены: ";
    std::vector<std::string> ends = REINSTALL_ENDS;
    ends.push_back(left_out);
    c.expect(w.completed_with(ends), "the reinstall completed");
    test::drain_posted();

    const std::string why_not = "пакет qvt-demo нельзя установить заново";
    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-demo"}).out == "installed",
             "the package still installed");
    c.expect(dpkg_actions("qvt-demo").size() == actions_before,
             "dpkg did nothing to it: " + joined(dpkg_actions("qvt-demo")));
    const std::string log = w.gui_log();
    c.expect(log.find(left_out + why_not) != std::string::npos, "told as a skip, with the package: " + log);
    c.expect(log.find("[SKIP] demo: " + why_not) != std::string::npos, "the member's skip line");
    c.expect(log.find("[ERROR] Ошибка переустановки компонентов") == std::string::npos, "no failure: " + log);
    // The panel's last refresh comes up to 0.2 s after the completion.
    auto names_it = [&] { return !watch->stages.empty() && watch->stages.back().find(why_not) != std::string::npos; };
    c.expect(test::pump_until(names_it) && !watch->colours.empty() && watch->colours.back() == "orange",
             "the stage line names it: " + joined(watch->stages) + " / " + joined(watch->colours));
    c.expect(!test::in_order(watch->stages, {"Переустановка прервана"}) &&
                 !test::in_order(watch->stages, {"Переустановка компонентов", "Переустановка завершена"}),
             "neither stopped nor done: " + joined(watch->stages));
    c.expect(!watch->rows["demo"].empty() && watch->rows["demo"].back() == "[OK]" &&
                 tk_value({app.wine_tab->tree, "set", "demo", "status"}) == "[OK]",
             "demo row: " + joined(watch->rows["demo"]));
    c.expect(!w.logged("Процесс отменен"), "nothing cancelled");
    c.expect(get_process_state() == ProcessState::idle, "idle");
  });
}

}  // namespace
}  // namespace qvt
