#include "gui/tabs/packages/tab.h"

#include <stdexcept>

#include "gui/application.h"
#include "gui/tabs/packages/update_table.h"
#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"

namespace qvt {
namespace {


}  // namespace

void create_packages_tab(Application& app) {
  const std::string frame = app.frame_of(TAB_PACKAGES);
  app.packages_notebook = frame + ".packages_notebook";
  tk_checked({"ttk::notebook", app.packages_notebook});
  tk_checked({"pack", app.packages_notebook, "-fill", "both", "-expand", "1", "-padx", "5", "-pady", "5"});

  struct SubTab {
    const char* name;
    const char* caption;
    std::string Application::*frame;
    std::function<void(Application&)> build;
  };
  const SubTab tabs[] = {
      {"installed_packages_frame", "Установленные", &Application::installed_packages_frame,
       app.hooks().create_installed_packages_subtab},
      {"available_packages_frame", "Доступные", &Application::available_packages_frame,
       app.hooks().create_available_packages_subtab},
      {"update_process_frame", "Процесс обновления", &Application::update_process_frame, create_update_process_subtab},
  };
  for (const auto& tab : tabs) {
    app.*tab.frame = app.packages_notebook + "." + tab.name;
    tk_checked({"ttk::frame", app.*tab.frame});
    tk_checked({app.packages_notebook, "add", app.*tab.frame, "-text", tab.caption});
    if (tab.build) tab.build(app);
  }
  const std::string changed = app.add_callback([&app](const std::vector<std::string>&) {
    if (app.hooks().on_packages_tab_changed) app.hooks().on_packages_tab_changed(app);
  });
  tk_checked({"bind", app.packages_notebook, "<<NotebookTabChanged>>", changed});
  app._installed_loaded = false;
  app._available_loaded = false;
}

}  // namespace qvt
