/*
 * Pulls ids, names, MIME types and sizes out of the text of Google Drive folder pages. The main
 * route unescapes the page and walks it from item opener to item opener with literal string
 * matching, using a regex just for the size label inside each item's body. The legacy lookups
 * instead search the page text as given, with regexes built around one known name. Size labels
 * from both the item bodies and the by-name size search end up in one conversion to bytes. No
 * mutable state outlives a call; offsets are in bytes, while the hand-written length limits count
 * UTF-8 characters.
 */
#include "core/transfer/gdrive/gdrive_page.h"

#include <charconv>
#include <set>
#include <tuple>

#include "core/log/print.h"
#include "core/transfer/gdrive/html_entities.h"
#include "core/transfer/pcre_search.h"
#include "core/text/strings.h"

namespace qvt {
namespace {

constexpr std::size_t ITEM_BODY_MAX_CHARS = 3500;
constexpr std::size_t NAME_MAX_CHARS = 220;
constexpr std::size_t ID_MIN = 20;
constexpr std::size_t ID_MAX = 80;
// The {20,80} bounds repeat ID_MIN and ID_MAX for the regex searches, so change them together.
constexpr const char* ID_CLASS = "[A-Za-z0-9_-]{20,80}";
// Spliced into a regex group. Each alternative, once lowercased, needs a branch in
// gdrive_size_from_label, or its label yields no size.
constexpr const char* SIZE_UNITS = "ГБ|МБ|КБ|байт|GB|MB|KB|bytes|byte";

bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset `chars` characters on from `pos` (bounded by the text).
std::size_t advance_chars(std::string_view s, std::size_t pos, std::size_t chars) {
  while (pos < s.size() && chars > 0) {
    ++pos;
    while (pos < s.size() && is_continuation(s[pos])) ++pos;
    --chars;
  }
  return pos;
}

// Mirror of advance_chars: steps back over continuation bytes to a lead byte, so a window cut here
// does not split a character. Stops at 0.
std::size_t back_chars(std::string_view s, std::size_t pos, std::size_t chars) {
  while (pos > 0 && chars > 0) {
    --pos;
    while (pos > 0 && is_continuation(s[pos])) --pos;
    --chars;
  }
  return pos;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (!is_continuation(c)) ++n;
  return n;
}

bool starts_at(std::string_view s, std::size_t pos, std::string_view lit) {
  return pos <= s.size() && s.substr(pos, lit.size()) == lit;
}

// The name part: 1 to 220 characters other than '"' at `pos`, closed by
// `",null,true]]]`. The end of the whole item on success.
std::optional<std::size_t> match_name(std::string_view s, std::size_t pos, std::string* name) {
  // The name ends at the first quote, so a name holding a raw '"' fails the tail check below.
  std::size_t q = s.find('"', pos);
  if (q == std::string_view::npos || q == pos) return std::nullopt;
  std::string_view candidate = s.substr(pos, q - pos);
  if (count_chars(candidate) > NAME_MAX_CHARS) return std::nullopt;
  static constexpr std::string_view TAIL = "\",null,true]]]";
  if (!starts_at(s, q, TAIL)) return std::nullopt;
  *name = std::string(candidate);
  return q + TAIL.size();
}

struct RawItem {
  std::string id, mime, name, body;
  std::size_t end = 0;
};

// One item starting at `start` (just after `[[null,"`), or nullopt.
std::optional<RawItem> match_item(std::string_view s, std::size_t start) {
  // The scan may take one character beyond ID_MAX: a run of 81 or more stops at 81 and is
  // rejected, rather than being cut to a valid-looking 80.
  std::size_t p = start;
  while (p < s.size() && is_id_char(s[p]) && p - start <= ID_MAX) ++p;
  std::size_t id_len = p - start;
  if (id_len < ID_MIN || id_len > ID_MAX) return std::nullopt;
  static constexpr std::string_view AFTER_ID = "\"],null,null,null,\"";
  if (!starts_at(s, p, AFTER_ID)) return std::nullopt;
  RawItem item;
  item.id = std::string(s.substr(start, id_len));
  std::size_t mime_start = p + AFTER_ID.size();
  std::size_t mime_end = s.find('"', mime_start);
  if (mime_end == std::string_view::npos || mime_end == mime_start) return std::nullopt;
  item.mime = std::string(s.substr(mime_start, mime_end - mime_start));
  // The body: as few characters as the rest allows, at most 3,500.
  std::size_t body_start = mime_end + 1;
  // The limit applies to where the name opener begins, so a body of exactly 3,500 characters still
  // passes.
  std::size_t body_limit = advance_chars(s, body_start, ITEM_BODY_MAX_CHARS);
  static constexpr std::string_view NAME_OPEN = "[[[\"";
  // An opener whose name part fails is not the end: the search resumes one byte on, which also
  // finds overlapping brackets.
  for (std::size_t at = s.find(NAME_OPEN, body_start); at != std::string_view::npos && at <= body_limit;
       at = s.find(NAME_OPEN, at + 1)) {
    if (auto end = match_name(s, at + NAME_OPEN.size(), &item.name)) {
      item.body = std::string(s.substr(body_start, at - body_start));
      item.end = *end;
      return item;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> size_from_body(std::string_view body) {
  static const std::string pattern = std::string("Size:\\s*(\\d+(?:[.,]\\d+)?)\\s*(") + SIZE_UNITS + ")";
  PcreSearch re(pattern, true);
  auto m = re.find(body);
  if (!m || !m->groups[0] || !m->groups[1]) return std::nullopt;
  return gdrive_size_from_label(*m->groups[0], *m->groups[1]);
}

// Looks at the first match alone. If that is the excluded id, the result is nullopt even when
// another id follows later in the page.
std::optional<std::string> first_id(const PcreSearch& re, std::string_view page, const std::string& exclude) {
  auto m = re.find(page);
  if (!m || !m->groups[0] || *m->groups[0] == exclude) return std::nullopt;
  return m->groups[0];
}

// Legacy steps 1 and 2 shared by folders and files, within `window` characters.
std::optional<std::string> near_data_id(std::string_view page, const std::string& name, const std::string& exclude,
                                        int window) {
  const std::string w = std::to_string(window);
  const std::string quoted_id = std::string("data-id=\"(") + ID_CLASS + ")\"";
  // An id after the name is preferred; the reverse order is tried only when this gives nothing.
  // The name is escaped so that its dots or brackets match literally.
  PcreSearch after(pcre_escape(name) + "[\\s\\S]{0," + w + "}?" + quoted_id, true);
  if (auto id = first_id(after, page, exclude)) return id;
  PcreSearch before(quoted_id + "[\\s\\S]{0," + w + "}?" + pcre_escape(name), true);
  return first_id(before, page, exclude);
}

// Capital Cyrillic letters А..Я of a UTF-8 text in lower case.
std::string lower_cyrillic(std::string s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    auto lead = static_cast<unsigned char>(s[i]);
    auto next = static_cast<unsigned char>(s[i + 1]);
    if (lead != 0xD0) continue;
    // А..П keep the lead byte D0, while Р..Я move to lead D1. So Г (D0 93) becomes D0 B3, and Р
    // (D0 A0) becomes D1 80. The length never changes; Ё (D0 81) is outside both ranges and stays
    // as it is.
    if (next >= 0x90 && next <= 0x9F) {
      s[i + 1] = static_cast<char>(next + 0x20);
    } else if (next >= 0xA0 && next <= 0xAF) {
      s[i] = static_cast<char>(0xD1);
      s[i + 1] = static_cast<char>(next - 0x20);
    }
    // Skips the second byte of the pair just handled.
    ++i;
  }
  return s;
}

}  // namespace

std::optional<std::uint64_t> gdrive_size_from_label(std::string_view number, std::string_view unit) {
  std::string num(number);
  // from_chars accepts only a point as the decimal separator, whatever the locale.
  for (char& c : num)
    if (c == ',') c = '.';
  double value = 0;
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  if (ec != std::errc() || ptr != num.data() + num.size() || value < 0) return std::nullopt;
  const std::string u = lower_cyrillic(to_lower_ascii(unit));
  double multiplier = 0;
  if (u == "byte" || u == "bytes" || u == "байт") multiplier = 1;
  else if (u == "kb" || u == "кб") multiplier = 1024.0;
  else if (u == "mb" || u == "мб") multiplier = 1048576.0;
  else if (u == "gb" || u == "гб") multiplier = 1073741824.0;
  else return std::nullopt;
  double bytes = value * multiplier;
  // Kept below 2^64 (about 1.845e19), because converting a larger double to uint64_t is undefined.
  if (bytes >= 1.8e19) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

std::vector<GDriveItem> _extract_gdrive_items_from_html(std::string_view raw_page) {
  std::vector<GDriveItem> items;
  if (raw_page.empty()) return items;
  try {
    // Unescaping comes first because the matchers look for literal quotes. The view below points
    // into this string, so it must outlive the loop.
    const std::string page = html_unescape(raw_page);
    const std::string_view s = page;
    static constexpr std::string_view OPEN = "[[null,\"";
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    std::size_t pos = 0;
    while ((pos = s.find(OPEN, pos)) != std::string_view::npos) {
      auto raw = match_item(s, pos + OPEN.size());
      if (!raw) {
        // One byte on, not past the opener, so a failed candidate hides no later one; a matched
        // item is skipped whole.
        ++pos;
        continue;
      }
      pos = raw->end;
      GDriveItem item;
      item.id = trim(raw->id, BLANKS_AND_LINE_ENDS);
      item.mime = trim(raw->mime, BLANKS_AND_LINE_ENDS);
      item.name = trim(raw->name, BLANKS_AND_LINE_ENDS);
      if (item.id.empty() || item.name.empty() || item.name.rfind("],[", 0) == 0) continue;
      // Duplicates must agree on id, name and MIME type; the same id under another name is kept as
      // a separate item.
      if (!seen.emplace(item.id, item.name, item.mime).second) continue;
      item.is_folder = item.mime == GDRIVE_FOLDER_MIME;
      if (!item.is_folder) item.size_bytes = size_from_body(raw->body);
      items.push_back(std::move(item));
    }
  } catch (const std::exception& e) {
    // Items collected before the exception are still returned.
    log_warning(std::string("Ошибка парсинга списка элементов GDrive: ") + e.what());
  }
  return items;
}

std::optional<std::string> _legacy_find_gdrive_folder_id_in_html(std::string_view page, const std::string& folder_name,
                                                                 const std::string& parent_folder_id) {
  if (page.empty() || folder_name.empty()) return std::nullopt;
  if (auto id = near_data_id(page, folder_name, parent_folder_id, 2000)) return id;
  // Excluding brackets keeps the match inside one array. The greedy run makes it take the last
  // id-shaped string there.
  PcreSearch listed("\\[\"" + pcre_escape(folder_name) + "\"[^\\[\\]]*\"(" + ID_CLASS + ")\"", false);
  return first_id(listed, page, parent_folder_id);
}

std::optional<std::string> _legacy_find_gdrive_file_id_in_html(std::string_view page, const std::string& file_name,
                                                               const std::string& folder_id) {
  if (page.empty() || file_name.empty()) return std::nullopt;
  if (auto id = near_data_id(page, file_name, folder_id, 200)) return id;
  PcreSearch quoted("\"" + pcre_escape(file_name) + "\"[\\s\\S]{0,260}\"(" + ID_CLASS + ")\"", true);
  // Unlike first_id, this passes over matches that give the folder's own id and keeps searching
  // after them.
  for (std::size_t from = 0; from <= page.size();) {
    auto m = quoted.find(page, from);
    if (!m) break;
    if (m->groups[0] && *m->groups[0] != folder_id) return m->groups[0];
    // An empty match would leave the position unchanged, so it moves on by one byte to guarantee
    // progress.
    from = m->end > m->start ? m->end : m->start + 1;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> _parse_gdrive_file_size_from_html(std::string_view page, const std::string& file_name) {
  try {
    if (file_name.empty()) return std::nullopt;
    // Only the first occurrence of the name is examined. The window covers 500 characters before
    // it and 1,500 after, and the first size label in it wins, even one ahead of the name.
    std::size_t at = page.find(file_name);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t from = back_chars(page, at, 500);
    std::size_t to = advance_chars(page, at + file_name.size(), 1500);
    std::string_view window = page.substr(from, to - from);
    static const std::string pattern = std::string("(\\d+(?:[.,]\\d+)?)\\s*(") + SIZE_UNITS + ")\\b";
    PcreSearch re(pattern, true);
    auto m = re.find(window);
    if (!m || !m->groups[0] || !m->groups[1]) return std::nullopt;
    return gdrive_size_from_label(*m->groups[0], *m->groups[1]);
  } catch (const std::exception& e) {
    log_warning(std::string("Ошибка парсинга размера из HTML GDrive: ") + e.what());
    return std::nullopt;
  }
}

std::string gdrive_lower(std::string_view text) { return lower_cyrillic(to_lower_ascii(text)); }

// Drops empty and blank segments and trims the rest, so " a //b/ " becomes "a/b" and a path of
// slashes alone becomes "".
std::string _normalize_gdrive_folder_path(std::string_view path) {
  std::vector<std::string> parts;
  for (const std::string& piece : split(path, '/'))
    if (std::string part = trim(piece, BLANKS_AND_LINE_ENDS); !part.empty()) parts.push_back(std::move(part));
  return join(parts, "/");
}

}  // namespace qvt
