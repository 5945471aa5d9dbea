// What the Programs tab's flow tests share: reading the window (logs, stage
// line, row status), ticking rows, answering the confirmation dialog with a
// key, and waiting for a flow's completion. Tk test child only.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/base/state.h"
#include "core/log/dual_stream_logger.h"
#include "core/process/process_state.h"
#include "gui/application/application.h"
#include "gui/tabs/programs/tab.h"
#include "gui/tk/tk_bridge.h"
#include "support/window/app_window.h"
#include "support/window/configure_log.h"
#include "support/files/log_capture.h"
#include "support/window/tk_child.h"
#include "support/window/tk_dialogs.h"

namespace qvt::test {

inline std::string analysis_of(const DualStreamLogger& logger) {
  std::string all;
  for (const auto& line : logger.get_analysis_buffer()) all += line + "\n";
  return all;
}
inline std::string gui_log(Application& app) { return tk_value({app.os_update_tab->log_text, "get", "1.0", "end-1c"}); }
inline std::string wine_stage(Application& app) { return tk_value({app.panel.wine_stage_label, "cget", "-text"}); }
inline std::string wine_stage_colour(Application& app) {
  return tk_value({app.panel.wine_stage_label, "cget", "-foreground"});
}
inline std::string row_status(Application& app, const std::string& cell) {
  return tk_value({app.wine_tab->tree, "set", cell, "status"});
}

// A window with the Programs tab over `dir`, after `load_catalog` has set the
// catalog up; `*root` answers the flows' root check.
struct FlowWindow {
  std::shared_ptr<DualStreamLogger> logger;
  std::shared_ptr<bool> root = std::make_shared<bool>(true);
  std::unique_ptr<Application> app;
  std::string analysis() const { return analysis_of(*logger); }
};
inline FlowWindow open_flow_window(const std::filesystem::path& dir, const std::function<void()>& load_catalog) {
  FlowWindow w;
  w.logger = start_window_logger(dir);
  load_catalog();
  ApplicationOptions options = window_options_in(dir);
  options.hooks.tab_builders[TAB_WINE] = [](Application& app) { create_wine_tab(app); };
  options.is_root = [root = w.root] { return *root; };
  w.app = std::make_unique<Application>(std::move(options));
  return w;
}

// Builds another catalog under a running window once the window's background
// availability pass (it reads the catalog) has ended. The program builds its
// catalog once, before the window; only a test swaps it under a running one.
inline void swap_catalog(Application& app, const std::function<void()>& build_catalog) {
  pump_until([&] { return !app.wine_tab->downloads.local_pass_running; });
  build_catalog();
}

// Unticks every row, then ticks `cells`.
inline void tick_only(Application& app, const std::vector<std::string>& cells) {
  for (auto& [item, on] : app.wine_tab->wine_checkboxes) _set_component_checkbox(*app.wine_tab, item, false);
  for (const auto& cell : cells) _set_component_checkbox(*app.wine_tab, cell, true);
}

// Answers the next confirmation dialog (Return or Escape once its OK button
// has the focus) and keeps its title and summary; stops looking once `done` is set.
struct ConfirmAnswer {
  std::string title, summary = "<no dialog>";
  bool done = false;
};
inline std::shared_ptr<ConfirmAnswer> answer_confirmation(bool yes) {
  auto answer = std::make_shared<ConfirmAnswer>();
  when([answer] { return answer->done || !mapped_toplevel(".wine_confirm").empty(); },
       [answer, yes] {
         if (answer->done) return;
         answer->done = true;
         const std::string top = mapped_toplevel(".wine_confirm");
         answer->title = tk_value({"wm", "title", top});
         answer->summary = tk_value({top + ".buttons.summary", "cget", "-text"});
         const std::string ok = top + ".buttons.ok";
         when(focus_on(ok), [ok, yes] { press(ok, yes ? "Return" : "Escape"); });
       });
  return answer;
}

// Handles events one at a time until `done`, noting each new value `read`
// gives (a row's status, the stage line), so no passing state is missed.
inline std::vector<std::string> values_until(const std::function<std::string()>& read,
                                             const std::function<bool()>& done) {
  std::vector<std::string> values = {read()};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // only a hung test gets there
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    const bool handled = ui_do_one_event(false);
    const std::string now = read();
    if (now != values.back()) values.push_back(now);
    if (!handled) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return values;
}

// The stage line and its colour, as "<text> (<colour>)".
inline std::string wine_stage_shown(Application& app) { return wine_stage(app) + " (" + wine_stage_colour(app) + ")"; }

// Handles events until the window is idle again and the execution log (which
// each confirmed request clears) holds the completion's `line`. `stages` gets
// every stage line shown meanwhile: the bottom panel's own report may write
// the line again right after the completion.
//
// Every configure of the stage line is recorded as it happens (its widget
// command is wrapped meanwhile): on a busy machine one turn of the event loop
// can run both the completion and the panel's own report, so sampling between
// turns alone would miss the completion's line.
inline bool wait_completion(Application& app, const std::string& line, std::vector<std::string>* stages = nullptr) {
  auto done = [&] { return get_process_state() == ProcessState::idle && count_of(gui_log(app), line) >= 1; };
  std::vector<std::string> seen;
  {
    ConfigureLog configures(app.panel.wine_stage_label, "[$w cget -text] ([$w cget -foreground])");
    seen = values_until([&] { return wine_stage_shown(app); }, done);
    for (auto& value : configures.values()) seen.push_back(std::move(value));
  }
  if (stages) *stages = seen;
  return done();
}

inline bool was_shown(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace qvt::test
