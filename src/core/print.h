// The print channel: every message of the program passes through here.
#pragma once

#include <string>
#include <string_view>

namespace qvt {

struct PrintOptions {
  std::string stream = "analysis";  // "analysis" or "raw"
  std::string level = "INFO";       // INFO, WARNING, ERROR or DEBUG; nothing is filtered
  bool gui_log = false;             // also show the message in the small GUI log
};

void universal_print(std::string_view message, const PrintOptions& options = {});

// Shorthands for the common levels on the analysis stream.
inline void log_info(std::string_view m) { universal_print(m, {"analysis", "INFO", false}); }
inline void log_warning(std::string_view m) { universal_print(m, {"analysis", "WARNING", false}); }
inline void log_error(std::string_view m) { universal_print(m, {"analysis", "ERROR", false}); }
inline void log_debug(std::string_view m) { universal_print(m, {"analysis", "DEBUG", false}); }

}  // namespace qvt
