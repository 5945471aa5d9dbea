// SelfUpdater: checks the update sources for a newer build of the program,
// downloads the published executables of every variant installed beside it,
// checks them against the release's signed checksum list, swaps them into
// place and starts the new version.
//
// The check asks every source at once (one worker each) and compares the
// source's version and build time with the running program's. The download
// uses the source named by `selected_source`, so callers restore the chosen
// record (`_restore_source_params`) before `download_and_apply`.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/catalog_json.h"
#include "core/config/sources.h"
#include "core/download/downloader.h"
#include "updater/binary_swap.h"

namespace qvt {

class SelfUpdater;

// The constructor's refusal outside an installed executable.
class SelfUpdaterUnavailable : public std::runtime_error {
 public:
  SelfUpdaterUnavailable() : std::runtime_error("SelfUpdater работает только для бинарника (frozen приложения)") {}
};

// A source refused the SMB login during a download; the caller may ask for
// another login and try again.
class UpdateLoginError : public std::runtime_error {
 public:
  UpdateLoginError() : std::runtime_error("Ошибка авторизации") {}
};

// The result of checking one source.
struct UpdateSourceInfo {
  std::string id;
  std::string name;
  std::string description;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> build_time;
  std::optional<std::uint64_t> file_size;
  std::optional<std::uint64_t> local_size;
  bool needs_update = false;
  std::string update_reason = "none";  // new_version, build_time_diff, older, forced, none
  SelfUpdater* updater = nullptr;      // set when the check of a reachable source ran to its end
  Json source_params = Json::object();
  std::string source_type;
  std::optional<std::string> error;
  std::optional<std::string> error_kind;  // "auth" for a refused login in the parallel check
};

struct UpdateSummary {
  bool has_update = false;
  std::optional<UpdateSourceInfo> best_source;
  std::vector<UpdateSourceInfo> update_sources;
  std::vector<UpdateSourceInfo> available_sources;
  std::vector<UpdateSourceInfo> sources_info;
  std::string reason;  // new_version, build_time_diff, up_to_date, no_available_sources, network_unavailable
  std::string message;
  std::string current_version;
  std::string current_build_time;  // only on the background check's network-gate summary
  std::shared_ptr<SelfUpdater> updater;  // set by the background check
};

// What the updater takes from its surroundings; every unset member is the
// real thing.
struct SelfUpdaterOptions {
  std::optional<std::filesystem::path> current_path;        // /proc/self/exe
  std::optional<std::filesystem::path> install_binary_dir;  // the start directory
  std::function<std::optional<std::string>()> detect_platform;  // detect_astra_version()
  DownloadSettings download_settings;
  const Json* update_sources = nullptr;  // UPDATE_SOURCES_CONFIG
  std::string settings_path;             // the user's source switches; empty: the default file
  std::optional<std::vector<std::string>> program_args;  // this run's arguments after the program name
  SwapFileOps* file_ops = nullptr;
  std::optional<std::string> release_key_pem;  // release_public_key_pem()
};

class SelfUpdater {
 public:
  using Version = std::tuple<int, int, int>;

  // Throws SelfUpdaterUnavailable when the program does not run as its
  // installed executable.
  explicit SelfUpdater(std::string current_version, std::string current_build_time = "",
                       std::optional<std::string> smb_user = std::nullopt,
                       std::optional<std::string> smb_password = std::nullopt, SelfUpdaterOptions options = {});
  SelfUpdater(const SelfUpdater&) = delete;
  SelfUpdater& operator=(const SelfUpdater&) = delete;

  static Version parse_version(const std::string& text);
  static int compare_versions(const std::string& a, const std::string& b);
  static std::optional<std::tm> _parse_build_time(const std::string& text);
  static int compare_build_time(const std::string& a, const std::string& b);

  // Raises SmbLoginError when the source refuses the login.
  UpdateSourceInfo _check_source(const Json& source, std::uint64_t local_size, const std::string& local_version);
  UpdateSummary build_update_summary(const std::vector<UpdateSourceInfo>& infos) const;
  // Fails as a whole (std::runtime_error) only when the local executable's
  // size cannot be read.
  UpdateSummary check_for_updates(const std::function<void(const UpdateSourceInfo&)>& progress_cb = {},
                                  const std::optional<Json>& source_configs = std::nullopt);

  void _restore_source_params(const UpdateSourceInfo* info);
  std::optional<Json> _get_source_config() const;
  std::optional<std::string> _get_source_type() const;
  void _update_gui_status(const std::string& message, const std::string& color = "gray");

  std::string _get_credentials_file_path() const;
  bool _ensure_credentials_file();
  bool _request_credentials_console(const std::string& source_name = "SMB сервер", int attempt = 1,
                                    int max_attempts = 3);

  std::string _remote_filename_for_variant(const std::string& variant) const;
  std::string _remote_source_file_name_for_variant(const std::string& variant) const;
  std::vector<std::string> _variants_present_for_update(const std::filesystem::path& folder) const;
  bool verify_file(const std::filesystem::path& path) const;
  // Raises std::runtime_error with the failed step.
  void _atomic_install_binary(const std::filesystem::path& temp_path, const std::filesystem::path& target);
  // Raises UpdateLoginError when the source refuses the login.
  bool download_and_apply();
  // Why the last download_and_apply returned false, as its log line said it
  // (for example "Обновление отклонено: ..."); empty when no line said why.
  std::string failure_reason() const;
  // Console mode: replaces the process and returns only on failure (raising
  // std::runtime_error). GUI mode: posts close-and-exit to the Tk thread.
  void launch_new_version(const std::filesystem::path& new_path);

  // Fields. Read them while no worker of this updater runs.
  const std::string current_version;
  const std::string current_build_time;
  const bool is_frozen = true;
  const std::filesystem::path current_path;
  const std::string variant_id;
  const std::filesystem::path install_binary_dir;
  std::optional<std::string> smb_user;
  std::optional<std::string> smb_password;
  const std::optional<std::string> platform_suffix;
  const std::string update_filename;
  std::optional<std::string> selected_source;
  UniversalDownloader downloader;

 private:
  struct ChosenRelease {
    std::optional<std::string> version;
    std::optional<std::string> build_time;
    std::string source_type;
    bool forced = false;
  };

  bool apply_locked();
  // Logs why the update failed and keeps it for failure_reason().
  void fail_line(const std::string& line, const char* level = "ERROR") const;
  void refuse(const std::string& why) const;
  // The release's signed checksum list, or nullopt after the refusal line.
  std::optional<struct SignedChecksums> fetch_signed_release(const Json& source);
  std::vector<std::string> own_arguments() const;

  SelfUpdaterOptions options_;
  mutable std::mutex mutex_;  // the fields above and the credentials file
  ChosenRelease chosen_;
  mutable std::string failure_;  // guarded by mutex_
};

// The child environment of the restart: only the listed variables of `env`
// ("NAME=value"), PATH without entries below `runtime_dir` (when given), and
// for a real user other than root the user's HOME, USER, USERNAME, LOGNAME.
// `user` is set to the real user, or left empty when none is found.
std::vector<std::string> restart_environment(const std::vector<std::string>& env, bool as_root, std::string& user,
                                             const std::string& runtime_dir = "");

}  // namespace qvt
