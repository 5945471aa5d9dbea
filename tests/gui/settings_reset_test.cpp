/*
 * Drives reset_all_settings against a real Tk window on a virtual display and checks what the
 * operator sees, what happens to the settings file and how the window and table end up. Each test
 * writes a settings file, then forks a child that starts Tk, builds the main window and scripts
 * the message box answers. Because the reset call blocks while a box is open, the answers come
 * from a Tk timer armed beforehand. Checks inside the child reach the parent as its exit code. One
 * test covers refusal followed by a successful reset, the other a file that cannot be deleted.
 */
#include "gui/settings_reset.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core/config/settings_store.h"
#include "gui/tk/tk_bridge.h"
#include "gui/widgets/size_manager.h"
#include "support/fakes/handler_fixtures.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;
using test::TempDir;

using test::tk_value;

// Keeps only a reference to the SizeManager, which therefore has to outlive the host. The trees
// map starts empty, so each key yields nullopt until a test adds a widget path.
class Host : public SettingsResetHost {
 public:
  Host(SizeManager& sizes, std::string file) : sizes_(sizes), file_(std::move(file)) {}
  SizeManager* size_manager() override { return &sizes_; }
  std::string main_window() override { return "."; }
  std::optional<std::string> update_check_window() override { return std::nullopt; }
  std::optional<std::string> tree_widget(const std::string& key) override {
    if (auto it = trees.find(key); it != trees.end()) return it->second;
    return std::nullopt;
  }
  std::string settings_file_path() override { return file_; }
  std::map<std::string, std::string> trees;

 private:
  SizeManager& sizes_;
  std::string file_;
};

// The boxes the operator saw, each answered with the next scripted button.
struct Box {
  std::string title, text, buttons;
};

// Must be constructed before the call that opens a box, since that call does not return until a
// button is pressed. The timer callback captures this, which is why the destructor cancels it.
class BoxAnswers {
 public:
  explicit BoxAnswers(std::deque<std::string> answers) : answers_(std::move(answers)) { poll(); }
  ~BoxAnswers() { ui_after_cancel(timer_); }
  std::vector<Box> boxes;

 private:
  void poll() {
    timer_ = ui_after(20, [this] {
      const std::string box = ".__tk__messagebox";
      // The viewable check waits until the box is mapped, so a half-built dialog is not read or
      // clicked.
      if (tk_value({"winfo", "exists", box}) == "1" && tk_value({"winfo", "viewable", box}) == "1" &&
          !answers_.empty()) {
        // Everything is read before the button is invoked, because the press closes the box and
        // its widgets go away. Button labels are joined in the fixed order yes, no, ok, giving for
        // example "Да/Нет".
        Box seen{tk_value({"wm", "title", box}), tk_value({box + ".msg", "cget", "-text"}), ""};
        for (const char* b : {"yes", "no", "ok"})
          if (tk_value({"winfo", "exists", box + "." + b}) == "1")
            seen.buttons += (seen.buttons.empty() ? "" : "/") + tk_value({box + "." + b, "cget", "-text"});
        boxes.push_back(seen);
        const std::string button = box + "." + answers_.front();
        answers_.pop_front();
        tcl_call({button, "invoke"});
      }
      // The timer is one-shot and is armed again only while answers remain. A box beyond the
      // script gets no press, so list one answer for each expected box.
      if (!answers_.empty()) poll();
    });
  }
  std::deque<std::string> answers_;
  UiTimerId timer_ = 0;
};

// Tests the condition before handling any event, and returns false after 120 seconds. The 2 ms
// sleep when no event was handled keeps the wait from spinning.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!ui_do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Tk up in this (forked) process, the main window shown at a moved place and a
// wine_tree with a stored layout.
bool start_tk(ChildChecks& checks) {
  ::setenv("LANG", "C", 1);
  std::string error;
  if (!tcl_init(&error) || !tk_init(&error)) {
    checks.expect(false, "Tk: " + error);
    return false;
  }
  return true;
}

// The order matters: columns exist before setup_tree applies the stored layout, and the window is
// viewable before it is moved. The arrow in the status heading and the moved geometry are both
// there for the reset to undo.
void build_main_window(SizeManager& sizes) {
  tcl_call({"wm", "withdraw", "."});
  sizes.setup_window(".", "main_window");
  tcl_call({"ttk::treeview", ".t", "-columns", "selected component status availability path component_id"});
  tcl_call({".t", "heading", "status", "-text", "Статус ↑"});
  // Fixed columns, so the widths read back are the ones set, not stretched to the window.
  for (const char* column : {"#0", "selected", "component", "status", "availability", "path", "component_id"})
    tcl_call({".t", "column", column, "-stretch", "0"});
  tcl_call({"pack", ".t"});
  sizes.setup_tree(".t", "wine_tree", true, false, true);
  tcl_call({"wm", "deiconify", "."});
  pump_until([] { return tk_value({"winfo", "viewable", "."}) == "1"; });
  tcl_call({"wm", "geometry", ".", "1200x800+5+5"});
  // Let the move's save run (or fail) before the test looks at the file.
  pump_until([&] { return !sizes._save_timers.empty(); });
  // The preceding wait sees the save timer appear and this one sees it go. Waiting only for an
  // empty map could succeed before the move had scheduled anything.
  pump_until([&] { return sizes._save_timers.empty(); });
}

const char* const CONFIRM =
    "Вы уверены, что хотите сбросить все пользовательские настройки?\n\nБудут удалены:\n- Размер и положение всех "
    "окон\n- Ширина колонок таблиц\n- Все остальные пользовательские настройки\n\nЭто действие нельзя отменить.";

// Widths differ from the expected defaults (selected is 90 against 24), so a reset is visible. The
// system_update_state entry is not layout data; its disappearance shows that more than the table
// settings was removed.
Json layout_fixture() {
  return Json{{"tables",
               {{"wine_tree",
                 {{"column_widths", {{"#0", 100}, {"selected", 90}, {"component", 400}}},
                  {"column_visible", {{"component_id", true}}}}}}},
              {"system_update_state", {{"1-8", {{"last_success_ts", 5}}}}}};
}

TEST(SettingsReset, NoKeepsEverythingYesResetsToDefaults) {
  QVT_XVFB_SCREEN_OR_SKIP(display, "1920x1080x24");
  TempDir dir;
  const std::string file = (dir / SETTINGS_FILE_NAME).string();
  ASSERT_TRUE(save_settings(layout_fixture(), file));
  test::SubprocessOptions options;
  options.timeout = std::chrono::seconds(300);
  auto result = test::run_forked(
      [&] {
        ChildChecks checks;
        if (!start_tk(checks)) return checks.exit_code();
        test::LogWindow log;
        // The global keeps a raw pointer to a local object, so it is set back to null before the
        // child's function returns.
        set_gui_instance(&log);
        SizeManager sizes(file, ".");
        build_main_window(sizes);
        Host host(sizes, file);
        host.trees["wine_tree"] = ".t";
        checks.expect(tk_value({".t", "column", "selected", "-width"}) == "90", "stored width shown");

        // Taken after the window is built, since the save triggered by the move may have rewritten
        // the file.
        const std::string before = TempDir::read(file);
        {
          BoxAnswers answers({"no"});
          reset_all_settings(host);
          checks.expect(answers.boxes.size() == 1, "one question");
          if (!answers.boxes.empty()) {
            checks.expect(answers.boxes[0].title == "Сброс настроек", "title " + answers.boxes[0].title);
            checks.expect(answers.boxes[0].text == CONFIRM, "question text");
            checks.expect(answers.boxes[0].buttons == "Да/Нет", "buttons " + answers.boxes[0].buttons);
          }
        }
        checks.expect(TempDir::read(file) == before, "No changes nothing");
        checks.expect(tk_value({"wm", "geometry", "."}) == "1200x800+5+5", "window stays");

        {
          BoxAnswers answers({"yes", "ok"});
          reset_all_settings(host);
          checks.expect(answers.boxes.size() == 2, "question and report");
          if (answers.boxes.size() == 2) {
            checks.expect(answers.boxes[1].title == "Настройки сброшены", "report title " + answers.boxes[1].title);
            checks.expect(answers.boxes[1].text ==
                              "Все пользовательские настройки успешно сброшены.\nПри следующем запуске приложения "
                              "будут использованы настройки по умолчанию.",
                          "report text");
          }
        }
        // Lets Tk process pending geometry changes before the size and position are read back.
        tcl_call({"update"});
        // On the 1920 pixel wide screen, x is (1920 - 1100) / 2 = 410. The expected y of 150 lies
        // 40 above the plain middle, (1080 - 700) / 2 = 190, so both numbers depend on the screen
        // size requested above.
        checks.expect(tk_value({"wm", "geometry", "."}) == "1100x700+410+150",
                      "main window at its default, centred: " + tk_value({"wm", "geometry", "."}));
        const std::pair<const char*, const char*> widths[] = {
            {"#0", "62"}, {"selected", "24"}, {"component", "200"}, {"component_id", "0"}};
        for (const auto& [column, width] : widths)
          checks.expect(tk_value({".t", "column", column, "-width"}) == width,
                        std::string(column) + " " + tk_value({".t", "column", column, "-width"}));
        checks.expect(tk_value({".t", "heading", "status", "-text"}) == "Статус", "arrow stripped");
        // Looks for the old keys rather than for a missing file, so a file written again after the
        // deletion passes if it lacks them.
        const Json content = read_settings_file(file).content;
        checks.expect(!content.contains("system_update_state") && !content.contains("tables"),
                      "the whole file went: " + content.dump());
        checks.expect(log.logged("Файл настроек удален"), "deletion logged");
        set_gui_instance(nullptr);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

// A start folder that cannot be written: the file stays and the operator
// sees why.
TEST(SettingsReset, ReadOnlyStartFolderShowsTheError) {
  QVT_REQUIRE_SANDBOX();
  QVT_XVFB_SCREEN_OR_SKIP(display, "1920x1080x24");
  TempDir dir;
  const std::string start = (dir / "start").string();
  fs::create_directories(start);
  const std::string file = start + "/" + SETTINGS_FILE_NAME;
  // Written while the folder is still writable; the child makes it read-only later.
  ASSERT_TRUE(save_settings(layout_fixture(), file));
  test::SandboxOptions options;
  options.share = {dir.path().string()};
  options.env["DISPLAY"] = display.display();
  options.timeout = std::chrono::seconds(300);
  auto result = test::run_in_sandbox(
      [&] {
        ChildChecks checks;
        // Linux applies the read-only flag to a bind mount only on a remount, hence two calls: the
        // folder is first bound onto itself, then remounted. Deleting a file in it then fails
        // whatever the file's own permissions are.
        if (::mount(start.c_str(), start.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, start.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
          checks.expect(false, "read-only bind mount");
          return checks.exit_code();
        }
        if (!start_tk(checks)) return checks.exit_code();
        SizeManager sizes(file, ".");
        build_main_window(sizes);
        Host host(sizes, file);
        const std::string before = TempDir::read(file);
        // The second answer closes the error box, which takes the place of the success report.
        BoxAnswers answers({"yes", "ok"});
        reset_all_settings(host);
        checks.expect(answers.boxes.size() == 2, "question and error");
        if (answers.boxes.size() == 2) {
          checks.expect(answers.boxes[1].title == "Ошибка", "error title " + answers.boxes[1].title);
          // The size comparison requires some reason after the prefix without fixing its wording.
          checks.expect(answers.boxes[1].text.starts_with("Не удалось удалить файл настроек:\n") &&
                            answers.boxes[1].text.size() > std::string("Не удалось удалить файл настроек:\n").size(),
                        "error text " + answers.boxes[1].text);
        }
        checks.expect(TempDir::read(file) == before, "file kept");
        // The window still has its moved geometry, so a failed deletion must stop the reset before
        // it touches the window.
        checks.expect(tk_value({"wm", "geometry", "."}) == "1200x800+5+5", "nothing reset");
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
