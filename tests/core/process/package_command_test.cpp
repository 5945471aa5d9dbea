/*
 * Checks which commands count as package manager calls and which as dpkg installs, then runs the
 * repair after a stop with real dpkg in a sandbox. There the main thread unpacks a package,
 * requests a stop and enters the repair, while a second thread waits for the postinst, requests
 * two more stops and releases it through a fifo. The log and the package state are judged
 * afterwards.
 */
#include "core/process/package_command.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/base/program_stop.h"
#include "support/apt/apt_kit.h"
#include "support/files/log_capture.h"
#include "support/machine/sandbox.h"
#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"
#include "support/process/wait.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;

using Cmd = std::vector<std::string>;

TEST(PackageCommand, RecognisesListsAndTexts) {
  struct Case { Cmd cmd; bool package_manager; bool dpkg_install; };
  // A leading sudo is skipped, and case and surrounding blanks do not matter, as " DPKG " shows.
  // Names that merely begin with dpkg or apt do not match, and dpkg --configure is a manager
  // command but no install.
  const Case cases[] = {
      {{"dpkg", "-i", "a.deb"}, true, true},
      {{"sudo", "dpkg", "--install", "a.deb"}, true, true},
      {{" DPKG ", "-i", "a.deb"}, true, true},
      {{"apt-get", "install", "-y", "x"}, true, false},
      {{"apt", "update"}, true, false},
      {{"sudo"}, false, false},
      {{"dpkg-query", "-W", "x"}, false, false},
      {{"apt-cache", "policy"}, false, false},
      {{"dpkg-deb", "-x", "a.deb", "d"}, false, false},
      {{"dpkg", "--configure", "-a"}, true, false},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_is_package_manager_command(c.cmd), c.package_manager) << ::testing::PrintToString(c.cmd);
    EXPECT_EQ(_is_dpkg_install_command(c.cmd), c.dpkg_install) << ::testing::PrintToString(c.cmd);
  }
  EXPECT_TRUE(_is_package_manager_command(std::string("sudo dpkg -i a.deb")));
  EXPECT_TRUE(_is_package_manager_command(std::string("apt-get update")));
  EXPECT_FALSE(_is_package_manager_command(std::string("dpkg-query -W")));
  EXPECT_FALSE(_is_package_manager_command(std::string("apt-cache policy")));
}

// The repair after a stop against real dpkg, a package left unpacked whose
// postinst runs until the test lets it go: two more stops (Ctrl+C twice)
// meanwhile do not end the repair and are answered with one line saying why;
// dpkg ends consistent and the outcome is told.
TEST(PackageCommandSandbox, FurtherStopsWaitForTheRepairAndAreToldOnce) {
  QVT_REQUIRE_SANDBOX();
  test::TempDir tmp;
  std::string error;
  test::DebSpec slow{.package = "qvt-slow-setup"};
  slow.files = {{"usr/share/qvt-slow-setup/VERSION", "1\n"}};
  // Opening the fifo for reading and writing does not block while there is no writer. The pid is
  // written only after that, so whoever sees the file knows the script runs and holds the fifo
  // open; read then keeps dpkg waiting for a newline.
  slow.postinst = "#!/bin/sh\nexec 3<>/tmp/qvt-go\necho $$ > /tmp/qvt-repair\nread go <&3\nexit 0\n";
  const fs::path deb = test::build_deb(tmp.path() / "debs", slow, &error, tmp.path() / "scratch");
  ASSERT_FALSE(deb.empty()) << error;
  test::SandboxOptions options;
  // The package is built outside the sandbox, so its folder has to be shared for dpkg to reach it.
  options.share = {tmp.path().string()};
  options.timeout = std::chrono::minutes(5);
  auto result = test::run_in_sandbox(
      [&] {
        test::ChildChecks checks;
        const auto unpacked = test::run_subprocess({"dpkg", "--unpack", deb.string()});
        if (!checks.expect(unpacked.ok(), "dpkg --unpack: " + unpacked.all())) return checks.exit_code();
        ::mkfifo("/tmp/qvt-go", 0600);
        request_program_stop();  // the stop that ended the command
        std::thread operator_presses([] {
          // Waiting for the pid line places both stops inside the repair, while the postinst is
          // still held.
          test::wait_for_line("/tmp/qvt-repair");
          request_program_stop();
          request_program_stop();
          const int go = ::open("/tmp/qvt-go", O_WRONLY);
          if (go >= 0) {
            [[maybe_unused]] const auto n = ::write(go, "\n", 1);
            ::close(go);
          }
        });
        test::LogCapture capture;
        DpkgStopRepairSettings settings;
        settings.audit_limit = test::REAL_TOOL_LIMIT;  // real dpkg must answer the audits
        const DpkgAfterStop outcome = leave_dpkg_consistent_after_stop(settings);
        // Joined before the capture is finished, so the log is read only after both stops have
        // been requested.
        operator_presses.join();
        const std::string out = capture.finish();
        checks.expect(outcome == DpkgAfterStop::repaired, "repaired:\n" + out);
        // Two stops arrive during the repair but the count must be exactly 1: neither silence nor
        // one line per request passes.
        checks.expect(test::count_of(out, "[STOP] Повторная остановка отложена: завершаем восстановление dpkg") == 1,
                      "the further stops told once:\n" + out);
        checks.expect(test::count_of(out, "[OK] dpkg восстановлен после остановки") == 1, "the outcome told:\n" + out);
        // After the unpack alone the last word would be "unpacked"; "installed" proves that the
        // postinst ran to its end.
        const auto state = test::run_subprocess({"dpkg-query", "-W", "-f=${Status}", "qvt-slow-setup"});
        checks.expect(state.out == "install ok installed", "package state: " + state.out);
        return checks.exit_code();
      },
      options);
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
