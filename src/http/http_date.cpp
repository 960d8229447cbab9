/*
 * Formats and parses HTTP date headers in UTC using strftime, strptime and timegm.
 */
#include "http/http_date.hpp"

#include "base/text.hpp"

namespace quarvel::http {

std::string format_http_date(std::time_t t) {
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return std::string(buf, n);
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
  std::string s(trim(text));
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                          "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // A format matches only if strptime consumes the whole trimmed text; timegm reads the fields
    // as UTC.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

}  // namespace quarvel::http
