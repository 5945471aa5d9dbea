// A folder of recording stand-ins for system tools. Each fake is a small
// bash script whose recorder (tests/tools/fake_tool_record.c) appends one
// record per call (argv, stdin, chosen environment variables) to a shared
// log and prints the configured output; the script then exits with the
// configured code. Put the folder first on PATH (path_env()
// for a child's environment, or use_on_path() for this process).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/files/temp_dir.h"

namespace qvt::test {

struct FakeToolBehaviour {
  int exit_code = 0;
  std::string stdout_text;  // printed as is (add "\n" yourself)
  std::string stderr_text;
  // Environment variables recorded for each call (only those that are set).
  std::vector<std::string> record_env;
  // Read standard input to its end and record it. Turn off for callers that
  // keep stdin open (a fake that reads would block them). A terminal is never read.
  bool read_stdin = true;
  // Extra bash lines run after the record is written and before the exit,
  // e.g. "sleep 2" or 'exec "$@"'.
  std::string extra_script;
};

struct FakeCall {
  std::string tool;                        // name of the fake that was called
  std::vector<std::string> args;           // argv[1..]
  std::string stdin_text;                  // empty when not read
  std::map<std::string, std::string> env;  // recorded variables that were set
  int uid = -1;                            // effective uid of the caller
};

class FakeTools {
 public:
  // The folder lives in its own temporary directory, or in `dir` when given
  // (for example a folder bound into a sandbox).
  FakeTools();
  explicit FakeTools(const std::filesystem::path& dir);
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // Creates or replaces the fake `name`.
  void add(const std::string& name, const FakeToolBehaviour& behaviour = {});

  const std::filesystem::path& bin_dir() const { return bin_dir_; }
  const std::filesystem::path& log_file() const { return log_file_; }

  // "<bin dir>:<current PATH>".
  std::string path_env() const;
  // Puts the folder first on this process's PATH until destruction.
  void use_on_path();

  // Recorded calls in call order; only those of `tool` when given.
  std::vector<FakeCall> calls(const std::string& tool = "") const;
  void clear_calls() const;

 private:
  void set_up(const std::filesystem::path& root);
  void place_recorder();

  std::optional<TempDir> own_dir_;
  std::filesystem::path root_;
  std::filesystem::path bin_dir_;
  std::filesystem::path log_file_;
  std::filesystem::path recorder_;
  std::optional<std::string> saved_path_;
  bool path_changed_ = false;
};

// Parses a log written by the fakes (exposed for tests of the format).
std::vector<FakeCall> parse_fake_tool_log(const std::string& content);

}  // namespace qvt::test
