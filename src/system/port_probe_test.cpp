/*
 * Checks port_in_use against real loopback sockets and first_line_contains against plain text.
 * hold_port lets the kernel pick a free port, so tests never race for a fixed number. A FakeEnv
 * stands in for ss: it supplies the listing ss prints and its exit status, and records each call,
 * so tests can assert that ss runs only for a taken port and with -lnup for UDP.
 */
#include "system/port_probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "../../tests/fakes/fake_env.hpp"
#include "base/unique_fd.hpp"

namespace quarvel {
namespace {

using fakes::FakeEnv;

// A socket bound to an ephemeral loopback port, held for the test.
struct HeldPort {
  UniqueFd fd;
  // Stays 0 when any step of hold_port fails, which is why every caller asserts it is non-zero or
  // skips.
  int port = 0;
};

HeldPort hold_port(int family, int type, bool listen_too) {
  HeldPort held;
  // No port is set in the address below, so bind asks the kernel for an ephemeral port on
  // loopback.
  held.fd.reset(::socket(family, type | SOCK_CLOEXEC, 0));
  // As servers do; a TIME_WAIT leftover of a socket without it blocks
  // every later bind of the port.
  int on = 1;
  ::setsockopt(held.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  // A failed socket call leaves fd empty; returning {} then hands the caller port 0.
  if (!held.fd ||
      ::bind(held.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return {};
  if (listen_too && ::listen(held.fd.get(), 4) != 0) return {};
  ::getsockname(held.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  // getsockname reports the port the kernel chose, in network byte order, hence ntohs.
  held.port = ntohs(family == AF_INET
                        ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return held;
}

std::string ss_listing(int port) {
  const std::string p = std::to_string(port);
  return "State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
         "LISTEN 0 4096 127.0.0.1:" +
         p +
         "1 0.0.0.0:* users:((\"other\"))\n"
         "LISTEN 0 4096 127.0.0.1:" +
         p +
         " 0.0.0.0:* users:((\"holder\"))\r\n"
         "LISTEN 0 4096 0.0.0.0:" +
         p + " 0.0.0.0:* users:((\"late\"))\n";
}

// Port 0 and a UDP-only port both come back free, and a free port never leads to an ss call.
TEST(PortProbe, FreePortsAreNotInUseAndRunNothing) {
  FakeEnv env;
  // Port 0 binds an ephemeral port and so is always free.
  Result<PortUse> zero = port_in_use("", 0, "tcp");
  ASSERT_TRUE(zero.has_value()) << zero.error().message;
  EXPECT_FALSE(zero->in_use);
  EXPECT_EQ(zero->details, "");

  // A port held only over UDP is free for TCP.
  HeldPort udp = hold_port(AF_INET, SOCK_DGRAM, false);
  ASSERT_NE(udp.port, 0);
  Result<PortUse> tcp = port_in_use("127.0.0.1", udp.port, "tcp");
  ASSERT_TRUE(tcp.has_value()) << tcp.error().message;
  EXPECT_FALSE(tcp->in_use);
  EXPECT_TRUE(env.calls("ss").empty());
}

TEST(PortProbe, ProtocolChoosesTheProbe) {
  HeldPort udp = hold_port(AF_INET, SOCK_DGRAM, false);
  ASSERT_NE(udp.port, 0);
  // Only text that trims and lower-cases to exactly udp probes UDP and asks ss -lnup. Every other
  // value, including the empty string, tcp/udp and udp6, probes TCP, where the UDP-held port is
  // free, so ss is not run.
  struct Case {
    const char* protocol;
    bool in_use;
    std::vector<std::string> ss_calls;
  } cases[] = {
      {"udp", true, {"-lnup"}}, {"  UDP \t", true, {"-lnup"}},
      {"", false, {}},          {"tcp", false, {}},
      {"tcp/udp", false, {}},   {"udp6", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    FakeEnv env;
    env.set_stdout("ss", ss_listing(udp.port));
    Result<PortUse> r = port_in_use("127.0.0.1", udp.port, c.protocol);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->in_use, c.in_use);
    EXPECT_EQ(env.calls("ss"), c.ss_calls);
  }
}

// details comes from ss's stdout whatever its exit status. When ss matches nothing or cannot be
// run, the port still counts as taken, with empty details.
TEST(PortProbe, TakenTcpPortReportsTheFirstSsLineWithThePort) {
  HeldPort tcp = hold_port(AF_INET, SOCK_STREAM, true);
  ASSERT_NE(tcp.port, 0);
  const std::string p = std::to_string(tcp.port);
  struct Case {
    const char* name;
    std::function<void(FakeEnv&)> setup;
    std::string details;
  } cases[] = {
      // Plain substring match: ":<port>1" also holds ":<port>".
      {"first match",
       [&](FakeEnv& e) { e.set_stdout("ss", ss_listing(tcp.port)); },
       "LISTEN 0 4096 127.0.0.1:" + p + "1 0.0.0.0:* users:((\"other\"))"},
      {"ss failing still tells",
       [&](FakeEnv& e) {
         e.set_stdout("ss", "LISTEN 0 1 127.0.0.1:" + p + " x\n");
         e.set_exit("ss", 1);
       },
       "LISTEN 0 1 127.0.0.1:" + p + " x"},
      {"no line matches", [&](FakeEnv& e) { e.set_stdout("ss", "State\n"); },
       ""},
      {"ss missing",
       [&](FakeEnv& e) { ::setenv("PATH", e.bin_dir().c_str(), 1); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    c.setup(env);
    Result<PortUse> r = port_in_use("", tcp.port, "");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(r->in_use);
    EXPECT_EQ(r->details, c.details);
  }
}

// A closed server leaves its port in TIME_WAIT, and since the probe sets SO_REUSEADDR, the port is
// reported free.
TEST(PortProbe, TimeWaitLeftoversDoNotCountAsUse) {
  HeldPort server = hold_port(AF_INET, SOCK_STREAM, true);
  ASSERT_NE(server.port, 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(server.port));
  ASSERT_EQ(
      ::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr),
      0);
  UniqueFd accepted(::accept4(server.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  // The side that closes first keeps the port in TIME_WAIT.
  accepted.reset();
  char byte;
  // Reading 0 bytes confirms the client saw the server's close before it closes too, so the order
  // of the two closes is fixed.
  ASSERT_EQ(::read(client.get(), &byte, 1), 0);
  client.reset();
  server.fd.reset();

  FakeEnv env;
  Result<PortUse> r = port_in_use("127.0.0.1", server.port, "tcp");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->in_use);
}

// The host ::1 contains a colon, so it is probed as IPv6 and shown in brackets in messages.
TEST(PortProbe, Ipv6HostIsBracketedAndProbed) {
  HeldPort v6 = hold_port(AF_INET6, SOCK_STREAM, true);
  if (v6.port == 0) GTEST_SKIP() << "no IPv6 loopback here";
  FakeEnv env;
  Result<PortUse> r = port_in_use("::1", v6.port, "tcp");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->in_use);

  // 70000 exceeds the 16-bit port range, so it fails as an invalid port instead of being probed;
  // udp picks the message prefix.
  Result<PortUse> bad = port_in_use("::1", 70000, "udp");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "check udp local port: listen udp [::1]:70000: invalid port");
}

TEST(PortProbe, NonLocalAddressIsAnErrorNotAnAnswer) {
  FakeEnv env;
  struct Case {
    const char* protocol;
    std::string error;
  } cases[] = {
      {"tcp",
       "check tcp local port: listen tcp 192.0.2.1:8080: bind: Cannot assign "
       "requested address"},
      {"udp",
       "check udp local port: listen udp 192.0.2.1:8080: bind: Cannot assign "
       "requested address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    Result<PortUse> r = port_in_use("192.0.2.1", 8080, c.protocol);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  // A negative port fails before any bind. The message shows the default host and the TCP prefix
  // that an empty protocol selects.
  Result<PortUse> negative = port_in_use("", -1, "");
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message,
            "check tcp local port: listen tcp 127.0.0.1:-1: invalid port");
  EXPECT_TRUE(env.calls("ss").empty());
}

TEST(FirstLineContains, FindsThePortNeedle) {
  // long_line is 65536 bytes before its newline and ends the search, so z:1 after it is never
  // seen. max_line is 65535 bytes; with its newline it makes exactly 64 KiB and still fits.
  const std::string long_line(64 * 1024, 'x');
  const std::string max_line(64 * 1024 - 1, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string port;
    std::string want;
  } cases[] = {
      {"crlf dropped", "a\r\nb :80 c\r\n", "80", "b :80 c"},
      {"8080 matches 80", "x:8080\ny:80\n", "80", "x:8080"},
      {"peer column", "1.2.3.4:22 5.6.7.8:443\n", "443",
       "1.2.3.4:22 5.6.7.8:443"},
      {"needs colon", "port 80\n", "80", ""},
      {"last line without newline", "a\nb:9", "9", "b:9"},
      {"empty text", "", "80", ""},
      {"line over 64 KiB ends the search", long_line + "\nz:1\n", "1", ""},
      {"64 KiB line with its newline fits", max_line + "\nz:1\n", "1", "z:1"},
  };
  // Matching is a plain substring search for ':' plus the port: x:8080 holds :80, "port 80"
  // without a colon does not match, and a last line without a newline still counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_line_contains(c.text, c.port), c.want);
  }
}

}  // namespace
}  // namespace quarvel
