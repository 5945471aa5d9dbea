// The real executable started for its window on the test machine
// (support/machine/machine.h), as root under a private X display: closing the window
// while a worker of the program is still stuck ends the process with 0, and
// a sanitizer build reports nothing on the way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <vector>

#include "core/process/child_process.h"
#include "support/machine/machine.h"
#include "support/process/subprocess.h"
#include "support/process/wait.h"
#include "support/window/xvfb.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;
using test::ChildChecks;

// Bounds for a broken run only; on a quiet machine each step takes seconds.
constexpr std::chrono::minutes STEP_LIMIT{3};
// The welcome check's worker reaches the dead mount only after the program has
// started, built its window and asked apt (up to its own 10 s limit), which on a
// loaded machine takes minutes: this bound only ends a run that never gets there.
constexpr std::chrono::minutes REACH_LIMIT{15};

std::string read_file_gui_monitor_system(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool contains_gui_monitor_system(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file system that answers for its root and never for anything below it,
// as a dead network mount does. Each caller left hanging is written to the
// marker file (its thread id) before the wait.
const char* const GUI_MONITOR_SYSTEM_HUNG_FS = R"(import sys, threading, fusepy
class Hung(fusepy.Operations):
    def getattr(self, path, fh=None):
        if path == '/':
            return dict(st_mode=0o40755, st_nlink=2)
        with open(sys.argv[2], 'a') as marker:
            marker.write('%d\n' % fusepy.fuse_get_context()[2])
        threading.Event().wait()
fusepy.FUSE(Hung(), sys.argv[1], foreground=True)
)";

// Sends the window manager's close request (WM_DELETE_WINDOW) to a window,
// as a window manager's close button does; the display has no manager.
const char* const CLOSE_WINDOW = R"(import ctypes, sys
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('l', ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [('xclient', ClientMessage), ('pad', ctypes.c_long * 24)]
d = x.XOpenDisplay(None)
if not d:
    sys.exit(2)
window = int(sys.argv[1])
e = Event()
e.xclient.type = 33  # ClientMessage
e.xclient.window = window
e.xclient.message_type = x.XInternAtom(d, b'WM_PROTOCOLS', 0)
e.xclient.format = 32
e.xclient.l[0] = x.XInternAtom(d, b'WM_DELETE_WINDOW', 0)
x.XSendEvent(d, window, 0, 0, ctypes.byref(e))
x.XFlush(d)
)";

bool mounted_as_fuse_gui_monitor_system(const std::string& point) {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);)
    if (contains_gui_monitor_system(line, " " + point + " fuse")) return true;
  return false;
}

test::SubprocessResult on_display(const std::string& display, std::vector<std::string> argv) {
  test::SubprocessOptions o;
  o.env["DISPLAY"] = display;
  o.timeout = std::chrono::seconds(60);
  return test::run_subprocess(argv, o);
}

// The thread ids the dead mount has left hanging so far.
std::vector<pid_t> hung_callers(const fs::path& marker) {
  std::vector<pid_t> callers;
  std::ifstream in(marker);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) callers.push_back(static_cast<pid_t>(std::atol(line.c_str())));
  return callers;
}

// Whether a thread waits in the kernel for a lookup below the dead mount that
// another thread started: a second lookup of the same name waits for the first
// (d_alloc_parallel), or for the inode the first one locks, and never reaches
// the file system, so the marker cannot name it.
bool waits_behind_a_hung_lookup(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/wchan");
  std::string wchan;
  std::getline(in, wchan);
  return wchan == "d_alloc_parallel" || wchan == "fuse_lock_inode";
}

// The process a thread belongs to; 0 when the thread is gone.
pid_t process_of_thread(pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Tgid:", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  return 0;
}

// The welcome check's worker hangs on the offline kit's folder behind a dead
// mount. The window is closed meanwhile: nothing runs that would ask, so it
// goes at once, the shutdown writes its line and the process ends with 0
// while the worker still waits; a sanitizer build leaves no report.
TEST(GuiLaunchSystemThreads, ClosedWhileAWorkerIsStuckTheProcessEndsWithZero) {
  QVT_REQUIRE_MACHINE();
  QVT_XVFB_OR_SKIP(x);
  if (!fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "xdotool is not installed (scripts/deps.sh)";
  if (test::run_subprocess({"/usr/bin/python3", "-c", "import fusepy"}).exit_code != 0) {
    ADD_FAILURE() << "python3-fusepy is missing here (scripts/deps.sh)";
    return;
  }
  test::MachineOptions so;
  so.timeout = std::chrono::minutes(25);
  // The machine has its own network: the display is reached through its socket file.
  so.share.push_back("/tmp/.X11-unix");
  const std::string display = x.display();
  auto r = test::run_on_machine(
      [&](test::Machine& m) {
        ChildChecks c;
        const fs::path work = "/tmp/gui-close";
        fs::create_directories(work);
        std::ofstream(work / "hung.py") << GUI_MONITOR_SYSTEM_HUNG_FS;
        std::ofstream(work / "close.py") << CLOSE_WINDOW;
        const fs::path marker = work / "hung-callers";
        const fs::path kelmora = m.kelmora_dir();
        struct stat st {};
        if (::stat("/dev/fuse", &st) != 0) ::mknod("/dev/fuse", S_IFCHR | 0666, makedev(10, 229));
        std::string error;
        std::optional<ChildProcess> dead_mount = ChildProcess::start(
            {"/usr/bin/python3", (work / "hung.py").string(), kelmora.string(), marker.string()}, {}, &error);
        if (!c.expect(dead_mount.has_value(), "file system started: " + error)) return c.exit_code();
        if (!c.expect(test::wait_until([&] { return mounted_as_fuse_gui_monitor_system(kelmora.string()); }), "mounted over Kelmora"))
          return c.exit_code();

        // Sanitizer reports go to files of their own: the window takes over
        // the program's standard streams.
        const std::string san = (work / "sanitizer").string();
        const auto argv = m.sudo_command(
            {}, {{"DISPLAY", display},
                 {"TSAN_OPTIONS", "halt_on_error=1:second_deadlock_stack=1:log_path=" + san},
                 {"ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1:log_path=" + san},
                 {"UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:log_path=" + san}});
        auto program = std::async(std::launch::async, [&] {
          test::SubprocessOptions o;
          o.cwd = m.astra_dir().string();
          o.timeout = std::chrono::minutes(20);
          return test::run_subprocess(argv, o);
        });
        // Taking the dead mount down frees whatever still waits in it: first
        // thing on every way out, so the program's end can be collected.
        struct MountDown {
          const fs::path& point;
          pid_t daemon;
          void operator()() const {
            test::run_subprocess({"umount", "-l", point.string()});
            ::kill(daemon, SIGKILL);
          }
          ~MountDown() { (*this)(); }
        } mount_down{kelmora, dead_mount->pid()};

        // The welcome check's worker reaches the dead mount on its own (the
        // Programs tab's passes may hang there as well): the file system has
        // seen its lookup and holds it, or the worker waits in the kernel behind
        // a pass's lookup of the same folder. Only then is the window closed, or the
        // situation under test never arises (a run that never gets there still
        // closes it, to end).
        pid_t tid = 0;
        c.expect(test::wait_until(
                     [&] {
                       const std::vector<pid_t> callers = hung_callers(marker);
                       if (callers.empty()) return false;
                       for (pid_t caller : callers)
                         if (test::process_name(caller) == "Thread-welcome") tid = caller;
                       // Or it waits behind one of the program's hung lookups.
                       const fs::path tasks = "/proc/" + std::to_string(process_of_thread(callers.front())) + "/task";
                       std::error_code ec;
                       for (fs::directory_iterator it(tasks, ec), end; tid == 0 && !ec && it != end; it.increment(ec)) {
                         const pid_t thread = static_cast<pid_t>(std::atol(it->path().filename().c_str()));
                         if (test::process_name(thread) == "Thread-welcome" && waits_behind_a_hung_lookup(thread))
                           tid = thread;
                       }
                       return tid != 0;
                     },
                     REACH_LIMIT),
                 "the welcome check's worker hangs in a lookup below Kelmora: " + read_file_gui_monitor_system(marker));

        std::string window;
        c.expect(test::wait_until(
                     [&] {
                       auto found = on_display(display, {"/usr/bin/xdotool", "search", "--onlyvisible", "--name",
                                                         "^QVT-Morvane"});
                       window = found.ok() ? found.out.substr(0, found.out.find('\n')) : "";
                       return !window.empty();
                     },
                     STEP_LIMIT),
                 "the main window is mapped");
        if (!window.empty())
          c.expect(on_display(display, {"/usr/bin/python3", (work / "close.py").string(), window}).ok(),
                   "close request sent");

        // The program ends by itself: its main thread is gone while the
        // worker still sits in the dead mount (the kernel lets it go only
        // when the mount answers or dies, so the exit status waits for that).
        const pid_t pid = process_of_thread(tid);
        c.expect(pid > 0 && test::wait_for_process_end(pid, STEP_LIMIT), "the program has ended its run");
        c.expect(!test::process_ended(tid), "while the worker still waits");
        mount_down();
        const test::SubprocessResult run = program.get();
        c.expect(!run.timed_out && run.exit_code == 0, "the program exits 0: " + std::to_string(run.exit_code));
        const std::string log = read_file_gui_monitor_system(m.analysis_log());
        c.expect(contains_gui_monitor_system(log, "[INFO] Программа завершена"), "the shutdown line is in the analysis log");
        c.expect(!contains_gui_monitor_system(log, "Проверка завершена. Готов к работе."), "the welcome check had not finished");
        std::error_code ec;
        for (fs::directory_iterator it(work, ec), end; !ec && it != end; it.increment(ec))
          c.expect(it->path().filename().string().rfind("sanitizer", 0) != 0,
                   "no sanitizer report: " + read_file_gui_monitor_system(it->path()));
        if (c.exit_code())
          std::fprintf(stderr, "--- exit %d\n--- out:\n%s\n--- err:\n%s\n--- log:\n%s\n", run.exit_code,
                       run.out.c_str(), run.err.c_str(), log.c_str());

        return c.exit_code();
      },
      so);
  EXPECT_EQ(r.exit_code, 0) << r.all();
}

}  // namespace
}  // namespace qvt
