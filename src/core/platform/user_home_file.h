// Files the program writes for the real user inside that user's home: the
// start script, desktop shortcuts, cached icons and installers. As root the
// folder must really lie in the home (its real path, links resolved), so a
// link the user planted (~/Desktop -> /etc) never carries a root write out
// of it; the file itself goes through write_file_atomic, which replaces a
// link at the target instead of following it, and belongs to the user before
// it has a name.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qvt {

// True when `folder` exists and, while the program runs as root, its real
// path is the real user's home (real path) or lies below it. Otherwise false
// with a Russian `error`.
bool user_home_folder_ok(const std::string& folder, std::string* error = nullptr);

// The same for a folder of the program's own (the Log folder beside the
// executable): as root its real path may also lie in `program_dir` (real
// path) or be that folder.
bool program_or_user_home_folder_ok(const std::string& folder, const std::string& program_dir,
                                    std::string* error = nullptr);

// Creates `folder` and its missing parents for the real user (each new
// folder handed over, mode 0755) and checks it with user_home_folder_ok.
// As root the deepest existing parent is judged before anything is made.
bool ensure_user_home_folder(const std::string& folder, std::string* error = nullptr);

// Writes `content` to `path` (folder checked as above) with `mode`; as root
// for a real user the file gets that user's owner and group.
bool write_user_home_file(const std::string& path, std::string_view content, mode_t mode,
                          std::string* error = nullptr,
                          const std::optional<std::array<struct timespec, 2>>& times = std::nullopt);

// Copies the regular file `source` to `path` the same way, keeping its mode
// (permission bits) and its access and modification times.
bool copy_user_home_file(const std::string& source, const std::string& path, std::string* error = nullptr);

}  // namespace qvt
