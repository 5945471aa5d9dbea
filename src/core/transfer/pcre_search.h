// Bounded PCRE2 searches over UTF-8 text (invalid bytes allowed) for the page
// readers: compiled per call, with a match limit so no page can make a search
// run away.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

struct PcreMatch {
  std::size_t start = 0;  // byte offsets of the whole match
  std::size_t end = 0;
  std::vector<std::optional<std::string>> groups;  // 1..n
};

class PcreSearch {
 public:
  // Unicode-aware; `caseless` folds letter case in every alphabet. A bad
  // pattern leaves the object invalid (error() tells why).
  PcreSearch(const std::string& pattern, bool caseless);
  ~PcreSearch();
  PcreSearch(const PcreSearch&) = delete;
  PcreSearch& operator=(const PcreSearch&) = delete;

  bool valid() const { return code_ != nullptr; }
  const std::string& error() const { return error_; }
  // The first match at or after `from`; nullopt when none (or when the match
  // limit was reached).
  std::optional<PcreMatch> find(std::string_view text, std::size_t from = 0) const;

 private:
  void* code_ = nullptr;
  void* match_context_ = nullptr;
  std::string error_;
};

// `text` with every ASCII character that is special in a pattern escaped.
std::string pcre_escape(std::string_view text);

}  // namespace qvt
