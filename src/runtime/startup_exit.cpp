/*
 * Ends the process after stopping file logging and flushing both standard streams; an exception
 * from the logger does not prevent the exit.
 */
#include "runtime/startup_exit.h"

#include <cstdio>
#include <cstdlib>

#include "core/log/dual_stream_logger.h"

namespace qvt {

void startup_exit(int code) {
  try {
    if (auto logger = get_global_dual_logger(); logger && logger->is_file_logging_running())
      logger->stop_file_logging(true);
  } catch (...) {
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace qvt
