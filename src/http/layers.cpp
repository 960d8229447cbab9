/*
 * Builds the router's middleware. Each returned lambda runs its check or wrapper around next(),
 * which runs the rest of the chain. A lambda can stop the chain by writing a response and
 * returning without calling next. is_loopback_address serves loopback_only by reducing a peer
 * address string to a bare IP.
 */
#include "http/layers.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quarvel::http {

Middleware access_log() {
  return [](Context& ctx, const Next& next) {
    auto start = std::chrono::steady_clock::now();
    // Status and latency are read after next() so they reflect the finished response.
    next();
    auto took = std::chrono::duration<double, std::micro>(
                    std::chrono::steady_clock::now() - start)
                    .count();
    char latency[32];
    // Example: 1500 µs prints 1.500ms, and 250.04 µs prints 250.0µs.
    if (took >= 1000.0) {
      std::snprintf(latency, sizeof latency, "%.3fms", took / 1000.0);
    } else {
      std::snprintf(latency, sizeof latency, "%.1fµs", took);
    }
    const Request& req = ctx.request();
    std::string line = log_timestamp();
    line += " | " + std::to_string(ctx.response().status) + " | " + latency +
            " | " + req.peer_ip + " | " + req.method + " " + req.path + "\n";
    // One write per line keeps lines whole under concurrency.
    [[maybe_unused]] ssize_t w = ::write(STDOUT_FILENO, line.data(), line.size());
  };
}

Middleware recovery() {
  return [](Context& ctx, const Next& next) {
    try {
      next();
    } catch (const std::exception& e) {
      log_line("[recovery] " + ctx.request().method + " " + ctx.request().path +
               ": exception: " + e.what());
      // Clearing headers keeps any the handler set before throwing, such as cookies, out of the
      // 500.
      ctx.response().headers.clear();
      ctx.empty(500);
    } catch (...) {
      log_line("[recovery] " + ctx.request().method + " " + ctx.request().path +
               ": unknown exception");
      ctx.response().headers.clear();
      ctx.empty(500);
    }
  };
}

Middleware session_layer(const SessionCodec& codec) {
  return [&codec](Context& ctx, const Next& next) {
    ctx.attach_sessions(&codec);
    next();
  };
}

Middleware auth_required() {
  return [](Context& ctx, const Next& next) {
    std::string user = ctx.session().get("username");
    // An empty stored name counts as not logged in.
    if (user.empty()) {
      ctx.error(401, "Требуется вход");
      return;
    }
    ctx.set_value("username", std::move(user));
    next();
  };
}

Middleware loopback_only() {
  return [](Context& ctx, const Next& next) {
    if (!is_loopback_address(ctx.request().peer_ip)) {
      ctx.empty(404);
      return;
    }
    next();
  };
}

bool is_loopback_address(std::string_view address) {
  std::string_view host = address;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (host.find(':') == host.rfind(':') &&
             host.find(':') != std::string_view::npos) {
    host = host.substr(0, host.find(':'));  // IPv4 "a.b.c.d:port"
  }
  std::string text(trim(host));
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    // s_addr is in network order; after ntohl the top byte is the first octet.
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // Bytes 12 to 15 of a mapped address hold the IPv4 address, with byte 12 as its first octet.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace quarvel::http
