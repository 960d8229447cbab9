#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace quarvel {

// The compact, deterministic encoding used for stored settings, export
// records and sync hashes, so equal values always give equal bytes:
// no white space; object members in ascending byte order of their keys;
// "<", ">", "&", U+2028 and U+2029 written as \u003c, \u003e, \u0026,
// \u2028, \u2029; other control characters escaped (\n, \r, \t short, the
// rest as \u00XX); invalid UTF-8 written as \ufffd; integers in decimal;
// other numbers in the shortest form that reads back to the same double,
// with an exponent only below 1e-6 and from 1e21 up ("1e-7", "1e+21"),
// negative zero as "0", so
// a float such as 443.0 prints "443".
// Fails with "marshal json: ..." only for NaN, infinities and binary values.
[[nodiscard]] Result<std::string> encode_json(const nlohmann::json& value);

// Re-indents JSON text for display: two spaces per level, one member or
// element per line, ": " between key and value, empty containers kept as
// "{}" and "[]". Member order, string escapes and number spellings are kept
// byte for byte; white space before the value is dropped, white space after
// it is kept. Empty or blank text gives "{}"; text that is not exactly one
// JSON value comes back unchanged.
std::string pretty_json(std::string_view text);

}  // namespace quarvel
