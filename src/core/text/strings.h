// The program's small text helpers: trimming, ASCII case, joining and splitting,
// lossy UTF-8, and writing a whole buffer to a descriptor.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

// The six ASCII white-space characters (what std::isspace takes in the C locale).
inline constexpr std::string_view ASCII_WHITESPACE = " \t\n\v\f\r";
// Blanks and line ends only: form feed and vertical tab stay.
inline constexpr std::string_view BLANKS_AND_LINE_ENDS = " \t\r\n";

// `text` without leading and trailing characters of `chars`.
std::string trim(std::string_view text, std::string_view chars = ASCII_WHITESPACE);
// `text` without trailing characters of `chars`.
std::string trim_right(std::string_view text, std::string_view chars = ASCII_WHITESPACE);

// A..Z become a..z (Z..A the other way); every other byte, UTF-8 included, stays.
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

// Every `from` in `text` replaced by `to`, left to right; a replacement is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// The items with `separator` between each two.
std::string join(std::span<const std::string> items, std::string_view separator);

// The pieces between the separators, empty ones included: "a//b" gives "a", "", "b";
// "" gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator);
// The same without the empty pieces: "/a//b/" gives "a", "b".
std::vector<std::string> split_nonempty(std::string_view text, char separator);
// The words of `text` between runs of ASCII white space: " a \t b " gives "a", "b".
std::vector<std::string> split_words(std::string_view text);

// `bytes` as valid UTF-8: every byte that does not begin or continue a valid
// sequence (overlong forms, surrogates and code points above U+10FFFF included)
// is dropped, or replaced by `replacement` when one is given.
std::string utf8_lossy(std::string_view bytes, std::string_view replacement = {});
// The offset of the first byte that is not valid UTF-8 (as utf8_lossy judges
// it); nullopt when all of `bytes` is valid.
std::optional<std::size_t> utf8_invalid_offset(std::string_view bytes);
// True when utf8_lossy would give `bytes` back unchanged.
bool is_valid_utf8(std::string_view bytes);
// U+REPLACEMENT CHARACTER, for utf8_lossy's replacement.
inline constexpr std::string_view UTF8_REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

// Writes all of `data` to `fd`, resuming after short writes and EINTR.
// False with errno set when a write fails (EIO when one writes nothing).
bool write_all(int fd, std::string_view data);

}  // namespace qvt
