// Where a component's files come from: single file references (HTTP(S)
// addresses, members of the component's archive, direct paths) tried in an
// order the record chooses, what to take from a component's archive, the
// archive lookup (archive_lookup.cpp) and the values the handlers get back.
// Each handler owns one ComponentFiles; it needs nothing else of the handler.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/catalog_json.h"
#include "core/download/component_download.h"
#include "handlers/file_picker.h"

namespace qvt {

// The kind of one file reference: "url", "archive" or "direct".
std::string file_source_kind(const std::string& reference);

// A plain http:// address (any letter case): what comes over it can be
// changed on the way, so nothing from it runs without a checksum.
bool is_plain_http_url(const std::string& reference);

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

// What the file-source operations reach beyond themselves. Empty members mean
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
  // The operator's archive pick; nullptr: the window's (window_file_picker()).
  FilePicker* file_picker = nullptr;
  // Where the program lies, the last guess of an archive's folder; empty:
  // get_script_dir(). The handler hands its own _get_script_dir().
  std::function<std::string()> script_dir;
};

// The Kelmora and Dunvale folders the settings name; empty (with a warning)
// when they cannot be found.
std::string file_sources_kelmora_folder(const FileSourceSettings& settings);
std::string file_sources_dunvale_folder(const FileSourceSettings& settings);

class UniversalDownloader;

// Progress reports: stage, stage percent, overall percent, details.
using HandlerProgress = std::function<void(const std::string&, double, double, const std::string&)>;

class ComponentFiles {
 public:
  // `kelmora_dir`: the Kelmora folder the handler was given (empty: the
  // preparation skips the archive step). `progress`: empty sends archive and
  // download progress to the process-wide progress manager.
  explicit ComponentFiles(std::string kelmora_dir = "", FileSourceSettings settings = {},
                          HandlerProgress progress = {});
  ~ComponentFiles();
  ComponentFiles(const ComponentFiles&) = delete;
  ComponentFiles& operator=(const ComponentFiles&) = delete;

  // One file from a text or a list of references, tried kind by kind; the
  // temporary folder of a found file is the caller's to remove.
  ResolvedFile _resolve_single_file(const Json& file_path, const Json& config = nullptr,
                                    const std::string& script_dir = "", bool cleanup_temp = true,
                                    const std::optional<std::string>& source_priority = std::nullopt,
                                    bool fallback = true, const std::string& component_id = "");
  std::optional<ResolvedComponentFiles> _resolve_component_files(
      const std::string& component_id, bool cleanup_temp = true,
      const std::optional<std::string>& source_priority = std::nullopt, bool fallback = true);
  // Places the component's files in target_dir[/target_subdir]: from its
  // archive first, then (with fallback) from its file references. Throws
  // when the target cannot be created.
  bool _prepare_component_files(const std::string& component_id, const std::string& target_dir,
                                const std::string& target_subdir = "");
  ComponentExtractInfo _get_component_extract_info(const Json& config, const std::string& component_id) const;
  // Into <user_cache_dir>/<component_id>; the number of extracted members, 0 on
  // failure. Throws when the folders cannot be created.
  int _extract_from_archive(const std::string& archive_path, const ComponentExtractInfo& extract_info,
                            const std::string& component_id, const std::string& user_cache_dir);
  // The member of the archive that an archive-member reference names itself
  // (a record without an archive of its own, such as an application
  // instance), extracted into a temporary folder the caller removes; nothing
  // found: three empty values, with the reason logged.
  ResolvedFile _resolve_named_archive_member(const std::string& reference, const std::string& component_id);

  // The archive lookup (archive_lookup.cpp).
  std::optional<std::string> _resolve_archive_name(const std::string& component_id);
  void _ui_mark_archive_row_for_component(const std::string& component_id, const std::string& state);
  // Kelmora folder, catalog archive or kit, Dunvale folder, remote source.
  std::optional<std::string> _find_archive(const std::string& kelmora_dir, const std::string& component_id,
                                           const std::string& archive_name = "", const std::string& search_dir = "");
  // An existing archive_path, else (when it is empty) the remote source once
  // more and then the operator's pick in the window.
  std::optional<std::string> _resolve_archive_path_with_dialog(const std::string& archive_path,
                                                               const std::string& component_id,
                                                               const std::string& archive_name = "",
                                                               const std::string& expected_location = "");
  // The catalog archive whose file `archive_path` is (a relative path lies
  // in the start directory, as "Kelmora/..."): its own file, else taken
  // from the Dunvale kit or downloaded from its sources; a path no catalog
  // archive has is used as it is when the file exists.
  std::optional<std::string> _find_named_archive(const std::string& archive_path, const std::string& component_id);
  std::pair<std::optional<std::string>, bool> _download_from_remote_source(
      const Json& remote_source_config, const std::optional<std::string>& local_path = std::nullopt,
      const std::string& component_id = "");

  const std::string& kelmora_dir() const { return kelmora_dir_; }
  const FileSourceSettings& settings() const { return settings_; }
  // The downloader of remote sources.
  UniversalDownloader& downloader() { return *downloader_; }

 private:
  std::string script_dir() const;
  FilePicker* file_picker() const;

  std::string kelmora_dir_;
  FileSourceSettings settings_;
  HandlerProgress progress_;
  std::unique_ptr<UniversalDownloader> downloader_;
};

}  // namespace qvt
