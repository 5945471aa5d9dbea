// The system settings handler. On the host: the group entry and unknown ids
// (nothing runs), and the Astra Linux test. In the system sandbox: ptrace with
// recording sysctl, systemctl, the Astra tools and the GRUB tools (the kernel's
// file through the path seam: /proc there is still this host's kernel);
// passwordless sudo with the real visudo; the winetricks script for the test
// user qvttest.
#include "handlers/system/system_config_handler.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/base/component_tag.h"
#include "core/base/slots.h"
#include "core/config/catalog.h"
#include "support/files/log_capture.h"
#include "support/machine/fake_tools.h"
#include "support/fakes/handler_fixtures.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "utils/components/component_utils.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using test::count_of;
using test::ChildChecks;
using test::TempDir;

// The base PATH inside the sandbox. Tests put the folder of fakes in front of it, or use it alone
// to make a faked tool disappear.
const char* const SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The runner keeps a child's standard input open for prompt answers, so a
// fake it runs must not read it.
test::FakeToolBehaviour runner_tool_system_config_handler() {
  // Returned by value, so a caller can adjust its own copy, as the sysctl fake does with a script
  // or an exit code.
  test::FakeToolBehaviour b;
  b.read_stdin = false;
  return b;
}

// A small catalogue that fixes what the handler reads from a record: the check method, the paths
// and the wanted value. The entry "mystery" has the right category but an id the handler doesn't
// know, which leads to the unknown-id errors.
void load_config_catalog() {
  build_catalog_tables(Json::parse(R"({"components": [
    {"id": "system_settings", "name": "Системные настройки", "category": "system_config",
     "check_paths": ["/proc/sys/kernel"]},
    {"id": "ptrace_scope", "name": "Разрешение ptrace для Wine", "category": "system_config",
     "dependencies": ["system_settings"], "check_method": "system_config",
     "check_paths": ["/proc/sys/kernel/yama/ptrace_scope"], "check_value": "0"},
    {"id": "sudo_nopasswd_all", "name": "sudo без пароля", "category": "system_config",
     "dependencies": ["system_settings"], "check_method": "sudoers_nopasswd_all"},
    {"id": "winetricks", "name": "Winetricks", "category": "system_config", "dependencies": ["system_settings"],
     "winetricks_archive_name": "winetricks_packages.tar.gz", "winetricks_dir": "Winetricks",
     "check_paths": ["~/.cache/winetricks/winetricks"]},
    {"id": "mystery", "name": "Неизвестная", "category": "system_config", "check_paths": ["/nonexistent/qvt"]}
  ], "archives": []})"),
                       std::nullopt);
  // The tables were just replaced, so the graph is reset after them and not before.
  reset_dependency_graph();
}

// The lookup result is dereferenced without a test, so the id must be one that load_config_catalog
// has loaded.
Json record(const std::string& id) { return *get_component_data(id); }

// Every settings path inside `root`.
SystemConfigSettings settings_under(const fs::path& root) {
  // Only paths are set here and no file is created. Each test writes the files it needs, which
  // makes an absent file an input of its own.
  SystemConfigSettings s;
  s.paths.ptrace_scope = (root / "proc/ptrace_scope").string();
  s.paths.sysctl_dir = (root / "sysctl.d").string();
  s.paths.default_grub = (root / "default/grub").string();
  s.paths.sudoers = (root / "sudoers").string();
  s.paths.sudoers_dir = (root / "sudoers.d").string();
  s.paths.astra_release = (root / "astra-release").string();
  s.paths.os_release = (root / "os-release").string();
  // Waiting is replaced by a function that returns at once, so pauses in the handler cost the
  // tests no time.
  s.sleep = [](std::chrono::milliseconds) {};
  return s;
}

// The options keep a pointer to the status recorder, so the recorder must outlive the handler
// built from them.
HandlerOptions options_with(test::RecordingStatus& status) {
  HandlerOptions o;
  o.status_manager = &status;
  o.progress = [](const std::string&, double, double, const std::string&) {};
  // An empty list leaves no package manager lock file to look at, so the state of the host's
  // package manager plays no part.
  o.package_locks.lock_files = {};
  return o;
}

std::string read(const fs::path& p) { return TempDir::read(p); }

// This test runs on the host without a sandbox, so it depends on the handler running no tool at
// all for these ids. The fakes are there to record a run if one happens.
TEST(SystemConfigHandler, GroupEntryRunsNothingAndUnknownIdsFail) {
  TempDir tmp;
  test::FakeTools tools;
  for (const char* tool : {"which", "sysctl", "systemctl", "astra-ptrace-lock", "astra-sudo-control", "visudo",
                           "update-grub", "grub-mkconfig"})
    tools.add(tool, runner_tool_system_config_handler());
  // From here on a tool started by name resolves to a fake first, so this must come before the
  // handler is used.
  tools.use_on_path();
  load_config_catalog();
  test::LogWindow log;
  // The window is registered through a global pointer while it lives on this test's stack, hence
  // the reset at the end.
  set_gui_instance(&log);
  test::RecordingStatus status;
  SystemConfigHandler h(options_with(status), settings_under(tmp.path()));

  // The group entry's check path is /proc/sys/kernel, which exists on the Linux host itself; it
  // isn't redirected into the temporary folder.
  EXPECT_TRUE(h.check_status("system_settings", record("system_settings")));
  EXPECT_TRUE(h.install("system_settings", record("system_settings")));
  EXPECT_TRUE(h.uninstall("system_settings", record("system_settings")));
  // Success for the group entry is silent: no installing or ok is reported for it.
  EXPECT_TRUE(status.history("system_settings").empty());

  // An unknown id is still announced as installing before it fails, so the history holds two tags
  // and not just the error.
  EXPECT_FALSE(h.install("mystery", record("mystery")));
  EXPECT_TRUE(log.logged("Неизвестная системная настройка: mystery"));
  EXPECT_EQ(status.history("mystery"), (std::vector<ComponentTag>{ComponentTag::installing, ComponentTag::error}));
  EXPECT_FALSE(h.uninstall("mystery", record("mystery")));
  EXPECT_TRUE(log.logged("Неизвестная системная настройка для удаления: mystery"));
  EXPECT_EQ(status.last("mystery"), ComponentTag::error);
  // The message after the assertion is evaluated only on failure, when there is at least one call,
  // so front() is not reached on an empty list.
  EXPECT_TRUE(tools.calls().empty()) << tools.calls().front().tool;
  // Must happen before the local log window is destroyed, or the global pointer would outlive it.
  set_gui_instance(nullptr);
}

// Either source is enough: the mere presence of astra-release wins even over ID=debian, while
// os-release counts only through its ID and ID_LIKE keys. Quotes, letter case and indentation
// don't matter, but VERSION_ID=astra must not be mistaken for ID=astra.
TEST(SystemConfigHandler, AstraLinuxIsToldFromTheReleaseFiles) {
  struct Case {
    const char* what;
    bool astra_release;
    // An empty text means that no os-release file is written, which is how the last row gets a
    // system with neither file.
    std::string os_release;
    bool astra;
  } cases[] = {
      {"astra-release present", true, "ID=debian\n", true},
      {"ID quoted, any case", false, "NAME=x\nID=\"Astra\"\n", true},
      {"ID_LIKE lists it", false, "ID=orel\nID_LIKE='debian astra'\n", true},
      {"indented line", false, "  ID=astra\n", true},
      {"Debian", false, "ID=debian\nID_LIKE=\n", false},
      {"a similar name elsewhere", false, "VERSION_ID=astra\nNAME=astra\n", false},
      {"no files", false, "", false},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so a release file from one row can't decide the next.
    TempDir tmp;
    if (c.astra_release) tmp.write("astra-release", "1.8\n");
    if (!c.os_release.empty()) tmp.write("os-release", c.os_release);
    // Default options are enough here, since the answer depends only on the two release paths in
    // the settings.
    SystemConfigHandler h({}, settings_under(tmp.path()));
    EXPECT_EQ(h._is_astra_linux(), c.astra) << c.what;
  }
}

// Recording tools for the ptrace setting; sysctl writes the value it is given
// into the seam's kernel file when `sysctl_works`.
void add_ptrace_tools(test::FakeTools& tools, const fs::path& kernel_file, bool sysctl_works) {
  // These only record their arguments and take the default result; the tests look at which were
  // called and in what order.
  for (const char* tool : {"astra-ptrace-lock", "systemctl", "update-grub", "grub-mkconfig", "astra-update-grub"})
    tools.add(tool, runner_tool_system_config_handler());
  test::FakeToolBehaviour sysctl = runner_tool_system_config_handler();
  if (sysctl_works) {
    // The shell expansion drops everything up to the first equals sign, so
    // "kernel.yama.ptrace_scope=0" writes "0" and a line feed. The test on -w keeps a --system run
    // from touching the file.
    sysctl.extra_script = "[ \"$1\" = -w ] && printf '%s\\n' \"${2#*=}\" > '" + kernel_file.string() + "'";
  } else {
    // The removal test looks for this number in the logged error, so the two must change together.
    sysctl.exit_code = 255;
    sysctl.stderr_text = "sysctl: permission denied on key \"kernel.yama.ptrace_scope\"\n";
  }
  // The removal test calls this function a second time to turn the working sysctl into a refusing
  // one halfway through.
  tools.add("sysctl", sysctl);
}

// The index counts runs of this one tool, not of all tools together. A run that didn't happen
// gives an empty list, so the comparison fails cleanly without reading past the end.
Args args_of(const test::FakeTools& tools, const std::string& tool, std::size_t i) {
  auto calls = tools.calls(tool);
  return i < calls.size() ? calls[i].args : Args{};
}

// Runs the body in a sandboxed child process. Checks there go through ChildChecks, because the
// parent learns the result only from the child's exit code and output. Folders in share are the
// ones parent and child both use, so fixtures built before the call are visible inside.
void run_sandboxed(const std::function<void(ChildChecks&)>& body, const std::vector<std::string>& share,
                   bool create_user = false) {
  test::SandboxOptions options;
  options.share = share;
  // Only the winetricks test asks for this, as it needs a real account with a home folder.
  options.create_test_user = create_user;
  options.timeout = std::chrono::minutes(5);
  auto r = test::run_in_sandbox(
      [&]() -> int {
        ChildChecks c;
        ::setenv("PATH", SYSTEM_PATH, 1);
        // PATH and the catalogue are set in the child, before the body, so a body may still
        // override PATH for its own fakes.
        load_config_catalog();
        body(c);
        // The body's log window is gone once the body returns, so the global pointer to it is
        // cleared here for all sandboxed tests.
        set_gui_instance(nullptr);
        return c.exit_code();
      },
      options);
  // On failure the child's output is printed, which is where the descriptions of its failed checks
  // can be read.
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

// The short path of the ptrace setting: sysctl changes the running kernel's value, so the boot
// configuration is not needed. The lock tool and its service are still switched off, since they
// could set the value back.
TEST(SystemConfigHandlerSystem, PtraceAtRunTimeWhenSysctlWorks) {
  QVT_REQUIRE_SANDBOX();
  TempDir tmp;
  tmp.write("proc/ptrace_scope", "3\n");
  // The folder exists but is empty, so the later emptiness check proves that the handler chose not
  // to write there, not that it couldn't.
  fs::create_directories(tmp / "sysctl.d");
  tmp.write("default/grub", "GRUB_CMDLINE_LINUX_DEFAULT=\"quiet\"\n");
  // The fakes live inside the shared folder, so the child can run them and their recorded calls
  // can be read back.
  test::FakeTools tools(tmp / "fakes");
  add_ptrace_tools(tools, tmp / "proc/ptrace_scope", true);
  run_sandboxed(
      [&](ChildChecks& c) {
        ::setenv("PATH", (tools.bin_dir().string() + ":" + SYSTEM_PATH).c_str(), 1);
        test::LogWindow log;
        set_gui_instance(&log);
        test::RecordingStatus status;
        SystemConfigHandler h(options_with(status), settings_under(tmp.path()));
        // The record wants "0" and the kernel file holds "3", so the setting starts as not
        // installed.
        c.expect(!h.check_status("ptrace_scope", record("ptrace_scope")), "3 is not installed");
        c.expect(h.install("ptrace_scope", record("ptrace_scope")), "install");
        c.expect(
            status.history("ptrace_scope") == std::vector<ComponentTag>{ComponentTag::installing, ComponentTag::ok},
            "installing, ok");
        // The count also shows that sysctl --system is not tried once sysctl -w has worked.
        c.expect(tools.calls("sysctl").size() == 1, "one sysctl run");
        c.expect(args_of(tools, "sysctl", 0) == Args{"-w", "kernel.yama.ptrace_scope=0"}, "sysctl -w");
        // The lock is asked for its state before it is disabled; the order is part of what is
        // checked.
        c.expect(args_of(tools, "astra-ptrace-lock", 0) == Args{"status"}, "lock status");
        c.expect(args_of(tools, "astra-ptrace-lock", 1) == Args{"disable"}, "lock disabled");
        // Disabling with --now also stops the running service. Masking comes on top because a
        // merely disabled unit can still be started by hand or by another unit.
        c.expect(args_of(tools, "systemctl", 0) == Args{"disable", "--now", "astra-ptrace-lock"}, "service disabled");
        c.expect(args_of(tools, "systemctl", 1) == Args{"mask", "--force", "astra-ptrace-lock"}, "service masked");
        c.expect(fs::is_empty(tmp / "sysctl.d"), "no sysctl file written");
        c.expect(read(tmp / "default/grub") == "GRUB_CMDLINE_LINUX_DEFAULT=\"quiet\"\n", "grub untouched");
        c.expect(tools.calls("update-grub").empty() && tools.calls("grub-mkconfig").empty(), "no GRUB tools");
        // This reads the "0" that the fake sysctl wrote into the kernel file, so the check follows
        // the live value and not a memory of the install.
        c.expect(h.check_status("ptrace_scope", record("ptrace_scope")), "installed now");
      },
      {tmp.path().string()});
}

// The long path: the running value can't be changed, so the handler saves 0 for the next boot in
// the sysctl folder and in the GRUB file. The outcome is then neither ok nor error but
// pending_reboot.
TEST(SystemConfigHandlerSystem, PtraceLockedGoesToTheBootConfiguration) {
  QVT_REQUIRE_SANDBOX();
  TempDir tmp;
  tmp.write("proc/ptrace_scope", "3\n");
  // One commented and one active line for the same key, plus an unrelated one, to show which lines
  // the rewrite touches.
  tmp.write("sysctl.d/999-astra.conf", "# kernel.yama.ptrace_scope = 2 (Astra)\nkernel.yama.ptrace_scope=2\nvm.swappiness = 10\n");
  tmp.write("default/grub", "GRUB_DEFAULT=0\nGRUB_CMDLINE_LINUX_DEFAULT=\"quiet splash\"\nGRUB_CMDLINE_LINUX=\"\"\n");
  test::FakeTools tools(tmp / "fakes");
  add_ptrace_tools(tools, tmp / "proc/ptrace_scope", false);
  run_sandboxed(
      [&](ChildChecks& c) {
        ::setenv("PATH", (tools.bin_dir().string() + ":" + SYSTEM_PATH).c_str(), 1);
        // The kernel's file refuses writes, as a locked kernel does.
        const std::string kernel_file = (tmp / "proc/ptrace_scope").string();
        // The tests act as root, whom permission bits don't stop, so a read-only mount is used. It
        // takes two calls because Linux ignores the read-only flag on the first bind and applies
        // it only on the remount.
        c.expect(::mount(kernel_file.c_str(), kernel_file.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                     ::mount(nullptr, kernel_file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0,
                 "read-only kernel file");
        test::LogWindow log;
        set_gui_instance(&log);
        test::RecordingStatus status;
        SystemConfigHandler h(options_with(status), settings_under(tmp.path()));
        // The second round repeats the install on files the first has already changed, so anything
        // that piles up would show below.
        for (int round = 1; round <= 2; ++round) {
          const std::string r = " (round " + std::to_string(round) + ")";
          // False means only that the value is not in force yet; the status tells this case apart
          // from a real failure.
          c.expect(!h.install("ptrace_scope", record("ptrace_scope")), "install answers false" + r);
          c.expect(status.last("ptrace_scope") == ComponentTag::pending_reboot, "pending_reboot" + r);
        }
        c.expect(read(kernel_file) == "3\n", "kernel value unchanged");
        // The number matters for the order: files are applied sorted by name and '-' sorts before
        // '9', so 999-astra.conf comes first and the value in 9999-ptrace-scope.conf wins.
        c.expect(read(tmp / "sysctl.d/9999-ptrace-scope.conf") ==
                     "# Настройка ptrace_scope для Wine\n# Автоматически создано QVT-Morvane\n"
                     "# Этот файл имеет приоритет 9999 и применяется после всех остальных\n"
                     "kernel.yama.ptrace_scope = 0\n",
                 "own sysctl file");
        // The commented line is turned into an active setting too, and its remark is lost. That
        // gives the same line twice, which is harmless as both say 0; vm.swappiness keeps its
        // place and spacing.
        c.expect(read(tmp / "sysctl.d/999-astra.conf") ==
                     "kernel.yama.ptrace_scope = 0\nkernel.yama.ptrace_scope = 0\nvm.swappiness = 10\n",
                 "Astra's sysctl file: " + read(tmp / "sysctl.d/999-astra.conf"));
        const std::string grub = read(tmp / "default/grub");
        // The second round finds the parameter and adds no other copy.
        c.expect(count_of(grub, "yama.ptrace_scope=0") == 1, "the parameter once after two installs: " + grub);
        // Two command lines are present and the DEFAULT one comes first, so it gets the parameter.
        c.expect(grub.find("GRUB_CMDLINE_LINUX_DEFAULT=\"quiet splash yama.ptrace_scope=0\"\n") != std::string::npos,
                 "on the first command-line line");
        // One line for two rounds: the second edit changes nothing and so isn't reported as an
        // update.
        c.expect(log.count("[INFO] Обновлен " + (tmp / "default/grub").string() + ": добавлен yama.ptrace_scope=0") == 1,
                 "one grub update logged");
        // Every way was tried each round: sysctl -w and sysctl --system.
        c.expect(tools.calls("sysctl").size() == 4, "sysctl runs: " + std::to_string(tools.calls("sysctl").size()));
        c.expect(args_of(tools, "sysctl", 1) == Args{"--system"}, "sysctl --system");
        // The GRUB tools run in the second round as well, although the GRUB file didn't change in
        // it.
        c.expect(tools.calls("astra-update-grub").size() == 2 && tools.calls("update-grub").size() == 2,
                 "GRUB tools each round");
        c.expect(args_of(tools, "grub-mkconfig", 1) == Args{"-o", "/boot/grub/grub.cfg"}, "grub-mkconfig");

        // Nothing could be saved either: an error.
        SystemConfigSettings nowhere = settings_under(tmp.path());
        // The parent folder is missing too, so the sysctl file can't be saved. The GRUB file still
        // holds the parameter from the rounds above, so there is nothing new to save there, and
        // the result is error and not pending_reboot.
        nowhere.paths.sysctl_dir = (tmp / "missing/sysctl.d").string();
        // A separate recorder, so the error can't be confused with the tags left by the two
        // rounds.
        test::RecordingStatus status2;
        SystemConfigHandler h2(options_with(status2), nowhere);
        c.expect(!h2.install("ptrace_scope", record("ptrace_scope")), "unsaved install fails");
        c.expect(status2.last("ptrace_scope") == ComponentTag::error, "error");
        // The second line quotes the value read from the kernel file, still 3 behind the read-only
        // mount.
        c.expect(log.logged("[ERROR] Не удалось изменить ptrace_scope ни одним способом") &&
                     log.logged("[ERROR] Значение ptrace_scope=3 заблокировано на уровне ядра"),
                 "both error lines");
      },
      {tmp.path().string()});
}

// Starts from the state an earlier install would leave: value 0, the handler's own sysctl file,
// Astra's file set to 0 and the parameter in GRUB. Removal must undo all four and give the lock
// service back.
TEST(SystemConfigHandlerSystem, PtraceRemovalRestoresThreeAndTheLockService) {
  QVT_REQUIRE_SANDBOX();
  TempDir tmp;
  tmp.write("proc/ptrace_scope", "0\n");
  tmp.write("sysctl.d/9999-ptrace-scope.conf", "kernel.yama.ptrace_scope = 0\n");
  tmp.write("sysctl.d/999-astra.conf", "kernel.yama.ptrace_scope = 0\nvm.swappiness = 10\n");
  tmp.write("default/grub", "GRUB_CMDLINE_LINUX=\"quiet yama.ptrace_scope=0\"\n");
  test::FakeTools tools(tmp / "fakes");
  add_ptrace_tools(tools, tmp / "proc/ptrace_scope", true);
  run_sandboxed(
      [&](ChildChecks& c) {
        ::setenv("PATH", (tools.bin_dir().string() + ":" + SYSTEM_PATH).c_str(), 1);
        test::LogWindow log;
        set_gui_instance(&log);
        test::RecordingStatus status;
        SystemConfigHandler h(options_with(status), settings_under(tmp.path()));
        c.expect(h.uninstall("ptrace_scope", record("ptrace_scope")), "removal");
        c.expect(
            status.history("ptrace_scope") == std::vector<ComponentTag>{ComponentTag::removing, ComponentTag::missing},
            "removing, missing");
        // Removal sets the fixed value 3; no earlier value is stored in these fixtures that it
        // could return to.
        c.expect(read(tmp / "proc/ptrace_scope") == "3\n", "value 3");
        c.expect(args_of(tools, "sysctl", 0) == Args{"-w", "kernel.yama.ptrace_scope=3"}, "sysctl -w 3");
        // The handler's own file is deleted, while Astra's file stays and only has its value
        // changed.
        c.expect(!fs::exists(tmp / "sysctl.d/9999-ptrace-scope.conf"), "own file deleted");
        c.expect(read(tmp / "sysctl.d/999-astra.conf") == "kernel.yama.ptrace_scope = 3\nvm.swappiness = 10\n",
                 "Astra's file back to 3");
        c.expect(read(tmp / "default/grub") == "GRUB_CMDLINE_LINUX=\"quiet\"\n", "parameter removed");
        // The parameter was in the GRUB file, so its removal has to reach the generated boot menu
        // as well.
        c.expect(tools.calls("update-grub").size() == 1, "GRUB rebuilt");
        // Unmasking must come before enabling, because systemd refuses to enable a masked unit.
        c.expect(args_of(tools, "systemctl", 0) == Args{"unmask", "astra-ptrace-lock"}, "unmasked");
        c.expect(args_of(tools, "systemctl", 1) == Args{"enable", "--now", "astra-ptrace-lock"}, "enabled");

        // sysctl refused: the files changed, so a reboot is pending.
        tmp.write("proc/ptrace_scope", "0\n");
        // Puts the parameter back, so this removal has a file to change; Astra's file already says
        // 3 from the run above.
        tmp.write("default/grub", "GRUB_CMDLINE_LINUX=\"yama.ptrace_scope=0\"\n");
        // Registers the tools again, this time with a sysctl that exits with 255 and leaves the
        // kernel file at 0.
        add_ptrace_tools(tools, tmp / "proc/ptrace_scope", false);
        c.expect(!h.uninstall("ptrace_scope", record("ptrace_scope")), "refused removal");
        c.expect(status.last("ptrace_scope") == ComponentTag::pending_reboot, "pending_reboot");
        c.expect(log.logged("[INFO] Требуется перезагрузка для применения изменений ptrace_scope"), "reboot line");
        // Nothing to change and no boot configuration: an error with sysctl's code.
        fs::remove(tmp / "default/grub");
        // With the handler's own file deleted earlier and these two gone, no file is left to edit.
        // A reboot would bring nothing new, so the result must be error.
        fs::remove(tmp / "sysctl.d/999-astra.conf");
        c.expect(!h.uninstall("ptrace_scope", record("ptrace_scope")), "nothing changed");
        c.expect(status.last("ptrace_scope") == ComponentTag::error, "error");
        // The code is the fake sysctl's exit status, passed on so the log tells why the value
        // stayed.
        c.expect(log.logged("Восстановление ptrace_scope (код: 255)"), "code in the error");
      },
      {tmp.path().string()});
}

// Passwordless sudo: the drop-in is checked by the real visudo before it is
// put in place.
TEST(SystemConfigHandlerSystem, PasswordlessSudoWithTheRealVisudo) {
  QVT_REQUIRE_SANDBOX();
  TempDir tmp;
  // The handler's drop-in goes into this folder, which must exist beforehand.
  fs::create_directories(tmp / "sudoers.d");
  // Holds the group name only in a comment, with no active rule for it, so the setting is not yet
  // installed but the group can be chosen.
  tmp.write("sudoers", "# The astra-admin group is managed by astra-sudo-control\nroot ALL=(ALL:ALL) ALL\n");
  test::FakeTools tools(tmp / "fakes");
  // Only the Astra tool is faked. A visudo fake is left out on purpose of the PATH order: the
  // lookup falls through to the real one.
  tools.add("astra-sudo-control", runner_tool_system_config_handler());
  run_sandboxed(
      [&](ChildChecks& c) {
        const std::string with_tool = tools.bin_dir().string() + ":" + SYSTEM_PATH;
        ::setenv("PATH", with_tool.c_str(), 1);
        test::LogWindow log;
        set_gui_instance(&log);
        test::RecordingStatus status;
        const fs::path dropin = tmp / "sudoers.d/99-astra-nopasswd-all";
        // Counts leftover candidate files next to the drop-in by their name prefix. It is used
        // after success and after failure, since both must clean up.
        auto temporaries = [&] {
          int n = 0;
          for (const auto& e : fs::directory_iterator(tmp / "sudoers.d"))
            if (e.path().filename().string().starts_with("sudoers-qvt-")) ++n;
          return n;
        };
        SystemConfigHandler h(options_with(status), settings_under(tmp.path()));

        // astra-admin mentioned only in a comment still names that group.
        c.expect(h.install("sudo_nopasswd_all", record("sudo_nopasswd_all")), "install");
        c.expect(status.history("sudo_nopasswd_all") ==
                     std::vector<ComponentTag>{ComponentTag::installing, ComponentTag::ok},
                 "installing, ok");
        c.expect(read(dropin) == "# QVT-Morvane: sudo без пароля для всей системы (группа astra-admin)\n"
                                 "%astra-admin ALL=(ALL) NOPASSWD: ALL\n",
                 "drop-in names astra-admin: " + read(dropin));
        struct stat st {};
        // The mask includes the setuid, setgid and sticky bits, so any extra bit fails the
        // comparison. Mode 0440 and owner root are what sudo expects of its rule files.
        c.expect(::stat(dropin.c_str(), &st) == 0 && (st.st_mode & 07777) == 0440 && st.st_uid == 0, "0440, root");
        // An independent check of the finished file: -c only checks, -s is strict and -f names the
        // file.
        c.expect(test::run_subprocess({"visudo", "-c", "-s", "-f", dropin.string()}).ok(), "visudo accepts it");
        // Installing turns Astra's own sudo control off, and removal below turns it on again, as
        // runs 0 and 1 of the same tool.
        c.expect(args_of(tools, "astra-sudo-control", 0) == Args{"disable"}, "tool disable");
        c.expect(log.logged("Правило NOPASSWD для группы astra-admin добавлено: " + dropin.string()), "added line");
        c.expect(temporaries() == 0, "no temporary left");

        // Removal with the tool: enable, the drop-in deleted, missing.
        c.expect(h.uninstall("sudo_nopasswd_all", record("sudo_nopasswd_all")), "removal");
        c.expect(args_of(tools, "astra-sudo-control", 1) == Args{"enable"}, "tool enable");
        c.expect(!fs::exists(dropin), "drop-in deleted");
        c.expect(status.last("sudo_nopasswd_all") == ComponentTag::missing, "missing");

        // A rule visudo rejects: no drop-in, no temporary, error.
        SystemConfigSettings broken = settings_under(tmp.path());
        // The colon after NOPASSWD is missing, which makes the line a syntax error for visudo
        // while the rest stays like the normal rule.
        broken.sudoers_rule = [](const std::string& group) { return "%" + group + " ALL=(ALL) NOPASSWD ALL\n"; };
        SystemConfigHandler hb(options_with(status), broken);
        // The rule is checked while still a temporary file, so a rejected one doesn't reach the
        // name sudo would read.
        c.expect(!hb.install("sudo_nopasswd_all", record("sudo_nopasswd_all")), "rejected rule fails");
        c.expect(status.last("sudo_nopasswd_all") == ComponentTag::error, "error");
        c.expect(log.logged("[ERROR] Ошибка синтаксиса sudoers: "), "syntax error line");
        c.expect(!fs::exists(dropin) && temporaries() == 0, "no drop-in, no temporary");

        // An active astra-admin NOPASSWD line in the main file: installed; no
        // drop-in written; removal cannot take it away.
        tmp.write("sudoers", "root ALL=(ALL:ALL) ALL\n%astra-admin ALL=(ALL:ALL) NOPASSWD: ALL\n");
        // No drop-in exists at this point, so the answer comes from the main file alone.
        c.expect(h.check_status("sudo_nopasswd_all", record("sudo_nopasswd_all")), "installed by the main file");
        // Drops the runs recorded so far, so the emptiness check below speaks only about the next
        // install.
        tools.clear_calls();
        // The goal is already met, so install succeeds without doing anything.
        c.expect(h.install("sudo_nopasswd_all", record("sudo_nopasswd_all")), "install answers true");
        c.expect(!fs::exists(dropin) && tools.calls().empty(), "nothing written, nothing run");
        // The handler deletes only its own drop-in. As the rule in the main file stays in force,
        // reporting missing would be untrue, so removal ends in error.
        c.expect(!h.uninstall("sudo_nopasswd_all", record("sudo_nopasswd_all")), "removal answers false");
        c.expect(log.logged("Правило NOPASSWD задано в " + (tmp / "sudoers").string() + " и программой не удаляется"),
                 "removal error line");
        c.expect(status.last("sudo_nopasswd_all") == ComponentTag::error, "removal error");
        c.expect(read(tmp / "sudoers").find("%astra-admin ALL=(ALL:ALL) NOPASSWD: ALL") != std::string::npos,
                 "main file untouched");

        // Without the tool: optional elsewhere, required on Astra Linux.
        tmp.write("sudoers", "root ALL=(ALL:ALL) ALL\n");
        ::setenv("PATH", SYSTEM_PATH, 1);
        // PATH no longer contains the fakes, so astra-sudo-control can't be found; without an
        // Astra release file that is no obstacle.
        c.expect(h.install("sudo_nopasswd_all", record("sudo_nopasswd_all")), "not Astra: works without the tool");
        // The main file no longer mentions astra-admin, so the rule is written for the group sudo.
        c.expect(read(dropin).find("%sudo ALL=(ALL) NOPASSWD: ALL\n") != std::string::npos, "group sudo");
        // Clears the rule just written, so the next install has real work to do and can't succeed
        // as already installed.
        fs::remove(dropin);
        // The same handler object now has to see an Astra system, so the release files are read at
        // the time of the call and not once in the constructor.
        tmp.write("astra-release", "1.8\n");
        c.expect(!h.install("sudo_nopasswd_all", record("sudo_nopasswd_all")), "Astra without the tool: install fails");
        c.expect(log.logged("[ERROR] Ошибка добавления NOPASSWD (вся система): На Astra Linux для компонента "
                            "«sudo без пароля для всей системы» требуется утилита astra-sudo-control. Установите "
                            "пакет, предоставляющий astra-sudo-control, или используйте систему не на базе Astra."),
                 "install message");
        c.expect(!h.uninstall("sudo_nopasswd_all", record("sudo_nopasswd_all")), "Astra without the tool: removal fails");
        c.expect(log.logged("Ошибка удаления NOPASSWD (вся система): На Astra Linux для отключения «sudo без пароля "
                            "для всей системы» требуется утилита astra-sudo-control. Установите пакет, "
                            "предоставляющий astra-sudo-control, или используйте систему не на базе Astra."),
                 "removal message");
        // The missing tool is noticed without leaving a rule or a temporary file behind.
        c.expect(status.last("sudo_nopasswd_all") == ComponentTag::error && !fs::exists(dropin) && temporaries() == 0,
                 "error, nothing left");
      },
      {tmp.path().string()});
}

// The winetricks script for the real user qvttest.
TEST(SystemConfigHandlerSystem, WinetricksScriptInTheUsersCache) {
  QVT_REQUIRE_SANDBOX();
  TempDir tmp;
  const std::string script_text = "#!/bin/sh\necho winetricks 20240105\n";
  tmp.write("src/winetricks_packages/winetricks", script_text, 0755);
  // A second file whose name contains "winetricks", so picking the script out of the archive by a
  // loose name match could go wrong.
  tmp.write("src/winetricks_packages/README.winetricks", "readme");
  // A date far in the past, so a kept modification time can be told from the time of the install.
  ASSERT_TRUE(test::run_subprocess({"touch", "-d", "2020-01-02 03:04:05", (tmp / "src/winetricks_packages/winetricks").string()}).ok());
  fs::create_directories(tmp / "kelmora/Winetricks");
  ASSERT_TRUE(test::run_subprocess({"tar", "-czf", (tmp / "kelmora/Winetricks/winetricks_packages.tar.gz").string(), "-C",
                                    (tmp / "src").string(), "winetricks_packages"})
                  .ok());
  // This text stands for a file outside the user's cache; it must read the same after the install
  // over a link to it.
  tmp.write("planted-target", "not yours\n");
  fs::create_directories(tmp / "roots");
  fs::create_directories(tmp / "work");
  run_sandboxed(
      [&](ChildChecks& c) {
        ::setenv("SUDO_USER", test::TEST_USER, 1);
        const passwd* found = ::getpwnam(test::TEST_USER);
        // The paths below depend on this user's home folder, so the body can't go on without the
        // account.
        if (!c.expect(found != nullptr, "test user")) return;
        const passwd pw = *found;
        const fs::path cache = fs::path(pw.pw_dir) / ".cache/winetricks";
        const fs::path script = cache / "winetricks";
        test::LogWindow log;
        set_gui_instance(&log);
        test::RecordingStatus status;
        HandlerOptions o = options_with(status);
        o.kelmora_dir = (tmp / "kelmora").string();
        SystemConfigSettings s = settings_under(tmp.path());
        // Unpacking is directed into a folder of the test's own, where anything left over can be
        // seen.
        s.temp_base = (tmp / "work").string();
        SystemConfigHandler h(o, s);
        // A login shell of the test user, so ~ is that user's home and the command has only that
        // user's rights. Just success or failure comes back.
        auto as_user = [&](const std::string& command) {
          return test::run_subprocess({"su", "-l", test::TEST_USER, "-c", command}).ok();
        };

        c.expect(!h.check_status("winetricks", record("winetricks")), "not installed at first");
        c.expect(h.install("winetricks", record("winetricks")), "install");
        c.expect(status.history("winetricks") == std::vector<ComponentTag>{ComponentTag::installing, ComponentTag::ok},
                 "installing, ok");
        c.expect(read(script) == script_text, "script content");
        struct stat st {};
        // lstat looks at the path itself, so a link there would fail the regular-file test even if
        // its target were fine.
        c.expect(::lstat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0755 &&
                     st.st_uid == 0,
                 "0755, root's");
        struct stat source {};
        ::stat((tmp / "src/winetricks_packages/winetricks").c_str(), &source);
        // Whole seconds are enough, as the time was set to a full second above.
        c.expect(st.st_mtim.tv_sec == source.st_mtim.tv_sec, "modification time kept");
        struct stat folder {};
        // The handler works as root, yet the folder must belong to the user, who could otherwise
        // not store downloads in it.
        c.expect(::stat(cache.c_str(), &folder) == 0 && folder.st_uid == pw.pw_uid, "cache folder is the user's");
        // Root's view of the mode isn't enough: this also proves that the user can pass through
        // the folders above the script.
        c.expect(as_user("test -r ~/.cache/winetricks/winetricks && test -x ~/.cache/winetricks/winetricks"),
                 "readable and runnable by the user");
        c.expect(fs::is_empty(tmp / "work"), "temporary folder removed");
        c.expect(h.check_status("winetricks", record("winetricks")), "installed");
        // Installing over an existing script is a success, not a conflict.
        c.expect(h.install("winetricks", record("winetricks")), "second install");

        // A link the user planted at the script's path: replaced, its target unchanged.
        fs::remove(script);
        // Possible for the user because the cache folder is the user's own.
        c.expect(as_user("ln -s " + (tmp / "planted-target").string() + " ~/.cache/winetricks/winetricks"), "link planted");
        // The link leads to an existing file, so a plain existence test would say installed; the
        // check has to look at the link itself.
        c.expect(!h.check_status("winetricks", record("winetricks")), "a link is not the script");
        c.expect(h.install("winetricks", record("winetricks")), "install over the link");
        // Writing through the link would have let root overwrite this file with the script.
        c.expect(read(tmp / "planted-target") == "not yours\n", "link target unchanged");
        c.expect(::lstat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode) && read(script) == script_text,
                 "script in place of the link");

        // Removal takes the whole cache, verb caches included.
        c.expect(as_user("mkdir -p ~/.cache/winetricks/dotnet48 && echo x > ~/.cache/winetricks/dotnet48/setup.exe"),
                 "verb cache");
        c.expect(h.uninstall("winetricks", record("winetricks")), "removal");
        // Files that winetricks itself downloaded go too, not only the script the handler placed.
        c.expect(!fs::exists(cache), "whole cache deleted");
        // Other programs share this folder, so removal stops one level below it.
        c.expect(fs::exists(fs::path(pw.pw_dir) / ".cache"), "~/.cache stays");
        c.expect(status.last("winetricks") == ComponentTag::missing, "missing");
        // A cache that is already gone counts as removed, and the log says that nothing was found.
        c.expect(h.uninstall("winetricks", record("winetricks")), "removal of nothing");
        c.expect(log.logged("Winetricks инструмент не найден в кэше"), "nothing-found line");

        // ~/.cache linked by the user to a folder of root's: nothing is made there.
        c.expect(as_user("rm -rf ~/.cache && ln -s " + (tmp / "roots").string() + " ~/.cache"), "~/.cache linked");
        // Here the link is a parent folder and not the last part of the path, so replacing the
        // script's own entry wouldn't help; the install has to refuse.
        c.expect(!h.install("winetricks", record("winetricks")), "refused through the link");
        c.expect(log.logged("Ошибка установки winetricks инструмента: "), "refusal logged");
        // The refusal comes before anything is created behind the link, and the temporary folder
        // is still cleaned up.
        c.expect(fs::is_empty(tmp / "roots") && fs::is_empty(tmp / "work"), "nothing written in root's folder");
        c.expect(status.last("winetricks") == ComponentTag::error, "error through the link");
        // Takes the link away, so the next failure can only come from the missing archive.
        c.expect(as_user("rm ~/.cache"), "link removed");

        // No archive: an error naming it.
        HandlerOptions none = o;
        // This folder is not created anywhere, so the archive's path is well formed but leads to
        // nothing.
        none.kelmora_dir = (tmp / "empty").string();
        SystemConfigHandler hn(none, s);
        c.expect(!hn.install("winetricks", record("winetricks")), "no archive");
        c.expect(log.logged("Архив winetricks не найден: " + (tmp / "empty/Winetricks/winetricks_packages.tar.gz").string()),
                 "archive path in the error");
        c.expect(status.last("winetricks") == ComponentTag::error, "error");
      },
      {tmp.path().string()}, true);
}

}  // namespace
}  // namespace qvt
