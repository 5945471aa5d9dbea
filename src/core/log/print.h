// The print channel: every message of the program passes through here.
// It picks the stream, prefixes the level, hands the line to the log (which adds
// the time), echoes the bare text to the console while there is no window, and on
// request also shows the message in the window's small execution log.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include "core/base/slots.h"

namespace qvt {

class DualStreamLogger;

struct PrintOptions {
  std::string stream = "analysis";  // "raw" selects RAW; any other value ANALYSIS
  std::string level = "INFO";       // INFO, WARNING, ERROR or DEBUG; nothing is filtered
  bool gui_log = false;             // also show the message in the small GUI log
};

void universal_print(std::string_view message, const PrintOptions& options = {});
// Messages that arrive together (a block of a child's output), each printed as
// universal_print would: the log takes them as one block with one time stamp,
// and the console echo is flushed once.
void universal_print_lines(std::span<const std::string_view> messages, const PrintOptions& options = {});

// Shorthands for the common levels on the analysis stream.
inline void log_info(std::string_view m) { universal_print(m, {"analysis", "INFO", false}); }
inline void log_warning(std::string_view m) { universal_print(m, {"analysis", "WARNING", false}); }
inline void log_error(std::string_view m) { universal_print(m, {"analysis", "ERROR", false}); }
inline void log_debug(std::string_view m) { universal_print(m, {"analysis", "DEBUG", false}); }
// The same on the analysis stream that also show in the small GUI log.
inline void gui_line(std::string_view m, const char* level = "INFO") { universal_print(m, {"analysis", level, true}); }
inline void gui_info(std::string_view m) { gui_line(m, "INFO"); }
inline void gui_warning(std::string_view m) { gui_line(m, "WARNING"); }
inline void gui_error(std::string_view m) { gui_line(m, "ERROR"); }
// Print options of those lines, for callers that pass them along.
inline const PrintOptions GUI_INFO{"analysis", "INFO", true};
inline const PrintOptions GUI_WARNING{"analysis", "WARNING", true};
inline const PrintOptions GUI_ERROR{"analysis", "ERROR", true};

// What the channel needs of the window. The application object implements it
// beside GuiInstance (core/base/slots.h); the channel finds it through the GUI
// instance slot, so console mode (no instance) simply has none. Called from any thread.
class PrintGuiTarget {
 public:
  virtual ~PrintGuiTarget() = default;
  // The logger the window's process runner carries, preferred over the process-wide one; may be empty.
  virtual std::shared_ptr<DualStreamLogger> dual_logger() = 0;
  // Shows one bare message in the small execution log (the window's runner callback).
  virtual void gui_log(std::string_view message) = 0;
};

// Makes the channel the print of the whole process: std::cout and std::cerr then feed
// it line by line (both to ANALYSIS, level INFO). The console the channel echoes to is
// taken once, by the first call, so the echo still reaches the real terminal.
void init_print_override();

}  // namespace qvt
