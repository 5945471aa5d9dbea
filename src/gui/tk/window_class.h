// The class of every window of the program (WM_CLASS, what task bars and
// window lists show) is the program's name: the main window gets it when Tk
// starts (tk_init), each dialog and viewer when it is created here.
#pragma once

#include <string>
#include <vector>

#include "core/base/identity.h"

namespace qvt {

// The words that create the top-level window `path` in the program's class.
inline std::vector<std::string> toplevel_words(const std::string& path) {
  return {"toplevel", path, "-class", APP_NAME};
}

}  // namespace qvt
