/*
 * Percent-decoders for URL paths and query parts, plus a JSON string quoter. Both decoders make
 * one pass, turning "%XY" into one byte via hex(); decode_path rejects broken escapes and encoded
 * NUL, while decode_query_component keeps them as written.
 */
#include "http/url.hpp"

#include <nlohmann/json.hpp>

namespace quarvel::http {
namespace {
// Value of one hex digit in either case; -1 for anything else.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> decode_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2e" gives 2*16+14 = 46, a '.', which is why "%2e%2e" reaches serve_file as "..".
    char c = char(hi * 16 + lo);
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

std::string decode_query_component(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 &&
               hex(raw[i + 2]) >= 0) {
      out += char(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quarvel::http
