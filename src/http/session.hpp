#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quarvel::http {

struct Response;
using SessionValues = std::map<std::string, std::string>;

// Signs and checks the session cookie.
//
// Cookie value layout: base64url(payload) "." base64url(mac), where payload
// is the compact JSON {"c": <creation time, Unix seconds>, "v": {values}}
// and mac = HMAC-SHA-256(secret, cookie name "." base64url(payload)). The
// name is inside the MAC so a value signed for another cookie of the same
// secret is not accepted here. Values are readable by the client; they are
// authenticated, not encrypted.
class SessionCodec {
 public:
  static constexpr std::size_t kMaxValueSize = 4096;
  static constexpr std::chrono::seconds kMaxAge{43200};
  static constexpr std::chrono::seconds kAcceptFor{30 * 24 * 3600};

  explicit SessionCodec(std::string secret,
                        std::string cookie_name = "vps-session");

  const std::string& cookie_name() const { return name_; }

  // Fails when the encoded value would exceed kMaxValueSize.
  [[nodiscard]] Result<std::string> encode(
      const SessionValues& values,
      std::chrono::system_clock::time_point created) const;

  // nullopt for a value that is too large, badly signed, malformed, or
  // older than kAcceptFor.
  std::optional<SessionValues> decode(
      std::string_view value, std::chrono::system_clock::time_point now) const;

  // The whole Set-Cookie header value for `value`, written at `now`.
  std::string set_cookie(std::string_view value,
                         std::chrono::system_clock::time_point now) const;

 private:
  std::string mac(std::string_view payload_b64) const;

  std::string secret_;
  std::string name_;
};

// The session of one request: decoded from its Cookie header on first read,
// written to the response only by save(). Without a codec it stays empty
// and cannot be saved.
class Session {
 public:
  Session(const SessionCodec* codec, std::string cookie_header)
      : codec_(codec), cookie_header_(std::move(cookie_header)) {}

  std::string get(const std::string& key);
  void set(std::string key, std::string value);
  void clear();
  // Writes the cookie (creation time now) onto `res`.
  [[nodiscard]] Status save(Response& res);

 private:
  void load();

  const SessionCodec* codec_;
  std::string cookie_header_;
  bool loaded_ = false;
  SessionValues values_;
};

// Finds the named cookie in a Cookie header; nullopt when absent.
std::optional<std::string_view> find_cookie(std::string_view header,
                                            std::string_view name);

}  // namespace quarvel::http
