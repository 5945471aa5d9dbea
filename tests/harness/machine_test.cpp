#include "support/machine/machine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/config/astra_build.h"
#include "core/transfer/network_status.h"
#include "support/files/temp_dir.h"
#include "support/files/text.h"

namespace qvt::test {
namespace {
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


// connect() to an outside address: the errno it ends with (0 when it connected).
int connect_errno(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  // The socket is blocking, so the call returns only once the outcome is known. On failure errno
  // is copied before close(), which could overwrite it.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The workstation as the program meets it: Astra 1.8, a network whose
// outside refuses at once, no apt source, the kernel out of reach, the
// stand-ins in the system's place, the executable in the user's ~/Astra.
TEST(Machine, IsAnAstraWorkstationThatCannotReachOutOrChangeTheKernel) {
  QVT_REQUIRE_MACHINE();
  auto r = run_on_machine([](Machine& m) {
    ChildChecks c;
    c.expect(detect_astra_version() == std::optional<std::string>("1-8"), "Astra 1.8 from /etc");

    const NetworkStatus net = read_network_status("/proc", "/sys");
    c.expect(net.ok, "the program's network check sees a network: " + net.reason);
    // Packets that were silently dropped would keep a blocking connect() waiting far longer than
    // five seconds, so the elapsed time separates a refusal from a time-out.
    const auto start = std::chrono::steady_clock::now();
    const int err = connect_errno("93.184.216.34", 80);
    c.expect(err == EHOSTUNREACH || err == ENETUNREACH, "an outside host is refused: " + std::string(std::strerror(err)));
    c.expect(std::chrono::steady_clock::now() - start < std::chrono::seconds(5), "at once, not after a time-out");
    // The opposite case: loopback is reachable and merely has no listener on this port, which
    // gives ECONNREFUSED and not an unreachable error.
    c.expect(connect_errno("127.0.0.1", 9) == ECONNREFUSED, "a closed loopback port refuses");

    c.expect(read_file("/etc/apt/sources.list").empty(), "sources.list lists nothing");
    c.expect(fs::is_empty("/etc/apt/sources.list.d"), "no drop-in list");
    auto policy = run_subprocess({"apt-cache", "policy"});
    c.expect(policy.ok() && !contains(policy.out, "http"), "apt knows no source: " + policy.all());

    // The stream buffers the text, so a refused write may show only when close() flushes it. The
    // state is therefore tested after close(), which also covers a file that would not open at
    // all.
    std::ofstream write_sys("/proc/sys/kernel/hostname");
    write_sys << "changed\n";
    write_sys.close();
    c.expect(!write_sys, "/proc/sys refuses a write");
    auto set = run_subprocess({"/sbin/sysctl", "-w", "kernel.yama.ptrace_scope=0"});
    c.expect(set.exit_code == 255 && contains(set.err, "cannot stat /proc/sys/kernel/yama/ptrace_scope"),
             "a key the kernel lacks fails as with the real sysctl: " + set.all());
    auto set_known = run_subprocess({"sysctl", "-w", "kernel.domainname=qvt"});
    c.expect(set_known.ok() && read_file("/proc/sys/kernel/domainname") != "qvt\n", "a write changes nothing");
    auto get = run_subprocess({"sysctl", "-n", "kernel.ostype"});
    c.expect(get.ok() && get.out == "Linux\n", "a read answers from /proc/sys: " + get.all());
    c.expect(run_subprocess({"sysctl", "--system"}).ok(), "--system succeeds");
    // Two writes, one read and --system make four. The first was started as /sbin/sysctl and the
    // others by bare name, so both ways must reach the same recorder.
    c.expect(m.tools().calls("sysctl").size() == 4, "every sysctl call recorded");
    // Mixes bare names with one full path. The reboot call made through /usr/sbin is then looked
    // up under its short name.
    for (const char* tool : {"systemctl", "/usr/sbin/reboot", "update-grub", "grub-mkconfig", "astra-ptrace-lock"})
      c.expect(run_subprocess({tool, "status"}).ok(), std::string(tool) + " answers");
    c.expect(m.tools().calls("systemctl").size() == 1 && m.tools().calls("reboot").size() == 1 &&
                 m.tools().calls("astra-ptrace-lock").size() == 1,
             "the stand-ins recorded the calls by name and by path");

    struct stat st{};
    // The fields of st are read only after stat() has succeeded. The mask 0777 keeps the
    // permission bits and drops the file type.
    c.expect(::stat(m.exe().c_str(), &st) == 0 && st.st_uid == m.user_uid() && (st.st_mode & 0777) == 0755,
             "the executable is the user's, in ~/Astra");
    c.expect(fs::is_directory(m.kelmora_dir()), "Kelmora beside it");
    c.expect(contains(read_file(m.astra_dir() / ".settings.json"), "update_check_sources_enabled"),
             "update sources switched off");
    auto check = m.run({"--check-sudo"});
    c.expect(check.exit_code == 0, "the executable starts as root: " + check.all());
    // Asked after the executable has ended, so a helper process left running under the user's
    // account would show up here.
    c.expect(m.user_processes().empty(), "nothing of the user left");
    return c.exit_code();
  });
  // The checks below run on the host once the machine has ended: neither the user's folder nor the
  // machine's own may have appeared there.
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
  // The host is as it was.
  EXPECT_FALSE(fs::exists("/home/" + std::string(TEST_USER) + "/Astra"));
  EXPECT_FALSE(fs::exists("/var/lib/qvt-machine"));
}

// A repository of the apt test kit is apt's only source, and the sudo
// environment the executable gets lets apt and dpkg do real work in here.
TEST(Machine, AptSeesOnlyTheTestRepository) {
  QVT_REQUIRE_MACHINE();
  TempDir tmp;
  MachineOptions o;
  // The repository is built under this folder from inside the machine, so the folder must be
  // shared with it.
  o.share = {tmp.path().string()};
  auto r = run_on_machine(
      [&](Machine& m) {
        ChildChecks c;
        AptRepoSpec spec;
        DebSpec probe;
        probe.package = "qvt-machine-probe";
        probe.version = "1.0";
        // One small file whose presence later proves that dpkg unpacked the package, beyond
        // apt-get reporting success.
        probe.files = {{"usr/share/qvt-machine-probe/x", "x\n"}};
        spec.packages = {probe};
        std::string error;
        c.expect(m.use_apt_repository(tmp.path() / "repo", spec, true, &error), "repository listed: " + error);
        // env -i starts from an empty environment, so apt-get sees just the variables added next.
        // They must come before the command, because env takes the first word that is not
        // NAME=value as the program to run.
        std::vector<std::string> argv{"/usr/bin/env", "-i"};
        for (const auto& [k, v] : m.sudo_environment()) argv.push_back(k + "=" + v);
        for (const char* a : {"apt-get", "install", "-y", "qvt-machine-probe"}) argv.push_back(a);
        auto install = run_subprocess(argv);
        c.expect(install.ok(), "apt-get install in the sudo environment: " + install.all());
        c.expect(fs::exists("/usr/share/qvt-machine-probe/x"), "the package's file is there");
        auto policy = run_subprocess({"apt-cache", "policy"});
        // Asks apt itself which sources it knows, this time with the body's own environment
        // instead of the reduced one.
        c.expect(contains(policy.out, "file:" + (tmp.path() / "repo").string()), "the kit's repository listed");
        return c.exit_code();
      },
      o);
  EXPECT_EQ(r.exit_code, 0) << r.all() << r.error;
}

}  // namespace
}  // namespace qvt::test
