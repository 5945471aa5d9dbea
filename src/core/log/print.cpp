#include "core/log/print.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <span>
#include <streambuf>
#include <vector>

#include "core/base/slots.h"
#include "core/log/dual_stream_logger.h"
#include "core/log/log_line.h"

namespace qvt {
namespace {

struct ChannelState {
  std::mutex mutex;
  FILE* console = nullptr;  // taken by init_print_override; stdout before that
};
// Never destroyed: threads may print while the process exits.
ChannelState& state() {
  static ChannelState* s = new ChannelState;
  return *s;
}

// Each text as a line of its own, "[<level>] " before those without it when a
// level is given; flushed once at the end.
void echo_lines(std::span<const std::string_view> texts, std::string_view level = {}) {
  FILE* out;
  {
    std::lock_guard lock(state().mutex);
    out = state().console != nullptr ? state().console : stdout;
  }
  // One lock of our own keeps lines whole between threads; stdio's own file
  // lock is invisible to the thread checker, so it is not relied on here.
  static std::mutex* echo_mutex = new std::mutex;
  std::lock_guard lock(*echo_mutex);
  const std::string tag = level.empty() ? std::string() : LogLine::with_level(level, {});
  for (const auto& text : texts) {
    if (!tag.empty() && !LogLine::has_level(text, level)) std::fwrite(tag.data(), 1, tag.size(), out);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fputc('\n', out);
  }
  std::fflush(out);
}

void echo(std::string_view text) {
  const std::string_view one[] = {text};
  echo_lines(one);
}

// Collects what is written to a standard stream and prints it through the channel
// line by line. The lock is never held while printing.
class ChannelStreambuf : public std::streambuf {
 protected:
  int overflow(int ch) override {
    if (ch == traits_type::eof()) return 0;
    const char c = static_cast<char>(ch);
    xsputn(&c, 1);
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::vector<std::string> done;
    {
      std::lock_guard lock(mutex_);
      for (std::streamsize i = 0; i < n; ++i) {
        if (s[i] == '\n') {
          done.push_back(std::move(pending_));
          pending_.clear();
        } else {
          pending_ += s[i];
        }
      }
    }
    for (const auto& line : done) universal_print(line);
    return n;
  }
  int sync() override {
    std::string line;
    {
      std::lock_guard lock(mutex_);
      line.swap(pending_);
    }
    if (!line.empty()) universal_print(line);
    return 0;
  }

 private:
  std::mutex mutex_;
  std::string pending_;
};

// The window's logger when it has one, else the process-wide one.
std::shared_ptr<DualStreamLogger> logger_for(PrintGuiTarget* gui) {
  std::shared_ptr<DualStreamLogger> logger;
  if (gui) {
    try {
      logger = gui->dual_logger();
    } catch (...) {
    }
  }
  return logger ? logger : get_global_dual_logger();
}

}  // namespace

void universal_print(std::string_view message, const PrintOptions& options) {
  try {
    GuiInstance* window = get_gui_instance();
    auto* gui = dynamic_cast<PrintGuiTarget*>(window);
    std::shared_ptr<DualStreamLogger> logger = logger_for(gui);

    const std::string text = LogLine::has_level(message, options.level)
                                 ? std::string(message)
                                 : LogLine::with_level(options.level, message);
    if (logger) {
      if (options.stream == "raw")
        logger->write_raw(text);
      else
        logger->write_analysis(text);
      if (window == nullptr) echo(message);
    } else {
      echo(text);
    }
    if (options.gui_log && gui) {
      try {
        gui->gui_log(message);
      } catch (...) {
      }
    }
  } catch (...) {
    // Printing never fails its caller.
  }
}

void universal_print_lines(std::span<const std::string_view> messages, const PrintOptions& options) {
  if (messages.empty()) return;
  try {
    GuiInstance* window = get_gui_instance();
    auto* gui = dynamic_cast<PrintGuiTarget*>(window);
    std::shared_ptr<DualStreamLogger> logger = logger_for(gui);
    if (logger) {
      logger->write_lines(options.stream == "raw" ? LogStream::raw : LogStream::analysis, messages, options.level);
      if (window == nullptr) echo_lines(messages);
    } else {
      echo_lines(messages, options.level);
    }
    if (options.gui_log && gui) {
      for (const auto& message : messages) {
        try {
          gui->gui_log(message);
        } catch (...) {
        }
      }
    }
  } catch (...) {
    // Printing never fails its caller.
  }
}

void init_print_override() {
  static ChannelStreambuf* out_buf = nullptr;
  static ChannelStreambuf* err_buf = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    FILE* console = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (console == nullptr && fd >= 0) ::close(fd);
    {
      std::lock_guard lock(state().mutex);
      state().console = console;
    }
    out_buf = new ChannelStreambuf;  // lives for the rest of the run
    err_buf = new ChannelStreambuf;
  });
  std::cout.rdbuf(out_buf);
  std::cerr.rdbuf(err_buf);
}

}  // namespace qvt
