#pragma once

#include <string_view>

#include "base/error.hpp"

namespace quarvel {

// The PAM service whose stack checks panel logins.
inline constexpr std::string_view kPamService = "login";

// Checks `password` for `user` through a PAM transaction on `service`
// (authentication, then the account check), then requires membership of
// the admin group (ensure_quarvel). Succeeds only when all three pass.
//
// Every failure has status 401; the texts are
//   "init PAM: <PAM message>", "authenticate user: <PAM message>",
//   "account check failed: <PAM message>", or ensure_quarvel's error.
// A user name or password with an embedded NUL is refused as
// "authenticate user: <PAM message for an authentication failure>" without
// asking PAM, which would see only the text before the NUL.
//
// The password is copied once into memory that is cleared when the call
// ends; the copies handed to PAM are cleared by PAM. Blocks for as long as
// the PAM stack takes (modules may sleep after a failure). Takes no lock of
// its own; safe to call from many threads.
[[nodiscard]] Status authenticate(std::string_view user,
                                  std::string_view password,
                                  std::string_view service = kPamService);

}  // namespace quarvel
