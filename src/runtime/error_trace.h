// The detail lines printed under a failure: the error's text and the text of
// each error nested in it, outermost first.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "core/base/error_text.h"

namespace qvt {

// One line per error in the chain, each indented by two spaces; the causes
// read "  Причина: <text>".
std::vector<std::string> error_trace_lines(const std::exception_ptr& error);

}  // namespace qvt
