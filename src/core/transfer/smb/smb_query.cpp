/*
 * Runs one smbclient command under a time limit and reads facts out of its text: how it ended,
 * whether the login was refused, and the size listed for a name. run_smb_query fills an
 * SmbQueryResult, and the other functions work on strings alone, so they can be applied to its out
 * and err or to output captured elsewhere.
 */
#include "core/transfer/smb/smb_query.h"

#include <array>

#include "core/process/child_process.h"
#include "core/text/strings.h"

namespace qvt {

SmbQueryResult run_smb_query(const DownloadSettings& s, const std::string& server, const std::string& share,
                             const SmbLogin& login, const std::string& command, std::chrono::milliseconds limit) {
  SmbQueryResult result;
  auto argv = smbclient_base_command(s, server, share, login);
  argv.insert(argv.end(), {"-c", command});
  auto run = ChildProcess::run(argv, limit);
  result.started = run.end != ChildRun::End::not_started;
  result.timed_out = run.end == ChildRun::End::timed_out;
  result.error = run.error;
  // A child that did not exit by itself leaves exit_code at -1 and both texts empty, so callers
  // check started and timed_out first.
  if (!run.exited()) return result;
  result.exit_code = run.exit_code;
  result.out = utf8_lossy(run.out);
  result.err = utf8_lossy(run.err);
  return result;
}

bool smb_output_refuses_login(const std::string& err, const std::string& out) {
  // The output is lowered before the search, so a phrase added here must be in lower case or it
  // will never match.
  static constexpr std::array<const char*, 7> PHRASES = {
      "nt_status_logon_failure", "nt_status_wrong_password", "authentication failed", "access denied",
      "login failed",            "session setup failed",     "nt_status_access_denied"};
  const std::string text = to_lower_ascii(err) + " " + to_lower_ascii(out);
  for (const char* phrase : PHRASES)
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

std::pair<std::string, std::string> smb_split_remote_path(const std::string& remote) {
  // "dir/sub/a.iso" gives "dir/sub" and "a.iso"; a path that ends in a slash gives an empty name.
  auto slash = remote.rfind('/');
  if (slash == std::string::npos) return {"", remote};
  return {remote.substr(0, slash), remote.substr(slash + 1)};
}

}  // namespace qvt

namespace qvt {

std::optional<std::uint64_t> smb_ls_line_size(const std::string& output, const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    start = end + 1;
    std::size_t b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line.compare(b, name.size(), name) != 0) continue;
    std::size_t p = b + name.size();
    // A blank must follow the name, which keeps "a.iso" from matching the line of "a.iso.bak".
    if (p >= line.size() || (line[p] != ' ' && line[p] != '\t')) continue;
    std::vector<std::string> words;
    std::string word;
    // The loop runs one step past the last character so that a word ending with the line is stored
    // too.
    for (; p <= line.size(); ++p) {
      if (p == line.size() || line[p] == ' ' || line[p] == '\t' || line[p] == '\r') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else {
        word += line[p];
      }
    }
    std::size_t i = 0;
    // Steps over the attribute column when there is one. The line "  a.iso  A  1048576  Mon"
    // leaves the words A, 1048576 and Mon, so the size is read from the second.
    if (i < words.size() && words[i].find_first_not_of("ADHNRSV") == std::string::npos &&
        words[i].find_first_of("0123456789") == std::string::npos)
      ++i;
    // For a longer name such as "a.iso old", the word here is "old"; it fails the digit test and
    // the search moves on to the next line.
    if (i < words.size() && !words[i].empty() && words[i].find_first_not_of("0123456789") == std::string::npos) {
      try {
        // stoull throws when the number does not fit, and the answer is then nullopt without a
        // look at later lines.
        return std::stoull(words[i]);
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace qvt
