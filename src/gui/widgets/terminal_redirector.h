// Standard output and error of the window's process, turned into RAW log
// lines: what the program itself writes to std::cout or std::cerr lands in
// the RAW stream, and from there in the terminal view. Only the C++ streams
// are redirected; descriptors 1 and 2 stay as they are, so children's output
// reaches the RAW stream only through the process runner.
#pragma once

#include <streambuf>
#include <string>
#include <string_view>

namespace qvt {

class TerminalRedirector {
 public:
  // `stream`: "stdout" or "stderr".
  explicit TerminalRedirector(std::string stream);
  // One call gives one RAW entry (level INFO): blank texts are dropped, the
  // "stderr" stream's texts get "[STDERR] ", and the result is trimmed.
  void write(std::string_view text) const;
  void flush() const {}
  const std::string& stream() const { return stream_; }

 private:
  std::string stream_;
};

// A stream buffer over a TerminalRedirector: what one thread writes between two
// flushes is one write. With the stream's unitbuf flag (set by
// redirect_output_to_terminal) every `<<` is flushed, so each is one entry.
class TerminalStreambuf : public std::streambuf {
 public:
  explicit TerminalStreambuf(std::string stream) : redirector_(std::move(stream)) {}

 protected:
  int overflow(int ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::string& pending();
  TerminalRedirector redirector_;
};

// Points std::cout and std::cerr at terminal redirectors for "stdout" and
// "stderr" (the buffers live for the rest of the run). Safe to call again.
void redirect_output_to_terminal();

}  // namespace qvt
