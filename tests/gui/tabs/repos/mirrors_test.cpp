// The repositories tab's mirror block on a real window: which sources and
// presets it offers, its state line and buttons for SMB and local sources,
// mount and unmount through a recording pkexec over a mount table of the
// test's own, the add dialog's template, "⚡ Добавить все" with duplicates and
// refusals, and the layout at 1024x768. In the system sandbox: a share of
// real repositories bind-mounted in place of CIFS, added, updated with the
// real apt-get through the runner and offered by apt.
#include "gui/tabs/repos/mirrors.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/config/astra_build.h"
#include "core/config/sources.h"
#include "core/log/dual_stream_logger.h"
#include "gui/application/application.h"
#include "gui/tabs/repos/checks.h"
#include "gui/tabs/repos/tab.h"
#include "gui/tk/tk_bridge.h"
#include "repos/apt_sources_list.h"
#include "repos/smb_mount.h"
#include "support/apt/apt_kit.h"
#include "support/machine/fake_tools.h"
#include "support/window/layout_judge.h"
#include "support/window/repos_window.h"
#include "support/machine/sandbox.h"
#include "support/machine/sandbox_apt.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::colour_of;
using test::TestLists;
using test::text_of;
using test::tk_value;

bool contains_mirrors(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The build read from a release file of the test's own.
void use_build(const fs::path& dir, const std::string& version) {
  // Puts a release file holding just the version into dir and directs the lookup to it. It has to
  // run before the Application is built, because the block's title and its choice of presets
  // follow from the build.
  fs::create_directories(dir);
  std::ofstream(dir / "astra_version") << version << "\n";
  ReleasePaths paths;
  paths.astra_release = dir / "astra_version";
  // This file is not created, so the os-release of the machine running the tests has no say in the
  // build.
  paths.os_release = dir / "no-os-release";
  set_release_paths(paths);
}

// Makes one row of the preset table. The platform is written with a dash, "1-8", while the release
// file holds "1.8" or "1.8.1". The defaults suit the tests that do not hand the entry to a real
// apt.
Json preset(const std::string& name, const std::string& source, const std::string& platform,
            const std::string& relative_path, const std::string& distribution = "1.8_x86-64",
            const std::string& components = "main contrib") {
  return {{"name", name},
          {"source_id", source},
          {"platform", platform},
          {"relative_path", relative_path},
          {"distribution", distribution},
          {"components", components}};
}

void use_sources(const Json& sources, const Json& presets) {
  // Replaces all four tables together. The two not under test are set empty, so no built-in
  // sources mix with the test's.
  set_sources_tables({{"update_sources", Json::array()},
                      {"component_sources", Json::array()},
                      {"repository_sources", sources},
                      {"repository_presets", presets}});
}

// Picks a source in the combo box as the operator does.
void pick_source(Application& app, const std::string& name) {
  // Setting the variable changes the text shown but raises no event. Tk sends <<ComboboxSelected>>
  // only for a choice made in the list, so it is generated by hand on the next line; without it
  // the block would not react.
  tcl_call({"set", app.repos_tab->mirrors->_repo_source_var, name});
  tcl_call({"event", "generate", app.repos_tab->mirrors->source_combo, "<<ComboboxSelected>>"});
}

// A pkexec whose mount and umount edit the test's mount table instead of the system's.
void add_table_pkexec(test::FakeTools& fakes, const fs::path& mounts, int exit_code = 0) {
  test::FakeToolBehaviour pk;
  pk.read_stdin = false;
  pk.exit_code = exit_code;
  // For "mount -t cifs //srv/share /mnt ..." the script's $4 is the share and $5 the mount point,
  // so it appends "//srv/share /mnt cifs rw 0 0". For umount $2 is the mount point, and sed
  // deletes the lines that have it between spaces; "#" as delimiter spares escaping the slashes.
  // With a failing exit code the table is left alone.
  if (exit_code == 0)
    pk.extra_script = "case \"$1\" in\n"
                      "  mount) echo \"$4 $5 cifs rw 0 0\" >> '" + mounts.string() + "' ;;\n"
                      "  umount) sed -i \"\\# $2 #d\" '" + mounts.string() + "' ;;\n"
                      "esac";
  // May be called again under the same name: the states test does so to turn a working pkexec into
  // a cancelled one.
  fakes.add("pkexec", pk);
}

// No usable source: a disabled share and an FTP source give no block.
TEST(ReposMirrors, NoUsableSourceNoBlock) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    // The preset belongs to smb_astra, so a lack of presets is not what keeps the block away: the
    // one source is switched off and the other has a type the block does not offer.
    use_sources(Json::array({{{"id", "smb_astra"}, {"name", "Выключен"}, {"type", "smb"}, {"enabled", false}},
                             {{"id", "ftp"}, {"name", "FTP"}, {"type", "ftp"}}}),
                Json::array({preset("P", "smb_astra", "1-8", "p")}));
    test::start_window_logger(dir.path());
    TestLists lists(dir.path() / "machine");
    Application app(test::repos_window_options(dir.path(), lists));
    // Checked on both sides: the tab holds no block object, and Tk has no widget at the place of
    // its frame.
    checks.expect(app.repos_tab && !app.repos_tab->mirrors, "no block");
    checks.expect(tk_value({"winfo", "exists", app.repos_tab->frame + ".mirrors"}) == "0", "no frame");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Sources, presets and state lines; mount and unmount through pkexec; the add
// dialog's template only while mounted; a cancelled password.
TEST(ReposMirrors, StatesMountsAndTheAddDialog) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // A valid mount table with one unrelated entry, so the share starts out as not mounted. The fake
  // pkexec edits this very file.
  const fs::path mounts = dir.write("mounts", "proc /proc proc rw 0 0\n");
  const fs::path mount_point = dir / "mnt";
  // Only "local" is created. The "missing" folder used by the last source is left out on purpose,
  // for the unavailable state at the end.
  fs::create_directories(dir / "local");
  const fs::path home = dir / "home";
  // Lies in the home directory that HOME is pointed to below. The source gives no login of its
  // own, so this is the file the mount command is expected to name.
  const fs::path own_credentials = dir.write("home/.smbcredentials", "username=u\npassword=p\n", 0600);
  test::FakeTools fakes(dir / "fakes");
  fakes.add("mount.cifs");
  add_table_pkexec(fakes, mounts);
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    // PATH, SUDO_USER and HOME are changed inside the lambda, before the Application exists. With
    // SUDO_USER gone, HOME decides whose credentials file is meant, even when the tests themselves
    // run under sudo.
    fakes.use_on_path();
    ::unsetenv("SUDO_USER");
    ::setenv("HOME", home.c_str(), 1);
    // A version with a third part: the title must still say 1.8, and the presets marked 1-8 must
    // match.
    use_build(dir / "release", "1.8.1");
    // Four sources, of which the disabled smb_astra is not offered but still lends its presets to
    // the other share. local_mirror has presets for 1-7 only, so it shows what happens when none
    // fits the build.
    use_sources(
        Json::array({{{"id", "smb_mirror"}, {"name", "Зеркало SMB"}, {"type", "smb"},
                      {"params", {{"server", "srv"}, {"share", "share"}, {"mount_point", mount_point.string()},
                                  {"path", "astra"}}}},
                     {{"id", "smb_astra"}, {"name", "Основной SMB"}, {"type", "smb"}, {"enabled", false}},
                     {{"id", "local_mirror"}, {"name", "Локальное зеркало"}, {"type", "local"},
                      {"params", {{"path", (dir / "local").string()}}}},
                     {{"id", "local_missing"}, {"name", "Пропавшая папка"}, {"type", "local"},
                      {"params", {{"path", (dir / "missing").string()}}}}}),
        Json::array({preset("Astra 1.8 main", "smb_astra", "1-8", "main"),
                     preset("Astra 1.8 extra", "smb_astra", "1-8", "extra"),
                     preset("Astra 1.7 main", "smb_astra", "1-7", "old"),
                     preset("Локальный 1.7", "local_mirror", "1-7", "l1"),
                     preset("Локальный 1.7 доп", "local_mirror", "1-7", "l2")}));
    test::start_window_logger(dir.path());
    TestLists lists(dir.path() / "machine");
    ApplicationOptions options = test::repos_window_options(dir.path(), lists);
    // Makes the window read the table the fake pkexec writes. Without this line the state would
    // come from the machine's real mounts and would not follow the buttons.
    options.repo_paths->proc_mounts = mounts.string();
    Application app(std::move(options));
    test::RecordedBoxes boxes;
    boxes.install(app);
    checks.expect(test::show_repos_tab(app), "shown");
    const auto block = app.repos_tab->mirrors;
    // The rest of the test reads through block, so it stops here when there is none.
    if (!checks.expect(block != nullptr, "block built")) return;
    checks.expect(text_of(block->frame) == "Сетевые репозитории (SMB / локальный путь) (Astra 1.8)", "frame title");
    // The folder that does not exist is still offered; only its state line tells. The disabled
    // share is the one left out.
    checks.expect(test::tcl_list(tk_value({block->source_combo, "cget", "-values"})) ==
                      std::vector<std::string>{"Зеркало SMB", "Локальное зеркало", "Пропавшая папка"},
                  "usable sources in file order");
    // Reads the list anew at each call, so it can be used again after another source has been
    // picked.
    auto presets = [&] { return test::tcl_list(tk_value({block->preset_combo, "cget", "-values"})); };
    // The share has no presets of its own: smb_astra's for the build.
    checks.expect(presets() == std::vector<std::string>{"Astra 1.8 main", "Astra 1.8 extra"}, "fallback presets");
    checks.expect(tk_value({"set", block->_repo_preset_var}) == "Astra 1.8 main", "first preset selected");
    checks.expect(text_of(block->_repo_source_info_label) == "//srv/share → " + mount_point.string(), "info line");
    checks.expect(text_of(block->_repo_source_status_label) == "Не смонтировано" &&
                      colour_of(block->_repo_source_status_label) == "gray",
                  "not mounted");
    // While nothing is mounted the unmount button is on as well. The same state is expected again
    // after the unmount below.
    checks.expect(test::button_state(block->_repo_mount_btn) == "normal" &&
                      test::button_state(block->_repo_unmount_btn) == "normal",
                  "both buttons on");

    tcl_call({block->add_button, "invoke"});
    checks.expect(boxes.last() == "Ошибка: SMB не смонтирован. Сначала нажмите «Примонтировать».", boxes.last());
    // The dialog's title ends with the preset's name, so this looks for the exact window the
    // button would have opened.
    checks.expect(test::find_toplevel("Добавить репозиторий из источника (Astra 1.8 main)").empty(), "no dialog");

    // Neither user name nor credentials file: the real user's own file.
    tcl_call({block->_repo_mount_btn, "invoke"});
    // Read right after the click, before events are processed, so the in-between state is still
    // there to be seen. The result arrives only while pump_until runs the event loop.
    checks.expect(text_of(block->_repo_source_status_label) == "Монтирование..." &&
                      test::button_state(block->_repo_mount_btn) == "disabled",
                  "mounting");
    checks.expect(test::pump_until([&] { return text_of(block->_repo_source_status_label) == "● Смонтировано"; }),
                  "mounted: " + text_of(block->_repo_source_status_label));
    // The state label may change before the other reactions are done. The posted calls still
    // waiting are run here, so the status line and the log are complete when they are read.
    test::drain_posted();
    const auto calls = fakes.calls("pkexec");
    // The arguments are compared whole and in order. The login appears only as the path of the
    // credentials file, and the positions of share and mount point are those the fake's script
    // counts on.
    checks.expect(calls.size() == 1 && calls[0].args == std::vector<std::string>{"mount", "-t", "cifs", "//srv/share",
                                                                                  mount_point.string(), "-o",
                                                                                  "uid=0,gid=0,_netdev,credentials=" +
                                                                                      own_credentials.string()},
                  "pkexec mount with ~/.smbcredentials");
    checks.expect(colour_of(block->_repo_source_status_label) == "green" &&
                      test::button_state(block->_repo_mount_btn) == "disabled" &&
                      test::button_state(block->_repo_unmount_btn) == "normal",
                  "only unmount on");
    checks.expect(test::repos_status_text(app) == "Смонтировано успешно" && test::repos_status_colour(app) == "green",
                  "status");
    checks.expect(contains_mirrors(test::small_log_text(app), "[OK] SMB смонтировано"), "small log");

    tcl_call({block->add_button, "invoke"});
    const std::string dialog = test::find_toplevel("Добавить репозиторий из источника (Astra 1.8 main)");
    checks.expect(!dialog.empty(), "add dialog");
    if (!dialog.empty()) {
      // Made of three parts: the mount point, the source's path "astra" and the preset's relative
      // path "main". As the mount point starts with "/", the result has three slashes after
      // "file:".
      checks.expect(tk_value({dialog + ".form.uri", "get"}) == "file://" + (mount_point / "astra/main").string(),
                    "file URI: " + tk_value({dialog + ".form.uri", "get"}));
      checks.expect(tk_value({dialog + ".form.distribution", "get"}) == "1.8_x86-64", "distribution");
      // Unlike the empty add dialog, which starts without trust, the template comes with the box
      // ticked.
      checks.expect(test::check_value(dialog + ".form.trusted") == "1", "trusted");
      tcl_call({"destroy", dialog});
    }

    tcl_call({block->_repo_unmount_btn, "invoke"});
    checks.expect(test::pump_until([&] { return text_of(block->_repo_source_status_label) == "Не смонтировано"; }),
                  "unmounted");
    test::drain_posted();
    checks.expect(test::repos_status_text(app) == "Отмонтировано успешно" &&
                      contains_mirrors(test::small_log_text(app), "[OK] SMB отмонтировано"),
                  "unmount reported");
    checks.expect(test::button_state(block->_repo_unmount_btn) == "normal", "unmount back on");

    // pkexec returns 126 when the password dialog is dismissed. This version does not touch the
    // mount table, so the share stays unmounted.
    add_table_pkexec(fakes, mounts, 126);
    const std::size_t boxes_before = boxes.seen.size();
    tcl_call({block->_repo_mount_btn, "invoke"});
    // Waits for the box and not for the label, because the label's final text is the one it had
    // before the click and would not tell when the attempt is over.
    checks.expect(test::pump_until([&] { return boxes.seen.size() > boxes_before; }), "error box");
    checks.expect(boxes.last() == "Ошибка монтирования: Отменено пользователем (не введён пароль)", boxes.last());
    checks.expect(test::repos_status_text(app) == "Отменено пользователем (не введён пароль)" &&
                      test::repos_status_colour(app) == "red",
                  "red status");
    // After a failed attempt the operator must be able to try again, so label and button have to
    // leave the "Монтирование..." state.
    checks.expect(text_of(block->_repo_source_status_label) == "Не смонтировано" &&
                      test::button_state(block->_repo_mount_btn) == "normal",
                  "mount back on");

    pick_source(app, "Локальное зеркало");
    checks.expect(text_of(block->_repo_source_status_label) == "● Доступен" &&
                      colour_of(block->_repo_source_status_label) == "green",
                  "local available");
    // A local source has nothing to mount, so both buttons are off, even though the folder counts
    // as available.
    checks.expect(test::button_state(block->_repo_mount_btn) == "disabled" &&
                      test::button_state(block->_repo_unmount_btn) == "disabled",
                  "no mount for a local source");
    checks.expect(text_of(block->_repo_source_info_label) == (dir / "local").string(), "folder shown");
    // No preset for 1-8 among its own: all of them.
    checks.expect(presets() == std::vector<std::string>{"Локальный 1.7", "Локальный 1.7 доп"}, "all own presets");
    pick_source(app, "Пропавшая папка");
    checks.expect(text_of(block->_repo_source_status_label) == "Путь недоступен" &&
                      colour_of(block->_repo_source_status_label) == "red",
                  "missing folder");
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// Nine presets for the build, three already in the list: seven names and
// "... и ещё 2" asked; six added, three skipped. Then all present; then a
// list the model refuses to write for another reason.
TEST(ReposMirrors, AddAllCountsAddedSkippedAndErrors) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // Only the mirror's root folder exists, with no r1 to r9 in it. Adding the entries does not
  // require the repositories themselves to be there.
  fs::create_directories(dir / "mirror");
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    use_build(dir / "release", "1.8");
    // A preset for another build. It must not be counted in the question or written to the list,
    // which the search for "/old" below confirms.
    Json presets = Json::array({preset("Старый 1.7", "local_mirror", "1-7", "old")});
    std::vector<std::string> names;
    for (int i = 1; i <= 9; ++i) {
      names.push_back("Репозиторий " + std::to_string(i));
      presets.push_back(preset(names.back(), "local_mirror", "1-8", "r" + std::to_string(i)));
    }
    use_sources(Json::array({{{"id", "local_mirror"}, {"name", "Зеркало"}, {"type", "local"},
                              {"params", {{"path", (dir / "mirror").string()}}}}}),
                presets);
    test::start_window_logger(dir.path());
    TestLists lists(dir.path() / "machine");
    std::string present;
    // These lines differ from what the block writes: they end in "/", have only "main" and carry
    // no options. They must be recognised as duplicates all the same.
    for (int i : {2, 5, 9})
      present += "deb file://" + (dir / "mirror" / ("r" + std::to_string(i))).string() + "/ 1.8_x86-64 main\n";
    TestLists::write(lists.main(), present);
    Application app(test::repos_window_options(dir.path(), lists));
    test::RecordedBoxes boxes;
    boxes.install(app);
    const auto block = app.repos_tab->mirrors;

    tcl_call({block->add_all_button, "invoke"});
    // No event loop is pumped here: the recorder answers the question itself, so both boxes are
    // there when the click returns.
    checks.expect(boxes.seen.size() == 2, "question and report");
    // Seven names are listed and the rest is given as a number: 9 - 7 = 2. The count is that of
    // the presets for the build, duplicates included, as the question comes before they are sorted
    // out.
    checks.expect(boxes.seen[0].title == "Подтверждение" &&
                      boxes.seen[0].text ==
                          "Добавить 9 репозиториев из источника «Зеркало»?\n\nРепозитории:\n"
                          "  • Репозиторий 1\n  • Репозиторий 2\n  • Репозиторий 3\n  • Репозиторий 4\n"
                          "  • Репозиторий 5\n  • Репозиторий 6\n  • Репозиторий 7\n  ... и ещё 2\n\n"
                          "Дубликаты будут автоматически пропущены.",
                  "question: " + boxes.seen[0].text);
    checks.expect(boxes.last() == "Успешно: ✅ Добавлено репозиториев: 6\n⏭ Пропущено (дубликаты): 3\n\n"
                                  "Всего обработано: 9",
                  boxes.last());
    // Kept as the baseline for the "no" case below as well.
    const std::string written = TestLists::read(lists.main());
    checks.expect(contains_mirrors(written, "deb [trusted=yes check-valid-until=no] file://" + (dir / "mirror/r1").string() +
                                        " 1.8_x86-64 main contrib\n") &&
                      !contains_mirrors(written, "/old"),
                  "trusted entries of the build: " + written);
    // Three entries from the start and six new ones. A table that was not reloaded would still
    // show three.
    checks.expect(test::repo_rows(app).size() == 9, "table reloaded");

    tcl_call({block->add_all_button, "invoke"});
    checks.expect(boxes.last() == "Информация: Все выбранные репозитории уже добавлены в систему", boxes.last());
    // One box more means the question alone: after "no" there is neither a report nor a change to
    // the file.
    boxes.answers = {"no"};
    const std::size_t seen = boxes.seen.size();
    tcl_call({block->add_all_button, "invoke"});
    checks.expect(boxes.seen.size() == seen + 1 && TestLists::read(lists.main()) == written, "no: nothing");

    // The byte 0xFF cannot occur in UTF-8 text. The new content also removes the nine entries, so
    // what stops the adds now is the file itself and not a duplicate.
    TestLists::write(lists.main(), "deb http://x/ y main \xff\n");
    tcl_call({block->add_all_button, "invoke"});
    // All nine land in the error count, and the lines for added and skipped entries are left out
    // when their counts are zero.
    checks.expect(boxes.seen.back().title == "Результат добавления" && boxes.seen.back().icon == "warning" &&
                      boxes.seen.back().text == "❌ Ошибок: 9\n\nВсего обработано: 9",
                  "refused: " + boxes.last());
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// At 1024x768 the tab with its mirror block shows every text whole.
TEST(ReposMirrors, LayoutAt1024x768) {
  // Asks for a screen of exactly the size the window is given below, so the layout is judged with
  // no room to spare.
  QVT_XVFB_SCREEN_OR_SKIP(display, "1024x768x24");
  test::TempDir dir;
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    use_build(dir / "release", "1.8");
    // The long source and preset names are part of the test, since they are the texts that have to
    // fit.
    use_sources(Json::array({{{"id", "smb_astra"}, {"name", "Основное зеркало Astra Linux (SMB)"}, {"type", "smb"},
                              {"params", {{"server", "fileserver.example"}, {"share", "Install"}}}}}),
                Json::array({preset("Astra Linux 1.8 — основной репозиторий", "smb_astra", "1-8", "main")}));
    test::start_window_logger(dir.path());
    TestLists lists(dir.path() / "machine");
    test::write_fixture_lists(lists);
    Application app(test::repos_window_options(dir.path(), lists));
    load_repositories(*app.repos_tab);
    tcl_call({"wm", "geometry", ".", "1024x768+0+0"});
    checks.expect(test::show_repos_tab(app), "shown");
    // Lets Tk finish its pending size calculations and drawing. Before that, widget sizes would
    // not yet be those of the 1024x768 window.
    tcl_call({"update"});
    // Makes sure there is something to judge: a block that is not on the screen could not show a
    // cut-off text.
    checks.expect(tk_value({"winfo", "ismapped", app.repos_tab->mirrors->frame}) == "1", "block shown");
    // Each problem found becomes a failed check with its own text, so one run reports them all.
    for (const auto& problem : test::judge_layout(".")) checks.expect(false, problem);
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}


// Used in three places which must agree: the source's password, the fake pkexec's check of the
// credentials file and the search through the recorded arguments.
constexpr const char* SECRET = "Секрет-42";

// apt list's package lines, as the tab counts them.
int apt_list_count() {
  test::SubprocessOptions options;
  options.env = {{"LC_ALL", "C"}};
  const auto listed = test::run_subprocess({"apt", "list"}, options);
  int count = 0;
  std::istringstream lines(listed.out);
  // A package line looks like "name/stable 1.0 all", and the heading has no slash. The comparison
  // gives 0 or 1, which is added to the count.
  for (std::string line; std::getline(lines, line);) count += line.find('/') != std::string::npos;
  return count;
}

std::string raw_log(const std::shared_ptr<DualStreamLogger>& logger) {
  std::string text;
  for (const auto& line : logger->get_raw_buffer()) text += line + "\n";
  return text;
}

// In the system sandbox, with apt seeing only the offline repository at
// first: the list update runs apt-get while the network is down. Then a
// share of real repositories for three presets of 1-8 and one of 1-7 is
// "mounted" by a pkexec that checks the login options and bind-mounts it in
// place of CIFS (inside this mount namespace only); "⚡ Добавить все" adds
// the three of the build as trusted file: entries; the list update runs the
// real apt-get update through the runner, counts what `apt list` counts, and
// apt offers the mirror's package; the unmount ends the mount.
TEST(ReposMirrorsSandbox, ShareMountedAddedUpdatedAndOffered) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_OR_SKIP(display);
  test::TempDir tmp;
  // Path below the share's "astra" folder and platform. The fourth has another platform, so three
  // are expected to be added.
  const std::vector<std::pair<std::string, std::string>> repos = {
      {"1.8/main", "1-8"}, {"1.8/update", "1-8"}, {"1.8/extra", "1-8"}, {"1.7/main", "1-7"}};
  Json presets = Json::array();
  for (std::size_t i = 0; i < repos.size(); ++i) {
    test::AptRepoSpec spec;
    spec.distribution = "stable";
    test::DebSpec deb;
    // Numbered from 1 in the order of repos, so qvt-mirror-2, which apt is asked for at the end,
    // comes from 1.8/update.
    deb.package = "qvt-mirror-" + std::to_string(i + 1);
    spec.packages = {deb};
    std::string error;
    // Built under share/astra to match the source's path "astra". Once the share is bound to the
    // mount point, the first repository is found at /opt/qvt-mirror/astra/1.8/main.
    ASSERT_TRUE(test::make_apt_repository(tmp / "share/astra" / repos[i].first, spec, &error)) << error;
    presets.push_back(preset("Зеркало " + repos[i].first, "smb_astra", repos[i].second, repos[i].first, "stable", "main"));
  }
  test::AptRepoSpec offline;
  offline.distribution = "stable";
  test::DebSpec offline_deb;
  offline_deb.package = "qvt-offline-only";
  offline.packages = {offline_deb};
  std::string error;
  ASSERT_TRUE(test::make_apt_repository(tmp / "offline", offline, &error)) << error;

  test::FakeTools fakes(tmp / "fakes");
  // Only mount.cifs and pkexec are replaced. apt, apt-get and the mount and umount called by the
  // script stay the real ones.
  fakes.add("mount.cifs");
  test::FakeToolBehaviour pk;
  pk.read_stdin = false;
  // Refuses unless the login travels in a 0600 credentials file holding the
  // password; then binds the share where CIFS would have mounted it.
  pk.extra_script = std::string("case \"$1\" in\n"
                                "  mount)\n"
                                "    cred=$(printf '%s' \"$7\" | tr ',' '\\n' | sed -n 's/^credentials=//p')\n"
                                "    [ -n \"$cred\" ] || { echo 'no credentials file' >&2; exit 32; }\n"
                                "    [ \"$(stat -c %a \"$cred\")\" = 600 ] || { echo 'credentials mode' >&2; exit 32; }\n"
                                "    grep -qx 'username=ivan' \"$cred\" && grep -qx 'password=") +
                    SECRET +
                    "' \"$cred\" || { echo 'credentials content' >&2; exit 32; }\n"
                    "    exec mount --bind '" + (tmp / "share").string() + "' \"$5\" ;;\n"
                    "  umount) exec umount \"$2\" ;;\n"
                    "esac\nexit 1";
  // $7 is the value of -o. From "uid=0,gid=0,credentials=/x/c" tr makes one option per line and
  // sed keeps "/x/c". A failed check ends with 32, which is mount's own status for a failed mount,
  // so it reaches the window as a mount error.
  fakes.add("pkexec", pk);
  // Below /opt, which the sandbox overlays: the mount point is not made on this host.
  const std::string mount_point = "/opt/qvt-mirror";

  test::SandboxOptions sandbox;
  sandbox.share = {tmp.path().string()};
  sandbox.timeout = std::chrono::minutes(15);
  auto result = test::run_in_sandbox(
      [&]() {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/etc/apt/sources.list.d", ec)) fs::remove_all(entry.path(), ec);
        // The target is cleared first because the recursive copy does not overwrite existing
        // files. The parent directory is created because the copy makes only the last level
        // itself.
        fs::remove_all(OFFLINE_REPO_UNPACK_PATH, ec);
        fs::create_directories(fs::path(OFFLINE_REPO_UNPACK_PATH).parent_path());
        fs::copy(tmp / "offline", OFFLINE_REPO_UNPACK_PATH, fs::copy_options::recursive);
        // The line comes from the program's own offline_repo_entry and not from a text in the
        // test, so it is the entry the program itself uses for the offline repository.
        TestLists::write("/etc/apt/sources.list", entry_to_line(offline_repo_entry("stable")) + "\n");
        auto tk = test::with_window("full", [&](ChildChecks& checks) {
          fakes.use_on_path();
          use_build(tmp / "release", "1.8");
          // This source carries a user name and password, unlike the one in the states test. They
          // have to reach pkexec through a credentials file, where the script looks for them.
          use_sources(Json::array({{{"id", "smb_astra"},
                                    {"name", "Зеркало Astra"},
                                    {"type", "smb"},
                                    {"params",
                                     {{"server", "srv"},
                                      {"share", "share"},
                                      {"mount_point", mount_point},
                                      {"path", "astra"},
                                      {"username", "ivan"},
                                      {"password", SECRET}}}}}),
                      presets);
          const fs::path dir = tmp / "window";
          fs::create_directories(dir);
          auto logger = test::start_window_logger(dir);
          ApplicationOptions options = test::window_options_in(dir);
          options.repo_paths = system_repo_paths();  // the sandbox's own /etc/apt
          options.hooks.auto_load_repositories = nullptr;
          Application app(std::move(options));
          test::RecordedBoxes boxes;
          boxes.install(app);
          bool network_up = false;
          // Replaces the tab's network check. The flag is captured by reference, so setting
          // network_up later changes what the next check answers.
          app.repos_tab->network_status = [&network_up] {
            return NetworkStatus{network_up, "", network_up, network_up};
          };
          load_repositories(*app.repos_tab);
          const auto block = app.repos_tab->mirrors;
          if (!checks.expect(block != nullptr, "block")) return;
          // Starts the update with the button and runs the event loop until it is over. This
          // relies on apt_update_running being set by the time the click returns; otherwise the
          // wait would end at once.
          auto update_lists = [&] {
            tcl_call({app.repos_tab->update_repos_button, "invoke"});
            checks.expect(test::pump_until([&] { return !app.repos_tab->apt_update_running; }), "update ended");
          };

          // Network down, only the offline repository active: apt-get update still runs.
          update_lists();
          // The status text alone would not prove that apt-get ran. The raw log has to name the
          // offline repository, which comes from the command's output.
          checks.expect(contains_mirrors(raw_log(logger), "offline-repo"), "apt-get update ran: " + raw_log(logger));
          // The number is taken from apt at this point and not written into the test, because the
          // packages installed on the system count too.
          const int offline_count = apt_list_count();
          checks.expect(test::repos_status_text(app) ==
                            "Списки пакетов обновлены. Всего пакетов: " + std::to_string(offline_count),
                        "offline update: " + test::repos_status_text(app));

          network_up = true;
          tcl_call({block->_repo_mount_btn, "invoke"});
          // Waits for the attempt to end either way. A failed mount is then reported at once by
          // the check below, together with the text of the error box, and not as a timeout.
          checks.expect(test::pump_until([&] { return text_of(block->_repo_source_status_label) != "Монтирование..."; }),
                        "mount ended");
          test::drain_posted();
          checks.expect(text_of(block->_repo_source_status_label) == "● Смонтировано", "mounted: " + boxes.last());
          checks.expect(test::button_state(block->_repo_mount_btn) == "disabled" &&
                            test::button_state(block->_repo_unmount_btn) == "normal",
                        "only unmount on");
          // Goes through the calls of every fake tool, not only pkexec, so the password must not
          // appear on any of their command lines.
          for (const auto& call : fakes.calls())
            for (const auto& arg : call.args) checks.expect(!contains_mirrors(arg, SECRET), "password in argv: " + arg);

          tcl_call({block->add_all_button, "invoke"});
          checks.expect(boxes.last() == "Успешно: ✅ Добавлено репозиториев: 3\n\nВсего обработано: 3", boxes.last());
          const std::string list = TestLists::read("/etc/apt/sources.list");
          for (const char* rel : {"1.8/main", "1.8/update", "1.8/extra"})
            checks.expect(contains_mirrors(list, "deb [trusted=yes check-valid-until=no] file://" + mount_point + "/astra/" +
                                             rel + " stable main\n"),
                          std::string("entry ") + rel + ": " + list);
          checks.expect(!contains_mirrors(list, "1.7/main"), "no 1-7 entry");

          // Marks where the second update begins in the raw log. Only lines from here on are
          // searched, so output of the first update cannot satisfy the check.
          const std::size_t raw_before = logger->get_raw_buffer_size();
          update_lists();
          const auto raw = logger->get_raw_buffer();
          std::string new_raw;
          for (std::size_t i = raw_before; i < raw.size(); ++i) new_raw += raw[i] + "\n";
          checks.expect(contains_mirrors(new_raw, mount_point + "/astra/1.8/update"), "mirror lines in RAW: " + new_raw);
          const int count = apt_list_count();
          // The count has to grow, as the three repositories bring packages of their own, and the
          // status line has to show the new number and not the one from before.
          checks.expect(count > offline_count &&
                            test::repos_status_text(app) ==
                                "Списки пакетов обновлены. Всего пакетов: " + std::to_string(count),
                        "counted: " + test::repos_status_text(app) + " / " + std::to_string(count));
          checks.expect(text_of(app.repos_tab->repos_packages_label) == std::to_string(count), "packages label");
          test::SubprocessOptions c_locale;
          c_locale.env = {{"LC_ALL", "C"}};
          // With -s apt-get only simulates the installation, and its "Inst" line shows that it
          // would take the package. Nothing is installed.
          const auto offered = test::run_subprocess({"apt-get", "install", "-s", "qvt-mirror-2"}, c_locale);
          checks.expect(offered.exit_code == 0 && contains_mirrors(offered.out, "Inst qvt-mirror-2"),
                        "apt offers the mirror's package: " + offered.all());

          tcl_call({block->_repo_unmount_btn, "invoke"});
          checks.expect(test::pump_until([&] { return text_of(block->_repo_source_status_label) == "Не смонтировано"; }),
                        "unmounted");
          // Asks for the state of the mount point itself, so a label that changed without a real
          // umount would be caught.
          checks.expect(!is_mount_point_mounted(mount_point), "mount gone");
        });
        // Passes the window's output on to stderr, since outside the sandbox only the output and
        // exit code of the whole run are seen.
        if (tk.exit_code != 0) std::fprintf(stderr, "%s\n", tk.all().c_str());
        return tk.exit_code;
      },
      sandbox);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
