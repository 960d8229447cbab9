/*
 * Reads environment variables through trim, either as a string with a fallback for blank values or
 * as a boolean flag; nothing is cached, so each call sees the current environment.
 */
#include "base/env.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace quarvel {

std::string env_or(const char* name, std::string_view fallback) {
  const char* raw = std::getenv(name);
  std::string_view value = raw ? trim(raw) : std::string_view{};
  return std::string(value.empty() ? fallback : value);
}

bool env_flag(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return false;
  std::string_view v = trim(raw);
  return v == "1" || iequals(v, "true") || iequals(v, "yes");
}

}  // namespace quarvel
