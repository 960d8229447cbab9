/*
 * Implements encode_json, a recursive writer that turns nlohmann::json values into compact,
 * deterministic bytes, and pretty_json, which re-indents JSON text without parsing it into values.
 * append_value dispatches on the value's type, sending strings to append_string (HTML-safe
 * escapes, invalid UTF-8 replaced) and doubles to append_float (shortest round-trip digits spelled
 * in fixed or exponent form). A failing nested value returns its Status outward and ends the
 * encoding. Indenter reads the input once, copying tokens into out_ and adding newlines and
 * indentation around members. Any syntax it does not accept makes pretty_json return the input
 * unchanged.
 */
#include "files/json_encoding.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "files/escape.hpp"
#include "files/utf8.hpp"

namespace quarvel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, char32_t c) {
  out += "\\u";
  out += kHex[(c >> 12) & 0xF];
  out += kHex[(c >> 8) & 0xF];
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Also escaped, so the text is safe inside HTML and script.
      if (b == '<' || b == '>' || b == '&') {
        append_u_escape(out, b);
      } else {
        append_json_escaped_byte(out, b);
      }
      ++i;
      continue;
    }
    const DecodedRune r = decode_rune(s.substr(i));
    if (!starts_with_valid_rune(s.substr(i))) {
      out += "\\ufffd";
    } else if (r.code_point == 0x2028 || r.code_point == 0x2029) {
      // Valid JSON but line terminators in JavaScript source.
      append_u_escape(out, r.code_point);
    } else {
      // Valid multi-byte characters are copied raw rather than escaped.
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
}

// Worked examples: 443.0 is "4.43e+02" in scientific form, giving digits "443" and exp10 2, then
// fixed "443". 2^64 is "1.8446744073709552e+19", giving 17 digits and exp10 19, so three zeros are
// appended for "18446744073709552000".
Status append_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    return fail(std::string("marshal json: json: unsupported value: ") +
                (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
  }
  // Negative zero prints as "0": it reads back as the integer 0, and a
  // settings text must encode the same before and after a round trip.
  if (v == 0) v = 0;
  // Shortest round-trip digits come from the scientific form; the fixed
  // form is spelled from them, because to_chars(fixed) prints large
  // doubles with all their exact digits (2^64 as ...551616, not ...552000).
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // The scientific format always contains 'e', so e_pos is never npos.
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string text;
  if (!mantissa.empty() && mantissa.front() == '-') {
    text += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars rejects a leading '+' but parses a '-' as the sign, so "e-07" yields -7.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const double a = std::fabs(v);
  // Zero takes the fixed branch: its digits are "0" with exp10 0, which prints "0".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    text += digits.substr(0, 1);
    if (digits.size() > 1) {
      text += '.';
      text += digits.substr(1);
    }
    text += exp10 < 0 ? "e-" : "e+";
    const int mag = exp10 < 0 ? -exp10 : exp10;
    // Two exponent digits at least for positive powers ("1e+21"), as short
    // as possible for negative ones ("1e-7").
    if (exp10 >= 0 && mag < 10) text += '0';
    text += std::to_string(mag);
  } else {
    const int n = static_cast<int>(digits.size());
    // With n digits, exp10 >= n-1 means a whole number padded with zeros. Otherwise a non-negative
    // exp10 places the point inside the digits (1.5: "15", exp10 0, gives "1.5"), and a negative
    // one prefixes "0." and -exp10-1 zeros (1e-6 gives "0.000001").
    if (exp10 >= n - 1) {
      text += digits;
      text.append(static_cast<std::size_t>(exp10 - (n - 1)), '0');
    } else if (exp10 >= 0) {
      text += digits.substr(0, static_cast<std::size_t>(exp10) + 1);
      text += '.';
      text += digits.substr(static_cast<std::size_t>(exp10) + 1);
    } else {
      text += "0.";
      text.append(static_cast<std::size_t>(-exp10 - 1), '0');
      text += digits;
    }
  }
  out += text;
  return {};
}

// Writes one value and its children depth-first. A discarded value prints as null, and integers
// are printed from their exact stored type rather than through double.
Status append_value(std::string& out, const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      return {};
    case Type::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Type::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return {};
    case Type::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return {};
    case Type::number_float:
      return append_float(out, v.get<double>());
    case Type::string:
      append_string(out, v.get_ref<const std::string&>());
      return {};
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // The first failure returns at once; out keeps its partial text, but encode_json discards
        // it.
        if (auto st = append_value(out, e); !st) return st;
      }
      out += ']';
      return {};
    }
    case Type::object: {
      // nlohmann::json keeps members in a std::map<std::string>, whose
      // order is the byte order the encoding promises.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        if (auto st = append_value(out, member); !st) return st;
      }
      out += '}';
      return {};
    }
    case Type::binary:
      return fail("marshal json: json: unsupported type: binary");
  }
  // Reached only for a type value that the switch does not list.
  return fail("marshal json: json: unsupported type");
}

// Re-indenting scanner for pretty_json: copies tokens verbatim, rejects
// anything that is not JSON by returning false.
class Indenter {
 public:
  // The scanner keeps only a view, so the input text must outlive run().
  explicit Indenter(std::string_view in) : in_(in) {}

  // Leading white space is skipped and not copied; after the value, white space is copied verbatim
  // and anything else is refused. For example, "  \n[1] \n" gives "[\n  1\n] \n".
  std::optional<std::string> run() {
    skip_space();
    if (!value(0)) return std::nullopt;
    const std::size_t tail = pos_;
    skip_space();
    if (pos_ != in_.size()) return std::nullopt;
    out_.append(in_.substr(tail));
    return std::move(out_);
  }

 private:
  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }
  void skip_space() {
    while (pos_ < in_.size() && is_space(in_[pos_])) ++pos_;
  }
  bool peek(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  // Each depth level indents two spaces.
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  bool value(int depth) {
    // Deeper nesting is refused rather than risking the stack of a
    // request thread.
    if (pos_ >= in_.size() || depth > kMaxDepth) return false;
    const char c = in_[pos_];
    if (c == '{') return container(depth, '}', true);
    if (c == '[') return container(depth, ']', false);
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // Literals match by prefix, so "trueX" passes here and is refused later by the end check in
    // run() or the separator check in container().
    for (std::string_view lit : {"true", "false", "null"}) {
      if (in_.substr(pos_, lit.size()) == lit) {
        out_.append(lit);
        pos_ += lit.size();
        return true;
      }
    }
    return false;
  }

  // Entered with pos_ on the opening bracket. An empty container is copied compact; otherwise each
  // member goes on its own line at depth+1 and the closer at depth. After a comma, value() sees
  // the closer of "[1,]" and fails, so a trailing comma is refused.
  bool container(int depth, char close, bool object) {
    out_ += in_[pos_++];
    skip_space();
    if (peek(close)) {
      out_ += in_[pos_++];
      return true;
    }
    while (true) {
      newline(depth + 1);
      if (object) {
        // Object keys must be strings, copied verbatim like any string.
        if (!peek('"') || !string()) return false;
        skip_space();
        if (!peek(':')) return false;
        ++pos_;
        out_ += ": ";
        skip_space();
      }
      if (!value(depth + 1)) return false;
      skip_space();
      if (peek(',')) {
        ++pos_;
        out_ += ',';
        skip_space();
        continue;
      }
      if (!peek(close)) return false;
      ++pos_;
      newline(depth);
      out_ += close;
      return true;
    }
  }

  // Copies a string from its opening quote through its closing quote unchanged. Escapes are
  // checked but not decoded, raw control bytes are refused, and bytes of 0x80 and above pass
  // unchecked.
  bool string() {
    const std::size_t start = pos_++;
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        out_.append(in_.substr(start, pos_ - start));
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++pos_ >= in_.size()) return false;
        const char e = in_[pos_];
        if (e == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (++pos_ >= in_.size() || !std::isxdigit(static_cast<unsigned char>(in_[pos_]))) {
              return false;
            }
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) ==
                   std::string_view::npos) {
          return false;
        }
      }
      ++pos_;
    }
    return false;
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // Follows the JSON number grammar: a lone leading 0, so "01" stops after "0" and fails at the
  // caller's next check; a fraction and an exponent each need digits; "2E+3" and "-0" are accepted
  // and copied as written.
  bool number() {
    const std::size_t start = pos_;
    if (peek('-')) ++pos_;
    if (peek('0')) {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (peek('.')) {
      ++pos_;
      if (!digits()) return false;
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      if (peek('+') || peek('-')) ++pos_;
      if (!digits()) return false;
    }
    out_.append(in_.substr(start, pos_ - start));
    return true;
  }

  // For example, 100000 nested "[" are refused at depth 1001 instead of recursing all the way
  // down.
  static constexpr int kMaxDepth = 1000;

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
};

}  // namespace

Result<std::string> encode_json(const nlohmann::json& value) {
  std::string out;
  if (auto st = append_value(out, value); !st) {
    return std::unexpected(st.error());
  }
  return out;
}

std::string pretty_json(std::string_view text) {
  if (trim_unicode(text).empty()) return "{}";
  if (auto indented = Indenter(text).run()) return *std::move(indented);
  return std::string(text);
}

}  // namespace quarvel
