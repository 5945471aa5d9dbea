/*
 * Writes bash scripts that stand in for command-line tools and reads back the calls made to them.
 * Each generated script collects one call in a file of its own, appends it to the shared log under
 * a lock, then prints its prepared output and exits. Values in a record follow their byte length,
 * so they may hold newlines; the script text in add() and parse_fake_tool_log() have to change
 * together. use_on_path() changes PATH for the whole process, and the destructor puts it back.
 */
#include "support/fake_tools.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace qvt::test {
namespace {

// A quote inside the text closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

void write_tool_file(const std::filesystem::path& p, const std::string& content, mode_t mode) {
  {
    // The inner block closes the stream before chmod, so the content is written out by then; chmod
    // sets the exact mode whatever the umask is.
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), mode);
}

// Reads `len` bytes after position `pos`, then expects a newline.
bool take_bytes(const std::string& s, size_t& pos, size_t len, std::string& out) {
  // The extra 1 is the newline after the value: for "abc\n" with len 3, four bytes must remain. On
  // failure `pos` stays where it was.
  if (pos + len + 1 > s.size() || s[pos + len] != '\n') return false;
  out = s.substr(pos, len);
  pos += len + 1;
  return true;
}

bool take_line(const std::string& s, size_t& pos, std::string& line) {
  auto nl = s.find('\n', pos);
  if (nl == std::string::npos) return false;
  line = s.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

}  // namespace

FakeTools::FakeTools() : own_dir_(std::in_place) {
  root_ = own_dir_->path();
  // Fakes may be called by other accounts (through su) inside a sandbox.
  ::chmod(root_.c_str(), 0755);
  bin_dir_ = root_ / "bin";
  log_file_ = root_ / "calls.log";
  std::filesystem::create_directories(bin_dir_);
  ::chmod(bin_dir_.c_str(), 0755);
  // Fakes run under other accounts append to this log, hence 0666; the sticky rec folder lets them
  // create their own record files too.
  write_tool_file(log_file_, "", 0666);
  write_tool_file(root_ / "calls.lock", "", 0666);
  std::filesystem::create_directories(root_ / "rec");
  ::chmod((root_ / "rec").c_str(), 01777);
}

// Uses the caller's folder and leaves its mode alone. A log already there is emptied.
FakeTools::FakeTools(const std::filesystem::path& dir) {
  root_ = dir;
  bin_dir_ = root_ / "bin";
  log_file_ = root_ / "calls.log";
  std::filesystem::create_directories(bin_dir_);
  ::chmod(bin_dir_.c_str(), 0755);
  write_tool_file(log_file_, "", 0666);
  write_tool_file(root_ / "calls.lock", "", 0666);
  std::filesystem::create_directories(root_ / "rec");
  ::chmod((root_ / "rec").c_str(), 01777);
}

FakeTools::~FakeTools() {
  if (path_changed_) {
    // An unset PATH is restored as unset, not as an empty string.
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    else ::unsetenv("PATH");
  }
}

void FakeTools::add(const std::string& name, const FakeToolBehaviour& b) {
  static const std::regex NAME_RE("[A-Za-z0-9._+-]+");
  static const std::regex VAR_RE("[A-Za-z_][A-Za-z0-9_]*");
  if (!std::regex_match(name, NAME_RE)) throw std::invalid_argument("bad fake tool name: " + name);
  auto out_file = root_ / (name + ".stdout");
  auto err_file = root_ / (name + ".stderr");
  write_tool_file(out_file, b.stdout_text, 0644);
  write_tool_file(err_file, b.stderr_text, 0644);

  // LC_ALL=C makes bash count bytes in ${#__a}, as take_bytes() does; in a UTF-8 locale a Cyrillic
  // letter would count as 1 instead of 2. Root calling "apt-get update" gives the lines "CALL
  // apt-get 0 1", "ARG 6", "update", "END".
  std::ostringstream s;
  // Absolute tool paths: a fake may shadow cat, mktemp or flock itself.
  s << "#!/bin/bash\n"
    << "export LC_ALL=C\n"
    << "__rec=$(/usr/bin/mktemp " << shell_quote((root_ / "rec" / "r.XXXXXX").string()) << ") || exit 97\n"
    << "{\n"
    << "  printf 'CALL %s %d %d\\n' " << shell_quote(name) << " \"$EUID\" \"$#\"\n"
    << "  for __a in \"$@\"; do printf 'ARG %d\\n%s\\n' \"${#__a}\" \"$__a\"; done\n";
  if (!b.record_env.empty()) {
    s << "  for __v in";
    for (const auto& v : b.record_env) {
      // Names go into the script unquoted, so only plain identifiers are let through. The throw
      // comes before the script file is written.
      if (!std::regex_match(v, VAR_RE)) throw std::invalid_argument("bad variable name: " + v);
      s << ' ' << v;
    }
    s << "; do\n"
      << "    if [ -n \"${!__v+x}\" ]; then __x=${!__v}; printf 'ENV %s %d\\n%s\\n' \"$__v\" \"${#__x}\" \"$__x\"; fi\n"
      << "  done\n";
  }
  s << "} > \"$__rec\"\n";
  if (b.read_stdin) {
    // Input goes to a file first because its length must precede it in the record. This reads to
    // end of input, so `extra_script` finds nothing left there.
    s << "if [ ! -t 0 ]; then\n"
      << "  /usr/bin/cat > \"$__rec.in\"\n"
      << "  printf 'STDIN %d\\n' \"$(/usr/bin/stat -c %s \"$__rec.in\")\" >> \"$__rec\"\n"
      << "  /usr/bin/cat \"$__rec.in\" >> \"$__rec\"; printf '\\n' >> \"$__rec\"\n"
      << "  /usr/bin/rm -f \"$__rec.in\"\n"
      << "fi\n";
  }
  // The record is appended whole under the lock, so parallel calls don't mix. Output comes after
  // logging, and an exit in `extra_script` takes precedence over `exit_code`.
  s << "printf 'END\\n' >> \"$__rec\"\n"
    << "/usr/bin/flock " << shell_quote((root_ / "calls.lock").string()) << " /usr/bin/cat \"$__rec\" >> "
    << shell_quote(log_file_.string()) << "\n"
    << "/usr/bin/rm -f \"$__rec\"\n"
    << "unset __rec __a __v __x\n"
    << "/usr/bin/cat " << shell_quote(out_file.string()) << "\n"
    << "/usr/bin/cat " << shell_quote(err_file.string()) << " >&2\n"
    << b.extra_script << "\n"
    << "exit " << b.exit_code << "\n";
  write_tool_file(bin_dir_ / name, s.str(), 0755);
}

std::string FakeTools::path_env() const {
  const char* cur = std::getenv("PATH");
  return bin_dir_.string() + ":" + (cur ? cur : "/usr/sbin:/usr/bin:/sbin:/bin");
}

void FakeTools::use_on_path() {
  // Only the first call saves PATH; a later one would save a value that already holds the fakes.
  if (!path_changed_) {
    const char* cur = std::getenv("PATH");
    if (cur) saved_path_ = cur;
    path_changed_ = true;
  }
  std::string next = path_env();
  ::setenv("PATH", next.c_str(), 1);
}

std::vector<FakeCall> FakeTools::calls(const std::string& tool) const {
  auto all = parse_fake_tool_log(TempDir::read(log_file_));
  if (tool.empty()) return all;
  std::vector<FakeCall> out;
  for (auto& c : all)
    if (c.tool == tool) out.push_back(std::move(c));
  return out;
}

void FakeTools::clear_calls() const { write_tool_file(log_file_, "", 0666); }

std::vector<FakeCall> parse_fake_tool_log(const std::string& s) {
  std::vector<FakeCall> out;
  size_t pos = 0;
  std::string line;
  while (take_line(s, pos, line)) {
    if (line.rfind("CALL ", 0) != 0) continue;  // resynchronise on a damaged record
    FakeCall call;
    std::istringstream head(line.substr(5));
    int argc = 0;
    head >> call.tool >> call.uid >> argc;
    bool ok = true;
    // A malformed field drops the whole call, and the outer loop then looks for the next CALL
    // line.
    while (ok && take_line(s, pos, line) && line != "END") {
      std::istringstream field(line);
      std::string kind;
      field >> kind;
      std::string value;
      if (kind == "ARG") {
        size_t len = 0;
        field >> len;
        ok = take_bytes(s, pos, len, value);
        call.args.push_back(value);
      } else if (kind == "ENV") {
        std::string name;
        size_t len = 0;
        field >> name >> len;
        ok = take_bytes(s, pos, len, value);
        call.env[name] = value;
      } else if (kind == "STDIN") {
        size_t len = 0;
        field >> len;
        ok = take_bytes(s, pos, len, call.stdin_text);
      } else {
        ok = false;
      }
    }
    if (ok) out.push_back(std::move(call));
  }
  return out;
}

}  // namespace qvt::test
