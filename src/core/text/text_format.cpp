/*
 * Turns counts, byte sizes, second counts and JSON source records into short message texts.
 * Formatters that take a FormatValue first ask it for a whole number through to_integer or
 * to_whole_number, which use the parsing helpers and give nullopt for what cannot be read. The
 * formatter then chooses its fallback: zero for counts and durations, the value's own text for
 * sizes. Scaled sizes go through scale and format_fixed, grouped numbers through
 * _format_number_with_spaces. Calls share only constant data, so their order does not matter.
 */
#include "core/text/text_format.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/text/strings.h"

namespace qvt {
namespace {

constexpr long long KB = 1024;
constexpr long long MB = 1024 * 1024;
constexpr long long GB = 1024 * 1024 * 1024;

// Takes an optional sign followed by decimal digits alone: "-42" gives -42, while "1.5", "12 KB"
// and a lone "+" give nullopt.
std::optional<long long> parse_integer_text(std::string_view raw) {
  std::string s = trim(raw);
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); ++j)
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  // strtoll reports overflow through errno and does not clear it on success, so a stale ERANGE
  // would reject a good number.
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return v;
}

std::optional<long long> cut_toward_zero(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double t = std::trunc(v);
  // Casting a double outside the range of long long is undefined behaviour. The bound sits
  // slightly below 2^63 (about 9.223e18), so larger magnitudes become nullopt.
  if (t >= 9.2e18 || t <= -9.2e18) return std::nullopt;
  return static_cast<long long>(t);
}

std::optional<double> parse_real_text(std::string_view raw) {
  std::string s = trim(raw);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so "90.5s" leaves `end` short of the end
  // and is refused. "inf" does parse here; cut_toward_zero turns it into nullopt.
  if (end != s.c_str() + s.size() || errno == ERANGE) return std::nullopt;
  return v;
}

std::string format_fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

struct Units {
  const char* b;
  const char* kb;
  const char* mb;
  const char* gb;
};
constexpr Units EN_UNITS{"B", "KB", "MB", "GB"};
constexpr Units RU_UNITS{"Б", "КБ", "МБ", "ГБ"};

const Units& units_for(const std::string& style) { return style == "ru" ? RU_UNITS : EN_UNITS; }

// The magnitude (>= 1024) scaled to its unit.
std::pair<double, const char*> scale(long long magnitude, const Units& u) {
  // The unit is chosen before rounding, so 1048575 stays in KB and prints as "1024.0 KB" with one
  // decimal.
  if (magnitude < MB) return {static_cast<double>(magnitude) / KB, u.kb};
  if (magnitude < GB) return {static_cast<double>(magnitude) / MB, u.mb};
  return {static_cast<double>(magnitude) / GB, u.gb};
}

// `one` goes with a count of exactly 1, `other` with the rest, 0 included. The rows must keep the
// order of `counts` in format_duration, which uses one index for both.
struct DurationLabels {
  const char* one;
  const char* other;
};
// Rows: day, hour, minute, second.
constexpr DurationLabels RU_COMPACT[4] = {{"д", "д"}, {"ч", "ч"}, {"мин", "мин"}, {"сек", "сек"}};
constexpr DurationLabels RU_FULL[4] = {
    {"день", "дней"}, {"час", "часов"}, {"минута", "минут"}, {"секунда", "секунд"}};
constexpr DurationLabels EN_COMPACT[4] = {{"d", "d"}, {"h", "h"}, {"min", "min"}, {"sec", "sec"}};
constexpr DurationLabels EN_FULL[4] = {
    {"day", "days"}, {"hour", "hours"}, {"minute", "minutes"}, {"second", "seconds"}};

// A string comes back without quotes, other values as JSON text, so the number 8 gives "8". A
// missing key, a null or a `params` that is not an object gives "", so callers can join the
// results unchecked.
std::string param_text(const nlohmann::ordered_json& params, const char* key) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

std::optional<long long> FormatValue::to_integer() const {
  switch (kind_) {
    case Kind::integer: return integer_;
    case Kind::real: return cut_toward_zero(real_);
    case Kind::text: return parse_integer_text(text_);
    case Kind::null: break;
  }
  return std::nullopt;
}

std::optional<long long> FormatValue::to_whole_number() const {
  // Only text differs from to_integer: "90.7" gives 90 here and nullopt there. It passes through a
  // double, so integers above 2^53 may lose their last digits.
  if (kind_ != Kind::text) return to_integer();
  auto r = parse_real_text(text_);
  if (!r) return std::nullopt;
  return cut_toward_zero(*r);
}

std::string FormatValue::text() const {
  switch (kind_) {
    case Kind::integer: return std::to_string(integer_);
    case Kind::real: {
      char buf[64];
      // %g keeps six significant digits: 1234567.0 becomes "1.23457e+06".
      std::snprintf(buf, sizeof buf, "%g", real_);
      return buf;
    }
    case Kind::text: return text_;
    case Kind::null: break;
  }
  return {};
}

std::string _format_number_with_spaces(long long value) {
  // Work on the unsigned magnitude so LLONG_MIN does not overflow.
  unsigned long long mag = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                     : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(mag);
  std::string out;
  // The leading group takes what groups of three leave over: 14797584 has 8 digits, 8 % 3 = 2,
  // hence "14 797 584". A remainder of 0 becomes 3, or the result would start with a blank.
  size_t first = digits.size() % 3;
  if (first == 0) first = 3;
  out.append(digits, 0, first);
  for (size_t i = first; i < digits.size(); i += 3) {
    out.push_back(' ');
    out.append(digits, i, 3);
  }
  return value < 0 ? "-" + out : out;
}

std::string format_count(const FormatValue& value) {
  return _format_number_with_spaces(value.to_integer().value_or(0));
}

std::string format_count_pair(const FormatValue& current, const FormatValue& total,
                              bool show_percent, const std::optional<FormatValue>& percent_value) {
  long long cur = current.to_integer().value_or(0);
  long long tot = total.to_integer().value_or(0);
  std::string out = _format_number_with_spaces(cur) + " / " + _format_number_with_spaces(tot);
  if (!show_percent) return out;
  long long percent = 0;
  // A supplied percentage wins over the computed one, and counts as 0 when unreadable. Otherwise
  // 2998 of 4591 gives 299800 / 4591 = 65; a total of zero or less skips the division.
  if (percent_value) {
    percent = percent_value->to_integer().value_or(0);
  } else if (tot > 0) {
    // __int128 keeps cur * 100 exact for any 64-bit count; division cuts toward zero.
    percent = static_cast<long long>(static_cast<__int128>(cur) * 100 / tot);
  }
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  return out + " (" + std::to_string(percent) + "%)";
}

std::string format_size(const FormatValue& value, const std::string& unit_style, bool show_bytes) {
  auto converted = value.to_integer();
  if (!converted) {
    std::string own = value.text();
    return own.empty() ? "0 B" : own;
  }
  long long size = *converted;
  if (size == 0) {
    std::string out = unit_style == "en" ? "0 B" : "0 Б";
    return show_bytes ? out + " (0)" : out;
  }
  const Units& u = units_for(unit_style);
  std::string out;
  if (size < KB) {
    out = std::to_string(size) + " " + u.b;
  } else {
    auto [scaled, unit] = scale(size, u);
    // Two decimals below 10, otherwise one: 1536 gives "1.50 KB", 14797584 gives "14.1 MB".
    out = format_fixed(scaled, scaled < 10 ? 2 : 1) + " " + unit;
  }
  if (show_bytes) out += " (" + _format_number_with_spaces(size) + ")";
  return out;
}

std::string format_size_diff(long long difference, int precision, const std::string& unit_style) {
  if (difference == 0) return unit_style == "en" ? "0 B" : "0 Б";
  const Units& u = units_for(unit_style);
  const char* sign = difference > 0 ? "+" : "-";
  unsigned long long mag = difference < 0 ? 0ULL - static_cast<unsigned long long>(difference)
                                          : static_cast<unsigned long long>(difference);
  if (mag < static_cast<unsigned long long>(KB))
    return sign + _format_number_with_spaces(static_cast<long long>(mag)) + " " + u.b;
  // Only LLONG_MIN gets here with a larger magnitude, 2^63, which does not fit the signed
  // parameter of scale.
  if (mag > static_cast<unsigned long long>(LLONG_MAX)) mag = LLONG_MAX;
  auto [scaled, unit] = scale(static_cast<long long>(mag), u);
  return sign + format_fixed(scaled, precision < 0 ? 0 : precision) + " " + unit;
}

std::string format_duration(const FormatValue& seconds, const std::string& unit_style,
                            int max_parts, bool compact) {
  long long total = seconds.to_whole_number().value_or(0);
  if (total < 0) total = 0;
  // Each remainder strips the larger units: 3725 gives 0 days, 1 hour, 2 minutes and 5 seconds.
  const long long counts[4] = {total / 86400, total % 86400 / 3600, total % 3600 / 60, total % 60};
  const DurationLabels* labels = unit_style == "en" ? (compact ? EN_COMPACT : EN_FULL)
                                                    : (compact ? RU_COMPACT : RU_FULL);
  std::vector<std::string> parts;
  for (int i = 0; i < 4; ++i) {
    bool last = i == 3;
    // Zero units are skipped, also between others: 3605 gives "1 ч 5 сек". Seconds stay when
    // nothing precedes them, so 0 gives "0 сек" and not an empty text.
    if (counts[i] == 0 && !(last && parts.empty())) continue;
    parts.push_back(std::to_string(counts[i]) + " " +
                    (counts[i] == 1 ? labels[i].one : labels[i].other));
  }
  // The surplus is cut, not rounded, and skipped zero units do not use up the limit.
  if (max_parts > 0 && parts.size() > static_cast<size_t>(max_parts)) parts.resize(max_parts);
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::string get_source_description(const nlohmann::ordered_json& source) {
  if (!source.is_object()) return "Неизвестный источник";
  // Static, so the reference below has a lasting object to bind to when "params" is absent.
  static const nlohmann::ordered_json NO_PARAMS = nlohmann::ordered_json::object();
  auto params_it = source.find("params");
  const auto& params = params_it != source.end() ? *params_it : NO_PARAMS;
  std::string type = param_text(source, "type");
  if (type == "smb")
    return "//" + param_text(params, "server") + "/" + param_text(params, "share") + "/" +
           param_text(params, "path");
  if (type == "git") return param_text(params, "raw_url") + "/" + param_text(params, "branch");
  // Host and path are joined without a separator, so the slash has to come with the path.
  if (type == "ftp") return "ftp://" + param_text(params, "host") + param_text(params, "path");
  if (!source.contains("name")) return "Неизвестный источник";
  return param_text(source, "name");
}

std::string _remove_emoji(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A four-byte UTF-8 sequence encodes a code point above U+FFFF.
    if (c >= 0xF0 && c <= 0xF7) {
      // Skips at most three continuation bytes and stops at anything else, so a broken sequence
      // such as F0 followed by "a" loses F0 and keeps the "a".
      size_t j = i + 1;
      while (j < text.size() && j < i + 4 && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
      i = j;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace qvt
