#include "core/process/package_command.h"

#include <algorithm>

#include "core/text/strings.h"

namespace qvt {
namespace {

std::string lower_trimmed_word(const std::string& word) { return to_lower_ascii(trim(word, BLANKS_AND_LINE_ENDS)); }

std::vector<std::string> words_without_sudo(const std::vector<std::string>& command) {
  std::vector<std::string> words;
  for (const auto& w : command) words.push_back(lower_trimmed_word(w));
  if (words.size() > 1 && words.front() == "sudo") words.erase(words.begin());
  return words;
}

}  // namespace

bool _is_package_manager_command(const std::vector<std::string>& command) {
  auto words = words_without_sudo(command);
  if (words.empty()) return false;
  return words.front() == "apt-get" || words.front() == "apt" || words.front() == "dpkg";
}

bool _is_package_manager_command(const std::string& command) {
  const std::string text = lower_trimmed_word(command);
  for (const char* tool : {"apt", "apt-get", "dpkg"}) {
    const std::string word = std::string(tool) + " ";
    if (text.starts_with(word) || text.find(" " + word) != std::string::npos) return true;
  }
  return false;
}

bool _is_dpkg_install_command(const std::vector<std::string>& command) {
  auto words = words_without_sudo(command);
  if (words.empty() || words.front() != "dpkg") return false;
  return std::any_of(words.begin() + 1, words.end(), [](const std::string& w) { return w == "-i" || w == "--install"; });
}

}  // namespace qvt
