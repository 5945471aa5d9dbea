// Switching a classic Tk button between normal and disabled so that a disabled
// one also looks it: grey while disabled, its own colour back when enabled.
// The colour a button had when it was first disabled is remembered for the
// button's lifetime (forgotten when the widget is destroyed), so repainting an
// enabled button does not change what later enablings restore. Tk thread only.
#pragma once

#include <string>

namespace qvt {

inline constexpr const char* DISABLED_BUTTON_BACKGROUND = "#C0C0C0";

// `state`: "normal" or "disabled" (any case; only "DISABLED" upper-cased
// disables). When the colour cannot be read or set (a themed button), at
// least the state is applied. Never throws.
void set_button_state_with_color(const std::string& button, const std::string& state,
                                 const std::string& disabled_bg = DISABLED_BUTTON_BACKGROUND);

}  // namespace qvt
