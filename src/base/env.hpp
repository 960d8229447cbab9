#pragma once

#include <string>
#include <string_view>

namespace quarvel {

// The variable's value with surrounding white space removed, or `fallback`
// when that is empty (unset, empty or only white space).
std::string env_or(const char* name, std::string_view fallback);

// A flag is on when its trimmed value is "1", or "true"/"yes" in any letter
// case. Read on every call: some flags may change while the panel runs.
bool env_flag(const char* name);

}  // namespace quarvel
