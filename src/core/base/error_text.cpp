/*
 * Recovers an exception's text by rethrowing the held pointer, which must not be null, and
 * catching it.
 */
#include "core/base/error_text.h"

namespace qvt {

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "неизвестная ошибка";
  }
}

}  // namespace qvt
