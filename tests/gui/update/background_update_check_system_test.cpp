// The real program updating itself on the test machine (support/machine/machine.h):
// root for the test user under a private X display, its one update source
// served over loopback HTTP from inside the machine. The operator's part is
// played with xdotool.
#include "support/files/test_paths.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "core/base/catalog_json.h"
#include "support/apt/apt_kit.h"
#include "support/peers/http_test_server.h"
#include "support/machine/machine.h"
#include "support/peers/release_fixture.h"
#include "support/process/subprocess.h"
#include "support/files/text.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;
using test::ChildChecks;

// Bounds for a broken run only; on a quiet machine each step takes seconds.
constexpr std::chrono::minutes STEP_LIMIT{3};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using test::contains;

test::SubprocessResult xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  test::SubprocessOptions o;
  o.env["DISPLAY"] = display;
  o.timeout = std::chrono::seconds(60);
  return test::run_subprocess(args, o);
}

std::string first_line(const test::SubprocessResult& r) { return r.ok() ? r.out.substr(0, r.out.find('\n')) : ""; }

// A mapped window whose X class name (its Tk widget's name) matches.
std::string visible_window(const std::string& display, const std::string& class_name) {
  return first_line(xdotool(display, {"search", "--onlyvisible", "--classname", class_name}));
}

// Waits for a mapped window of the class and until it holds the keyboard
// focus, so the key pressed next reaches it. Its id, empty on failure.
std::string focus_window(const std::string& display, const std::string& class_name) {
  std::string id;
  if (!test::wait_until([&] { return !(id = visible_window(display, class_name)).empty(); }, STEP_LIMIT)) return "";
  const bool focused = test::wait_until(
      [&] {
        if (first_line(xdotool(display, {"getwindowfocus", "-f"})) == id) return true;
        xdotool(display, {"windowfocus", id});
        return false;
      },
      STEP_LIMIT);
  return focused ? id : "";
}

// Installs `bytes` as ~/Astra/<name>, the user's, 0755.
bool install_executable(const test::Machine& m, const std::string& name, const std::string& bytes) {
  const fs::path path = m.astra_dir() / name;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return ::chmod(path.c_str(), 0755) == 0 && ::chown(path.c_str(), m.user_uid(), m.user_gid()) == 0;
}

// Holds the answers it is put before until opened; opens when it ends, so no
// connection of the server outlives it.
class AnswerGate {
 public:
  ~AnswerGate() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// The test-only full build (it trusts the test release key) installed in
// ~/Astra beside an older Min build; a newer release signed with that key
// is served over HTTP. The background check offers it, "Да" is pressed: the
// task banner and the information box show, the Programs tab's switches are
// saved, both executables are swapped and the real sudo starts the new one
// as the test user with --update-restart; the program ends with 0.
TEST(SelfUpdateSystemThreads, BackgroundCheckOffersAndInstallsTheNewBuild) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/deps.sh)";
  test::MachineOptions so;
  so.timeout = std::chrono::minutes(15);
  // The machine has its own network: the display is reached through its socket file.
  so.share.push_back("/tmp/.X11-unix");
  const std::string display = x.display();
  auto r = test::run_on_machine(
      [&](test::Machine& m) {
        ChildChecks c;
        const fs::path release = "/tmp/self-update/release";
        test::write_release(release, "V5.6.0", "",
                            {{"QVT-Morvane-1-8", test::release_executable("new full")},
                             {"QVT-Morvane-Min-1-8", test::release_executable("new min")}});
        const std::string signing = test::sign_release(release);
        if (!c.expect(signing.empty(), "release signed: " + signing)) return c.exit_code();
        // Started inside the machine, so it listens on the machine's loopback.
        test::HttpTestServer http;
        test::serve_folder(http, "/rel", release);
        // The information box lives only while the update runs, a second or
        // so: the new builds are answered once the test has looked for it.
        AnswerGate box_looked_for;
        for (const char* name : {"QVT-Morvane-1-8", "QVT-Morvane-Min-1-8"}) {
          test::HttpRoute route;
          route.file = release / "VurIvaviz" / name;
          route.before_answer = [&box_looked_for] { box_looked_for.wait(); };
          http.set_route(std::string("/rel/VurIvaviz/") + name, route);
        }
        std::string error;
        const std::string base_url = "http://127.0.0.1:" + std::to_string(http.port()) + "/rel";
        if (!c.expect(test::write_catalog_with_http_source(m.astra_dir(), base_url, error), error))
          return c.exit_code();
        c.expect(install_executable(m, "QVT-Morvane", read_file(qvt::test::test_key_program())), "test build installed");
        c.expect(install_executable(m, "QVT-Morvane-Min", test::release_executable("old min")), "Min installed");
        const fs::path settings = m.astra_dir() / ".settings.json";

        auto program = std::async(std::launch::async, [&] {
          test::SubprocessOptions o;
          o.cwd = m.astra_dir().string();
          o.timeout = std::chrono::minutes(10);
          return test::run_subprocess(m.sudo_command({}, {{"DISPLAY", display}}), o);
        });

        const std::string dialog = focus_window(display, "update_available");
        if (c.expect(!dialog.empty(), "the confirmation is shown and focused")) {
          c.expect(first_line(xdotool(display, {"getwindowname", dialog})) == "Обновление доступно",
                   "its title");
          // "Да" holds the focus: the space bar presses it.
          xdotool(display, {"key", "space"});
          std::string box;
          c.expect(test::wait_until([&] { return !(box = visible_window(display, "__tk__messagebox")).empty(); },
                                    STEP_LIMIT),
                   "the information box");
          if (!box.empty())
            c.expect(first_line(xdotool(display, {"getwindowname", box})) == "Обновление", "titled Обновление");
        }
        box_looked_for.open();

        const test::SubprocessResult run = program.get();
        c.expect(!run.timed_out && run.exit_code == 0, "the program exits 0: " + std::to_string(run.exit_code));
        const fs::path record_file = m.astra_dir() / "QVT-Morvane.record";
        c.expect(test::wait_until([&] { return fs::exists(record_file); }, STEP_LIMIT), "the new build ran");
        const std::string record = read_file(record_file);
        c.expect(test::record_values(record, "uid") == std::vector<std::string>{std::to_string(m.user_uid())},
                 "as the test user");
        c.expect(test::record_values(record, "arg") ==
                     std::vector<std::string>{m.exe().string(), "--update-restart"},
                 "argv <exe> --update-restart");
        c.expect(test::record_values(record, "parent") == std::vector<std::string>{"sudo"}, "started by sudo");
        c.expect(read_file(m.exe()) == read_file(release / "VurIvaviz/QVT-Morvane-1-8"), "full build swapped");
        c.expect(read_file(m.astra_dir() / "QVT-Morvane-Min") == read_file(release / "VurIvaviz/QVT-Morvane-Min-1-8"),
                 "Min build swapped");

        const std::string log = read_file(m.analysis_log());
        c.expect(contains(log, "[UPDATER] Обновление приложения"), "the task banner");
        c.expect(contains(log, "Обновление завершено успешно!"), "the update's end");
        // The save step before the update: the Programs tab's switches.
        const Json saved = Json::parse(read_file(settings), nullptr, false);
        c.expect(saved.is_object() && saved.contains("download_settings"), "the Programs tab's keys saved");
        if (c.exit_code())
          std::fprintf(stderr, "--- exit %d\n--- out:\n%s\n--- err:\n%s\n--- record:\n%s\n--- settings:\n%s\n--- log:\n%s\n",
                       run.exit_code, run.out.c_str(), run.err.c_str(), record.c_str(), read_file(settings).c_str(),
                       log.c_str());
        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
