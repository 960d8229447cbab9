/*
 * Signs session values into a cookie and reads them back. encode() serialises the values and the
 * creation time as JSON, base64url-encodes them, and appends an HMAC-SHA256 over the cookie name
 * and payload. decode() rejects oversize, wrongly signed, malformed or expired values before
 * returning the map. Session wraps a codec and a Cookie header and decodes lazily on the first
 * get, set or save; a bad or missing cookie just leaves the session empty.
 */
#include "http/session.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "http/http_date.hpp"
#include "http/message.hpp"

namespace quarvel::http {
namespace {

constexpr char kB64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Unpadded base64url turns three bytes into four characters. A trailing single byte gives two
// characters and a trailing pair gives three, so "Ma" encodes to three characters.
std::string base64url_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 |
                 (unsigned char)in[i + 2];
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += kB64[v >> 18 & 63];
    out += kB64[v >> 12 & 63];
    out += kB64[v >> 6 & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view in) {
  // Unpadded input can end with two or three leftover characters but never one, since one would
  // carry only six bits.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    acc = (acc << 6) | unsigned(v);
    bits += 6;
    // A byte is emitted as soon as eight bits are pending, and fewer than eight leftover bits at
    // the end are dropped. Four characters give 24 bits, which make three bytes.
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace

SessionCodec::SessionCodec(std::string secret, std::string cookie_name)
    : secret_(std::move(secret)), name_(std::move(cookie_name)) {}

std::string SessionCodec::mac(std::string_view payload_b64) const {
  // The cookie name is part of the signed data, so a value signed under one cookie name fails
  // under another.
  std::string data = name_;
  data += '.';
  data += payload_b64;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret_.data(), int(secret_.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       digest, &len);
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<std::string> SessionCodec::encode(
    const SessionValues& values,
    std::chrono::system_clock::time_point created) const {
  nlohmann::json payload = {
      {"c", std::chrono::duration_cast<std::chrono::seconds>(
                created.time_since_epoch())
                .count()},
      {"v", values}};
  // The replace handler substitutes invalid UTF-8 in the values instead of letting dump() throw.
  std::string p64 = base64url_encode(
      payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  std::string value = p64 + "." + mac(p64);
  if (value.size() > kMaxValueSize) {
    return fail("securecookie: the value is too long");
  }
  return value;
}

std::optional<SessionValues> SessionCodec::decode(
    std::string_view value, std::chrono::system_clock::time_point now) const {
  // Size and MAC are checked before any base64 or JSON decoding. CRYPTO_memcmp takes the same time
  // wherever the strings differ.
  if (value.size() > kMaxValueSize) return std::nullopt;
  auto dot = value.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view p64 = value.substr(0, dot);
  std::string_view given = value.substr(dot + 1);
  std::string expected = mac(p64);
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), expected.size()) != 0) {
    return std::nullopt;
  }
  auto payload = base64url_decode(p64);
  if (!payload) return std::nullopt;
  // Parsing without exceptions yields a discarded value on bad JSON, which the object check below
  // then rejects.
  nlohmann::json j = nlohmann::json::parse(*payload, nullptr, false);
  if (!j.is_object() || !j.contains("c") || !j["c"].is_number_integer() ||
      !j.contains("v") || !j["v"].is_object()) {
    return std::nullopt;
  }
  auto created = std::chrono::system_clock::time_point(
      std::chrono::seconds(j["c"].get<std::int64_t>()));
  // A value older than kAcceptFor is refused.
  if (now - created > kAcceptFor) return std::nullopt;
  SessionValues out;
  for (auto& [k, v] : j["v"].items()) {
    // A single non-string value rejects the whole cookie; the bad key is not simply skipped.
    if (!v.is_string()) return std::nullopt;
    out[k] = v.get<std::string>();
  }
  return out;
}

std::string SessionCodec::set_cookie(
    std::string_view value, std::chrono::system_clock::time_point now) const {
  std::string c = name_;
  c += '=';
  c += value;
  c += "; Path=/; Expires=";
  // Expires and Max-Age both come from kMaxAge, so clients that read either one agree on the
  // lifetime.
  c += format_http_date(std::chrono::system_clock::to_time_t(now + kMaxAge));
  c += "; Max-Age=" + std::to_string(kMaxAge.count());
  c += "; HttpOnly; Secure; SameSite=Lax";
  return c;
}

std::optional<std::string_view> find_cookie(std::string_view header,
                                            std::string_view name) {
  // The first cookie whose trimmed name matches wins, and a quoted value has its quotes removed.
  for (std::string_view part : split(header, ';')) {
    part = trim(part);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(part.substr(0, eq)) != name) continue;
    std::string_view v = trim(part.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

void Session::load() {
  if (loaded_) return;
  loaded_ = true;
  if (!codec_) return;
  auto raw = find_cookie(cookie_header_, codec_->cookie_name());
  if (!raw) return;
  if (auto v = codec_->decode(*raw, std::chrono::system_clock::now())) {
    values_ = std::move(*v);
  }
}

std::string Session::get(const std::string& key) {
  load();
  auto it = values_.find(key);
  return it == values_.end() ? std::string() : it->second;
}

void Session::set(std::string key, std::string value) {
  load();
  values_[std::move(key)] = std::move(value);
}

void Session::clear() {
  // Marking the session loaded keeps a later get or save from restoring the cookie's old values.
  loaded_ = true;
  values_.clear();
}

Status Session::save(Response& res) {
  // Because the session loads first, saving an untouched session writes the cookie's values back
  // with a new creation time.
  load();
  if (!codec_) return fail("sessions are not set up for this request");
  auto now = std::chrono::system_clock::now();
  auto value = codec_->encode(values_, now);
  if (!value) return std::unexpected(value.error());
  // add_header is used instead of set_header, so any other Set-Cookie headers on the response are
  // kept.
  res.add_header("Set-Cookie", codec_->set_cookie(*value, now));
  return {};
}

}  // namespace quarvel::http
