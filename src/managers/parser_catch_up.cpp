#include "managers/parser_catch_up.h"

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include "core/log/print.h"
#include "managers/installer/installer_gui_host.h"
#include "managers/system_updater.h"

namespace qvt {
namespace {

// One slice of a worker's catch-up on the Tk thread.
constexpr auto SLICE = std::chrono::milliseconds(30);
// Only a window that is closing leaves a posted call unrun.
constexpr double WAIT_LIMIT_SECONDS = 60;

}  // namespace

bool parse_pending_output(SystemUpdateParser& parser, std::chrono::steady_clock::duration budget) {
  const auto end = std::chrono::steady_clock::now() + budget;
  while (true) {
    // A block that advanced the read position by less than a full block took
    // every line there was (dropped lines only make the step longer).
    const auto before = parser._last_processed_buffer_index();
    parser.parse_from_buffer();
    if (parser._last_processed_buffer_index() - before < SystemUpdateParser::LINES_PER_POLL) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

void wait_for_parser(SystemUpdater& updater, std::optional<int> ended_command) {
  auto* host = dynamic_cast<InstallerGuiHost*>(updater.gui_instance());
  if (host == nullptr) return;
  SystemUpdateParser& parser = updater.system_update_parser();
  try {
    // Shared: a slice that outlives the wait may still run.
    auto caught_up = std::make_shared<std::atomic<bool>>(false);
    while (!*caught_up)
      host->run_on_ui_thread([&parser, caught_up] { *caught_up = parse_pending_output(parser, SLICE); },
                             WAIT_LIMIT_SECONDS);
    if (ended_command)
      host->run_on_ui_thread([&parser, code = *ended_command] { parser.command_ended(code); }, WAIT_LIMIT_SECONDS);
    // Posted calls run in order: this one runs after the parser's reports.
    host->run_on_ui_thread([] {}, WAIT_LIMIT_SECONDS);
  } catch (const std::exception& e) {
    log_warning(std::string("[SYSTEM_UPDATER] Не удалось дождаться разбора вывода apt: ") + e.what());
  }
}

}  // namespace qvt
