// The install flow on a whole test machine (support/window/wine_machine_scene.h):
// real apt and dpkg install a package from a local repository, the prefix
// handler makes a prefix with a fake Wine as the real user, an archive comes
// from the loopback HTTP server, and the ptrace setting ends waiting for a
// reboot (its kernel file read-only, sysctl refusing).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/state.h"
#include "core/process/process_state.h"
#include "core/progress/progress_manager.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "managers/component_status_manager.h"
#include "support/machine/machine.h"
#include "support/process/subprocess.h"
#include "support/process/wait.h"
#include "support/window/repos_window.h"
#include "support/window/wine_machine_scene.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::click_at;
using test::confirm_with_return;
using test::in_order;
using test::joined;
using test::on_machine;
using test::SceneWindow;
using test::state_of;
using test::tk_value;
using Scene = test::MachineScene;

std::string read_file(const fs::path& path) { return test::TempDir::read(path); }

// The package, the prefix and the archive, as an operator installs them;
// then the setting that waits for a reboot beside a package that cannot be
// had, whose failed request still offers the reboot.
TEST(WineInstallSystem, OperatorInstallsPackagePrefixAndArchiveThenASettingForTheNextBoot) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  Scene s;
  on_machine(s, x.display(), [&](ChildChecks& c, test::Machine&, SceneWindow& w) {
    Application& app = *w.app;
    const std::vector<std::string> rows = {"demo", "prefix", "archive:a1"};
    auto watch = test::watch_window(app, rows);
    // While the archive downloads, the window is busy installing.
    struct During {
      bool seen = false;
      std::string state, install, uninstall, reinstall, check, cancel, click_binding;
    };
    auto during = std::make_shared<During>();
    watch->on_status = [&app, during](const std::string& item, const std::string& status) {
      if (during->seen || item != "archive:a1" || status != "[Загрузка]") return;
      during->seen = true;
      during->state = get_process_state() == ProcessState::installing ? "installing" : "not installing";
      during->install = state_of(app.wine_tab->install_wine_button);
      during->uninstall = state_of(app.wine_tab->uninstall_wine_button);
      during->reinstall = state_of(app.wine_tab->reinstall_wine_button);
      during->check = state_of(app.wine_tab->check_wine_button);
      during->cancel = state_of(app.wine_tab->cancel_operation_button);
      during->click_binding = tk_value({"bind", app.wine_tab->tree, "<Button-1>"});
    };

    auto confirmation = confirm_with_return();
    w.install(c, rows);
    c.expect(confirmation->seen, "the confirmation was shown");
    c.expect(confirmation->summary == "Будет установлено: 3", "summary: " + confirmation->summary);
    std::map<std::string, test::DialogRow> listed;
    for (const auto& row : confirmation->rows) listed[row.item] = row;
    for (const auto& item : rows) {
      auto it = listed.find(item);
      if (!c.expect(it != listed.end(), item + " listed")) continue;
      c.expect(it->second.tags == "action_target_install", item + " in green: " + it->second.tags);
      // Under its ancestors, each shown grey.
      for (std::string parent = it->second.parent; !parent.empty(); parent = listed[parent].parent)
        c.expect(listed.count(parent) && listed[parent].tags == "action_other", item + ": grey ancestor " + parent);
    }
    c.expect(!listed.count("wine") || listed["wine"].tags == "action_other", "an installed member is no target");

    c.expect(w.completed(), "the install completed");
    test::drain_posted();
    // The archive row shows its placed file once a local pass has read it.
    c.expect(test::pump_until([&] { return tk_value({app.wine_tab->tree, "set", "archive:a1", "status"}) == "[OK]"; }),
             "a1's file read: " + tk_value({app.wine_tab->tree, "set", "archive:a1", "status"}));
    c.expect(during->seen, "the archive row showed the download");
    c.expect(during->state == "installing", "installing meanwhile");
    c.expect(during->cancel == "normal", "Cancel on meanwhile");
    c.expect(during->install == "disabled" && during->uninstall == "disabled" && during->reinstall == "disabled" &&
                 during->check == "disabled",
             "the other buttons grey: " + during->install + during->uninstall + during->reinstall + during->check);
    c.expect(during->click_binding.empty(), "tree clicks unbound: " + during->click_binding);

    c.expect(in_order(watch->rows["archive:a1"], {"[Ожидание]", "[Загрузка]", "[OK]"}),
             "archive row: " + joined(watch->rows["archive:a1"]));
    for (const char* item : {"demo", "prefix"})
      c.expect(in_order(watch->rows[item], {"[Ожидание]", "[OK]"}) && watch->rows[item].size() >= 3,
               std::string(item) + " row: " + joined(watch->rows[item]));
    bool between = false;
    for (double v : watch->bar) between = between || (v > 0 && v < 100);
    c.expect(between, "the bar moved through intermediate values");
    c.expect(watch->stages.size() >= 3, "the stage moved: " + joined(watch->stages));

    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-demo"}).out == "installed",
             "dpkg lists the package");
    c.expect(fs::exists(test::Machine::home() / "Wine test/system.reg"), "the prefix holds system.reg");
    for (const auto& item : rows) {
      c.expect(tk_value({app.wine_tab->tree, "set", item, "status"}) == "[OK]", item + " shows [OK]");
      c.expect(!app.wine_tab->wine_checkboxes[item], item + " unticked");
    }
    c.expect(in_order(watch->stages, {"Установка завершена успешно"}) &&
                 std::find(watch->colours.begin(), watch->colours.end(), "green") != watch->colours.end(),
             "green success: " + joined(watch->stages));
    c.expect(get_global_progress_manager()->current_process() == "complete", "a complete report");
    c.expect(get_process_state() == ProcessState::idle, "idle");

    // The setting ends waiting for a reboot while the package beside it
    // fails: the reboot is offered all the same, by name; "Нет" postpones it.
    watch->stages.clear();
    auto boxes = test::answer_boxes("no");
    confirm_with_return();
    w.install(c, {"ptrace_scope", "absent"});
    c.expect(w.completed(), "the second install completed");
    test::drain_posted();
    ComponentTag setting = ComponentTag::none;
    for (const auto& [id, status] : app.component_status_manager->get_all_components_status())
      if (id == "ptrace_scope") setting = status.tag;
    c.expect(setting == ComponentTag::pending_reboot,
             "the setting waits for a reboot: " + std::string(component_tag_name(setting)));
    c.expect(in_order(watch->stages, {"Ошибка установки"}), "red failure: " + joined(watch->stages));
    std::size_t questions = 0;
    for (const auto& box : *boxes)
      if (box.title == "Требуется перезагрузка системы" && box.text.find("• Разрешение ptrace для Wine") != std::string::npos)
        ++questions;
    c.expect(questions == 1, "the question names the setting");
    c.expect(w.logged("Пользователь отложил перезагрузку"), "postponed");
    c.expect(!fs::exists(s.reboots()), "no reboot command ran");
    c.expect(get_global_progress_manager()->current_process() == "complete", "the completion went on");
    c.expect(get_process_state() == ProcessState::idle, "idle again");
  });
}

// A package ticked alone whose ancestor, the prefix, is not installed: the
// confirmation lists both, after OK the ancestor shows ticked too, and both
// end installed and unticked like any ticked row.
TEST(WineInstallSystem, TickedPackageBringsItsUninstalledAncestor) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  Scene s;
  on_machine(s, x.display(), [&](ChildChecks& c, test::Machine&, SceneWindow& w) {
    Application& app = *w.app;
    const std::vector<std::string> chain = {"prefix", "addon"};
    auto watch = test::watch_window(app, chain);
    auto confirmation = confirm_with_return();
    w.install(c, {"addon"});
    c.expect(confirmation->summary == "Будет установлено: 2", "summary: " + confirmation->summary);
    const test::DialogRow* prefix = confirmation->row("prefix");
    const test::DialogRow* addon = confirmation->row("addon");
    c.expect(prefix && prefix->tags == "action_target_install", "the ancestor listed in green");
    c.expect(addon && addon->tags == "action_target_install" && addon->parent == "prefix",
             "the package in green under it");
    // The request has returned; nothing the worker posted has run yet.
    c.expect(
        app.wine_tab->wine_checkboxes["prefix"] && tk_value({app.wine_tab->tree, "set", "prefix", "selected"}) == "☑",
        "the ancestor ticked after OK");
    c.expect(!app.wine_tab->wine_checkboxes["wine"], "the installed ancestor left unticked");

    c.expect(w.completed(), "the install completed");
    test::drain_posted();
    c.expect(w.gui_log().find("[OK] Установка компонентов завершена успешно") != std::string::npos, "success");
    for (const auto& item : chain) {
      c.expect(in_order(watch->rows[item], {"[Ожидание]", "[OK]"}), item + " row: " + joined(watch->rows[item]));
      c.expect(tk_value({app.wine_tab->tree, "set", item, "status"}) == "[OK]", item + " shows [OK]");
      c.expect(!app.wine_tab->wine_checkboxes[item], item + " unticked");
    }
    c.expect(fs::exists(test::Machine::home() / "Wine test/system.reg"), "the prefix holds system.reg");
    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-addon"}).out == "installed",
             "dpkg lists the package");
  });
}

// With no network, the repository pass switches off every line of a classic
// sources.list (three enabled, one already off): the prefix and the package
// are skipped and the request fails. Their rows leave "[Ожидание]" for their
// real state as the request ends; they stay ticked, and with them
// "Установить" is on again, the other two buttons off. The repositories tab,
// loaded before, shows the file as the pass left it, and the logs name each
// line switched off and why.
TEST(WineInstallSystem, UnreachableRepositorySkipsThePackage) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  Scene s;
  on_machine(s, x.display(), [&](ChildChecks& c, test::Machine& m, SceneWindow& w) {
    Application& app = *w.app;
    std::string error;
    const std::vector<std::string> enabled = {"deb [trusted=yes] http://127.0.0.1:9/repo stable main",
                                              "deb http://127.0.0.1:9/astra/frozen 1.8_x86-64 main contrib",
                                              "deb http://127.0.0.1:9/astra/extended 1.8_x86-64 main"};
    const std::string disabled = "deb http://127.0.0.1:9/astra/backports 1.8_x86-64 main";
    c.expect(m.set_apt_sources({enabled[0], enabled[1], enabled[2], "# " + disabled}, &error), error);
    // The repositories tab's rows, its status line and its counts.
    auto table = [&app] {
      std::string shown;
      for (const auto& row : test::repo_rows(app))
        shown += test::repo_cell(app, row, "status") + " " + test::repo_cell(app, row, "uri") + "\n";
      return shown + test::repos_status_text(app) + " | " +
             tk_value({app.repos_tab->repos_total_label, "cget", "-text"}) + " " +
             tk_value({app.repos_tab->repos_active_label, "cget", "-text"}) + " " +
             tk_value({app.repos_tab->repos_disabled_label, "cget", "-text"});
    };
    app.load_repositories();
    c.expect(table() ==
                 "Активен http://127.0.0.1:9/repo\nАктивен http://127.0.0.1:9/astra/frozen\n"
                 "Активен http://127.0.0.1:9/astra/extended\nОтключен http://127.0.0.1:9/astra/backports\n"
                 "Загружено: 4 (активных: 3, отключенных: 1), файлов: 1 | 4 3 1",
             "the table before: " + table());
    const std::vector<std::string> rows = {"prefix", "demo"};
    auto watch = test::watch_window(app, rows);
    confirm_with_return();
    w.install(c, rows);
    c.expect(w.completed(), "completed");
    test::drain_posted();
    c.expect(w.logged("[SKIP] prefix: APT недоступен"), "the prefix skipped");
    c.expect(w.logged("[SKIP] demo: APT недоступен"), "the package skipped");
    c.expect(w.logged("[SUMMARY] SKIP: 2"), "the summary counts them");
    for (const auto& item : rows) {
      c.expect(in_order(watch->rows[item], {"[Ожидание]", "[---]"}), item + " row: " + joined(watch->rows[item]));
      c.expect(tk_value({app.wine_tab->tree, "set", item, "status"}) == "[---]", item + " shows [---]");
      c.expect(app.wine_tab->wine_checkboxes[item] && tk_value({app.wine_tab->tree, "set", item, "selected"}) == "☑",
               item + " still ticked");
    }
    c.expect(state_of(app.wine_tab->install_wine_button) == "normal", "Install on for the ticked missing rows");
    c.expect(state_of(app.wine_tab->uninstall_wine_button) == "disabled" &&
                 state_of(app.wine_tab->reinstall_wine_button) == "disabled",
             "Uninstall and Reinstall off");
    c.expect(w.gui_log().find("[ERROR] Ошибка установки компонентов") != std::string::npos &&
                 in_order(watch->stages, {"Ошибка установки"}),
             "red failure: " + joined(watch->stages));
    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-demo"}).out != "installed",
             "nothing installed");

    c.expect(read_file("/etc/apt/sources.list") ==
                 "# " + enabled[0] + "\n# " + enabled[1] + "\n# " + enabled[2] + "\n# " + disabled + "\n",
             "every line off: " + read_file("/etc/apt/sources.list"));
    c.expect(table() ==
                 "Отключен http://127.0.0.1:9/repo\nОтключен http://127.0.0.1:9/astra/frozen\n"
                 "Отключен http://127.0.0.1:9/astra/extended\nОтключен http://127.0.0.1:9/astra/backports\n"
                 "Загружено: 4 (активных: 0, отключенных: 4), файлов: 1 | 4 0 4",
             "the table after: " + table());
    for (const auto& line : enabled) {
      const std::string said = "[REPOS] Репозиторий отключён (сеть недоступна: сеть отключена в тесте): " + line;
      c.expect(w.logged(said), "logged: " + said);
      c.expect(w.gui_log().find(said) != std::string::npos, "in the execution log: " + said);
    }
    c.expect(w.gui_log().find(disabled) == std::string::npos, "the line already off is not named: " + w.gui_log());
  });
}

// A Cancel while the second member's handler runs a real child: the child's
// process group ends, the third member never starts.
TEST(WineInstallSystem, CancelEndsTheRunningChildsGroup) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  Scene s;
  on_machine(s, x.display(), [&](ChildChecks& c, test::Machine&, SceneWindow& w) {
    Application& app = *w.app;
    std::ofstream(s.gate()) << "";
    auto watch = test::watch_window(app, {"demo", "slow", "tail"});
    confirm_with_return();
    // The operator's Cancel once the held script runs: the button, then "Да".
    auto boxes = test::answer_boxes("yes");
    test::when([&] { return fs::exists(s.slow_pid()) && !read_file(s.slow_pid()).empty(); },
               [&app] { click_at(app.wine_tab->cancel_operation_button, 4, 4); });
    w.install(c, {"demo", "slow", "tail"});
    c.expect(w.completed(), "completed after the cancel");
    test::drain_posted();
    const pid_t held = static_cast<pid_t>(std::atoi(read_file(s.slow_pid()).c_str()));
    c.expect(!boxes->empty(), "the Cancel asked first");
    c.expect(held > 0 && test::wait_for_process_end(held), "the held script ended with its group");
    fs::remove(s.gate());
    c.expect(in_order(watch->stages, {"Ошибка установки"}), "red failure: " + joined(watch->stages));
    c.expect(get_process_state() == ProcessState::idle, "idle");
    c.expect(tk_value({app.wine_tab->tree, "set", "demo", "status"}) == "[OK]", "the first member [OK]");
    c.expect(tk_value({app.wine_tab->tree, "set", "tail", "status"}) == "[---]",
             "the member never started shows its real state: " + joined(watch->rows["tail"]));
    c.expect(std::find(watch->rows["tail"].begin(), watch->rows["tail"].end(), "[Установка]") ==
                 watch->rows["tail"].end(),
             "the last member never started");
    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-tail"}).out != "installed",
             "the last package not installed");
  });
}

}  // namespace
}  // namespace qvt
