#include "system/port_probe.hpp"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "system/process.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024 - 1;

std::string system_message(int err) {
  char buf[256];
  return std::string(strerror_r(err, buf, sizeof buf));
}

struct FreeAddrInfo {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

enum class Bind { kFree, kInUse };

// Binds (and for TCP listens on) the address for an instant. An error is
// the reason the probe could not tell.
Result<Bind> try_bind(const std::string& host, int port, bool udp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  int rc =
      ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &raw);
  if (rc != 0) {
    return fail("lookup " + host + ": " +
                (rc == EAI_SYSTEM ? system_message(errno) : gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, FreeAddrInfo> list(raw);
  // One address is probed, the IPv4 one when a name has both.
  const addrinfo* ai = list.get();
  for (const addrinfo* p = list.get(); p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      ai = p;
      break;
    }
  }

  UniqueFd fd(
      ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd) return fail("socket: " + system_message(errno));
  if (!udp) {
    int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      return fail("setsockopt: " + system_message(errno));
  }
  if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno == EADDRINUSE) return Bind::kInUse;
    return fail("bind: " + system_message(errno));
  }
  // With SO_REUSEADDR a second bind to a port that someone has bound but
  // not yet listened on succeeds; listen is where that clash shows.
  if (!udp && ::listen(fd.get(), 1) != 0) {
    if (errno == EADDRINUSE) return Bind::kInUse;
    return fail("listen: " + system_message(errno));
  }
  return Bind::kFree;
}

}  // namespace

Result<PortUse> port_in_use(std::string_view host, int port,
                            std::string_view protocol) {
  std::string proto = to_lower(trim(protocol));
  const bool udp = proto == "udp";
  const std::string net = udp ? "udp" : "tcp";
  const std::string context = "check " + net + " local port";

  std::string h = host.empty() ? std::string("127.0.0.1") : std::string(host);
  const std::string port_text = std::to_string(port);
  const std::string address = h.find(':') != std::string::npos
                                  ? "[" + h + "]:" + port_text
                                  : h + ":" + port_text;
  if (port < 0 || port > 65535)
    return fail(context + ": listen " + net + " " + address + ": invalid port");

  Result<Bind> bound = try_bind(h, port, udp);
  if (!bound)
    return wrap(context + ": listen " + net + " " + address, bound.error());
  if (*bound == Bind::kFree) return PortUse{};

  // Who holds the port is a courtesy: a failing or missing ss still leaves
  // the port taken.
  ProcessResult ss = run({"ss", udp ? "-lnup" : "-lntp"}, Output::kCombined);
  return PortUse{true, first_line_contains(ss.output, port_text)};
}

std::string first_line_contains(std::string_view text, std::string_view port) {
  std::string needle = ":" + std::string(port);
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.size() > kMaxLine) return "";
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(needle) != std::string_view::npos) return std::string(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return "";
}

}  // namespace quarvel
