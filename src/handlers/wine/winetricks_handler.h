// The handler of winetricks verbs (`winetricks`): the verb's files go into
// the winetricks cache, the verb runs in the main prefix through the
// WinetricksManager, and removal deletes what the record's check paths name
// (never a shared Windows folder, never through a link).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "handlers/component_handler.h"
#include "handlers/wine/winetricks_manager.h"

namespace qvt {

class WinetricksHandler : public ComponentHandler {
 public:
  explicit WinetricksHandler(HandlerOptions options = {}, WinetricksTimings timings = {});
  ~WinetricksHandler() override;

  std::string get_category() const override { return "winetricks"; }
  bool install(const std::string& component_id, const Json& config) override;
  bool uninstall(const std::string& component_id, const Json& config) override;
  bool check_status(const std::string& component_id, const Json& config) override;

  // The Wine executable of the nearest qualifying ancestor; nothing when none.
  std::optional<std::string> _get_wine_path_from_dependencies(const std::string& component_id) const;
  WinetricksManager& _get_winetricks_manager();

  // Whether `text` names `verb` as a whole word.
  static bool names_verb(const std::string& text, const std::string& verb);

 private:
  // The steps of the install and of the removal run in the handler's frame:
  // nothing where they end on an error (the frame sets its status).
  std::optional<bool> install_steps(const std::string& component_id, const Json& config, const std::string& name,
                                    const std::string& verb);
  // `existing`: the check paths found, each with its resolved path.
  std::optional<bool> uninstall_steps(const std::string& component_id, const Json& config, const std::string& name,
                                      const std::vector<std::pair<std::string, std::string>>& existing);
  void log_cache_check(const std::string& component_id, const Json& config, const std::string& verb);
  std::string resolve_check_path(const std::string& path) const;

  WinetricksTimings timings_;
  std::function<void(const std::string&)> callback_;
  std::unique_ptr<WinetricksManager> manager_;
};

}  // namespace qvt
