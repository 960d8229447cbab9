/*
 * Decodes and encodes UTF-8 one code point at a time and trims Unicode white space. decode_rune
 * validates each sequence and maps any bad lead or continuation byte to a one-byte U+FFFD.
 * starts_with_valid_rune and trim_unicode rely on this so their loops always advance.
 */
#include "files/utf8.hpp"

namespace quarvel {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedRune decode_rune(std::string_view s) {
  // Reading s[0] before any size check is why callers must pass a non-empty view.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  const DecodedRune bad{kReplacementChar, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  // The second byte's range excludes overlong forms, surrogates and values
  // above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // Example: C3 A9 takes this branch with cp = 0x03, then (0x03 << 6) | 0x29 gives U+00E9 with
  // size 2. C0 and C1 fall through to bad because they could only encode overlong ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After E0, a second byte below A0 would be overlong; after ED, one above 9F would reach the
    // surrogates D800 to DFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would exceed
    // U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // A sequence cut short by the end of s decodes as one bad byte.
  if (s.size() < need + 1) return bad;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return bad;
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!is_continuation(b)) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1};
}

bool starts_with_valid_rune(std::string_view s) {
  const DecodedRune r = decode_rune(s);
  // A literal U+FFFD is three bytes long, so size 1 singles out the error case.
  return !(r.code_point == kReplacementChar && r.size == 1);
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune r = decode_rune(s);
    if (!is_unicode_space(r.code_point)) break;
    s.remove_prefix(r.size);
  }
  // Walk forward to find where the trailing run of spaces begins, since
  // UTF-8 cannot be decoded backwards without re-synchronising.
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = decode_rune(s.substr(i));
    i += r.size;
    // end marks the byte just past the last non-space rune; it stays 0 when everything left is
    // space.
    if (!is_unicode_space(r.code_point)) end = i;
  }
  return s.substr(0, end);
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // Example: U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9, the inverse of decode_rune.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace quarvel
