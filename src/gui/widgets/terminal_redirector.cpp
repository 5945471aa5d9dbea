#include "gui/widgets/terminal_redirector.h"

#include <iostream>
#include <map>
#include <mutex>

#include "core/log/print.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

// A write larger than this is handed on before its flush, so a stream that is
// never flushed cannot grow without bound.
constexpr std::size_t MAX_PENDING = 1 << 20;

}  // namespace

TerminalRedirector::TerminalRedirector(std::string stream) : stream_(std::move(stream)) {}

void TerminalRedirector::write(std::string_view text) const {
  if (trim(text).empty()) return;
  std::string entry;
  if (stream_ == "stderr") entry = "[STDERR] ";
  entry += text;
  universal_print(trim(entry), {"raw", "INFO", false});
}

// Each thread collects its own pieces, so two threads' writes never mix.
std::string& TerminalStreambuf::pending() {
  thread_local std::map<const TerminalStreambuf*, std::string> per_thread;
  return per_thread[this];
}

int TerminalStreambuf::overflow(int ch) {
  if (ch == traits_type::eof()) return 0;
  const char c = static_cast<char>(ch);
  xsputn(&c, 1);
  return ch;
}

std::streamsize TerminalStreambuf::xsputn(const char* s, std::streamsize n) {
  std::string& text = pending();
  text.append(s, static_cast<std::size_t>(n));
  if (text.size() > MAX_PENDING) sync();
  return n;
}

int TerminalStreambuf::sync() {
  std::string text;
  text.swap(pending());
  redirector_.write(text);
  return 0;
}

void redirect_output_to_terminal() {
  static TerminalStreambuf* out = nullptr;
  static TerminalStreambuf* err = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    std::cout.flush();
    std::cerr.flush();
    out = new TerminalStreambuf("stdout");  // lives for the rest of the run
    err = new TerminalStreambuf("stderr");
  });
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
  std::cout.setf(std::ios::unitbuf);
  std::cerr.setf(std::ios::unitbuf);
}

}  // namespace qvt
