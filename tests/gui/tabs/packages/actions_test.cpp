/*
 * Tests removing, installing, describing and updating packages, from text functions fed with fixed
 * strings up to real apt runs. One test measures the tab and its dialogs on a small virtual
 * screen. The largest builds two repositories, puts wrappers before apt and apt-get, and drives a
 * whole application in a sandbox; its dialogs are replaced, so questions and messages land in
 * vectors. What the program claims is read from its log, tables and labels, and what really
 * happened from dpkg. The steps of that test share one system and one window, so each starts from
 * what the earlier ones installed, removed or selected.
 */
#include "gui/tabs/packages/actions.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/base/state.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/packages/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/apt/apt_kit.h"
#include "support/window/layout_judge.h"
#include "support/machine/sandbox.h"
#include "support/machine/sandbox_apt.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::tk_value;

TEST(PackageActions, CriticalGuard) {
  // Pins the size of the critical list, so that adding or dropping an entry also has to be done
  // here.
  EXPECT_EQ(_get_critical_packages().size(), 72u);
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> blocked;
  };
  // The first row names libc6-dev twice and expects it once: blocked names keep the order of the
  // input without duplicates. The row with libgtk-3-dev shows that a "-dev" ending alone does not
  // block, and qvt-lib passes beside two blocked names.
  const Case cases[] = {
      {{"systemd-container", "libc6-dev", "linux-image-6.1.0-1-amd64", "dpkg-dev", "xorg-docs", "bash-completion",
        "libc6-dev"},
       {"systemd-container", "libc6-dev", "linux-image-6.1.0-1-amd64", "dpkg-dev", "xorg-docs", "bash-completion"}},
      {{"vlc", "libgtk-3-dev"}, {}},
      {{"linux"}, {"linux"}},  // critical names begin with "linux-"
      {{"qvt-lib", "tk8.6-blt2.5", "bash"}, {"tk8.6-blt2.5", "bash"}},
      {{"python3.13-venv", "kde-plasma-workspace", "tk"}, {"python3.13-venv", "kde-plasma-workspace", "tk"}},
  };
  for (const auto& c : cases) {
    // One blocked name makes the whole selection unsafe. The trace text uses names.front(), so a
    // row must have at least one name.
    const CriticalCheck check = _check_critical_packages(c.names);
    EXPECT_EQ(check.blocked, c.blocked) << c.names.front();
    EXPECT_EQ(check.safe, c.blocked.empty()) << c.names.front();
    if (check.safe) {
      EXPECT_EQ(check.warning, "");
    }
  }
  // Only the blocked names are listed: vlc is part of the request but missing from the text.
  EXPECT_EQ(_check_critical_packages({"vlc", "bash", "tk8.6"}).warning,
            "ВНИМАНИЕ! Попытка удалить критические системные пакеты!\n\nЗаблокированные пакеты:\n  • bash\n  • tk8.6\n\n"
            "Эти пакеты критически важны для работы системы и не могут быть удалены.");
}

TEST(PackageActions, TextsFromToolOutput) {
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("p" + std::to_string(i));
  // Ten names are shown and the rest counted: 12 - 10 = 2 in the last line. A short list gets no
  // such line.
  EXPECT_EQ(question_name_lines(twelve), "p1\np2\np3\np4\np5\np6\np7\np8\np9\np10\n... и еще 2 пакетов");
  EXPECT_EQ(question_name_lines({"a", "b"}), "a\nb");

  // Names come from the Purg and Remv lines only; the notice, Inst and Conf are passed over. The
  // second qvt-lib is dropped, the order of first appearance stays, and the ":amd64" suffix is
  // kept.
  EXPECT_EQ(simulated_removals("NOTE: This is only a simulation!\nPurg qvt-app [1.0]\nPurg qvt-lib [1.0]\n"
                               "Remv tk8.6-x:amd64 [2] [x]\nInst y (1 file:)\nConf y (1 file:)\nPurg qvt-lib [1.0]\n"),
            (std::vector<std::string>{"qvt-app", "qvt-lib", "tk8.6-x:amd64"}));

  // Lines beginning with a space or a tab are continuations and go, among them " ." and the
  // indented one. Empty lines go too, so the two records follow each other directly under the
  // heading.
  const std::string shown = package_info_text("qvt-plain",
                                              "Package: qvt-plain\nVersion: 2.0\nDescription: two\n more text\n .\n\n"
                                              "Package: qvt-plain\nVersion: 1.0\n\tindented\n\n");
  EXPECT_EQ(shown, "Информация о пакете: qvt-plain\n\n" + std::string(65, '=') +
                       "\n\nPackage: qvt-plain\nVersion: 2.0\nDescription: two\nPackage: qvt-plain\nVersion: 1.0\n");
}

// The confirmation with its list and the information window are not
// clipped at 1024x768, nor are the two list sub-tabs.
TEST(PackageActions, LayoutAt1024x768) {
  // The screen size is part of the test: what fits at 1024x768 is the question, so the display
  // must not be larger.
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("light", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));
    tcl_call({"wm", "geometry", ".", "1000x600+0+0"});
    tcl_call({"wm", "deiconify", "."});
    // Sizes are settled only once the window is mapped, so nothing is judged before it is
    // viewable.
    checks.expect(test::pump_until([] { return tk_value({"winfo", "viewable", "."}) == "1"; }), "shown");
    tcl_call({app.notebook, "select", app.frame_of(TAB_PACKAGES)});
    for (const std::string& frame :
         {app.packages_tab->installed_packages_frame, app.packages_tab->available_packages_frame}) {
      tcl_call({app.packages_tab->packages_notebook, "select", frame});
      // Choosing a sub-tab only queues the layout work; "update" carries it out before the widgets
      // are measured.
      tcl_call({"update"});
      for (const auto& problem : test::judge_layout(".")) checks.expect(false, frame + ": " + problem);
    }

    // Fourteen long names make the question both wide and tall: the text shows ten and counts 14 -
    // 10 = 4, while the question's own list gets all fourteen.
    std::vector<std::string> many;
    for (int i = 0; i < 14; ++i) many.push_back("qvt-package-with-a-long-name-" + std::to_string(i));
    PackageQuestion q{"Подтверждение удаления",
                      "Удалить следующие пакеты?\n\n" + question_name_lines(many) + "\n\nЭто действие нельзя отменить.",
                      "warning", many};
    std::vector<std::string> problems;
    bool judged = false;
    // The question waits for its answer inside ask(), so the measuring has to come from a timer
    // set beforehand. It sets itself again every 20 ms until the window is viewable, measures it,
    // then presses "yes", which lets ask() return. Without that press the call would go on
    // waiting.
    std::function<void()> judge = [&] {
      const std::string w = PACKAGE_QUESTION_WINDOW;
      if (tk_value({"winfo", "viewable", w}) != "1") {
        ui_after(20, judge);
        return;
      }
      tcl_call({"update"});
      problems = test::judge_layout(w);
      judged = true;
      tcl_call({w + ".body.buttons.yes", "invoke"});
    };
    ui_after(20, judge);
    checks.expect(default_package_dialogs().ask(app, q), "yes answered");
    checks.expect(judged, "question judged");
    // Each problem becomes a failed check of its own, so one run reports them all.
    for (const auto& problem : problems) checks.expect(false, "question: " + problem);

    _show_package_info_dialog(*app.packages_tab, "qvt-plain",
                              package_info_text("qvt-plain", "Package: qvt-plain\nVersion: 1.0\n"));
    // Information windows are numbered as they open; this is the first of this application.
    const std::string info = ".package_info1";
    checks.expect(test::pump_until([&] { return tk_value({"winfo", "viewable", info}) == "1"; }), "info shown");
    tcl_call({"update"});
    checks.expect(tk_value({"wm", "title", info}) == "Информация о пакете: qvt-plain", "info title");
    for (const auto& problem : test::judge_layout(info)) checks.expect(false, "info: " + problem);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Describes a small package. Its one file lies under a directory named after the package, so no
// two of these packages own the same path and dpkg sees no file conflict between them.
test::DebSpec deb(const std::string& name, const std::string& depends = "",
                  std::vector<std::pair<std::string, std::string>> control = {}, const std::string& postinst = "") {
  test::DebSpec d;
  d.package = name;
  d.depends = depends;
  d.control = std::move(control);
  d.postinst = postinst;
  d.files = {{"usr/share/" + name + "/marker", name}};
  return d;
}

// The four actions with the real apt, apt-get and dpkg in the sandbox. A
// wrapper before apt-get and apt holds a real purge or install while a gate
// file exists, and the dependency check before a question while another
// does, so the test sees the state of a running action.
TEST(PackageActionsThreads, RealAptInTheSandbox) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir tmp;
  test::AptRepoSpec spec;
  // Two pairs carry the removal steps: qvt-app needs qvt-lib, so purging the library takes both,
  // while tk8.6-qvt needs qvt-lib2 and has a critical name, so that removal must be blocked.
  // qvt-conflict has a harmless name, but installing it would push out tk8.6-qvt.
  spec.packages = {
      deb("qvt-lib"),
      deb("qvt-app", "qvt-lib"),
      deb("qvt-lib2"),
      deb("tk8.6-qvt", "qvt-lib2"),
      deb("qvt-conflict", "", {{"Conflicts", "tk8.6-qvt"}}),
      // Asks a high-priority debconf question; without a frontend that
      // cannot ask it would wait for an answer.
      deb("qvt-debconf", "debconf",
          {},
          "#!/bin/sh\nset -e\n. /usr/share/debconf/confmodule\ndb_fset qvt-debconf/answer seen false || true\n"
          "db_input high qvt-debconf/answer || true\ndb_go || true\n"),
      // Reads standard input in its postinst.
      deb("qvt-stdin", "", {}, "#!/bin/sh\nread answer || true\necho \"read: $answer\"\n"),
  };
  // Index 5 is qvt-debconf, the sixth entry above. A package inserted before it would hand this
  // template to the wrong one, and debconf would not know the question its postinst asks.
  spec.packages[5].files["DEBIAN/templates"] =
      "Template: qvt-debconf/answer\nType: string\nDescription: An answer, please\n";
  // Kept in a variable because the second repository offers the same package again at version 2.0.
  // The second description line is a continuation, which the information window must leave out.
  test::DebSpec plain = deb("qvt-plain");
  plain.description = "plain package\n with a second line";
  spec.packages.push_back(plain);
  // Its postinst is silent past the install's limit once; run again it goes through.
  spec.packages.push_back(deb("qvt-silent", "", {},
                              "#!/bin/sh\nif [ ! -e /tmp/qvt-silent-held ]; then touch /tmp/qvt-silent-held; "
                              "exec sleep 3600; fi\nexit 0\n"));
  // Its file leaves the repository after the lists are read: apt cannot fetch it.
  spec.packages.push_back(deb("qvt-gone"));
  // Refuses its removal; dpkg keeps it installed.
  test::DebSpec stubborn = deb("qvt-stubborn");
  // dpkg gives up a removal when the prerm fails, so apt ends with an error while the package
  // stays.
  stubborn.prerm = "#!/bin/sh\necho 'refusing removal' >&2\nexit 1\n";
  spec.packages.push_back(stubborn);
  test::AptRepoSpec newer;
  plain.version = "2.0";
  newer.packages = {plain};
  std::string error;
  ASSERT_TRUE(test::make_apt_repository(tmp / "repo", spec, &error)) << error;
  ASSERT_TRUE(test::make_apt_repository(tmp / "repo2", newer, &error)) << error;
  const fs::path wrappers = tmp / "bin";
  fs::create_directories(wrappers);
  // The padded " $* " lets a word match in any position. The "-s" pattern comes first, so a
  // simulated purge or install waits at check-gate and leaves no "held" line. "held" is written
  // before the wait, which tells the test that a real run has begun. The full path in exec keeps
  // the wrapper from finding itself through PATH.
  for (const char* tool : {"apt-get", "apt"}) {
    std::ofstream w(wrappers / tool);
    w << "#!/bin/sh\n"
      << "case \" $* \" in *\" -s \"*)\n"
      << "  while [ -e " << (tmp / "check-gate").string() << " ]; do sleep 0.05; done ;;\n"
      << "*\" purge \"*|*\" install \"*)\n"
      << "  echo held >> " << (tmp / "held").string() << "\n"
      << "  while [ -e " << (tmp / "gate").string() << " ]; do sleep 0.05; done ;;\nesac\n"
      << "exec /usr/bin/" << tool << " \"$@\"\n";
    w.close();
    fs::permissions(wrappers / tool, fs::perms(0755));
  }

  std::string locale_error;
  const std::vector<std::string> russian = test::russian_locale_env(&locale_error);
  ASSERT_FALSE(russian.empty()) << locale_error;

  test::SandboxOptions options;
  // The first entry must be the LOCPATH one: cutting "LOCPATH=" off leaves the directory of the
  // Russian locale. It is shared so that programs inside the sandbox can load it.
  options.share = {tmp.path().string(), russian[0].substr(std::string("LOCPATH=").size())};
  options.env["DISPLAY"] = display.display();
  options.env["QVT_UI_VARIANT"] = "light";
  options.timeout = std::chrono::minutes(15);
  auto result = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks checks;
        std::string why;
        // Each set-up step returns at once on failure, since everything after it would fail too
        // and hide the cause.
        if (!checks.expect(test::use_only_apt_repository(tmp / "repo", spec, &why), "apt source: " + why))
          return checks.exit_code();
        // The libraries qvt-lib and qvt-lib2 come in as dependencies. The wrappers are not on PATH
        // yet, so this uses the real apt-get.
        if (!checks.expect(
                test::run_subprocess({"apt-get", "install", "-y", "-q", "qvt-app", "tk8.6-qvt", "qvt-stubborn"}).ok(),
                "set-up installs"))
          return checks.exit_code();
        {
          // Appended, so the first repository stays a source and qvt-plain is known in versions
          // 1.0 and 2.0.
          std::ofstream list("/etc/apt/sources.list", std::ios::app);
          list << "deb [trusted=yes] file:" << (tmp / "repo2").string() << " stable main\n";
        }
        if (!checks.expect(test::run_subprocess({"apt-get", "update", "-q"}).ok(), "second repository"))
          return checks.exit_code();
        // Must follow the update: the lists just read still offer the package, while the file they
        // point to is gone.
        fs::remove(tmp / "repo" / "pool" / "main" / "qvt-gone_1.0_all.deb");
        // The wrappers come first, so a plain "apt" or "apt-get" started from here on reaches
        // them. DEBIAN_FRONTEND is removed from the environment, so the program itself has to keep
        // debconf from asking.
        const std::string path = wrappers.string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        ::setenv("PATH", path.c_str(), 1);
        ::unsetenv("DEBIAN_FRONTEND");
        // Tcl has to be ready before the application is built, because its constructor creates
        // widgets.
        if (!checks.expect(tcl_init(&why), "Tcl: " + why)) return checks.exit_code();
        set_toolkit_loaded(true);
        auto logger = test::start_window_logger(tmp.path());
        Application app(test::window_options_in(tmp.path()));
        PackageListsTab& tab = *app.packages_tab->package_lists;
        std::vector<PackageQuestion> asked;
        std::vector<std::string> boxes;
        // Captured by reference in the replaced dialog, so a later step can turn the answer to
        // "no" and back.
        bool answer = true;
        tab.dialogs.ask = [&](Window&, const PackageQuestion& q) {
          asked.push_back(q);
          return answer;
        };
        tab.dialogs.message = [&](Window&, const std::string&, const std::string& title, const std::string& text) {
          boxes.push_back(title + "\n" + text);
        };
        // Searches the whole buffer and not just the latest action, so a step should look for text
        // that no earlier step has logged.
        auto logged = [&](const std::string& text) {
          for (const auto& line : logger->get_analysis_buffer())
            if (line.find(text) != std::string::npos) return true;
          return false;
        };
        // Gives "installed" for a package in place and an empty string for one dpkg does not know.
        // A package removed but not purged would read "config-files", so an empty result proves
        // the purge.
        auto status = [](const std::string& package) {
          return test::run_subprocess({"dpkg-query", "-W", "-f=${db:Status-Status}", package}).out;
        };
        // Loading and filling are separate stages, so a table is complete only when both are over.
        // The simulation flag is included, which also makes this the wait for an action that ends
        // in a blocking message.
        auto lists_loaded = [&] {
          return test::pump_until([&] {
            return !tab._installed_packages_loading && !tab._available_packages_loading && !tab.installed_fill.running &&
                   !tab.available_fill.running && !tab.simulating;
          });
        };
        // Finds rows by their first column, the package name, and selects them all in one call.
        // The result is true only if as many rows as names were found, so a missing or doubled row
        // fails the step.
        auto select = [&](const std::string& tree, const std::vector<std::string>& names) {
          std::string items;
          std::istringstream ids(tk_value({tree, "children", ""}));
          std::vector<std::string> chosen;
          for (std::string id; ids >> id;)
            for (const auto& name : names)
              if (tk_value({"lindex", tk_value({tree, "item", id, "-values"}), "0"}) == name) chosen.push_back(id);
          // Tcl's own list command joins the ids, because "selection set" takes them as a single
          // list argument.
          std::vector<std::string> words = {tree, "selection", "set", tk_value([&] {
                                              std::vector<std::string> l = {"list"};
                                              l.insert(l.end(), chosen.begin(), chosen.end());
                                              return l;
                                            }())};
          tcl_call(words);
          return chosen.size() == names.size();
        };
        // Idle is also the state before an action starts, so the steps pair this with a log line,
        // a caption or a table that only the finished action brings about.
        auto idle_again = [&] { return test::pump_until([] { return get_process_state() == ProcessState::idle; }); };

        refresh_installed_packages(*app.packages_tab);
        load_available_packages(*app.packages_tab);
        lists_loaded();

        // A library a tk8.6-... package needs: blocked by the simulation's list.
        checks.expect(select(tab.installed_packages_tree, {"qvt-lib2"}), "qvt-lib2 selected");
        remove_selected_packages(*app.packages_tab);
        lists_loaded();
        // The message names the critical dependant and not the selected qvt-lib2, which is not
        // critical itself. No question may come before it.
        checks.expect(asked.empty() && boxes.size() == 1 && boxes[0].starts_with("ЗАБЛОКИРОВАНО\n") &&
                          boxes[0].find("  • tk8.6-qvt\n") != std::string::npos &&
                          boxes[0].find("qvt-lib2\n") == std::string::npos,
                      "blocked with the dependant named: " + (boxes.empty() ? "" : boxes[0]));
        checks.expect(logged("Попытка удалить критические пакеты заблокирована: tk8.6-qvt"), "blocked logged");
        checks.expect(status("qvt-lib2") == "installed" && status("tk8.6-qvt") == "installed", "nothing removed");

        // A library with a dependant: both named, both purged, with a stale cancel flag.
        set_cancel_operation(true);
        // Opening the stream is enough to create the empty gate file. The purge then waits in the
        // wrapper until the file is removed below, which gives time to look at the running state.
        std::ofstream(tmp / "gate").flush();
        checks.expect(select(tab.installed_packages_tree, {"qvt-lib"}), "qvt-lib selected");
        remove_selected_packages(*app.packages_tab);
        checks.expect(test::pump_until([&] { return !asked.empty(); }), "asked");
        // The text names only what was selected, while the list of packages also holds qvt-app,
        // which apt would remove along with it.
        checks.expect(asked.size() == 1 && asked[0].title == "Подтверждение удаления" &&
                          asked[0].text == "Удалить следующие пакеты?\n\nqvt-lib\n\nЭто действие нельзя отменить." &&
                          asked[0].packages == std::vector<std::string>({"qvt-lib", "qvt-app"}),
                      "question lists what apt removes");
        // Nothing deletes "held" later, so it proves a start only here, at the first real run
        // through the wrapper.
        checks.expect(test::wait_until([&] { return fs::exists(tmp / "held"); }), "purge running");
        checks.expect(get_process_state() == ProcessState::uninstalling && !get_cancel_operation(),
                      "uninstalling, the stale cancel cleared");
        fs::remove(tmp / "gate");
        // Without a cache the answer is false, the same as for an absent package. The wait below
        // therefore also asks that loading and filling are over before it takes "not there" as a
        // result.
        auto installed_has = [&](const std::string& name) {
          if (!tab._installed_packages_cache) return false;
          for (const auto& r : *tab._installed_packages_cache)
            if (r.package == name) return true;
          return false;
        };
        idle_again();
        // Leaving the process state and reloading the table are separate events, so the new list
        // is awaited on its own.
        checks.expect(test::pump_until([&] {
                        return !installed_has("qvt-lib") && !tab._installed_packages_loading && !tab.installed_fill.running;
                      }),
                      "installed list reloaded");
        checks.expect(status("qvt-lib").empty() && status("qvt-app").empty(), "both purged per dpkg");
        checks.expect(logged("Пакеты успешно удалены: qvt-lib"), "success logged");
        checks.expect(!installed_has("qvt-app"), "qvt-app gone from the list");
        // The repository still offers both packages, so their rows stay in this table and only the
        // status text changes.
        for (const auto& r : *tab._available_packages_cache)
          if (r.package == "qvt-lib" || r.package == "qvt-app")
            checks.expect(r.status == "Не установлен", r.package + " not installed in the available table");

        // Install: installed rows only.
        asked.clear();
        // Both vectors are emptied so that the counts below speak of the coming steps alone.
        boxes.clear();
        checks.expect(select(tab.available_packages_tree, {"qvt-lib2"}), "installed row selected");
        install_selected_packages(*app.packages_tab);
        // Checked without pumping events: the refusal has to come straight from the call, before
        // any dependency check is started.
        checks.expect(logged("Выбранные пакеты уже установлены") && asked.empty() && !tab.simulating, "no question");

        // Install that would remove a tk8.6-... package by conflict.
        checks.expect(select(tab.available_packages_tree, {"qvt-conflict"}), "qvt-conflict selected");
        install_selected_packages(*app.packages_tab);
        lists_loaded();
        // The selected name is harmless; what blocks it is the removal of tk8.6-qvt found by the
        // simulation. The box count is 1 because the step before showed none.
        checks.expect(asked.empty() && boxes.size() == 1 && boxes[0].find("  • tk8.6-qvt\n") != std::string::npos,
                      "conflict blocked");
        checks.expect(status("tk8.6-qvt") == "installed" && status("qvt-conflict").empty(), "nothing changed");

        // Two installs that could wait for an answer, with a stale cancel flag.
        set_cancel_operation(true);
        // Starts from the available sub-tab, so that finding index 0 selected afterwards proves
        // that the action switched over.
        tcl_call({app.packages_tab->packages_notebook, "select", app.packages_tab->available_packages_frame});
        checks.expect(select(tab.available_packages_tree, {"qvt-debconf", "qvt-stdin"}), "two selected");
        install_selected_packages(*app.packages_tab);
        // If either postinst waited for an answer, the packages would not reach the installed
        // table and this wait would run out.
        checks.expect(test::pump_until([&] {
                        return installed_has("qvt-debconf") && installed_has("qvt-stdin") &&
                               !tab.installed_fill.running && get_process_state() == ProcessState::idle;
                      }),
                      "installed and reloaded");
        // The question's list holds what would be removed. These two installs remove nothing, so
        // it is empty.
        checks.expect(asked.size() == 1 && asked[0].title == "Подтверждение установки" && asked[0].packages.empty(),
                      "install asked");
        checks.expect(status("qvt-debconf") == "installed" && status("qvt-stdin") == "installed", "both installed");
        checks.expect(tk_value({app.packages_tab->packages_notebook, "index", "current"}) == "0",
                      "Установленные selected");
        checks.expect(logged("Пакеты успешно установлены: qvt-debconf, qvt-stdin"), "install logged");

        // An install ended by its limit while dpkg configures (the postinst is
        // silent): dpkg is left consistent before the action ends, and the log says so.
        // The limit is one of silence: it must not end apt before the postinst
        // holds, where a loaded machine may keep apt or dpkg quiet for seconds.
        tab.settings.install = std::chrono::seconds(20);
        // The repair's audit is real dpkg, which must answer here.
        tab.settings.stop_repair.audit_limit = test::REAL_TOOL_LIMIT;
        // The first postinst run creates /tmp/qvt-silent-held and sleeps for an hour, so the 20
        // second limit ends the install midway. When dpkg is repaired the postinst runs again,
        // finds the file and exits with 0, which is why the package ends up installed despite the
        // time-out.
        checks.expect(select(tab.available_packages_tree, {"qvt-silent"}), "qvt-silent selected");
        install_selected_packages(*app.packages_tab);
        checks.expect(test::pump_until([&] { return logged("Таймаут при установке пакетов"); }) && idle_again(), "the install ran out of time");
        checks.expect(logged("[OK] dpkg восстановлен после остановки"), "the repair after the time-out told");
        checks.expect(status("qvt-silent") == "installed", "qvt-silent configured: " + status("qvt-silent"));
        // dpkg --audit prints only packages left in a broken or half-done state, so success with
        // no output means none is.
        const auto audit = test::run_subprocess({"dpkg", "--audit"});
        checks.expect(audit.ok() && audit.out.empty(), "dpkg --audit: " + audit.all());
        // Back to the default, so the installs further down do not run under the short limit.
        tab.settings.install = PackageTabSettings{}.install;

        // Information: two versions, the installed table's selection first.
        // apt must answer: it is silent until it has read its lists.
        tab.settings.show_info = test::REAL_TOOL_LIMIT;
        // A selection in the installed table wins, so it is emptied first to let the one in the
        // available table count.
        tcl_call({tab.installed_packages_tree, "selection", "set", ""});
        checks.expect(select(tab.available_packages_tree, {"qvt-plain"}), "qvt-plain selected");
        show_package_info(*app.packages_tab);
        checks.expect(test::pump_until([] { return tk_value({"winfo", "exists", ".package_info1"}) == "1"; }),
                      "information shown");
        const std::string info = tk_value({".package_info1.body.text", "get", "1.0", "end-1c"});
        // Version 1.0 comes from the first repository and 2.0 from the second. The text left out
        // belongs to the continuation line of the description.
        checks.expect(info.starts_with("Информация о пакете: qvt-plain\n\n" + std::string(65, '=') + "\n\n") &&
                          info.find("Version: 1.0\n") != std::string::npos &&
                          info.find("Version: 2.0\n") != std::string::npos &&
                          info.find("with a second line") == std::string::npos,
                      "both records, no continuation lines: " + info);
        checks.expect(select(tab.installed_packages_tree, {"qvt-stdin"}), "installed row selected");
        // Pressed on the available sub-tab, where qvt-plain is still selected; the row chosen in
        // the installed table must win all the same.
        tcl_call({app.packages_tab->available_packages_frame + ".buttons.info", "invoke"});
        checks.expect(test::pump_until([] { return tk_value({"winfo", "exists", ".package_info2"}) == "1"; }),
                      "second window");
        checks.expect(tk_value({"wm", "title", ".package_info2"}) == "Информация о пакете: qvt-stdin",
                      "the installed table's package");

        // In the shown window: a click on "Установить выбранные" says at once
        // that the dependencies are being checked and holds the button until
        // the check ends; an install and a removal that apt fails say so in
        // their statistics lines with apt's error, not its interface warning.
        tcl_call({"wm", "deiconify", "."});
        tcl_call({app.notebook, "select", app.frame_of(TAB_PACKAGES)});
        tcl_call({app.packages_tab->packages_notebook, "select", app.packages_tab->available_packages_frame});
        lists_loaded();
        checks.expect(test::pump_until([&] { return tk_value({"winfo", "viewable", tab.available_stats_label}) == "1"; }),
                      "available sub-tab shown");
        const std::string install_button = app.packages_tab->packages_install_selected_button;
        auto line = [](const std::string& label) { return tk_value({label, "cget", "-text"}); };
        auto disabled = [](const std::string& button) { return tk_value({button, "instate", "disabled"}) == "1"; };
        // Kept from before the click, to show later that the check puts the same line back.
        const std::string counts = line(tab.available_stats_label);
        asked.clear();
        // With "no" as the answer the first click ends at the question. The label and button can
        // then be compared without an install changing them.
        answer = false;
        std::ofstream(tmp / "check-gate").flush();
        checks.expect(select(tab.available_packages_tree, {"qvt-gone"}), "qvt-gone selected");
        checks.expect(test::pump_until([&] { return !disabled(install_button); }), "install enabled");
        tcl_call({install_button, "invoke"});
        // Runs only Tk's idle work such as redrawing, not timers or other events, so the state is
        // read as the click left it.
        tcl_call({"update", "idletasks"});
        checks.expect(tab.simulating && line(tab.available_stats_label) == "Проверка зависимостей: qvt-gone..." &&
                          disabled(install_button),
                      "the check shown while it runs: " + line(tab.available_stats_label));
        fs::remove(tmp / "check-gate");
        checks.expect(test::pump_until([&] { return !asked.empty(); }), "asked after the check");
        checks.expect(!disabled(install_button) && line(tab.available_stats_label) == counts,
                      "button and line back: " + line(tab.available_stats_label));

        // Asks for "E: " directly after the given start, in a line without the notice that apt's
        // interface is not stable. A reason taken from that notice would not pass.
        auto failure_logged = [&](const std::string& start) {
          for (const auto& logged_line : logger->get_analysis_buffer())
            if (logged_line.find(start + "E: ") != std::string::npos &&
                logged_line.find("stable CLI interface") == std::string::npos)
              return true;
          return false;
        };
        answer = true;
        // The row qvt-gone is still selected; only the answer has changed, so this time the
        // install goes ahead.
        tcl_call({install_button, "invoke"});
        checks.expect(test::pump_until([&] { return logged("Ошибка установки пакетов: "); }) && idle_again(),
                      "the install failed");
        // The label is awaited apart from the log line, so it does not matter which of the two
        // comes first.
        checks.expect(test::pump_until([&] {
                        return line(tab.available_stats_label).starts_with("Ошибка установки пакетов: E: ");
                      }),
                      "the failure shown: " + line(tab.available_stats_label));
        checks.expect(failure_logged("Ошибка установки пакетов: "), "apt's error logged");
        // The fetch already fails, so dpkg never gets the package and does not know its name.
        checks.expect(status("qvt-gone").empty(), "qvt-gone not installed");

        tcl_call({app.packages_tab->packages_notebook, "select", app.packages_tab->installed_packages_frame});
        lists_loaded();
        checks.expect(select(tab.installed_packages_tree, {"qvt-stubborn"}), "qvt-stubborn selected");
        const std::string remove_button = app.packages_tab->packages_remove_selected_button;
        // Tk ignores invoke on a disabled button, so the click has to wait until the removal is
        // allowed again.
        checks.expect(test::pump_until([&] { return !disabled(remove_button); }), "removal enabled again");
        tcl_call({remove_button, "invoke"});
        checks.expect(test::pump_until([&] { return logged("Ошибка удаления пакетов: "); }) && idle_again(),
                      "the removal failed");
        checks.expect(test::pump_until([&] {
                        return line(tab.installed_stats_label).starts_with("Ошибка удаления пакетов: E: ");
                      }),
                      "the failure shown: " + line(tab.installed_stats_label));
        checks.expect(failure_logged("Ошибка удаления пакетов: "), "apt's error logged");
        // After a failed prerm dpkg puts the package back to "installed" instead of leaving it
        // half removed.
        checks.expect(status("qvt-stubborn") == "installed", "qvt-stubborn kept");

        // List update, also with a stale cancel flag.
        set_cancel_operation(true);
        update_package_lists(*app.packages_tab);
        idle_again();
        checks.expect(test::pump_until([&] { return tk_value({tab.available_stats_label, "cget", "-text"}) ==
                                                     "Списки пакетов обновлены"; }),
                      "lists updated: " + tk_value({tab.available_stats_label, "cget", "-text"}));

        // A source that cannot be reached: apt update ends with 0 and says so
        // only in its output, in English and in Russian. The port is bound and
        // not listening, so it refuses and no one else takes it.
        std::stringstream sources;
        // Saves the working source list, which is written back once the refusing source has been
        // tried in both languages.
        sources << std::ifstream("/etc/apt/sources.list").rdbuf();
        const int refusing = ::socket(AF_INET, SOCK_STREAM, 0);
        {
          // The port stays 0, so the system picks a free one, and getsockname reads back which. It
          // is stored in network byte order, hence ntohs for the address in the list.
          sockaddr_in closed{};
          closed.sin_family = AF_INET;
          closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          socklen_t size = sizeof closed;
          ::bind(refusing, reinterpret_cast<sockaddr*>(&closed), sizeof closed);
          ::getsockname(refusing, reinterpret_cast<sockaddr*>(&closed), &size);
          std::ofstream list("/etc/apt/sources.list", std::ios::app);
          list << "deb [trusted=yes] http://127.0.0.1:" << ntohs(closed.sin_port) << "/closed stable main\n";
        }
        struct Language {
          std::vector<std::string> env;
          const char* reason;  // apt's words in the logged reason
        };
        // English has to come first: the loop only sets variables, and the Russian ones stay in
        // the environment until they are removed after it.
        for (const Language& language : {Language{{}, "Failed to fetch"}, Language{russian, "Не удалось получить"}}) {
          for (const auto& entry : language.env) {
            // Splits at the first "=", so a value may contain more of them.
            const auto eq = entry.find('=');
            ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
          }
          update_package_lists(*app.packages_tab);
          // Waits for the running caption to go as well as for the idle state, so the label read
          // next is the result.
          checks.expect(test::pump_until([&] {
                          return get_process_state() == ProcessState::idle &&
                                 tk_value({tab.available_stats_label, "cget", "-text"}) != "Обновление списков пакетов...";
                        }),
                        "update ended");
          checks.expect(tk_value({tab.available_stats_label, "cget", "-text"}) == "Ошибка обновления",
                        std::string(language.reason) + ": " + tk_value({tab.available_stats_label, "cget", "-text"}));
          // Apt reports the failed fetch as a warning, "W:", which fits its exit code of 0. The
          // language's own words after it show that the reason is apt's text.
          checks.expect(logged(std::string("Ошибка обновления списков пакетов: W: ") + language.reason),
                        std::string("reason logged: ") + language.reason);
        }
        // Later steps must run in the environment they had before the loop.
        for (const char* name : {"LOCPATH", "LANG", "LC_ALL", "LANGUAGE"}) ::unsetenv(name);
        ::close(refusing);
        // Written without append, so the whole file is replaced and the refusing source
        // disappears.
        std::ofstream("/etc/apt/sources.list") << sources.str();

        // A repository that accepts connections and never answers.
        const int server = ::socket(AF_INET, SOCK_STREAM, 0);
        // Unlike the socket before, this one listens. The kernel completes connections without an
        // accept call, so apt connects and then waits for a reply that never comes.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(server, 16);
        ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
        {
          std::ofstream list("/etc/apt/sources.list", std::ios::app);
          list << "deb [trusted=yes] http://127.0.0.1:" << ntohs(addr.sin_port) << "/silent stable main\n";
        }
        // Nothing else would end this update soon, so the short limit is what the step measures.
        tab.settings.update_lists = std::chrono::seconds(5);
        update_package_lists(*app.packages_tab);
        idle_again();
        // The caption may already be there when the state turns idle, so it is read once before
        // events are pumped for it.
        checks.expect(tk_value({tab.available_stats_label, "cget", "-text"}) == "Таймаут обновления" ||
                          test::pump_until([&] { return tk_value({tab.available_stats_label, "cget", "-text"}) ==
                                                        "Таймаут обновления"; }),
                      "update timed out: " + tk_value({tab.available_stats_label, "cget", "-text"}));
        checks.expect(logged("Таймаут при обновлении списков пакетов"), "time-out logged");
        // With -f pgrep compares whole command lines, so the second pattern finds apt's fetching
        // helpers by their path. Ending apt at the limit must not leave them running.
        for (const char* pattern : {"^apt ", "lib/apt/methods"}) {
          const auto left = test::run_subprocess({"pgrep", "-f", pattern});
          checks.expect(left.out.empty(), std::string("no apt process left: ") + pattern + " " + left.out);
        }
        ::close(server);
        return checks.exit_code();
      },
      options);
  // On failure the output of the sandbox run is printed, which holds the messages of the checks
  // made inside it.
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
