/*
 * Compiles a pattern in the constructor and runs it over byte strings with the 8-bit PCRE2
 * library. Construction leaves either compiled code or an error text, and find gives nullopt when
 * there is no code. The object owns the code and the match context until it is destroyed, while
 * each find makes and frees its own match data.
 */
#include "core/transfer/pcre_search.h"

// Must come before the include, because pcre2.h maps its generic names to the 8-bit functions by
// this macro.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace qvt {
namespace {

constexpr uint32_t MATCH_LIMIT = 5'000'000;

}  // namespace

PcreSearch::PcreSearch(const std::string& pattern, bool caseless) {
  // PCRE2_MATCH_INVALID_UTF lets the searched text hold broken UTF-8 instead of failing the
  // search. PCRE2_UCP makes classes such as \w and \d follow Unicode properties.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP;
  if (caseless) options |= PCRE2_CASELESS;
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code,
                                 &offset, nullptr);
  if (!re) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    error_ = reinterpret_cast<const char*>(buf);
    return;
  }
  code_ = re;
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  // If no context could be made, pcre2_match accepts the null pointer and applies the library's
  // default limit.
  if (ctx) pcre2_set_match_limit(ctx, MATCH_LIMIT);
  match_context_ = ctx;
}

PcreSearch::~PcreSearch() {
  if (match_context_) pcre2_match_context_free(static_cast<pcre2_match_context*>(match_context_));
  if (code_) pcre2_code_free(static_cast<pcre2_code*>(code_));
}

std::optional<PcreMatch> PcreSearch::find(std::string_view text, std::size_t from) const {
  if (!code_ || from > text.size()) return std::nullopt;
  auto* re = static_cast<pcre2_code*>(code_);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  if (!md) return std::nullopt;
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md,
                       static_cast<pcre2_match_context*>(match_context_));
  std::optional<PcreMatch> result;
  // A positive rc is one more than the highest group that matched; no match and errors, the match
  // limit among them, are negative.
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    PcreMatch m;
    m.start = ov[0];
    m.end = ov[1];
    uint32_t groups = 0;
    pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &groups);
    for (uint32_t g = 1; g <= groups; ++g) {
      // Unmatched groups still get an entry, so group g is at groups[g - 1]. For (a)(b)?(c)? on
      // "a", rc is 2: group 1 is "a", and groups 2 and 3 are nullopt.
      if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET)
        m.groups.emplace_back(std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
      else
        m.groups.emplace_back(std::nullopt);
    }
    result = std::move(m);
  }
  pcre2_match_data_free(md);
  return result;
}

std::string pcre_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // PCRE2 takes a backslash before a non-alphanumeric ASCII character as that literal character,
    // so escaping more than needed does no harm: "a.b_c" becomes "a\.b_c". Bytes of multibyte
    // characters are copied unchanged.
    if (u < 0x80 && !std::isalnum(u) && c != '_' && c != ' ') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace qvt
