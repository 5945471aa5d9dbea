// A whole workstation for system tests of the real executable.
//
// run_on_machine() runs a function inside the system sandbox (sandbox.h) after
// turning it into an Astra Linux 1.8 workstation as the program meets it in
// the field, only safe to break:
//
// - the test user (TEST_USER) with the executable in ~/Astra, owned by that
//   user, and an empty Kelmora folder beside it; `.settings.json` there turns
//   every self-update source off;
// - /etc says Astra 1.8 (astra-release, astra_version, os-release);
// - apt lists nothing: the host's list files are moved aside (inside the
//   overlay); the test names its repository (a `file:` folder of the apt test
//   kit, or one served on 127.0.0.1) with use_apt_repository or
//   set_apt_sources;
// - its own network namespace: loopback, a veth pair up and a default route
//   that rejects, so the program sees a network while every outside host
//   fails at once; sysfs is mounted afresh so /sys/class/net shows this
//   namespace;
// - the kernel stays untouched: /proc/sys is read-only and `sysctl` is a
//   recording stand-in in every form (reads answer from /proc/sys, writes
//   change nothing; a key the kernel lacks fails as with the real tool);
// - recording stand-ins replace what cannot run here: systemctl, reboot and
//   shutdown, the GRUB tools and (unless turned off) Astra's own tools. They
//   take the place of the system's command, so a call by absolute path meets
//   them too.
//
// Machine::run starts the executable as `sudo` would: root, a clean
// environment with SUDO_USER naming the test user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/apt/apt_kit.h"
#include "support/machine/fake_tools.h"
#include "support/machine/sandbox.h"

namespace qvt::test {

struct MachineOptions : SandboxOptions {
  // The built executable (a file of the build's bin folder) put into ~/Astra;
  // empty: a machine the program has not reached yet (no ~/Astra at all).
  std::string executable = "QVT-Morvane";
  // Stand-ins for Astra's own tools (astra-ptrace-lock, astra-sudo-control,
  // astra-update-grub); off for a machine without them.
  bool astra_tools = true;
};

class Machine {
 public:
  // Made by run_on_machine inside the sandbox.
  explicit Machine(const MachineOptions& options);

  static std::filesystem::path home();
  std::filesystem::path astra_dir() const { return home() / "Astra"; }
  std::filesystem::path exe() const { return astra_dir() / executable_; }
  std::filesystem::path kelmora_dir() const { return astra_dir() / "Kelmora"; }
  std::filesystem::path log_dir() const { return astra_dir() / "Log"; }
  // The program's analysis log in log_dir() (the first one found); empty when none.
  std::filesystem::path analysis_log() const;
  uid_t user_uid() const { return user_uid_; }
  gid_t user_gid() const { return user_gid_; }

  // The recording stand-ins. add_tool makes `name` one of them (or changes
  // its behaviour) in place of the system's command of that name.
  FakeTools& tools() { return *tools_; }
  void add_tool(const std::string& name, const FakeToolBehaviour& behaviour = {});

  // /etc/apt/sources.list becomes exactly `lines`; nothing else is listed.
  bool set_apt_sources(const std::vector<std::string>& lines, std::string* error = nullptr);
  // Makes the kit's repository at `root` (make_apt_repository with `spec`) and
  // lists it alone as a trusted `file:` entry; `update` runs `apt-get update`.
  bool use_apt_repository(const std::filesystem::path& root, const AptRepoSpec& spec, bool update = true,
                          std::string* error = nullptr);

  // The environment of a start through sudo by the test user.
  std::map<std::string, std::string> sudo_environment() const;
  // The command line that starts the executable so: `env -i <environment>
  // <exe> <args>`; `env` adds to or replaces variables of the environment.
  std::vector<std::string> sudo_command(const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env = {}) const;
  // Runs the executable so and waits for it (cwd: ~/Astra).
  SubprocessResult run(const std::vector<std::string>& args, const SubprocessOptions& options = {}) const;

  // Live processes of the test user.
  std::vector<pid_t> user_processes() const;

 private:
  std::string executable_;
  uid_t user_uid_ = 0;
  gid_t user_gid_ = 0;
  std::unique_ptr<FakeTools> tools_;
};

// Runs `fn` on a fresh machine (see above). Its return value is the exit code,
// as with run_in_sandbox; a machine that could not be made ends with 121 and
// says why on stderr.
SubprocessResult run_on_machine(const std::function<int(Machine&)>& fn, const MachineOptions& options = {});

// Empty when run_on_machine can work here; otherwise why not. Probed once.
std::string machine_unavailable_reason();

// Skips the current test with the reason when there is no machine.
#define QVT_REQUIRE_MACHINE()                                                          \
  do {                                                                                 \
    const std::string qvt_machine_reason = ::qvt::test::machine_unavailable_reason(); \
    if (!qvt_machine_reason.empty()) GTEST_SKIP() << "machine: " << qvt_machine_reason; \
  } while (0)

}  // namespace qvt::test
