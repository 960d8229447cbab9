#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarvel {

struct PortUse {
  bool in_use = false;
  // The first line of `ss -lntp` / `ss -lnup` that mentions ":<port>" when
  // the port is taken; empty when free or when ss matched nothing.
  std::string details;
};

// Whether `port` on `host` can be taken right now, found by binding it for
// an instant: a listening TCP socket with SO_REUSEADDR (so TIME_WAIT leftovers
// do not count), or a UDP socket when `protocol`, trimmed and lower-cased,
// is exactly "udp". An empty host means "127.0.0.1"; a host with ":" is an
// IPv6 address. A failure other than "address in use" (not a local address,
// permission, bad host) is "check tcp local port: <cause>" or "check udp
// local port: <cause>". Safe from any thread.
[[nodiscard]] Result<PortUse> port_in_use(std::string_view host, int port,
                                          std::string_view protocol);

// The first line of `text` (lines end at "\n", a "\r" before it dropped; a
// line over 64 KiB ends the search) that contains ":" + `port`, or "".
std::string first_line_contains(std::string_view text, std::string_view port);

}  // namespace quarvel
