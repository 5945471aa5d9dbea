// The text of a caught error, for log lines that name what went wrong.
#pragma once

#include <exception>
#include <string>

namespace qvt {

// The error's own text; "неизвестная ошибка" for one that is not a std::exception.
std::string error_text(const std::exception_ptr& error);

}  // namespace qvt
