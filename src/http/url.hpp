#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarvel::http {

// Percent-decodes a URL path; nullopt for a broken escape or an encoded
// NUL. "+" stays "+" in paths.
std::optional<std::string> decode_path(std::string_view raw);

// Percent-decodes a query key or value, "+" meaning a space. A broken
// escape is kept as it stands.
std::string decode_query_component(std::string_view raw);

// A JSON string literal for `s`, quotes included, non-ASCII kept as UTF-8
// (invalid bytes become U+FFFD).
std::string json_string(std::string_view s);

}  // namespace quarvel::http
