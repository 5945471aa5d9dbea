// Small Tcl helpers the Programs tab's modules share. Tk thread only; values
// always go in as separate words, never as script text.
#pragma once

#include <charconv>
#include <string>
#include <vector>

#include "gui/tk/tk_bridge.h"
#include "gui/tk/tk_calls.h"

namespace qvt::tab_tcl {

// A proper Tcl list of the items, and the items of a list.
inline std::string list(const std::vector<std::string>& items) {
  std::vector<std::string> words = {"list"};
  words.insert(words.end(), items.begin(), items.end());
  return tk_checked(words);
}

inline int to_int(const std::string& text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

inline std::vector<std::string> items(const std::string& tcl_list) {
  std::vector<std::string> out;
  const int n = to_int(tcl_call({"llength", tcl_list}).value);
  for (int i = 0; i < n; ++i) out.push_back(tcl_call({"lindex", tcl_list, std::to_string(i)}).value);
  return out;
}

}  // namespace qvt::tab_tcl
