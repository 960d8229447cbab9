#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quarvel {

// A failure as a value. `status` is the HTTP status an API answer would
// carry; `message` is the text the user reads ({"error": message}).
struct Error {
  int status = 500;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Result<void> with a less noisy name for operations that return nothing.
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message,
                                                 int status = 500) {
  return std::unexpected(Error{status, std::move(message)});
}

// Prefixes a lower-level failure with a short lower-case context, keeping
// its status: wrap("open sqlite", e) -> "open sqlite: <cause>".
[[nodiscard]] inline std::unexpected<Error> wrap(std::string_view context,
                                                 const Error& cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message;
  return std::unexpected(Error{cause.status, std::move(msg)});
}

}  // namespace quarvel
