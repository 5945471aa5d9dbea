// The handler of Wine settings (`wine_config`). Only the DLL toggle
// (`dxvk_toggle`) does work: listed DLLs of a prefix are switched off by a
// rename, with a dated backup folder in the prefix root, and back on from the
// newest backup of the same stem. Wine's own builds of those DLLs are no DXVK
// and are left alone (utils/components/wine_builtin_dll.h). The other operation types are known names
// that fail. The handler registers its installed test as the one the shared
// status check uses for this category.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "core/base/component_tag.h"
#include "core/base/constants.h"
#include "handlers/component_handler.h"

namespace qvt {

// DXVK_MIN_SIZE (core/base/constants.h): the smallest DXVK archive taken as whole.

class WineConfigHandler : public ComponentHandler {
 public:
  // `now` names the backup folders (local time); time() when empty.
  explicit WineConfigHandler(HandlerOptions options = {}, std::function<std::time_t()> now = {});
  ~WineConfigHandler() override;

  std::string get_category() const override { return "wine_config"; }
  bool install(const std::string& component_id, const Json& config) override;
  bool uninstall(const std::string& component_id, const Json& config) override;
  bool check_status(const std::string& component_id, const Json& config) override;
  // Every tag goes straight to the status manager; nothing without one.
  void _update_status(const std::string& component_id, ComponentTag status) override;

 private:
  // Run in the handler's frame: nothing where they end on an error (the frame sets its status).
  std::optional<bool> dispatch(const std::string& component_id, const Json& config, bool installing);
  std::optional<bool> switch_off(const std::string& component_id, const Json& config);
  std::optional<bool> switch_on(const std::string& component_id, const Json& config);

  std::function<std::time_t()> now_;
};

}  // namespace qvt
