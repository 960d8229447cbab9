#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarvel {

// One decoded character. A byte that does not start a valid, shortest-form
// UTF-8 sequence (surrogates and values above U+10FFFF included) decodes as
// U+FFFD with size 1, so a caller always advances.
struct DecodedRune {
  char32_t code_point = 0;
  std::size_t size = 0;
};

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the first character of `s`; `s` must not be empty.
DecodedRune decode_rune(std::string_view s);

// True when `s` starts with a valid sequence (a literal U+FFFD counts as
// valid; a bad byte does not).
bool starts_with_valid_rune(std::string_view s);

// White space in the Unicode sense (the Pattern_White_Space and Zs set that
// config values are trimmed with), not just the C locale's six bytes.
bool is_unicode_space(char32_t c);

// Cuts Unicode white space from both ends.
std::string_view trim_unicode(std::string_view s);

void append_utf8(std::string& out, char32_t c);

}  // namespace quarvel
