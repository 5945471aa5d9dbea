// Where a component's files come from: single file references (HTTP(S)
// addresses, members of the component's archive, direct paths) tried in an
// order the record chooses, what to take from a component's archive, and the
// values the handlers get back. The operations themselves are members of
// ComponentHandler (component_files.cpp, archive_lookup.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"
#include "core/download/component_download.h"
#include "gui/file_dialog.h"

namespace qvt {

// The kind of one file reference: "url", "archive" or "direct".
std::string file_source_kind(const std::string& reference);

// `<folder>/<archive>.tar.gz/<member>` split at the first path part ending in
// ".tar.gz" or ".tar"; nothing when there is no such part or no member after it.
struct ArchiveMemberPath {
  std::string archive;
  std::string member;
};
std::optional<ArchiveMemberPath> split_archive_member_path(const std::string& reference);

// The kinds tried, in order, for a source priority (nothing: none given) and
// the fallback switch. An unknown priority without fallback gives that kind
// alone, which matches no reference.
std::vector<std::string> source_kind_order(const std::optional<std::string>& source_priority, bool fallback);

// One resolved reference; all three empty when nothing was found.
struct ResolvedFile {
  std::string path;
  std::string temp_dir;  // empty unless the file lies in a temporary folder the caller must remove
  std::string source;    // the FileSourceKind
  bool found() const { return !path.empty(); }
};

struct ResolvedComponentFiles {
  // "default", or "x86"/"x64", or "32"/"64".
  std::map<std::string, std::string> files;
  // The temporary folder of the first file that came from one.
  std::string temp_dir;
  bool cleanup = true;
  std::string source;
  // Pairs only: key -> FileSourceKind.
  std::map<std::string, std::string> sources;
  // Every temporary folder behind the files (a pair may have two).
  std::vector<std::string> temp_dirs;
};

// What to take from a component's archive.
struct ComponentExtractInfo {
  std::vector<std::string> files;    // files mode
  std::vector<std::string> folders;  // folder mode: the one folder
  std::string extract_mode;          // "files" or "folder"
};

// The first rule of the record that applies (download_folder, download_path,
// download_filenames, the x86/x64 and 32/64 name pairs, download_filename,
// installer_file), else folder mode with the component id.
ComponentExtractInfo get_component_extract_info(const Json& config, const std::string& component_id);

// The regular files of a tar archive (plain or gzip, told by its magic), by
// member path in archive order; nothing with `error` set when it cannot be read.
std::optional<std::vector<std::string>> list_archive_regular_files(const std::string& archive_path,
                                                                   std::string& error);

// What the file-source operations reach beyond the handler. Empty members mean
// the real thing.
struct FileSourceSettings {
  // The Kelmora and Dunvale folders beside the program.
  std::function<std::string()> kelmora_folder;
  std::function<std::string()> dunvale_folder;
  // Direct HTTP(S) references: connection and idle limit.
  std::chrono::milliseconds direct_http_timeout{std::chrono::seconds(30)};
  // CA bundle for direct HTTPS references; empty: the system's trust store.
  std::string direct_ca_file;
  // Handed to the component download of a remote source.
  ComponentDownloadHooks remote_hooks;
  // The operator's archive pick: whether a dialog can be shown now, and the
  // dialog itself (see file_dialog.h).
  std::function<bool()> dialog_available;
  std::function<FileDialogAnswer(const FileDialogRequest&)> ask_file;
};

// The Kelmora and Dunvale folders the settings name; empty (with a warning)
// when they cannot be found.
std::string file_sources_kelmora_folder(const FileSourceSettings& settings);
std::string file_sources_dunvale_folder(const FileSourceSettings& settings);

}  // namespace qvt
