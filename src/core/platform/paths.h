// Where the program's folders are: the start directory (the folder of the
// program's own executable, never the working directory) and the folders
// named after it; "~" expansion. Nothing is cached: each call works the
// path out afresh. No function here creates a folder.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace qvt {

// The start directory cannot be found. It ends the run.
class StartDirError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A folder name in the configuration is empty.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parent folder of the executable as /proc/self/exe names it (links in
// it are not resolved further). Throws StartDirError.
std::string _get_start_dir();
// The same, read from `exe_link` (a link like /proc/self/exe) for tests.
std::string _get_start_dir_from(const std::string& exe_link);

std::string get_script_dir();

// The start directory joined with KELMORA_DIR_NAME / DUNVALE_DIR_NAME.
// Throws ConfigError when the name is empty, StartDirError as above.
std::string get_kelmora_dir();
std::string get_dunvale_dir();
// The start directory joined with a configured folder name; `empty_message`
// is the ConfigError text for an empty name.
std::string _join_start_dir(const std::string& name, const std::string& empty_message);

// Nothing for an empty name; an absolute name unchanged; otherwise the start
// directory joined with the name.
std::optional<std::string> get_source_dir(const std::string& name);

// The absolute, fully resolved path of the running executable's file (what
// relocation and the canonical rename move); nothing when it cannot be read.
std::optional<std::string> get_linux_frozen_reloc_source_path();
// The same from `exe_link`, for tests.
std::optional<std::string> _reloc_source_path_from(const std::string& exe_link);

// A leading "~" ("~" alone or "~/...") becomes the real user's home
// (get_real_user_home); a "~" anywhere else stays, as in "PROGRA~1".
std::string expand_user_path(const std::string& path);

}  // namespace qvt
