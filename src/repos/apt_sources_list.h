// The APT list files as the program reads and rewrites them: the main
// sources.list and the regular "*.list" files of sources.list.d (deb822
// ".sources" files are never read or written). One record per line: a
// repository line (RepoEntry, enabled or commented out) or any other line kept
// as it was (RawEntry). Nothing is cached: every operation reads the file
// afresh, and a change rewrites the whole file beside itself and renames it
// into place, keeping its owner and mode. Changes are serialised by one
// process-wide lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "repos/repo_paths.h"

namespace qvt {

// One "deb" or "deb-src" line.
struct RepoEntry {
  std::string repo_type;     // "deb" or "deb-src"
  std::string uri;           // a cdrom:[...] URI keeps its whole label
  std::string distribution;
  std::string components;    // words joined by single blanks; may be empty
  // The option block as read ("[arch=amd64 signed-by=/k.gpg]"), words joined
  // by single blanks; written back as it is. Empty when the line had none.
  std::string options;
  bool trusted = false;      // "trusted=yes" stands in the line
  std::optional<bool> enabled;  // unset counts as enabled
  std::optional<std::string> source_path;  // merged loads: the file it came from
  bool is_enabled() const { return enabled.value_or(true); }
};

// Any other line: blank, comment, or nothing apt would read as a repository.
struct RawEntry {
  std::string raw;  // the line as read, with a newline
  std::optional<std::string> source_path;
};

using AptListRecord = std::variant<RepoEntry, RawEntry>;
using AptListRecords = std::vector<AptListRecord>;

// Identifies an entry within one file; compared exactly as stored.
struct RepoEntryKey {
  std::string repo_type, uri, distribution, components;
  bool operator==(const RepoEntryKey&) const = default;
};
RepoEntryKey repo_entry_key(const RepoEntry& entry);
// (source_path, repo_type, uri, distribution, components), as the repositories
// tab builds it from its rows; a key of another length is skipped.
using RepoFileKey = std::vector<std::string>;

// The URI without trailing "/".
std::string normalize_uri(std::string_view uri);
// The fields of a repository line (without `enabled`, `source_path`), or
// nullopt for any other line. `line_stripped` has no surrounding white space.
std::optional<RepoEntry> parse_repo_line(std::string_view line_stripped);
// The line without a newline; "# " in front with `comment`. An entry with an
// option block is written with its block (trusted=yes added or dropped to
// match `trusted`); a trusted entry without one gets
// "[trusted=yes check-valid-until=no]".
std::string entry_to_line(const RepoEntry& entry, bool comment = false);
std::string entry_to_line(const AptListRecord& record, bool comment = false);

// Duplicates: equal URIs after normalize_uri and equal distributions; an
// empty URI never has one.
bool find_duplicate(const AptListRecords& records, std::string_view uri, std::string_view dist);

// A repository line whose state differs between two readings of the list
// files: switched on or off, added or gone. Lines are told apart by their file
// and their text without "# " (entry_to_line).
struct RepoLineChange {
  enum class Kind { enabled, disabled, added, removed };
  Kind kind;
  std::string line;
  std::optional<std::string> source_path;
};
// The changes from `before` to `after`, in the order of `after` (gone lines last).
std::vector<RepoLineChange> repo_line_changes(const AptListRecords& before, const AptListRecords& after);
// The log line of a change and why it was made:
// "[REPOS] Репозиторий отключён (<reason>): <line>", "... включён ...",
// "... добавлен ...", "... удалён ...".
std::string repo_line_change_text(const RepoLineChange& change, const std::string& reason);

// A file's records; `error` is set (and `records` empty) only when the file is
// not valid UTF-8. A file that cannot be read is logged and reads as empty.
struct AptListLoad {
  AptListRecords records;
  std::string error;
  bool ok() const { return error.empty(); }
};

struct MergedAptEntries {
  AptListRecords records;
  int total = 0, active = 0, disabled = 0;
  std::string status;  // "Загружено: ..." with the counts and the number of files
  std::string error;   // a file that is not UTF-8 (then nothing else is set)
};

// (count, error) of removal and toggling; (done, error) of an update.
using RepoCountResult = std::pair<int, std::optional<std::string>>;

class AptSourcesList {
 public:
  explicit AptSourcesList(RepoPaths paths = system_repo_paths());
  const RepoPaths& paths() const { return paths_; }

  // The main file (when it is a regular file), then the drop-in "*.list" files by name.
  std::vector<std::string> discover_apt_repo_list_files() const;
  // Regular "*.sources" files of the drop-in folder, by name: never read or written here.
  std::vector<std::string> discover_deb822_source_files() const;

  // An empty path means the main file.
  AptListLoad load_sources_list(const std::string& path = "", bool tag_source_path = false) const;
  // The records of `paths` (default: the listing), each tagged with its file.
  AptListLoad load_all_tagged_apt_repo_entries(const std::vector<std::string>* paths = nullptr) const;
  MergedAptEntries get_merged_entries_with_stats() const;
  // Every list file of the listing with its bytes (empty when unreadable), to
  // tell whether anything rewrote them between two looks.
  std::vector<std::pair<std::string, std::string>> list_file_contents() const;
  // Rewrites one file: enabled entries, disabled ones as "# " lines, then the
  // other lines. False with `error` (and a log line) when it cannot be written.
  bool save_sources_list(const AptListRecords& records, const std::string& path = "",
                         std::string* error = nullptr) const;

  bool has_duplicate(const std::string& path_sources, std::string_view uri, std::string_view dist) const;
  bool has_duplicate_any_source_file(std::string_view uri, std::string_view dist) const;
  std::optional<RepoEntry> get_entry_by_key(const std::string& path_sources, const RepoEntryKey& key) const;

  // (added, message).
  std::pair<bool, std::string> add_repo(const RepoEntry& entry, const std::string& path_sources = "") const;
  RepoCountResult remove_repos(const std::string& path_sources, const std::vector<RepoEntryKey>& keys) const;
  std::pair<bool, std::optional<std::string>> update_repo(const std::string& path_sources, const RepoEntryKey& key,
                                                          const RepoEntry& new_entry) const;
  RepoCountResult toggle_repos(const std::string& path_sources, const std::vector<RepoEntryKey>& keys,
                               bool enable) const;
  RepoCountResult toggle_repos_by_file_keys(const std::vector<RepoFileKey>& keys, bool enable) const;
  RepoCountResult remove_repos_by_file_keys(const std::vector<RepoFileKey>& keys) const;

  // The local offline repository's line (apt_offline_entry.cpp).
  std::pair<bool, std::string> ensure_offline_repo_in_list(const std::string& codename,
                                                           const std::string& path_sources = "") const;
  bool is_only_offline_repo_active(const std::string& path_sources = "") const;
  std::pair<bool, std::string> disable_all_repos_except_offline(const std::string& path_sources = "") const;

  // Held by every change (recursive: a change may call another); callers that
  // read, decide and write several files hold it across.
  class ChangeLock;

 private:
  std::string target(const std::string& path) const { return path.empty() ? paths_.sources_list : path; }
  RepoPaths paths_;
};

// The process-wide lock of all list changes.
class AptSourcesList::ChangeLock {
 public:
  ChangeLock();
  ~ChangeLock();
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;
};

// The offline repository's entry for `codename`: trusted, "main", enabled.
RepoEntry offline_repo_entry(const std::string& codename);

}  // namespace qvt
