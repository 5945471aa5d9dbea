/*
 * Writes bash scripts that pose as system tools, and reads back the log of their calls. `add` puts
 * a fake's output in files and generates a script that passes the recorder the tool's name, the
 * log, the lock and those files. `calls` parses the log that the recorder fills. Values in the log
 * are preceded by their byte length, so arguments and input may contain newlines. `use_on_path`
 * changes this process's PATH, and the destructor puts it back.
 */
#include "support/machine/fake_tools.h"
#include "support/files/test_paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace qvt::test {
namespace {

// Closes the quotes at each single quote, adds an escaped one and opens them again: `it's` becomes
// `'it'\''s'`. Everything else is literal between single quotes, so the shell expands nothing.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The mode is set with chmod because the umask would cut down a mode given at creation: under
// umask 022 a 0666 log would become 0644, and other accounts could not append to it.
void write_tool_file(const std::filesystem::path& p, const std::string& content, mode_t mode) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(p.c_str(), mode);
}

// Reads `len` bytes after position `pos`, then expects a newline.
bool take_bytes(const std::string& s, size_t& pos, size_t len, std::string& out) {
  // For "abc\n" with `pos` 0 and `len` 3, the newline is at index 3, so `out` becomes "abc" and
  // `pos` 4. A value cut short fails here and leaves `pos` where it was.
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
  // Fakes may be called by other accounts (through su) inside a sandbox.
  ::chmod(own_dir_->path().c_str(), 0755);
  set_up(own_dir_->path());
}

FakeTools::FakeTools(const std::filesystem::path& dir) { set_up(dir); }

void FakeTools::set_up(const std::filesystem::path& root) {
  root_ = root;
  bin_dir_ = root_ / "bin";
  log_file_ = root_ / "calls.log";
  std::filesystem::create_directories(bin_dir_);
  ::chmod(bin_dir_.c_str(), 0755);
  write_tool_file(log_file_, "", 0666);
  write_tool_file(root_ / "calls.lock", "", 0666);
  place_recorder();
}

// The recorder lies beside the fakes: whoever may run them (another account
// through su, a sandbox) reaches it there, wherever the build tree lies.
void FakeTools::place_recorder() {
  recorder_ = root_ / ".record-call";
  std::filesystem::copy_file(test_only_bin_dir() / "fake_tool_record", recorder_,
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod(recorder_.c_str(), 0755);
}

FakeTools::~FakeTools() {
  if (path_changed_) {
    // A PATH that was unset before is unset again, not left empty.
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    else ::unsetenv("PATH");
  }
}

void FakeTools::add(const std::string& name, const FakeToolBehaviour& b) {
  // The name becomes part of file names below the root and must match as a whole: `apt-get`
  // passes, `a/b` throws.
  static const std::regex NAME_RE("[A-Za-z0-9._+-]+");
  static const std::regex VAR_RE("[A-Za-z_][A-Za-z0-9_]*");
  if (!std::regex_match(name, NAME_RE)) throw std::invalid_argument("bad fake tool name: " + name);
  auto out_file = root_ / (name + ".stdout");
  auto err_file = root_ / (name + ".stderr");
  write_tool_file(out_file, b.stdout_text, 0644);
  write_tool_file(err_file, b.stderr_text, 0644);

  std::ostringstream s;
  s << "#!/bin/bash\n"
    << "export LC_ALL=C\n"
    << shell_quote(recorder_.string()) << ' ' << shell_quote(name) << ' ' << shell_quote(log_file_.string()) << ' '
    << shell_quote((root_ / "calls.lock").string()) << ' ' << shell_quote(out_file.string()) << ' '
    << shell_quote(err_file.string()) << ' ' << (b.read_stdin ? "1" : "0");
  for (const auto& v : b.record_env) {
    // Names go into the script unquoted, so each must be a plain variable name. A bad one throws
    // before the script is written, so an earlier fake of that name keeps its script but already
    // has the new output files.
    if (!std::regex_match(v, VAR_RE)) throw std::invalid_argument("bad variable name: " + v);
    s << ' ' << v;
  }
  // The `--` parts the variable names from the caller's own arguments. If the recorder fails, the
  // fake exits with 97 before `extra_script` runs.
  s << " -- \"$@\" || exit 97\n"
    << b.extra_script << "\n"
    << "exit " << b.exit_code << "\n";
  write_tool_file(bin_dir_ / name, s.str(), 0755);
}

std::string FakeTools::path_env() const {
  const char* cur = std::getenv("PATH");
  return bin_dir_.string() + ":" + (cur ? cur : "/usr/sbin:/usr/bin:/sbin:/bin");
}

void FakeTools::use_on_path() {
  // Only the first call saves PATH. A second save would store a value that already holds the fake
  // folder, and the destructor would restore that.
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
    // A record such as `CALL id 0 1`, `ARG 2`, `-u`, `END`, one per line, gives tool `id`, uid 0
    // and args {"-u"}. A field of unknown kind or with a wrong length drops the whole call, and
    // this line then skips ahead to the next `CALL `.
    if (line.rfind("CALL ", 0) != 0) continue;  // resynchronise on a damaged record
    FakeCall call;
    std::istringstream head(line.substr(5));
    int argc = 0;
    head >> call.tool >> call.uid >> argc;
    bool ok = true;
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
