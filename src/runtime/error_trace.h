// The detail lines printed under a failure: the error's text and the text of
// each error nested in it, outermost first.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace qvt {

// The text of the error itself ("неизвестная ошибка" for a non-standard one).
std::string error_text(const std::exception_ptr& error);

// One line per error in the chain, each indented by two spaces; the causes
// read "  Причина: <text>".
std::vector<std::string> error_trace_lines(const std::exception_ptr& error);

}  // namespace qvt
