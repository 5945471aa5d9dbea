// The handler of Wine prefixes (`wine_environment`): a prefix is made with
// `wineboot --init` as the real user and removed together with the user's
// Wine and winetricks caches; a made prefix can be packed into a prefix image
// (prefix_image.h does the packing and checking).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/process/child_process.h"
#include "handlers/component_handler.h"

namespace qvt {

// A wineboot run that ran out of time and was not resolved by the operator.
class WinebootTimeout : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits and pauses of the handler; tests shorten or replace them.
struct WineEnvironmentTimings {
  std::chrono::milliseconds wineboot_base{std::chrono::minutes(3)};
  std::chrono::milliseconds wineboot_extended{std::chrono::minutes(5)};
  // How long the wineserver of a new prefix may take to write its registry.
  std::chrono::milliseconds wineserver_wait{std::chrono::minutes(1)};
  // Where the wineboot limits are measured; the steady clock when empty.
  ChildClock now;
  // Every fixed pause (after ending Wine by force, before packing, between
  // syncs); a real sleep when empty.
  std::function<void(std::chrono::milliseconds)> sleep;
};

class WineEnvironmentHandler : public ComponentHandler {
 public:
  explicit WineEnvironmentHandler(HandlerOptions options = {}, WineEnvironmentTimings timings = {});

  std::string get_category() const override { return "wine_environment"; }
  bool install(const std::string& component_id, const Json& config) override;
  bool uninstall(const std::string& component_id, const Json& config) override;
  bool check_status(const std::string& component_id, const Json& config) override;

  // Runs wineboot (argv, with `env` added to the program's environment, or
  // through su when `real_user` is given) with the base limit; on a time-out
  // the operator is asked. Throws WinebootTimeout, or the failure to ask.
  ChildRun _run_wineboot_with_timeout(const std::vector<std::string>& argv,
                                      const std::optional<std::vector<std::string>>& env,
                                      const std::optional<std::string>& real_user, const std::string& component_name);

  // Packs the component's prefix into a prefix image; its absolute path, or
  // nothing. `clean_temp` leaves .log, .tmp and .bak files and the recycle
  // bins out of the image (the live prefix keeps them); `clean_cache` is
  // accepted and not used.
  std::optional<std::string> create_wineprefix_template(const std::string& component_id, const Json& config,
                                                        const std::string& archive_name = "",
                                                        const std::string& output_dir = "", bool clean_temp = true,
                                                        bool clean_cache = false);

  // The gzip level of the next image (0: a plain tar under the same name).
  std::atomic<int> _current_compression_level{6};

  // The eight lines wineboot runs as the real user, every value quoted.
  static std::string wineboot_command_text(const std::string& prefix, const std::string& bin_dir,
                                           const std::string& wineboot);

 private:
  ChildRun run_wineboot_once(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env,
                             std::chrono::milliseconds limit);
  void pause(std::chrono::milliseconds duration) const;
  // The steps of the install and of the removal run in the handler's frame:
  // nothing where they end on an error (the frame sets its status).
  std::optional<bool> install_steps(const std::string& component_id, const Json& config);
  std::optional<bool> uninstall_steps(const std::string& component_id, const Json& config, const std::string& name);
  void stop_running_wine();
  void prepare_caches(const Json& config, const std::string& wine_source);
  void wait_for_wineserver(const std::string& bin_dir, const std::optional<std::string>& user);
  // False (with the error lines) when the prefix could not be made.
  bool init_prefix(const std::string& component_id, const Json& config, const std::string& wine_source);

  WineEnvironmentTimings timings_;
  // The bin folder of the wineboot being run; its wineserver is stopped after a time-out.
  std::string wineboot_bin_dir_;
};

// Wine's per-user server folder /tmp/.wine-<uid>: set to 0700 only when it is
// a real folder owned by `uid` (no link is followed); removed, a link as a link.
void restrict_wine_server_dir(uid_t uid, const std::string& tmp_dir = "/tmp");
bool remove_wine_server_dir(uid_t uid, const std::string& tmp_dir = "/tmp");

}  // namespace qvt
