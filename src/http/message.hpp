#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/session.hpp"

namespace quarvel::http {

// Header names compare without regard to letter case.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

// One request as the transport read it. Nothing here refers to the
// transport library, so handlers and tests build requests by hand.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path, without the query
  std::string query;   // raw query text after '?', may be empty
  Headers headers;
  std::string body;
  std::string peer_ip;  // the TCP peer, never a forwarding header
  unsigned short peer_port = 0;

  // Empty when absent; the first value when repeated.
  std::string_view header(std::string_view name) const;
  // The decoded value of a query parameter, empty when absent.
  std::string query_param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set by a HEAD request's static file answer: headers describe `body`,
  // but no body is sent.
  bool omit_body = false;

  void set_header(std::string name, std::string value);
  void add_header(std::string name, std::string value);
};

// What a handler sees: the request, the answer being built, the path
// parameters, the request context and the lazily decoded session.
class Context {
 public:
  explicit Context(Request req) : req_(std::move(req)) {}

  Request& request() { return req_; }
  const Request& request() const { return req_; }
  Response& response() { return res_; }

  std::string param(std::string_view name) const;
  void set_param(std::string name, std::string value);

  // Request-scoped values set by guards ("username").
  std::string value(std::string_view key) const;
  void set_value(std::string key, std::string value);

  // Decoded from the cookie on first use. Without a codec (no session
  // layer ran) the session is always empty.
  Session& session();
  void attach_sessions(const SessionCodec* codec) { codec_ = codec; }

  // Answers with a JSON text, "application/json; charset=utf-8".
  void json(int status, std::string body);
  // Answers with no body at all.
  void empty(int status);
  // Answers {"error": message}.
  void error(int status, std::string_view message);

 private:
  Request req_;
  Response res_;
  const SessionCodec* codec_ = nullptr;
  std::unique_ptr<Session> session_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace quarvel::http
