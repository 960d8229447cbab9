/*
 * Escapes text for each generated file format: JSON string bodies byte by byte, bash double-quoted
 * words, and YAML scalars. A YAML value stays plain when a reader would read it back as the same
 * string; otherwise it is double-quoted with YAML escapes. needs_yaml_quotes decides by checking
 * blanks at either end, leading indicator characters, ": " and " #" sequences, and unprintable
 * code points found with decode_rune, and only then the implicit-type regex. Hex escapes use the
 * lowercase digits of kHex.
 */
#include "files/escape.hpp"

// g++ 12 with -fsanitize=address reports a false "maybe uninitialized"
// inside <regex>'s std::function members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "files/utf8.hpp"

namespace quarvel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_escape(std::string& out, std::string_view prefix,
                       char32_t c, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(c >> shift) & 0xF];
  }
}

// Texts a YAML reader would resolve to something other than a string:
// null, booleans (YAML 1.1 spellings included), integers in any base,
// floats, sexagesimal numbers, timestamps, merge and value keys.
bool resolves_to_non_string(std::string_view s) {
  // Static, so the pattern is compiled once; regex_match must cover the whole text, so "yes" and
  // "1:30" match but "yes please" does not.
  static const std::regex kImplicit(
      "~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE"
      "|on|On|ON|off|Off|OFF"
      "|[-+]?0b[01_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)"
      "|[-+]?0x[0-9a-fA-F_]+|[-+]?0o[0-7_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      "|[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+]?[0-9]+)?"
      "|[-+]?[0-9][0-9_]*[eE][-+]?[0-9]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \\t].*)?"
      "|<<|=",
      std::regex::ECMAScript | std::regex::optimize);
  return std::regex_match(s.begin(), s.end(), kImplicit);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters that YAML cannot hold in a plain scalar or treats as breaks.
bool is_unprintable(char32_t c) {
  // Covers C0 controls, DEL, the C1 range 0x80–0x9F, the line and paragraph separators, and the
  // byte-order mark.
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 ||
         c == 0x2029 || c == 0xFEFF;
}

bool needs_yaml_quotes(std::string_view s) {
  // Empty text stays unquoted, which YAML reads as null.
  if (s.empty()) return false;
  if (is_blank(s.front()) || is_blank(s.back())) return true;
  constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return true;
  // "-", "?" and ":" start a sequence entry, key or value only before a
  // blank.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
      (s.size() == 1 || is_blank(s[1]))) {
    return true;
  }
  if (s.back() == ':') return true;
  // ": " inside a value would start a mapping value, and " #" would start a comment.
  for (std::string_view seq : {": ", ":\t", " #", "\t#"}) {
    if (s.find(seq) != std::string_view::npos) return true;
  }
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = decode_rune(s.substr(i));
    if (is_unprintable(r.code_point)) return true;
    i += r.size;
  }
  // The regex runs last, only after the cheaper character checks have passed.
  return resolves_to_non_string(s);
}

}  // namespace

void append_json_escaped_byte(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20) {
        append_hex_escape(out, "\\u", c, 4);
      } else {
        out += static_cast<char>(c);
      }
  }
}

std::string escape_json_string_body(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) append_json_escaped_byte(out, static_cast<unsigned char>(ch));
  return out;
}

std::string escape_shell_double_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Inside double quotes only these four characters are special to bash; every other character,
    // including a line feed, is copied as it is.
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

std::string yaml_scalar(std::string_view s) {
  if (!needs_yaml_quotes(s)) return std::string(s);
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune r = decode_rune(s.substr(i));
    const char32_t c = r.code_point;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0x85) {
      out += "\\N";
    } else if (c == 0x2028) {
      out += "\\L";
    } else if (c == 0x2029) {
      out += "\\P";
    } else if (c < 0xA0 && is_unprintable(c)) {
      append_hex_escape(out, "\\x", c, 2);
    } else if (c == 0xFEFF) {
      out += "\\uFEFF";
    } else {
      // Valid characters and, unchanged, any bytes that are not UTF-8.
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
  return out;
}

}  // namespace quarvel
