// The launcher started as the test user on the test machine: the
// console and pkexec paths, and the password dialog on a private X display
// driven with xdotool. sudo and pkexec are recording stand-ins; the right
// password for the stand-in sudo is SECRET.
#include "support/files/test_paths.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support/machine/machine.h"
#include "support/process/subprocess.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;
using test::ChildChecks;

const std::string BIN_DIR = qvt::test::test_bin_dir().string();
const std::string SECRET = "Sekret-42";
const fs::path FAKE_DIR = "/tmp/fk";
const fs::path FAKE_LOG = "/tmp/fk/calls.log";
const fs::path EXE = "/tmp/launch/QVT-Morvane-Min";

// One line per call: the tool, its arguments, its standard input in hex,
// and whether it leads its own session.
const char* const RECORDER = R"SH(#!/bin/bash
tool=$(/usr/bin/basename "$0")
sid=$(/usr/bin/cut -d' ' -f6 /proc/$$/stat)
[ "$sid" = "$$" ] && session=new || session=inherited
input=""
if [ "$tool" = sudo ] && [ "$1" = "-S" ]; then input=$(/usr/bin/od -An -tx1 | /usr/bin/tr -d ' \n'); fi
args=""
for a in "$@"; do args="$args<$a>"; done
echo "$tool $args stdin=$input session=$session" >> /tmp/fk/calls.log
if [ "$tool" = sudo ]; then
  if [ "$1" = "-n" ]; then exit "${FAKE_SUDO_N:-1}"; fi
  if [ "$1" = "-S" ] && [ "$2" = "-v" ]; then
    [ "$input" = "$(printf '%s\n' "$FAKE_SUDO_PASSWORD" | /usr/bin/od -An -tx1 | /usr/bin/tr -d ' \n')" ] && exit 0
    exit 1
  fi
fi
exit 0
)SH";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool contains_elevation_system(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Asks `probe` every 200 ms until it answers true or `limit` has passed.
template <class Probe>
bool poll(Probe probe, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Prepares the executable and the stand-ins (with or without pkexec).
void prepare(bool with_pkexec) {
  fs::create_directories(FAKE_DIR / "bin");
  fs::permissions(FAKE_DIR, fs::perms(0777));
  std::ofstream(FAKE_DIR / "bin/sudo") << RECORDER;
  fs::permissions(FAKE_DIR / "bin/sudo", fs::perms(0755));
  if (with_pkexec) {
    fs::copy_file(FAKE_DIR / "bin/sudo", FAKE_DIR / "bin/pkexec", fs::copy_options::overwrite_existing);
  } else {
    fs::remove(FAKE_DIR / "bin/pkexec");
  }
  std::ofstream(FAKE_LOG).close();
  fs::permissions(FAKE_LOG, fs::perms(0666));
  fs::create_directories(EXE.parent_path());
  fs::permissions(EXE.parent_path(), fs::perms(0777));
  fs::copy_file(BIN_DIR + "/QVT-Morvane-Min", EXE, fs::copy_options::overwrite_existing);
  fs::permissions(EXE, fs::perms(0755));
}

// Starts the executable as the test user.
test::SubprocessResult run_as_user(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid", test::TEST_USER, "--regid", test::TEST_USER,
                                "--init-groups", EXE.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::SubprocessOptions o;
  o.env = std::move(env);
  o.env["HOME"] = std::string("/home/") + test::TEST_USER;
  o.env["USER"] = test::TEST_USER;
  o.env["PATH"] = (FAKE_DIR / "bin").string() + ":/usr/bin:/bin";
  o.env["QVT_SKIP_HOME_RELOC"] = "1";
  o.env["FAKE_SUDO_PASSWORD"] = SECRET;
  o.unset_env = {"SUDO_USER", "QVT_LOG_TIMESTAMP", "QVT_LOG_WRITER_PID", "QVT_UI_VARIANT"};
  if (!o.env.count("DISPLAY")) o.unset_env.push_back("DISPLAY");
  // Three dialogs on a loaded machine take a while; this only ends a hung run.
  o.timeout = std::chrono::seconds(400);
  return test::run_subprocess(argv, o);
}

void dump_elevation_run(const test::SubprocessResult& r) {
  std::fprintf(stderr, "--- exit %d%s\n--- out:\n%s\n--- err:\n%s\n--- calls:\n%s\n", r.exit_code,
               r.timed_out ? " (timeout)" : "", r.out.c_str(), r.err.c_str(), read_file(FAKE_LOG).c_str());
}

TEST(ElevationSystem, ConsoleLaunchRelaunchesThroughSudo) {
  QVT_REQUIRE_MACHINE();
  test::MachineOptions so;
  auto r = test::run_on_machine(
      [](test::Machine&) {
        ChildChecks c;
        prepare(false);
        // Passwordless sudo: sudo -n relaunches.
        auto with_n = run_as_user({"--console", "--log-file", "/tmp/x.log"}, {{"FAKE_SUDO_N", "0"}});
        auto calls = lines(read_file(FAKE_LOG));
        c.expect(with_n.exit_code == 0, "sudo -n path exits 0");
        c.expect(calls.size() == 2 && calls[0].rfind("sudo <-n><true> ", 0) == 0, "probe sudo -n true");
        c.expect(calls.size() == 2 &&
                     calls[1].rfind("sudo <-n><" + EXE.string() + "><--console><--log-file></tmp/x.log> ", 0) == 0,
                 "relaunch sudo -n <exe> <args>");
        if (c.exit_code()) dump_elevation_run(with_n);

        // Otherwise sudo itself asks on the terminal: no window, no dialog.
        std::ofstream(FAKE_LOG).close();
        auto plain = run_as_user({"--console"}, {{"FAKE_SUDO_N", "1"}, {"DISPLAY", ":77"}});
        calls = lines(read_file(FAKE_LOG));
        c.expect(plain.exit_code == 0, "sudo path exits 0");
        c.expect(calls.size() == 2 && calls[1].rfind("sudo <" + EXE.string() + "><--console> ", 0) == 0,
                 "relaunch sudo <exe> <args>");
        c.expect(!contains_elevation_system(plain.err, "диалог"), "no dialog in console mode");
        if (c.exit_code()) dump_elevation_run(plain);
        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

TEST(ElevationSystem, WithoutDisplayTheLauncherUsesPkexec) {
  QVT_REQUIRE_MACHINE();
  test::MachineOptions so;
  auto r = test::run_on_machine(
      [](test::Machine&) {
        ChildChecks c;
        prepare(true);
        // No X server answers on :77.
        auto run = run_as_user({"--log-file", "/tmp/a b.log"}, {{"DISPLAY", ":77"}});
        c.expect(run.exit_code == 0, "pkexec path exits 0");
        // pkexec runs detached; give it a moment to write its record.
        std::string log;
        poll([&] { return contains_elevation_system(log = read_file(FAKE_LOG), "pkexec"); }, std::chrono::seconds(60));
        auto calls = lines(log);
        c.expect(calls.size() == 2, "sudo check, then pkexec");
        c.expect(calls.size() == 2 && calls[0].rfind("sudo <-n><" + EXE.string() + "><--check-sudo> ", 0) == 0,
                 "passwordless sudo tested first");
        c.expect(calls.size() == 2 &&
                     calls[1] == "pkexec <" + EXE.string() + "><--log-file></tmp/a b.log> stdin= session=new",
                 "pkexec <exe> <args> in a new session");
        if (c.exit_code()) dump_elevation_run(run);

        // Neither a display nor pkexec.
        prepare(false);
        // A host with polkit has its own pkexec, which the launcher finds on
        // the PATH or at /usr/bin/pkexec: the machine's overlay of /usr loses it.
        for (const char* path : {"/usr/bin/pkexec", "/bin/pkexec"}) fs::remove(path);
        auto none = run_as_user({}, {{"DISPLAY", ":77"}});
        c.expect(none.exit_code == 1, "no Tk and no pkexec exits 1");
        c.expect(contains_elevation_system(none.err, "[ERROR] Не удалось показать диалог пароля (нет Tk и pkexec)."), "its line");
        if (c.exit_code()) dump_elevation_run(none);
        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

// xdotool on the test display, from inside the sandbox.
test::SubprocessResult xdotool(const std::string& display, std::vector<std::string> args, int timeout_s = 30) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  test::SubprocessOptions o;
  o.env["DISPLAY"] = display;
  o.timeout = std::chrono::seconds(timeout_s);
  return test::run_subprocess(args, o);
}

// The waits below only bound how long a broken run takes; a loaded machine
// may need most of them.
constexpr auto WINDOW_LIMIT = std::chrono::seconds(120);
constexpr auto FOCUS_LIMIT = std::chrono::seconds(30);

// The id of a mapped window of the given X class name (the Tk widget's
// name); empty when there is none.
std::string visible_window(const std::string& display, const std::string& class_name) {
  auto r = xdotool(display, {"search", "--onlyvisible", "--classname", class_name});
  return r.ok() ? r.out.substr(0, r.out.find('\n')) : std::string();
}

std::string focused_window(const std::string& display) {
  auto r = xdotool(display, {"getwindowfocus", "-f"});
  return r.ok() ? r.out.substr(0, r.out.find('\n')) : std::string();
}

// Waits for a mapped window of the class and until it holds the keyboard
// focus, so no key typed next is lost. Returns its id, empty on failure.
std::string focus_window(const std::string& display, const std::string& class_name) {
  std::string id;
  if (!poll([&] { return !(id = visible_window(display, class_name)).empty(); }, WINDOW_LIMIT)) return "";
  bool focused = poll(
      [&] {
        if (focused_window(display) == id) return true;
        xdotool(display, {"windowfocus", id});
        return false;
      },
      FOCUS_LIMIT);
  return focused ? id : "";
}

bool window_gone(const std::string& display, const std::string& class_name, const std::string& id,
                 std::chrono::seconds limit) {
  return poll([&] { return visible_window(display, class_name) != id; }, limit);
}

enum class Answer { type_and_enter, cancel };
struct Step {
  Answer answer;
  std::string text;
  bool error_box_after;  // a wrong password: "Ошибка пароля" (or "Ошибка" at the end) follows
};

// Runs the launcher and answers the dialogs in turn. Each answer waits until
// its window has gone, so the next search never finds the previous window.
test::SubprocessResult drive(const std::string& display, const std::vector<Step>& steps, ChildChecks& c) {
  auto launcher = std::async(std::launch::async, [&] { return run_as_user({}, {{"DISPLAY", display}}); });
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const std::string n = std::to_string(i + 1);
    std::string dialog = focus_window(display, "qvt_sudo");
    c.expect(!dialog.empty(), "dialog " + n + " shown and focused");
    if (dialog.empty()) break;
    if (s.answer == Answer::cancel) {
      xdotool(display, {"key", "Escape"});
    } else {
      xdotool(display, {"type", "--delay", "20", s.text});
      xdotool(display, {"key", "Return"});
    }
    // "ОК" closes the dialog 2.5 s later.
    if (!c.expect(window_gone(display, "qvt_sudo", dialog, WINDOW_LIMIT), "dialog " + n + " closed")) break;
    if (!s.error_box_after) continue;
    std::string box = focus_window(display, "__tk__messagebox");
    if (!c.expect(!box.empty(), "error box after answer " + n)) break;
    xdotool(display, {"key", "Return"});
    // A key that arrived before the box took it is pressed once more.
    if (!window_gone(display, "__tk__messagebox", box, FOCUS_LIMIT) && focused_window(display) == box)
      xdotool(display, {"key", "Return"});
    if (!c.expect(window_gone(display, "__tk__messagebox", box, WINDOW_LIMIT), "error box " + n + " closed")) break;
  }
  return launcher.get();
}

class ElevationDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/deps.sh)";
  }
};

TEST_F(ElevationDialog, PasswordWithBlanksIsSentTrimmedAndStartsTheProgram) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  test::MachineOptions so;
  so.timeout = std::chrono::seconds(900);
  // The machine has its own network: the display is reached through its socket file.
  so.share.push_back("/tmp/.X11-unix");
  const std::string display = x.display();
  auto r = test::run_on_machine(
      [&](test::Machine&) {
        ChildChecks c;
        prepare(false);
        auto run = drive(display, {{Answer::type_and_enter, "  " + SECRET + "  ", false}}, c);
        c.expect(run.exit_code == 0, "launcher exits 0 after handing over");
        // The started sudo runs detached from the launcher that has ended.
        std::string log;
        poll([&] { return contains_elevation_system(log = read_file(FAKE_LOG), "<-k>"); }, std::chrono::seconds(60));
        auto calls = lines(log);
        const std::string sent = "stdin=" + hex(SECRET + "\n");
        c.expect(calls.size() == 3, "check, verify, start");
        c.expect(calls.size() == 3 && calls[1] == "sudo <-S><-v> " + sent + " session=inherited",
                 "sudo -S -v gets exactly the trimmed password and a line feed");
        c.expect(calls.size() == 3 && calls[2] == "sudo <-S><-k><" + EXE.string() + "> " + sent + " session=new",
                 "sudo -S -k <exe> in a new session");
        for (const auto& call : calls) c.expect(!contains_elevation_system(call.substr(0, call.find(" stdin=")), SECRET), "no password in argv");
        c.expect(!contains_elevation_system(run.err, SECRET) && !contains_elevation_system(run.out, SECRET), "no password in the launcher's output");
        c.expect(!fs::exists(EXE.parent_path() / "Log"), "the launcher writes no log");
        if (c.exit_code()) dump_elevation_run(run);
        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

TEST_F(ElevationDialog, ThirdRightPasswordStartsThreeWrongEndWithOne) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  test::MachineOptions so;
  so.timeout = std::chrono::seconds(900);
  // The machine has its own network: the display is reached through its socket file.
  so.share.push_back("/tmp/.X11-unix");
  const std::string display = x.display();
  auto r = test::run_on_machine(
      [&](test::Machine&) {
        ChildChecks c;
        prepare(false);
        auto ok = drive(display,
                        {{Answer::type_and_enter, "wrong-1", true},
                         {Answer::type_and_enter, "wrong-2", true},
                         {Answer::type_and_enter, SECRET, false}},
                        c);
        c.expect(ok.exit_code == 0, "right at the third attempt: exits 0");
        // The started sudo runs detached from the launcher that has ended.
        std::string log;
        poll([&] { return contains_elevation_system(log = read_file(FAKE_LOG), "<-k>"); }, std::chrono::seconds(60));
        auto calls = lines(log);
        c.expect(calls.size() == 5, "check, three verifications, start");
        c.expect(calls.size() == 5 && calls[4].rfind("sudo <-S><-k><" + EXE.string() + "> ", 0) == 0 &&
                     contains_elevation_system(calls[4], "session=new"),
                 "started through sudo in a new session");
        if (c.exit_code()) dump_elevation_run(ok);

        prepare(false);
        auto bad = drive(display,
                         {{Answer::type_and_enter, "wrong-1", true},
                          {Answer::type_and_enter, "wrong-2", true},
                          {Answer::type_and_enter, "wrong-3", true}},
                         c);
        c.expect(bad.exit_code == 1, "three wrong passwords: exits 1");
        c.expect(contains_elevation_system(bad.err, "[ERROR] Исчерпаны попытки ввода пароля."), "its line");
        c.expect(!contains_elevation_system(read_file(FAKE_LOG), "<-k>"), "nothing started");
        if (c.exit_code()) dump_elevation_run(bad);
        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

TEST_F(ElevationDialog, CancelStartsNothing) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  test::MachineOptions so;
  so.timeout = std::chrono::seconds(900);
  // The machine has its own network: the display is reached through its socket file.
  so.share.push_back("/tmp/.X11-unix");
  const std::string display = x.display();
  auto r = test::run_on_machine(
      [&](test::Machine&) {
        ChildChecks c;
        prepare(true);
        auto run = drive(display, {{Answer::cancel, "", false}}, c);
        c.expect(run.exit_code == 0, "cancel exits 0");
        auto calls = lines(read_file(FAKE_LOG));
        c.expect(calls.size() == 1, "only the passwordless check ran");
        if (c.exit_code()) dump_elevation_run(run);
        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
