/*
 * Implements header, query, route parameter and per-request value lookup, plus the response
 * writers, for the request Context. session() builds the Session only on its first call, from the
 * Cookie header and the codec given by attach_sessions. Requests that never touch the session
 * therefore skip cookie decoding.
 */
#include "http/message.hpp"

#include "base/text.hpp"
#include "http/url.hpp"

namespace quarvel::http {

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Only ASCII letters are folded, so "Content-Type" and "content-type" compare equal; when one
    // name is a prefix of the other, the shorter sorts first.
    char x = (a[i] >= 'A' && a[i] <= 'Z') ? char(a[i] + 32) : a[i];
    char y = (b[i] >= 'A' && b[i] <= 'Z') ? char(b[i] + 32) : b[i];
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string_view Request::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view{} : std::string_view(it->second);
}

std::string Request::query_param(std::string_view name) const {
  // Keys are decoded before comparison and the first match wins. A key with no '=' yields an empty
  // string, the same as a missing key.
  for (std::string_view pair : split(query, '&')) {
    auto eq = pair.find('=');
    std::string key = decode_query_component(pair.substr(0, eq));
    if (key != name) continue;
    if (eq == std::string_view::npos) return {};
    return decode_query_component(pair.substr(eq + 1));
  }
  return {};
}

void Response::set_header(std::string name, std::string value) {
  // Erasing first lets the new value replace earlier ones under any letter case, whereas
  // add_header only emplaces.
  headers.erase(name);
  headers.emplace(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) {
  headers.emplace(std::move(name), std::move(value));
}

std::string Context::param(std::string_view name) const {
  // Linear scan; set_param appends, so when names repeat, the first one set wins.
  for (auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void Context::set_param(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

std::string Context::value(std::string_view key) const {
  for (auto& [k, v] : values_)
    if (k == key) return v;
  return {};
}

void Context::set_value(std::string key, std::string value) {
  // Unlike set_param, an existing key is overwritten in place.
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

Session& Context::session() {
  if (!session_) {
    session_ = std::make_unique<Session>(codec_, std::string(req_.header("Cookie")));
  }
  return *session_;
}

void Context::json(int status, std::string body) {
  res_.status = status;
  res_.set_header("Content-Type", "application/json; charset=utf-8");
  res_.body = std::move(body);
}

void Context::empty(int status) {
  res_.status = status;
  // Content-Type is removed so an empty body is not labelled as JSON.
  res_.headers.erase("Content-Type");
  res_.body.clear();
}

void Context::error(int status, std::string_view message) {
  std::string body = R"({"error":)";
  body += json_string(message);
  body += '}';
  json(status, std::move(body));
}

}  // namespace quarvel::http
