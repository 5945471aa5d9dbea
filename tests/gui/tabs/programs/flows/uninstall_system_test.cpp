// The uninstall flow on a whole test machine (support/window/wine_machine_scene.h):
// what an operator installed with the window is removed by the real installer
// and handlers: the prefix handler takes the prefix folder away, real apt and
// dpkg the package that depends on it, and the archive's file goes first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base/state.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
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

bool is_red(const std::string& colour) {
  unsigned r = 0, g = 0, b = 0;
  if (std::sscanf(tk_value({"winfo", "rgb", ".", colour}).c_str(), "%u %u %u", &r, &g, &b) != 3) return false;
  return r > 0xc000 && g < 0x3000 && b < 0x3000;
}

// The prefix is ticked with the archive; the package that depends on the
// prefix is not, and goes with it.
TEST(WineUninstallSystem, OperatorRemovesThePrefixWithItsDependantAndAnArchive) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  test::MachineScene s;
  test::on_machine(s, x.display(), [&](ChildChecks& c, test::Machine&, test::SceneWindow& w) {
    Application& app = *w.app;
    const fs::path prefix = test::Machine::home() / "Wine test";
    const fs::path addon_file = "/usr/share/qvt-addon/qvt-addon";
    // The package brings the prefix it depends on.
    test::confirm_with_return();
    if (!w.installed_first(c, {"addon", "archive:a1"})) return;
    test::drain_posted();
    c.expect(fs::exists(prefix / "system.reg") && fs::exists(addon_file) && fs::exists(s.archive_file()),
             "the prefix, the package and the archive in place");

    auto watch = test::watch_window(app, {"prefix", "addon", "archive:a1"});
    // The archive's file is gone before any component is being removed.
    auto archive_at_first_removal = std::make_shared<std::string>();
    watch->on_status = [&s, archive_at_first_removal](const std::string& item, const std::string& status) {
      if (item != "archive:a1" && status == "[Удаление]" && archive_at_first_removal->empty())
        *archive_at_first_removal = fs::exists(s.archive_file()) ? "present" : "gone";
    };
    auto confirmation = test::confirm_with_return();
    w.press(c, app.wine_tab->uninstall_wine_button, {"prefix", "archive:a1"});
    c.expect(w.completed_with({"[OK] Удаление компонентов завершено успешно", "[ERROR] Ошибка удаления компонентов"}),
             "the uninstall completed");
    test::drain_posted();

    c.expect(confirmation->title == "Подтверждение удаления", "title: " + confirmation->title);
    c.expect(confirmation->summary == "Будет удалено: 3", "summary: " + confirmation->summary);
    for (const char* item : {"prefix", "addon", "archive:a1"}) {
      const test::DialogRow* row = confirmation->row(item);
      c.expect(row && row->tags == "action_target_remove" && is_red(confirmation->tag_colours[row->tags]),
               std::string(item) + " listed in red: " + (row ? row->tags : "<not listed>"));
    }
    const std::string log = w.gui_log();
    c.expect(log.find("[OK] Удаление компонентов завершено успешно") != std::string::npos, "succeeded: " + log);
    c.expect(*archive_at_first_removal == "gone", "the archive removed first: " + *archive_at_first_removal);
    c.expect(!fs::exists(prefix), "the prefix folder gone");
    c.expect(!fs::exists(addon_file), "the dependant's check path gone");
    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-addon"}).out != "installed",
             "dpkg no longer lists the dependant");
    c.expect(!fs::exists(s.archive_file()), "the archive's file gone");
    auto status = [&app](const std::string& item) { return tk_value({app.wine_tab->tree, "set", item, "status"}); };
    c.expect(test::pump_until([&] {
               return status("prefix") == "[---]" && status("addon") == "[---]";
             }),
             "both rows [---]: " + joined(watch->rows["prefix"]) + " / " + joined(watch->rows["addon"]));
    c.expect(log.find("Удалены компоненты: Префикс") != std::string::npos, "the removed components named");
    c.expect(log.find("Удалены архивы: Архив a1") != std::string::npos, "the removed archives named");
    c.expect(test::in_order(watch->stages, {"Удаление...", "Удаление завершено успешно!"}) &&
                 test::in_order(watch->colours, {"blue", "green"}),
             "blue, then green: " + joined(watch->stages) + " / " + joined(watch->colours));
    c.expect(get_process_state() == ProcessState::idle, "idle");
  });
}

// A Cancel while the first package's removal runs its held prerm: the second
// package is never removed, and its row leaves "[Ожидание]" for its real
// state as the request ends; the buttons follow the ticked rows.
TEST(WineUninstallSystem, CancelDuringARemovalShowsTheRestInTheirRealState) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  test::MachineScene s;
  test::on_machine(s, x.display(), [&](ChildChecks& c, test::Machine&, test::SceneWindow& w) {
    Application& app = *w.app;
    test::confirm_with_return();
    if (!w.installed_first(c, {"slow", "tail"})) return;
    test::drain_posted();

    // The operator's Cancel once the prerm holds: the button, then "Да"; the
    // prerm is let go once the Cancel stands.
    std::ofstream(s.removal_gate()) << "";
    auto boxes = test::answer_boxes("yes");
    test::when([&] { return fs::exists(s.slow_removal_pid()) && !test::TempDir::read(s.slow_removal_pid()).empty(); },
               [&app] { test::click_at(app.wine_tab->cancel_operation_button, 4, 4); });
    test::when([] { return get_cancel_operation(); }, [&s] { fs::remove(s.removal_gate()); });
    auto watch = test::watch_window(app, {"slow", "tail"});
    test::confirm_with_return();
    w.press(c, app.wine_tab->uninstall_wine_button, {"slow", "tail"});
    c.expect(w.completed_with({"[OK] Удаление компонентов завершено успешно", "[ERROR] Ошибка удаления компонентов"}),
             "the uninstall completed");
    test::drain_posted();
    fs::remove(s.removal_gate());

    c.expect(!boxes->empty(), "the Cancel asked first");
    c.expect(w.gui_log().find("[ERROR] Ошибка удаления компонентов") != std::string::npos, "a failed uninstall");
    c.expect(test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", "qvt-tail"}).out == "installed",
             "the second package never removed");
    c.expect(test::in_order(watch->rows["tail"], {"[Ожидание]", "[OK]"}) &&
                 tk_value({app.wine_tab->tree, "set", "tail", "status"}) == "[OK]",
             "tail row: " + joined(watch->rows["tail"]));
    const std::string slow = tk_value({app.wine_tab->tree, "set", "slow", "status"});
    c.expect(slow != "[Ожидание]" && slow != "[Удаление]", "slow row: " + joined(watch->rows["slow"]));
    c.expect(app.wine_tab->wine_checkboxes["tail"], "tail still ticked");
    c.expect(test::state_of(app.wine_tab->uninstall_wine_button) == "normal",
             "Uninstall on for the ticked installed row");
    c.expect(get_process_state() == ProcessState::idle, "idle");
  });
}

}  // namespace
}  // namespace qvt
