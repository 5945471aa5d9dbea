/*
 * Checks the command line at two levels. check_command_line and command_line_usage are called
 * directly and their verdicts and text compared with what is expected. The launcher script is run
 * as a copy in a temporary folder, where fake tools write their calls to calls.log, so the
 * presence of that file tells whether a variant got past the check.
 */
#include "runtime/command_line.h"
#include "support/files/test_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process/subprocess.h"
#include "support/files/temp_dir.h"

namespace qvt {
namespace {
namespace fs = std::filesystem;

TEST(CommandLine, VerdictOnArguments) {
  using R = CommandLineRequest;
  struct Case {
    std::vector<std::string> args;
    R request;
    std::string problem;
  };
  // --log-file takes the next argument as its value, blanks included, but not another option:
  // --log-file --console counts as a missing path. The form with an equals sign is unknown as a
  // whole.
  const Case cases[] = {
      {{}, R::run, ""},
      {{"--console", "--log-file", "/tmp/a b.log", "--check-sudo", "--update-restart"}, R::run, ""},
      {{"--help"}, R::help, ""},
      {{"--console", "--help", "--bogus"}, R::help, ""},  // the first of --help and a fault decides
      {{"--bogus", "--help"}, R::invalid, "Неизвестный параметр: --bogus"},
      {{"-c"}, R::invalid, "Неизвестный параметр: -c"},
      {{"--consol"}, R::invalid, "Неизвестный параметр: --consol"},
      {{"--log-file=/tmp/x.log"}, R::invalid, "Неизвестный параметр: --log-file=/tmp/x.log"},
      {{"lite"}, R::invalid, "Лишний аргумент: lite"},
      {{"--console", ""}, R::invalid, "Лишний аргумент: "},
      {{"--log-file"}, R::invalid, "Параметру --log-file нужен путь к файлу журнала"},
      {{"--log-file", "--console"}, R::invalid, "Параметру --log-file нужен путь к файлу журнала"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make empty arguments visible in a failure message: --console and an empty string
    // show as [--console][].
    for (const auto& a : c.args) shown += "[" + a + "]";
    const CommandLineVerdict v = check_command_line(c.args);
    EXPECT_EQ(v.request, c.request) << shown;
    EXPECT_EQ(v.problem, c.problem) << shown;
  }
}

TEST(CommandLine, UsageNamesEveryOption) {
  const std::string usage = command_line_usage("QVT-Morvane-Min");
  EXPECT_EQ(usage.rfind("Использование: QVT-Morvane-Min [параметры]\n", 0), 0u) << usage;
  for (const char* option : {"--console", "--log-file <путь>", "--check-sudo", "--update-restart", "--help"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  EXPECT_EQ(usage.back(), '\n');
}

// The launcher script refuses a mistyped variant before it installs, builds
// or starts anything; it runs from a copy whose tools only record a call.
TEST(CommandLine, RunScriptRefusesUnknownVariant) {
  test::TempDir dir;
  fs::create_directories(dir / "scripts");
  fs::copy_file(qvt::test::test_source_dir() / "scripts/run.sh", dir / "scripts/run.sh");
  const std::string record = "#!/bin/sh\necho \"$0 $*\" >> " + (dir / "calls.log").string() + "\n";
  dir.write("scripts/deps.sh", record, 0755);
  dir.write("bin/cmake", record, 0755);
  // The folder with the fake cmake comes first, so it hides an installed one.
  const std::string path = (dir / "bin").string() + ":/usr/bin:/bin";

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    bool builds;
  };
  // 127 is the shell's code for a command that cannot be found, so it shows that the script got as
  // far as starting the program; 2 is its own refusal.
  const Case cases[] = {
      {{"lite"}, 2, false},
      {{"Full", "--console"}, 2, false},
      {{"light", "--help"}, 127, true},  // goes on: deps, cmake, then the (missing) program
      {{"--help"}, 127, true},
  };
  for (const auto& c : cases) {
    // A log left by an earlier case would make a refused one look as if it had built.
    fs::remove(dir / "calls.log");
    std::vector<std::string> argv{"/bin/bash", (dir / "scripts/run.sh").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::SubprocessOptions o;
    o.env["PATH"] = path;
    auto r = test::run_subprocess(argv, o);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0] << "\n" << r.all();
    EXPECT_EQ(fs::exists(dir / "calls.log"), c.builds) << c.args[0];
    if (!c.builds) {
      EXPECT_NE(r.err.find("Неизвестный вариант сборки: " + c.args[0] + " (допустимы full, auto, light)"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
}  // namespace qvt
