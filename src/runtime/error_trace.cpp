/*
 * Unwinds an exception chain by rethrowing each link and catching it as std::nested_exception; a
 * link that carries no nested pointer leaves the cause null, which ends the loop.
 */
#include "runtime/error_trace.h"

namespace qvt {

std::vector<std::string> error_trace_lines(const std::exception_ptr& error) {
  std::vector<std::string> lines;
  std::exception_ptr current = error;
  while (current) {
    lines.push_back((lines.empty() ? "  " : "  Причина: ") + error_text(current));
    std::exception_ptr cause;
    try {
      std::rethrow_exception(current);
    } catch (const std::nested_exception& nested) {
      cause = nested.nested_ptr();
    } catch (...) {
    }
    current = cause;
  }
  return lines;
}

}  // namespace qvt
