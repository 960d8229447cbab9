/*
 * Tests the session cookie codec and the per-request Session: a signed value round-trips, and
 * every altered, foreign, expired, malformed or oversized value decodes to nullopt; encode caps
 * its output at kMaxValueSize; set_cookie writes every cookie attribute; and a cookie written by
 * Session::save, fed back as a Cookie header, reads back the same values.
 */
#include "http/session.hpp"

#include <gtest/gtest.h>

#include "http/message.hpp"

namespace quarvel::http {
namespace {

using namespace std::chrono;
using std::chrono::system_clock;

TEST(SessionCodec, RoundTripAndRefusals) {
  SessionCodec codec("s3cret");
  auto now = system_clock::now();
  auto value = codec.encode({{"username", "Иван"}}, now);
  ASSERT_TRUE(value);
  auto back = codec.decode(*value, now);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at("username"), "Иван");

  std::string tampered = *value;
  // Changes one character inside the base64url payload, so the MAC no longer matches; choosing A
  // or B from the current character guarantees it really changes.
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  std::string bad_mac = *value;
  // The last character lies in the mac part, so only the signature changes.
  bad_mac.back() = bad_mac.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::optional<SessionValues> got;
  } cases[] = {
      {"tampered payload", codec.decode(tampered, now)},
      {"tampered mac", codec.decode(bad_mac, now)},
      {"other secret", SessionCodec("other").decode(*value, now)},
      {"other cookie name", SessionCodec("s3cret", "x").decode(*value, now)},
      {"expired", codec.decode(*value, now + hours(24 * 30) + seconds(1))},
      {"garbage", codec.decode("not-a-cookie", now)},
      {"empty", codec.decode("", now)},
      {"oversized", codec.decode(std::string(4097, 'a') + "." + "b", now)},
  };
  // Every case must be refused; SCOPED_TRACE names the one that is not. The oversized input is
  // 4099 bytes, three over kMaxValueSize.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.got.has_value());
  }
  // One second inside kAcceptFor (30 days) is still accepted, so together with the expired case
  // this pins the boundary.
  EXPECT_TRUE(codec.decode(*value, now + hours(24 * 30) - seconds(1)));
}

TEST(SessionCodec, RefusesToWriteMoreThan4096Bytes) {
  SessionCodec codec("k");
  auto now = system_clock::now();
  // Base64url adds about a third, so 4000 value bytes end up above 4096 and encode fails, while
  // 2000 bytes stay well under.
  EXPECT_FALSE(codec.encode({{"username", std::string(4000, 'x')}}, now));
  auto ok = codec.encode({{"username", std::string(2000, 'x')}}, now);
  ASSERT_TRUE(ok);
  EXPECT_LE(ok->size(), 4096u);
}

TEST(SessionCodec, SetCookieCarriesEveryProperty) {
  SessionCodec codec("k");
  auto now = system_clock::time_point(seconds(1700000000));
  std::string c = codec.set_cookie("VALUE", now);
  EXPECT_EQ(c,
            "vps-session=VALUE; Path=/; Expires=Wed, 15 Nov 2023 10:13:20 GMT; "
            "Max-Age=43200; HttpOnly; Secure; SameSite=Lax");
}

TEST(Session, SaveWritesCookieThatReadsBack) {
  SessionCodec codec("k");
  Session s(&codec, "");
  EXPECT_EQ(s.get("username"), "");
  s.set("username", "root");
  Response res;
  ASSERT_TRUE(s.save(res));
  auto it = res.headers.find("set-cookie");
  ASSERT_NE(it, res.headers.end());
  // Keeps only the name=value pair before the first ';', the part a browser sends back in its
  // Cookie header.
  std::string cookie = it->second.substr(0, it->second.find(';'));
  Session again(&codec, cookie);
  EXPECT_EQ(again.get("username"), "root");
  // Without a codec nothing is read or written, whatever the cookie says.
  Session none(nullptr, cookie);
  EXPECT_EQ(none.get("username"), "");
  EXPECT_FALSE(none.save(res));
}

}  // namespace
}  // namespace quarvel::http
