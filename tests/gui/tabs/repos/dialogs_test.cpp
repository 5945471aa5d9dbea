// The repositories tab's edit and add dialogs: what the form refuses, the
// duplicate question and the model's refusal, the trust box and the option
// block an edit keeps, and, in the system sandbox, entries added and edited
// through the dialogs that the real apt then uses.
#include "gui/tabs/repos/dialogs.h"

#include <gtest/gtest.h>

#include "gui/application/application.h"
#include "gui/tabs/repos/menu.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/apt/apt_kit.h"
#include "support/peers/http_test_server.h"
#include "support/window/repos_window.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::TestLists;
using test::tk_value;

// Calls repo_form_error directly, so no window or display is needed. The first three rows are
// forms that pass, the next two are empty required fields, and the rest hold characters the form
// refuses. Each refusal must name the field at fault by its label.
TEST(ReposDialogs, FormRefusesWhatCannotBeOneListLine) {
  struct Case {
    const char* uri;
    const char* distribution;
    const char* components;
    const char* error;  // "" accepted
  };
  // Empty components pass, while an empty URI or distribution does not. Spaces are allowed inside
  // the brackets of a cdrom: URI, but the same kind of URI with a space after the closing part is
  // refused. A bare "[trusted=yes]" is refused as a URI, since in a list line it would stand where
  // the option block goes.
  const Case cases[] = {
      {"http://r.example/astra", "stable", "main contrib", ""},
      {"http://r.example/astra", "stable", "", ""},
      {"cdrom:[OS Astra Linux 1.7.0 - the Orel]/", "1.7_x86-64", "main", ""},
      {"", "stable", "main", "URI не может быть пустым"},
      {"http://r.example/", "", "main", "Дистрибутив не может быть пустым"},
      {"cdrom:[Astra]/ x", "stable", "main", "Недопустимые символы в поле «URI»"},
      {"http://r.example/\x7f", "stable", "main", "Недопустимые символы в поле «URI»"},
      {"[trusted=yes]", "stable", "main", "Недопустимые символы в поле «URI»"},
      {"http://r.example/", "sta\tble", "main", "Недопустимые символы в поле «Дистрибутив»"},
      {"http://r.example/", "stable", "main\rcontrib", "Недопустимые символы в поле «Компоненты»"},
  };
  for (const auto& c : cases) {
    // The function returns an optional. value_or turns "no error" into "", which is how the table
    // marks an accepted form.
    const auto error = repo_form_error(c.uri, c.distribution, c.components);
    EXPECT_EQ(error.value_or(""), c.error) << c.uri << " | " << c.distribution << " | " << c.components;
  }
}

// edited_repo_options works on the text of the option block alone. Ticking the box puts
// trusted=yes and check-valid-until=no in front of whatever is there; unticking takes both out
// again. A block left with no options becomes an empty string, not "[]".
TEST(ReposDialogs, TrustBoxChangesOnlyItsOwnOptions) {
  struct Case {
    const char* options;
    // The change is given as a before and after pair, because the block is to be touched only when
    // the two differ.
    bool was_trusted, trusted;
    const char* result;
  };
  // The first row is the reason for was_trusted: the box was off and stays off, so a
  // check-valid-until=no that stands there without trusted=yes has to survive. In the fourth row
  // the box goes from on to off, and there the same option goes together with trusted=yes.
  const Case cases[] = {
      {"[arch=amd64 check-valid-until=no]", false, false, "[arch=amd64 check-valid-until=no]"},
      {"", false, true, "[trusted=yes check-valid-until=no]"},
      {"[signed-by=/usr/share/keyrings/x.gpg arch=amd64]", false, true,
       "[trusted=yes check-valid-until=no signed-by=/usr/share/keyrings/x.gpg arch=amd64]"},
      {"[trusted=yes check-valid-until=no signed-by=/k.gpg arch=amd64]", true, false, "[signed-by=/k.gpg arch=amd64]"},
      {"[trusted=yes check-valid-until=no]", true, false, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(edited_repo_options(c.options, c.was_trusted, c.trusted), c.result) << c.options;
}

// A window over the fixture lists, with boxes recorded.
struct DialogWindow {
  // Members are built in this order, and the order matters: app's initialiser calls options(),
  // which writes the list files through lists, so lists must exist first.
  TestLists lists;
  Application app;
  test::RecordedBoxes boxes;
  // By the time Application is constructed both list files are on disk, because options() writes
  // them while its arguments are evaluated.
  DialogWindow(const fs::path& dir, const std::string& main_list)
      : lists(dir / "machine"), app(options(dir, lists, main_list)) {
    // Installed before the first load, so a box raised by loading is recorded too. The table is
    // then filled at once, as row_of and the tests read its rows straight after construction.
    boxes.install(app);
    load_repositories(*app.repos_tab);
  }
  // Static because it runs inside the initialiser list, when app does not exist yet. It has a side
  // effect besides returning the options: it writes sources.list from main_list and a.list from
  // the fixture.
  static ApplicationOptions options(const fs::path& dir, const TestLists& lists, const std::string& main_list) {
    TestLists::write(lists.main(), main_list);
    TestLists::write(lists.dropin("a.list"), test::FIXTURE_A_LIST);
    return test::repos_window_options(dir, lists);
  }
  // Matches the URI column exactly, so a trailing "/" counts. With several equal URIs the first
  // row in table order is returned, which the twin case of the edit test relies on; with no match
  // the result is an empty string.
  std::string row_of(const std::string& uri) {
    for (const auto& row : test::repo_rows(app))
      if (test::repo_cell(app, row, "uri") == uri) return row;
    return {};
  }
};

// Builds a Tk widget path: for dialog ".d" and name "uri" it gives ".d.form.uri". A name may
// itself be a path, as "types.deb" is.
std::string field(const std::string& dialog, const std::string& name) { return dialog + ".form." + name; }
// Runs the OK button's command through Tk's invoke, so neither pointer position nor focus plays a
// part.
void press(const std::string& dialog) { tcl_call({dialog + ".buttons.ok", "invoke"}); }

// Hostile input in either dialog: refused with the field named, the dialog
// stays open and no list file changes by a byte.
TEST(ReposDialogs, HostileInputIsRefusedInBothDialogs) {
  QVT_XVFB_OR_SKIP(display);
  struct Case {
    const char* field;
    const char* value;
    const char* error;
  };
  // Two of the values carry a line break followed by a whole deb line. Written out as typed, each
  // would become an extra entry in the list file, one of them marked trusted. The others would
  // shift the fields of a single line.
  const Case cases[] = {
      {"uri", "http://evil.example/ repo", "Недопустимые символы в поле «URI»"},
      {"uri", "http://r.example/\ndeb http://evil.example/ x main", "Недопустимые символы в поле «URI»"},
      {"uri", "http://r.example/\trepo", "Недопустимые символы в поле «URI»"},
      {"uri", "[trusted=yes]", "Недопустимые символы в поле «URI»"},
      {"distribution", "stable main", "Недопустимые символы в поле «Дистрибутив»"},
      {"components", "main\ndeb [trusted=yes] http://evil.example/ x main", "Недопустимые символы в поле «Компоненты»"},
  };
  test::TempDir dir;
  // Checks inside the lambda go through ChildChecks and reach the test as the exit code looked at
  // below, which is why no gtest macros are used in here.
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    DialogWindow w(dir.path(), test::FIXTURE_MAIN_LIST);
    const std::string main_before = TestLists::read(w.lists.main());
    // Every case runs against both dialogs: 6 cases by 2 titles make 12 dialogs, each opened
    // fresh. The title also selects the way the dialog is opened.
    for (const char* title : {"Редактирование репозитория", "Добавить репозиторий"}) {
      for (const auto& c : cases) {
        const std::string name = std::string(title) + " / " + c.field + " = " + c.value + ": ";
        // The add dialog starts empty, so it first gets three valid values. Then the one field
        // overwritten below is the only possible cause of a refusal. The edit dialog needs no such
        // step, since it is filled from the first row of the table.
        if (std::string(title) == "Добавить репозиторий") {
          show_add_repo_dialog(*w.app.repos_tab);
          const std::string d = test::find_toplevel(title);
          test::set_entry(field(d, "uri"), "http://fresh.example/repo");
          test::set_entry(field(d, "distribution"), "stable");
          test::set_entry(field(d, "components"), "main");
        } else {
          show_repo_details_from_menu(*w.app.repos_tab, test::repo_rows(w.app)[0]);
        }
        const std::string dialog = test::find_toplevel(title);
        // Without a dialog path the widget calls below would have nothing to act on, so a failed
        // opening is recorded and the case is left.
        if (!checks.expect(!dialog.empty(), name + "open")) continue;
        test::set_entry(field(dialog, c.field), c.value);
        // The count before the press lets the next check demand exactly one new box, so an old
        // message with the same text cannot pass for a new one.
        const std::size_t seen = w.boxes.seen.size();
        press(dialog);
        // last() joins title and text as "title: text". The parent is compared as well, so the
        // message must belong to this dialog and not to the main window.
        checks.expect(w.boxes.seen.size() == seen + 1 && w.boxes.last() == std::string("Ошибка: ") + c.error &&
                          w.boxes.seen.back().parent == dialog,
                      name + w.boxes.last());
        checks.expect(tk_value({"winfo", "exists", dialog}) == "1", name + "dialog stays");
        // Both files are read again, not only the one the row came from, so a write to the wrong
        // file would show up too.
        checks.expect(TestLists::read(w.lists.main()) == main_before &&
                          TestLists::read(w.lists.dropin("a.list")) == test::FIXTURE_A_LIST,
                      name + "files unchanged");
        // The dialog is still open after a refusal. It has to go before the next turn, because
        // find_toplevel looks dialogs up by title and the next one has the same title.
        tcl_call({"destroy", dialog});
      }
    }
    // Looked at once, after all dialogs are destroyed: callbacks registered for them on the tab
    // must have gone with them.
    checks.expect(w.app.repos_tab->commands.size() == 0, "closed dialogs leave no commands");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Add: an empty URI is refused; a copy of a sources.list row asks about the
// duplicate ("no" keeps the dialog) and the model then refuses it; a twin
// that lives only in a.list is added to sources.list after "yes".
TEST(ReposDialogs, AddAsksAboutDuplicates) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    DialogWindow w(dir.path(), test::FIXTURE_MAIN_LIST);
    // The baseline for "nothing written": the file as it stands after the window has loaded it.
    const std::string main_before = TestLists::read(w.lists.main());

    show_add_repo_dialog(*w.app.repos_tab);
    std::string d = test::find_toplevel("Добавить репозиторий");
    // The type buttons share a Tcl variable. The inner call asks the deb button for the variable's
    // name and the outer one reads its value, so this checks the selection and not just that the
    // button exists.
    checks.expect(test::check_value(field(d, "active")) == "1" && test::check_value(field(d, "trusted")) == "0" &&
                      tk_value({"set", tk_value({field(d, "types.deb"), "cget", "-variable"})}) == "deb",
                  "empty form: active, not trusted, deb");
    // With the distribution filled in, the URI is the only required field left empty, so the
    // refusal can be about nothing else.
    test::set_entry(field(d, "distribution"), "stable");
    press(d);
    checks.expect(w.boxes.last() == "Ошибка: URI не может быть пустым", "empty URI: " + w.boxes.last());
    checks.expect(tk_value({"winfo", "exists", d}) == "1", "stays");
    tcl_call({"destroy", d});

    make_repo_copy(*w.app.repos_tab, w.row_of("http://old.example/astra"));
    d = test::find_toplevel("Добавить репозиторий (копия)");
    checks.expect(!d.empty() && tk_value({field(d, "uri"), "get"}) == "http://old.example/astra" &&
                      test::check_value(field(d, "active")) == "0",
                  "copy prefilled, inactive like its row");
    // Sets the answer for the next question only. Later presses in this test set none and are let
    // through, as the entry added at the end shows.
    w.boxes.answers = {"no"};
    press(d);
    checks.expect(w.boxes.seen.back().title == "Дубликат репозитория" &&
                      w.boxes.seen.back().text ==
                          "Репозиторий с таким URI и дистрибутивом уже существует:\n\nURI: http://old.example/astra\n"
                          "Дистрибутив: 1.7_x86-64\n\nДобавить дубликат?" &&
                      w.boxes.seen.back().parent == d,
                  "asked: " + w.boxes.last());
    checks.expect(tk_value({"winfo", "exists", d}) == "1", "no keeps the dialog");
    test::set_entry(field(d, "uri"), "http://old.example/astra/");  // the same after the trailing "/"
    press(d);
    // last() looks at the newest box alone, so a duplicate question shown before the refusal does
    // not disturb this check. What counts is that the final word is the model's refusal and,
    // below, that the file is unchanged and the dialog still open.
    checks.expect(w.boxes.last() == "Ошибка: Дубликат (уже есть такой репозиторий)", "refused: " + w.boxes.last());
    checks.expect(TestLists::read(w.lists.main()) == main_before && tk_value({"winfo", "exists", d}) == "1",
                  "nothing written");
    tcl_call({"destroy", d});

    make_repo_copy(*w.app.repos_tab, w.row_of("http://a.example/repo"));
    d = test::find_toplevel("Добавить репозиторий (копия)");
    // The box is ticked so that the new line differs from its twin in a.list: the option block can
    // only come from this dialog.
    tcl_call({field(d, "trusted"), "select"});
    press(d);
    checks.expect(w.boxes.seen.back().title == "Дубликат репозитория", "asked about the a.list twin");
    checks.expect(tk_value({"winfo", "exists", d}) == "0", "closed after adding");
    checks.expect(TestLists::read(w.lists.main()).find("deb [trusted=yes check-valid-until=no] http://a.example/repo "
                                                       "stable main\n") != std::string::npos,
                  "added to sources.list: " + TestLists::read(w.lists.main()));
    // The fixture gives four rows and this one successful add makes five. The two refused attempts
    // before it must not have added a row.
    checks.expect(test::repo_rows(w.app).size() == 5, "table reloaded");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Edit: the trust box comes from the file; ticking it writes the trusted
// block; an option block with signed-by and arch stays through an edit and a
// trust change; of two identical lines the first is changed; a row whose
// entry is gone says so.
TEST(ReposDialogs, EditKeepsTheEntrysOptions) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    // Each line has its part below: one already trusted, one plain, one with options to keep, and
    // two identical ones. DialogWindow adds the fixture's a.list beside them.
    DialogWindow w(dir.path(),
                   "deb [trusted=yes check-valid-until=no] http://local.example/repo stable main\n"
                   "deb http://plain.example/repo stable main\n"
                   "deb [signed-by=/usr/share/keyrings/x.gpg arch=amd64] http://signed.example/repo stable main\n"
                   "deb http://twin.example/ x main\n"
                   "deb http://twin.example/ x main\n");
    // Looks the row up by URI at each call, so no row id from before a save is used again.
    auto edit = [&](const std::string& uri) {
      show_repo_details_from_menu(*w.app.repos_tab, w.row_of(uri));
      return test::find_toplevel("Редактирование репозитория");
    };
    // Returns the whole line around the first place where needle occurs, without its line break.
    // In "deb A\ndeb plain.example x\n" the needle "plain.example" is at 10, the break before it
    // at 5, so the line starts at 6 and ends before the break at 25.
    auto line_of = [&](const std::string& needle) {
      const std::string text = TestLists::read(w.lists.main());
      const std::size_t at = text.find(needle);
      if (at == std::string::npos) return std::string();
      // On the first line of the file there is no break to find, and the line starts at 0.
      const std::size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
      return text.substr(start, text.find('\n', at) - start);
    };

    std::string d = edit("http://local.example/repo");
    checks.expect(test::check_value(field(d, "trusted")) == "1", "trusted from the file");
    tcl_call({"destroy", d});
    d = edit("http://plain.example/repo");
    checks.expect(test::check_value(field(d, "trusted")) == "0", "untrusted from the file");
    tcl_call({field(d, "trusted"), "select"});
    press(d);
    checks.expect(line_of("plain.example") == "deb [trusted=yes check-valid-until=no] http://plain.example/repo stable main",
                  "trusted written: " + line_of("plain.example"));
    checks.expect(tk_value({"winfo", "exists", d}) == "0", "closed");

    // Only the components are changed here, so the signed-by and arch options have to come through
    // a save in which trust plays no part.
    d = edit("http://signed.example/repo");
    test::set_entry(field(d, "components"), "main contrib");
    press(d);
    checks.expect(line_of("signed.example") ==
                      "deb [signed-by=/usr/share/keyrings/x.gpg arch=amd64] http://signed.example/repo stable main contrib",
                  "options kept: " + line_of("signed.example"));
    d = edit("http://signed.example/repo");
    tcl_call({field(d, "trusted"), "select"});
    press(d);
    // The same order as in the table of TrustBoxChangesOnlyItsOwnOptions: the trust pair first,
    // then the options that were there, in their old order.
    checks.expect(line_of("signed.example") == "deb [trusted=yes check-valid-until=no signed-by=/usr/share/keyrings/x.gpg "
                                               "arch=amd64] http://signed.example/repo stable main contrib",
                  "trust added beside them: " + line_of("signed.example"));
    d = edit("http://signed.example/repo");
    // Two changes in one save: the trust pair leaves the option block, and the cleared active box
    // turns the entry into a line commented out with "# ".
    tcl_call({field(d, "trusted"), "deselect"});
    tcl_call({field(d, "active"), "deselect"});
    press(d);
    checks.expect(line_of("signed.example") ==
                      "# deb [signed-by=/usr/share/keyrings/x.gpg arch=amd64] http://signed.example/repo stable main contrib",
                  "trust taken, options kept, disabled: " + line_of("signed.example"));

    d = edit("http://twin.example/");
    test::set_entry(field(d, "distribution"), "y");
    press(d);
    const std::string text = TestLists::read(w.lists.main());
    // Searches for both lines as one piece. That proves the changed one comes first and its twin
    // directly after it is untouched, which two separate searches would not.
    checks.expect(text.find("deb http://twin.example/ y main\ndeb http://twin.example/ x main\n") != std::string::npos,
                  "the first twin changed: " + text);

    // The row id is taken before the file is replaced, and the table is not reloaded in between.
    // The row therefore still shows an entry which the file no longer has.
    const std::string row = w.row_of("http://local.example/repo");
    TestLists::write(w.lists.main(), "deb http://plain.example/repo stable main\n");
    show_repo_details_from_menu(*w.app.repos_tab, row);
    checks.expect(w.boxes.last() == "Ошибка: Репозиторий не найден в файле:\n" + w.lists.main().string(),
                  "gone: " + w.boxes.last());
    checks.expect(test::find_toplevel("Редактирование репозитория").empty(), "no dialog");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// In the system sandbox, with apt seeing only what the dialogs write: a
// file: repository of the apt test kit is added trusted, the same repository
// served over 127.0.0.1 is added without the trust box (apt refuses its
// unsigned lists) and then trusted through the edit dialog; apt-get update
// accepts both, and apt offers the package from both.
TEST(ReposDialogsSandbox, EntriesFromTheDialogsServeRealApt) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir tmp;
  test::AptRepoSpec spec;
  spec.distribution = "stable";
  spec.packages = {test::DebSpec{.package = "qvt-repos-tab-probe"}};
  std::string error;
  // The repository is built before the sandbox starts, and ASSERT ends the test right here if that
  // fails, with the reason in error.
  ASSERT_TRUE(test::make_apt_repository(tmp / "repo", spec, &error)) << error;
  // Lives in the test's own scope, so it goes on serving for as long as run_in_sandbox is at work
  // below.
  test::HttpTestServer server;
  test::serve_folder(server, "/repo", tmp / "repo");
  // The one-slash form, such as file:/tmp/x/repo. The same text is later looked for in apt's
  // output.
  const std::string file_uri = "file:" + (tmp / "repo").string();
  const std::string http_uri = server.url("/repo");

  test::SandboxOptions sandbox;
  // Makes the temporary directory available in the sandbox, where apt reads the file: repository
  // and the window keeps its files.
  sandbox.share = {tmp.path().string()};
  sandbox.timeout = std::chrono::minutes(15);
  auto result = test::run_in_sandbox(
      [&]() {
        std::error_code ec;
        // Every drop-in list is removed and sources.list is cut down to a comment, so apt's
        // results depend on the dialogs' entries alone. With the error_code overload a missing
        // directory simply gives an empty loop.
        for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d", ec)) fs::remove_all(entry.path(), ec);
        TestLists::write("/etc/apt/sources.list", "# только записи из диалогов\n");
        auto tk = test::with_window("full", [&](ChildChecks& checks) {
          const fs::path dir = tmp / "window";
          fs::create_directories(dir);
          test::start_window_logger(dir);
          ApplicationOptions options = test::window_options_in(dir);
          options.repo_paths = system_repo_paths();  // the sandbox's own /etc/apt
          // The automatic load is switched off; the explicit load_repositories call below takes
          // its place, once the boxes are being recorded.
          options.hooks.auto_load_repositories = nullptr;
          Application app(std::move(options));
          test::RecordedBoxes boxes;
          boxes.install(app);
          load_repositories(*app.repos_tab);
          // Fills in and confirms one add dialog. Success is read from the dialog having closed,
          // since a refused form stays open; the last box is added to the message to show why.
          auto add = [&](const std::string& uri, bool trusted) {
            show_add_repo_dialog(*app.repos_tab);
            const std::string d = test::find_toplevel("Добавить репозиторий");
            test::set_entry(field(d, "uri"), uri);
            test::set_entry(field(d, "distribution"), "stable");
            test::set_entry(field(d, "components"), "main");
            if (trusted) tcl_call({field(d, "trusted"), "select"});
            press(d);
            checks.expect(tk_value({"winfo", "exists", d}) == "0", "added " + uri + ": " + boxes.last());
          };
          add(file_uri, true);
          add(http_uri, false);
          test::SubprocessOptions apt;
          apt.timeout = std::chrono::minutes(5);
          apt.env = {{"LC_ALL", "C"}};
          // The same command runs before and after the edit, so the trust box is the only
          // difference between the two results. Languages=none keeps apt from asking for
          // translation files.
          const std::vector<std::string> update = {"apt-get", "update", "-o", "Acquire::Languages=none"};
          const auto refused = test::run_subprocess(update, apt);
          checks.expect(!refused.ok() && refused.all().find("127.0.0.1") != std::string::npos,
                        "the unsigned HTTP lists refused: " + refused.all());

          std::string row;
          for (const auto& r : test::repo_rows(app))
            if (test::repo_cell(app, r, "uri") == http_uri) row = r;
          show_repo_details_from_menu(*app.repos_tab, row);
          const std::string d = test::find_toplevel("Редактирование репозитория");
          tcl_call({field(d, "trusted"), "select"});
          press(d);
          checks.expect(tk_value({"winfo", "exists", d}) == "0", "edited: " + boxes.last());

          const auto updated = test::run_subprocess(update, apt);
          checks.expect(updated.ok(), "apt-get update: " + updated.all());
          const auto policy = test::run_subprocess({"apt-cache", "policy", "qvt-repos-tab-probe"}, apt);
          // Three things together: the package has an install candidate, and both addresses appear
          // as its sources. If one of the entries were ignored, the candidate alone would still be
          // there.
          checks.expect(policy.ok() && policy.out.find("Candidate: 1.0") != std::string::npos &&
                            policy.out.find(file_uri) != std::string::npos &&
                            policy.out.find(http_uri) != std::string::npos,
                        "offered from both: " + policy.all());
          // Covers the whole run: no error and no duplicate question either, although both entries
          // have the same distribution and components. Their URIs differ.
          checks.expect(boxes.seen.empty(), "no box: " + boxes.last());
        });
        // The window's output is passed on to stderr, so that it ends up in the output of the
        // sandbox run, which the last check prints.
        if (tk.exit_code != 0) std::fprintf(stderr, "%s", tk.all().c_str());
        return tk.exit_code;
      },
      sandbox);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
