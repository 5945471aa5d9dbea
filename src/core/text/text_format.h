// Counts, sizes, size differences, durations and source locations as the
// program writes them into its messages.
#pragma once

#include <climits>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvt {

// A value handed to a formatter: a number, a text, or nothing (null).
// Callers pass whatever they hold; the formatters convert it themselves.
class FormatValue {
 public:
  enum class Kind { null, integer, real, text };

  FormatValue(std::nullptr_t) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  FormatValue(T v) : kind_(Kind::integer), integer_(static_cast<long long>(v)) {
    if constexpr (std::unsigned_integral<T>)
      if (v > static_cast<unsigned long long>(LLONG_MAX)) integer_ = LLONG_MAX;
  }
  FormatValue(double v) : kind_(Kind::real), real_(v) {}
  FormatValue(float v) : kind_(Kind::real), real_(v) {}
  FormatValue(std::string_view v) : kind_(Kind::text), text_(v) {}
  FormatValue(const std::string& v) : kind_(Kind::text), text_(v) {}
  FormatValue(const char* v) : kind_(v ? Kind::text : Kind::null), text_(v ? v : "") {}

  Kind kind() const { return kind_; }
  // Integer conversion: a number is cut toward zero; a text must be an
  // integer numeral (blanks around it allowed). Nothing when that fails.
  std::optional<long long> to_integer() const;
  // Whole seconds: like to_integer, but a text may also carry a fraction.
  std::optional<long long> to_whole_number() const;
  // The value's own text ("" for null).
  std::string text() const;

 private:
  Kind kind_ = Kind::null;
  long long integer_ = 0;
  double real_ = 0;
  std::string text_;
};

// Digits in groups of three from the right, single blanks between: "14 797 584".
std::string _format_number_with_spaces(long long value);

// Grouped integer; an unreadable value counts as 0.
std::string format_count(const FormatValue& value);

// "2 998 / 4 591", with show_percent "2 998 / 4 591 (65%)".
std::string format_count_pair(const FormatValue& current, const FormatValue& total,
                              bool show_percent = false,
                              const std::optional<FormatValue>& percent_value = std::nullopt);

// "14.1 MB", "1023 B"; style "ru" gives Russian units. With show_bytes the
// grouped byte count follows in brackets.
std::string format_size(const FormatValue& value, const std::string& unit_style = "en",
                        bool show_bytes = false);

// "+671.0879 KB", "-656 B".
std::string format_size_diff(long long difference, int precision = 4,
                             const std::string& unit_style = "en");

// "1 ч 2 мин"; style "en" gives English labels; max_parts <= 0 keeps every part.
std::string format_duration(const FormatValue& seconds, const std::string& unit_style = "ru",
                            int max_parts = 2, bool compact = true);

// One line naming where a download source ({type, name, params}) points.
std::string get_source_description(const nlohmann::ordered_json& source);

// The text without characters above U+FFFF (emoji the Tk of older builds cannot draw).
std::string _remove_emoji(std::string_view text);

}  // namespace qvt
