/*
 * Handles panel login, logout and the current-user lookup, with a middleware around login that
 * first checks a direct-login switch, then per-address throttling. The middleware runs the login
 * handler through next() and reads the status it set: 401 counts as a failure for that peer
 * address, and anything under 400 clears the record. Password copies are overwritten once
 * authentication is done.
 */
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "app/login_limiter.hpp"
#include "app/server.hpp"
#include "base/env.hpp"
#include "http/json_reply.hpp"
#include "system/pam_auth.hpp"

namespace quarvel {
namespace {

// Overwrites the string's bytes in place; its length stays the same.
void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

// Clears a password copy we own once PAM is done with it.
struct Wiped {
  std::string text;
  ~Wiped() { wipe(text); }
};

}  // namespace

http::Middleware Server::login_gate() {
  return [this](http::Context& ctx, const http::Next& next) {
    // Never cached: the switch is consulted on every login request.
    if (!env_flag("ALLOW_DIRECT_PANEL_LOGIN")) {
      // With the switch off, the route answers as if it did not exist.
      ctx.empty(404);
      return;
    }
    const std::string key = ctx.request().peer_ip;
    if (auto block = limiter_->blocked(key); block.blocked) {
      ctx.error(429, "слишком много попыток входа, попробуйте позже");
      ctx.response().set_header(
          "Retry-After", std::to_string(retry_after_seconds(block.remaining)));
      return;
    }
    next();
    int status = ctx.response().status;
    // A 400 from a malformed body neither counts against the address nor resets it.
    if (status == 401) {
      limiter_->fail(key);
    } else if (status < 400) {
      limiter_->reset(key);
    }
  };
}

void Server::login(http::Context& ctx) {
  auto body = nlohmann::json::parse(ctx.request().body, nullptr, false);
  Wiped password;
  std::string username;
  if (body.is_object() && body.contains("username") && body.contains("password") &&
      body["username"].is_string() && body["password"].is_string()) {
    username = body["username"].get<std::string>();
    password.text = body["password"].get<std::string>();
    // The parsed document holds a copy too.
    wipe(body["password"].get_ref<std::string&>());
  }
  // Runs whether or not the body parsed, so the raw text holding the password is cleared on every
  // path.
  wipe(ctx.request().body);
  if (username.empty() || password.text.empty()) {
    ctx.error(400, "Неверный формат запроса");
    return;
  }
  if (auto st = authenticate(username, password.text); !st) {
    ctx.error(401, st.error().message);
    return;
  }
  auto& session = ctx.session();
  session.set("username", username);
  if (!session.save(ctx.response())) {
    ctx.error(500, "Не удалось сохранить сессию");
    return;
  }
  http::reply(ctx, 200, {{"ok", true}, {"username", username}});
}

void Server::logout(http::Context& ctx) {
  auto& session = ctx.session();
  session.clear();
  (void)session.save(ctx.response());
  // Answers 200 whether or not the cleared session was saved.
  http::reply(ctx, 200, {{"ok", true}});
}

void Server::me(http::Context& ctx) {
  http::reply(ctx, 200, {{"username", ctx.value("username")}});
}

}  // namespace quarvel
