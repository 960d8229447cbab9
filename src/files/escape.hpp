#pragma once

#include <string>
#include <string_view>

namespace quarvel {

// How text values are protected in each kind of generated file. All of the
// quoting rules of the templates live here.

// The body of a JSON string (the quotes stand in the template): quotation
// mark and backslash escaped, line feed, carriage return and tab as \n, \r,
// \t, other control characters as \u00XX; everything else unchanged.
std::string escape_json_string_body(std::string_view s);

// One byte of such a body: the escapes above, any other byte unchanged.
// The canonical JSON encoder builds on it.
void append_json_escaped_byte(std::string& out, unsigned char c);

// The inside of a bash double-quoted word: a backslash before each
// backslash, quotation mark, dollar sign and backtick, so the shell assigns
// exactly `s` and runs nothing from it.
std::string escape_shell_double_quoted(std::string_view s);

// Line-oriented formats (YAML, stunnel, systemd units) cannot carry a line
// break inside a value: it would start a new key, option or directive.
bool has_line_break(std::string_view s);

// A YAML scalar that reads back as exactly `s` (which holds no line break):
// `s` itself when a YAML 1.1 or 1.2 reader takes it as that plain text, else
// a double-quoted string. Empty text stays empty (read as null, which the
// clients treat as an empty value).
std::string yaml_scalar(std::string_view s);

}  // namespace quarvel
