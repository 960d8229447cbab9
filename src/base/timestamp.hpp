#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarvel {

// A point in time with the zone offset it was written in, to the second.
// The default value is the zero time, 0001-01-01T00:00:00Z.
struct Timestamp {
  std::chrono::sys_seconds utc{kZero};
  int offset_seconds = 0;  // east of UTC

  static constexpr std::chrono::sys_seconds kZero{
      std::chrono::seconds{-62135596800}};

  static Timestamp now_utc();
  bool is_zero() const { return utc == kZero; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// RFC 3339 without fractional seconds, in the value's own zone: "Z" for
// UTC, else "+hh:mm"/"-hh:mm". The zero time is 0001-01-01T00:00:00Z.
std::string format_rfc3339(const Timestamp& t);

// Parses RFC 3339 (fractional seconds accepted and dropped). nullopt when
// the text does not parse.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace quarvel
