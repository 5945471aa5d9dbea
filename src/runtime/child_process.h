// Small child-process helpers for start-up, which runs before the log and the
// process runner exist: run a command with a time-out, start one detached in a
// new session, or replace this process. Commands are argv vectors, never shell
// text.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace qvt {

struct ChildSpec {
  // argv[0] without a '/' is looked up on the PATH of `env` (of this process
  // when `env` is unset).
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; unset: inherited
  std::optional<std::string> stdin_data;        // written to a pipe that is then closed; unset: /dev/null
  bool capture_stdout = true;                   // else the null device
  bool capture_stderr = true;
  bool new_session = false;
};

struct ChildResult {
  bool started = false;
  std::string start_error;
  int exit_code = -1;  // 128 + signal when ended by a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs the command and waits for it; after `timeout_seconds` its process group
// is killed and `timed_out` set.
ChildResult run_child(const ChildSpec& spec, double timeout_seconds);

// Starts the command without waiting for it; stdin data is written and the
// pipe closed before returning. Output is discarded. Returns the pid, or -1.
pid_t start_child(const ChildSpec& spec, std::string* error = nullptr);

// Replaces this process with the command. Returns only on failure.
bool exec_replace(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                  std::string* error = nullptr);

// Full path of `name` on the ':'-separated `path_value`; empty when absent.
std::string find_program(const std::string& name, const std::string& path_value);
// find_program on this process's PATH.
std::string find_program(const std::string& name);

// This process's environment as "NAME=value" entries.
std::vector<std::string> environment_entries();
// `env` with NAME set to `value` (replacing any earlier entry).
std::vector<std::string> env_set(std::vector<std::string> env, const std::string& name, const std::string& value);
// The value of NAME in `env`; unset when absent.
std::optional<std::string> env_get(const std::vector<std::string>& env, const std::string& name);

}  // namespace qvt
