#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel::http {

// "Sun, 06 Nov 1994 08:49:37 GMT", as Expires and Last-Modified carry it.
std::string format_http_date(std::time_t t);

// The three date forms HTTP allows (IMF-fixdate, RFC 850, asctime);
// nullopt for anything else.
std::optional<std::time_t> parse_http_date(std::string_view text);

}  // namespace quarvel::http
