// The window's two Wine queries: the default prefix from the catalog, with its
// two failures, and the running Wine processes with their memory.
#include "gui/tabs/programs/queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/config/catalog.h"
#include "core/process/child_process.h"
#include "core/process/proc_info.h"
#include "gui/application/application.h"
#include "support/window/app_window.h"
#include "support/files/scoped_env.h"
#include "support/files/temp_dir.h"
#include "support/window/tk_child.h"
#include "support/process/wait.h"
#include "support/window/wine_flow_window.h"
#include "support/window/xvfb.h"
#include "core/platform/real_user.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using test::ChildChecks;

// The window lives in a child process: checks made inside the lambda go to ChildChecks, and the
// parent test judges only the exit code, printing the collected output when it is not 0.
TEST(WineQueries, DefaultPrefixAndRunningWineProcesses) {
  QVT_XVFB_OR_SKIP(display);
  test::TempDir dir;
  // A program named wine: the copy of sleep keeps that name in /proc.
  fs::create_directories(dir.path() / "bin");
  fs::copy_file("/bin/sleep", dir.path() / "bin/wine");
  auto result = test::with_window("full", [&](ChildChecks& checks) {
    test::start_window_logger(dir.path());
    Application app(test::window_options_in(dir.path()));

    // Shares the category wine_environment with the wanted record but has another id and a usable
    // path. A lookup by category would return /opt/other where the first two cases expect an
    // error.
    const Json other = {{"id", "other_prefix"}, {"category", "wine_environment"}, {"wineprefix_path", "/opt/other"}};
    struct Case {
      const char* what;
      Json components;
      std::string want;  // the path, or the error's text
    };
    const Case cases[] = {
        {"no record, whatever other prefixes exist", Json::array({other}),
         "Конфигурация tovrix_wineprefix отсутствует в COMPONENTS_CONFIG, невозможно определить WINEPREFIX. "
         "Фолбэк на ~/.wine-pellitor отключён."},
        {"a record without a path", Json::array({other, {{"id", "tovrix_wineprefix"}, {"category", "wine_environment"}}}),
         "В конфигурации tovrix_wineprefix не задан wineprefix_path. Задайте wineprefix_path в config."},
        {"the path for the real user",
         Json::array({{{"id", "tovrix_wineprefix"}, {"category", "wine_environment"}, {"wineprefix_path", "~/.wine-tovrix"}}}),
         get_real_user_home() + "/.wine-tovrix"},
    };
    for (const auto& c : cases) {
      // One Application serves all cases, so each answer has to come from the catalog as it stands
      // at the call, not from a value kept since the window started.
      test::swap_catalog(app, [&] {
        build_catalog_tables(Json{{"components", c.components}, {"archives", Json::array()}}, std::nullopt);
      });
      std::string got;
      // Both outcomes land in the same string, so a path returned where an error is expected fails
      // the comparison, and so does the reverse.
      try {
        got = _get_wineprefix(app);
      } catch (const std::runtime_error& e) {
        got = e.what();
      }
      checks.expect(got == c.want, std::string(c.what) + ": " + got);
    }

    std::string error;
    auto wine = ChildProcess::start({(dir.path() / "bin/wine").string(), "300"}, {}, &error);
    // Leaves only the lambda. The optional is empty when the start failed, and the lines below
    // dereference it.
    if (!checks.expect(wine.has_value(), error)) return;
    // Until exec has happened the new process does not yet carry the name wine, so listing
    // processes earlier could miss it.
    checks.expect(test::wait_for_exec(wine->pid(), "wine"), "wine runs");
    const auto processes = _get_wine_processes(app);
    // Matched by pid, since the machine may be running Wine processes of its own.
    auto found = std::find_if(processes.begin(), processes.end(), [&](const auto& p) { return p.pid == wine->pid(); });
    checks.expect(found != processes.end(), "the wine process is listed");
    if (found != processes.end()) {
      const auto stat = read_proc_stat(wine->pid());
      // Bytes to MB by 1024 * 1024: 2097152 bytes give 2.0. The fallback -1 makes the check below
      // fail, because a positive memory_mb is then more than 1.0 away.
      const double rss_mb = stat ? static_cast<double>(stat->rss_bytes) / 1048576.0 : -1;
      checks.expect(found->name == "wine", "name: " + found->name);
      // The two readings are taken at different moments, hence a tolerance of 1 MB instead of
      // equality.
      checks.expect(found->memory_mb > 0 && std::abs(found->memory_mb - rss_mb) < 1.0,
                    "memory in MB: " + std::to_string(found->memory_mb) + " against " + std::to_string(rss_mb));
    }
    // Ends the sleep long before its 300 seconds run out.
    wine->kill_process_tree(std::chrono::milliseconds(0));
  });
  EXPECT_EQ(result.exit_code, 0) << result.all();
}

}  // namespace
}  // namespace qvt
