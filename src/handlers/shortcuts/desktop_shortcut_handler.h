// The handler of desktop shortcuts (`desktop_shortcut`): link and launcher
// files in the real user's active desktop folder (desktop_entry.h gives the
// format), icons from shortcut_icons.h, and the program's own launchers
// (`application_shortcut`), one per executable present beside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "handlers/component_handler.h"

namespace qvt {

// What `_install_desktop_shortcut` writes for a record; the form is "Link"
// or "Application". `error` is the log line of a record that cannot be
// written.
struct ShortcutPlan {
  std::string form;
  std::string file_name;
  std::string name;
  std::string target;       // Link: URL=
  std::string exec;         // Application: Exec=
  std::string working_dir;  // Application: Path=
  std::string icon_source;  // the program file an icon may come from
  std::string error;
};

class DesktopShortcutHandler : public ComponentHandler {
 public:
  explicit DesktopShortcutHandler(HandlerOptions options = {});

  std::string get_category() const override { return "desktop_shortcut"; }
  bool install(const std::string& component_id, const Json& config) override;
  bool uninstall(const std::string& component_id, const Json& config) override;
  bool check_status(const std::string& component_id, const Json& config) override;

  std::vector<Json> _get_application_shortcut_variants(const Json& config) const;
  bool _check_application_shortcuts_status(const Json& config) const;
  bool _install_application_shortcuts(const std::string& component_id, const Json& config);
  bool _install_desktop_shortcut(const std::string& component_id, const Json& config);
  bool _uninstall_desktop_shortcut(const std::string& component_id, const Json& config);

  // The form, target or command of a record (no file is written).
  ShortcutPlan plan_shortcut(const std::string& component_id, const Json& config);
  // The file name a record's `path` gives: its last component.
  static std::string shortcut_file_name(const std::string& path);
};

}  // namespace qvt
