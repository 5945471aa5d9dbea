// Setting the process state: the state slots, the progress manager's pause, and
// the reactive-button pass that enables and disables the window's buttons and
// tree clicks by state. The cancel flag is not touched here.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/state.h"
#include "core/progress/progress_view.h"

namespace qvt {

// The window's button registry: buttons blocked while any process runs, and
// buttons enabled only in the states their rule lists.
struct ReactiveButtonRule {
  std::vector<ProcessState> enabled_states;
};
struct ReactiveButtonRegistry {
  std::vector<std::string> blocked_on_any_process;
  std::vector<std::pair<std::string, ReactiveButtonRule>> special_rules;
};

// What the pass needs of the window. Called on the UI thread only.
class ReactiveButtonHost {
 public:
  virtual ~ReactiveButtonHost() = default;
  // The window's registry; nothing when it has none (the fixed list applies).
  virtual std::optional<ReactiveButtonRegistry> reactive_buttons() const = 0;
  virtual bool has_button(const std::string& name) const = 0;
  // Sets the state, greying a disabled button and restoring its colour later.
  virtual void set_button_state_with_color(const std::string& name, bool enabled) = 0;
  // The Programs tab's install, uninstall and reinstall buttons from its selection.
  virtual void update_wine_buttons() = 0;
  // Binds (true) or unbinds (false) the clicks of the Programs and repositories trees.
  virtual void set_tree_clicks(bool enabled) = 0;
};

// Used when the window has no registry.
extern const ReactiveButtonRegistry FALLBACK_REACTIVE_BUTTONS;

// The window registers itself here; nullptrs when it closes.
void set_reactive_button_host(std::shared_ptr<ReactiveButtonHost> host, std::shared_ptr<UiScheduler> scheduler);

// Any thread. Writes the state and the paused flag, pauses or resumes the
// progress manager's timing with them, and runs the button pass for this state
// on the UI thread: at once there, else posted. Passes run in the order of the
// changes; one overtaken by a later change's pass is skipped.
void set_process_state(ProcessState state, bool paused = false);

// The reactive-button pass for the current state; UI thread. Does nothing without a window.
void update_buttons_state();

}  // namespace qvt
