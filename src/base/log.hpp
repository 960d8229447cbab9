#pragma once

#include <string>
#include <string_view>

namespace quarvel {

// Writes one line to standard error, prefixed with the local date and time
// as "YYYY/MM/DD HH:MM:SS ". The line goes out in one write(2), so lines
// from concurrent threads never interleave.
void log_line(std::string_view message);

// The same prefix, for writers of other streams (the access log).
std::string log_timestamp();

}  // namespace quarvel
