#pragma once

#include <string_view>

#include "http/router.hpp"

namespace quarvel::http {

// One line per request on standard output: time, status, latency, client
// address, method and path.
Middleware access_log();

// Catches an exception that escapes the rest of the chain, writes it with
// the request to standard error and answers 500 with an empty body.
Middleware recovery();

// Gives every request a session bound to `codec` (which must outlive the
// router); the cookie is decoded only when a handler reads the session.
Middleware session_layer(const SessionCodec& codec);

// 401 {"error": "Требуется вход"} without a session "username"; otherwise
// puts the name into the request context under "username".
Middleware auth_required();

// 404 with an empty body unless the TCP peer is a loopback address.
Middleware loopback_only();

// 127.0.0.0/8, ::1 and IPv4-mapped 127.x; "host:port" and "[v6]:port"
// forms are accepted, text that is no address is not loopback.
bool is_loopback_address(std::string_view address);

}  // namespace quarvel::http
