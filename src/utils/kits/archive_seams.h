// What the archive modules take from their neighbours, in one place: text
// formats, folders, the hand-over to the real user, and the process-wide
// progress manager. Tests replace the start directory and the progress sink here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qvt::archive_seams {

// Size in Russian units ("14.11 МБ").
std::string size_ru(std::uint64_t bytes);
// Whole number with blank thousands separators ("45 914").
std::string count(std::uint64_t value);
// "<a> / <b>".
std::string count_pair(std::uint64_t current, std::uint64_t total);

// The start directory (folder of the running executable) and the Kelmora
// folder in it. Both throw std::runtime_error when they cannot be found.
std::string script_dir();
std::string kelmora_dir();
// Test hook: a fixed start directory (empty: the real one again).
void set_script_dir_for_tests(const std::string& dir);

// Hands a path made as root to the real user (no result, errors swallowed).
void fix_permissions(const std::string& path, bool recursive);
// The same, but only where the real path lies in the start directory (the
// Kelmora folder with it) or the real user's home; nothing in /tmp or
// /var/tmp. For what the offline section places, removes or is about to delete.
void hand_over(const std::string& path, bool recursive);

// The owner extracted trees are given: the real user when running as root with
// SUDO_USER naming another user, the process's own ids otherwise. False when
// the user cannot be looked up.
bool real_owner(unsigned& uid, unsigned& gid);

// One report to the global progress manager; nothing without one.
void update_progress(const std::string& process_type, const std::string& stage, int stage_percent,
                     int global_percent, const std::string& details);

// Test hook: receives every update_progress call (replaces the manager).
using ProgressSink = std::function<void(const std::string& process_type, const std::string& stage,
                                        int stage_percent, int global_percent, const std::string& details)>;
void set_progress_sink(ProgressSink sink);

}  // namespace qvt::archive_seams
