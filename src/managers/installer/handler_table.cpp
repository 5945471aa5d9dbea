/*
 * Builds the lookup table from a component's category string to the object that handles it, so
 * callers choose a handler by data rather than by type; each call makes new shared handler
 * objects, all constructed from the same options.
 */
#include "managers/installer/handler_table.h"

#include <memory>

#include "handlers/wine/application_handler.h"
#include "handlers/system/apt_package_handler.h"
#include "handlers/shortcuts/desktop_shortcut_handler.h"
#include "handlers/system/system_config_handler.h"
#include "handlers/wine/wine_application_handler.h"
#include "handlers/wine/wine_config_handler.h"
#include "handlers/wine/wine_environment_handler.h"
#include "handlers/wine/wine_package_handler.h"
#include "handlers/wine/winetricks_handler.h"

namespace qvt {

ComponentHandlerTable make_component_handler_table(const HandlerOptions& options) {
  ComponentHandlerTable table;
  // The keys are the same strings the installer compares record categories with, such as
  // "winetricks" and "wine_environment", so changing one here alone would separate the table from
  // those comparisons.
  table.add("wine_packages", std::make_shared<WinePackageHandler>(options));
  table.add("wine_environment", std::make_shared<WineEnvironmentHandler>(options));
  table.add("winetricks", std::make_shared<WinetricksHandler>(options));
  table.add("system_config", std::make_shared<SystemConfigHandler>(options));
  table.add("application", std::make_shared<ApplicationHandler>(options));
  table.add("desktop_shortcut", std::make_shared<DesktopShortcutHandler>(options));
  table.add("apt_packages", std::make_shared<AptPackageHandler>(options));
  table.add("wine_application", std::make_shared<WineApplicationHandler>(options));
  table.add("wine_config", std::make_shared<WineConfigHandler>(options));
  return table;
}

}  // namespace qvt
