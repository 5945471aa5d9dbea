// Component download over sources: turns a catalog RemoteSourceRecord (a file
// name and folder, without a place to fetch it from) into an ordered list of
// download sources, tries them over one or more attempts and returns the path of
// a verified file. Also the single-file fetch from one update source for the
// self-updater, and the URL and login rules shared with the probes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/catalog_json.h"
#include "core/transfer/download_types.h"

namespace qvt {

class UniversalDownloader;
class CredentialLookup;

// Source id -> ticked; an id missing from the map counts as enabled.
using EnabledSources = std::map<std::string, bool>;

// What download_component reaches beyond the downloader; empty means the real one.
struct ComponentDownloadHooks {
  std::function<CredentialLookup*()> credential_store;  // the process-wide store
  std::function<void()> sleep_one_second;                 // one step of the pause between attempts
  std::function<std::filesystem::path()> kelmora_dir;     // base of a relative local_path
  const Json* global_sources = nullptr;                    // COMPONENT_SOURCES_CONFIG
};

struct ComponentDownloadOptions {
  std::string component_id;  // only for messages
  // The destination as given: not rendered, not tested, not joined.
  std::optional<std::filesystem::path> local_path;
  bool force_redownload = false;
  // Replaces the downloader's own progress manager for every transfer of the call.
  ProgressManagerRef progress_manager;
  std::optional<EnabledSources> enabled_sources;
  // Lets SmbLoginError (with source_url and source_name) leave the call.
  bool interactive_auth = false;
  ComponentDownloadHooks hooks;
};

struct ComponentDownloadResult {
  std::optional<std::filesystem::path> path;
  bool ok = false;
};

// (path, true) for a verified file at the destination, else (nothing, false).
// Raises only SmbLoginError, and only with interactive_auth.
ComponentDownloadResult download_component(UniversalDownloader& downloader, const Json& remote_source_config,
                                           const ComponentDownloadOptions& options = {});

struct CollectSourcesOptions {
  // One log line per source left out and why. The availability column asks
  // for the same list many times a minute and leaves them out.
  bool log_left_out = true;
};

// The sources a record is tried from, in order (custom ones, then global ones,
// sorted by priority unless the record lists `sources`). A source's `enabled`
// counts by its truth: absent is on, a present false, null, 0 or "" is off.
std::vector<Json> collect_component_sources(const Json& remote_source_config,
                                            const std::optional<EnabledSources>& enabled_sources,
                                            const Json& global_sources, const CollectSourcesOptions& options = {});

// URL of `file_name` below `folder_path` on a source (both rendered); nothing
// when the source lacks a required value or has another type.
std::optional<std::string> build_url_from_source(const Json& source_config, const std::string& folder_path,
                                                 const std::string& file_name);

// The non-empty username, password and domain of the source's params.
DownloadAuth get_auth_from_source(const Json& source_config);

// First record of COMPONENT_SOURCES_CONFIG with this id, or nullptr.
const Json* _find_source_in_component_config(const std::string& source_id);

struct SourceFetchResult {
  bool ok = false;
  std::string text;  // the destination, or the failure message
};

// One named file from one update source. Never raises. With `expected_sha256`
// the unfinished file is checked before it takes the destination's name; a
// mismatch leaves the destination untouched and the text starts with
// "Проверка целостности не пройдена".
SourceFetchResult download_from_source_config(UniversalDownloader& downloader, const Json& source_config,
                                              const std::string& file_name,
                                              const std::filesystem::path& local_path,
                                              const std::optional<std::string>& smb_user = std::nullopt,
                                              const std::optional<std::string>& smb_password = std::nullopt,
                                              const std::string& expected_sha256 = "");

// The git-raw URL with its cache-busting query: "{raw_url}/{branch}/{file}?t={ms}&r={1000..9999}".
std::string build_git_raw_url(const Json& source_config, const std::string& file_name);

}  // namespace qvt
