#include "gui/widgets/button_state.h"

#include <map>

#include "gui/tk/tk_bridge.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// Button path -> background taken on its first disabling. Tk thread only.
std::map<std::string, std::string>& remembered() {
  static auto* colours = new std::map<std::string, std::string>;
  return *colours;
}

// Forgets the colour when the button goes, so a new widget at the same path starts afresh.
void forget_on_destroy(const std::string& button) {
  std::string name = tcl_register_callback([button](const std::vector<std::string>& args) {
    if (!args.empty() && args[0] != button) return;  // a child's Destroy
    remembered().erase(button);
  });
  if (name.empty()) return;
  // The command name is ours; the widget's path is passed back as %W by Tk.
  tcl_call({"bind", button, "<Destroy>", "+" + name + " %W"});
}

// Sets one option only when it differs: every configure of a button measures
// its caption again, a round trip to the X server each, and the button passes
// of the window run on every row change of an operation.
void configure_if_changed(const std::string& button, const char* option, const std::string& value) {
  TclResult current = tcl_call({button, "cget", option});
  if (current.ok && current.value == value) return;
  tcl_call({button, "configure", option, value});
}

}  // namespace

void set_button_state_with_color(const std::string& button, const std::string& state, const std::string& disabled_bg) {
  const bool disable = to_upper_ascii(state) == "DISABLED";
  const std::string tk_state = disable ? "disabled" : "normal";
  configure_if_changed(button, "-state", tk_state);
  auto& colours = remembered();
  if (disable) {
    if (!colours.contains(button)) {
      TclResult current = tcl_call({button, "cget", "-background"});
      if (!current.ok) return;  // a themed button has no background of its own
      colours[button] = current.value;
      forget_on_destroy(button);
    }
    configure_if_changed(button, "-background", disabled_bg);
  } else if (auto it = colours.find(button); it != colours.end()) {
    configure_if_changed(button, "-background", it->second);
  }
}

}  // namespace qvt
