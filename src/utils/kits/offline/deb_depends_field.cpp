/*
 * Turns dependency texts into names apt can be asked about, and reads the answers of two apt-cache
 * commands. A field is split at commas, each group at "|", and each alternative is stripped of its
 * brackets before its colon is judged. The reader of `apt-cache depends` uses the same group
 * splitter, so names from both sources come out in one form. Nothing is kept between calls.
 */
#include "utils/kits/offline/deb_depends_field.h"

#include <algorithm>

#include "core/text/strings.h"

namespace qvt {

namespace {

// Removes every "<open>...<close>" part (each up to its first <close>); with
// `eat_blanks` the blanks on both sides of a part go with it. An <open> that
// is never closed stays.
std::string remove_bracketed(std::string text, char open, char close, bool eat_blanks) {
  std::size_t from = 0;
  for (;;) {
    const std::size_t start = text.find(open, from);
    if (start == std::string::npos) return text;
    const std::size_t end = text.find(close, start + 1);
    if (end == std::string::npos) return text;
    std::size_t cut_start = start, cut_end = end + 1;
    if (eat_blanks) {
      while (cut_start > 0 && ASCII_WHITESPACE.find(text[cut_start - 1]) != std::string_view::npos) --cut_start;
      while (cut_end < text.size() && ASCII_WHITESPACE.find(text[cut_end]) != std::string_view::npos) ++cut_end;
    }
    text.erase(cut_start, cut_end - cut_start);
    // The search resumes at the cut itself, because the text behind the removed part has moved
    // there.
    from = cut_start;
  }
}

bool starts_with_any(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return line.starts_with(p); });
}

}  // namespace

std::string _normalize_dep_name(std::string_view alternative) {
  std::string text = trim(alternative);
  text = remove_bracketed(text, '[', ']', false);
  text = trim(remove_bracketed(text, '(', ')', true));
  // The colon is looked for only now, since a version may hold one too: "foo (>= 1:2.0)" is
  // already "foo" here.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return text;
  const std::string name = trim(std::string_view(text).substr(0, colon));
  const std::string qualifier = trim(std::string_view(text).substr(colon + 1));
  if (name.empty()) return text;
  // Has to come before the table lookup: "i386" is listed there and would give "libc6:i386".
  if (name == "libc6" && qualifier == "i386") return "libc6-i386";
  if (std::find(_KNOWN_DPKG_ARCH_SUFFIX.begin(), _KNOWN_DPKG_ARCH_SUFFIX.end(), qualifier) !=
      _KNOWN_DPKG_ARCH_SUFFIX.end())
    return name + ":" + qualifier;
  return name;
}

std::vector<std::string> _split_dep_alternatives(std::string_view group) {
  std::vector<std::string> names;
  for (const auto& part : split(group, '|')) {
    std::string name = _normalize_dep_name(part);
    if (!name.empty() && name[0] != '<') names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::vector<std::string>> _parse_depends_field(std::string_view field) {
  std::vector<std::vector<std::string>> groups;
  for (const auto& part : split(field, ',')) {
    if (trim(part).empty()) continue;
    auto names = _split_dep_alternatives(part);
    // A group such as "<a> | <b>" loses all its names and is not kept as an empty one.
    if (!names.empty()) groups.push_back(std::move(names));
  }
  return groups;
}

bool policy_output_has_candidate(std::string_view output) {
  for (const auto& raw : split(output, '\n')) {
    std::string_view line = raw;
    // A blank line gives npos, which min() turns into the line's length, so the cut stays inside
    // the view.
    line.remove_prefix(std::min(line.size(), line.find_first_not_of(ASCII_WHITESPACE)));
    std::string_view rest;
    for (std::string_view label : {std::string_view("Candidate:"), std::string_view("Кандидат:")})
      if (line.starts_with(label)) rest = line.substr(label.size());
    // The pattern wants something after the colon; a bare label is no match.
    if (rest.empty()) continue;
    const std::string value = trim(rest);
    // Blanks alone after the label settle the answer; later lines are not read.
    if (value.empty()) return false;
    const std::string lower = to_lower_ascii(value);
    // Lowering covers ASCII letters only, so the Russian words are listed in several spellings.
    for (std::string_view none : {"(none)", "none", "нет", "Нет", "НЕТ", "(отсутствует)", "(Отсутствует)"})
      if (lower == none) return false;
    return true;
  }
  return false;
}

std::vector<std::vector<std::string>> depends_output_groups(std::string_view output) {
  std::vector<std::vector<std::string>> groups;
  for (const auto& raw : split(output, '\n')) {
    const std::string line = trim(raw);
    if (!starts_with_any(line, {"Depends:", "PreDepends:", "Зависит:", "Предзависит:"})) continue;
    // Unlike in _parse_depends_field an empty group is kept: "Depends: <x>" adds one without
    // names.
    groups.push_back(_split_dep_alternatives(std::string_view(line).substr(line.find(':') + 1)));
  }
  return groups;
}

}  // namespace qvt
