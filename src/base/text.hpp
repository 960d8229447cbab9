#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarvel {

// White space as the C locale knows it: space, \t, \n, \v, \f, \r.
std::string_view trim(std::string_view s);
std::string to_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
std::vector<std::string_view> split(std::string_view s, char sep);

// The "%q" form of messages: the text in double quotes with every double
// quote and backslash inside escaped by a backslash.
std::string quote(std::string_view s);

}  // namespace quarvel
