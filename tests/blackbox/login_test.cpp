/*
 * Logs in through the real server and the real PAM stack, using test users from a PAM sandbox. The
 * tests cover the switch that turns direct login on, the cookie and session round trip, error
 * replies and the failure limiter. Each test gets a fresh ServerProcess whose environment carries
 * the sandbox variables.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "blackbox/harness.hpp"
#include "pam/pam_sandbox.hpp"

namespace quarvel::test {
namespace {

using nlohmann::json;

// The real server binary with the real Linux-PAM library, under the PAM and
// NSS wrappers: alice is in "quarvel", bob in "QUARVEL", carol in neither.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::PamSandbox::Options opts;
    // Adds bob, whose supplementary group "QUARVEL" differs from "quarvel" only in case.
    opts.passwd = {"bob:x:1002:1002:Bob:/home/bob:/bin/sh"};
    opts.group = {"bob:x:1002:", "QUARVEL:x:2001:bob"};
    opts.passdb = {"bob:bob-secret:login"};
    // The sandbox files live under the server's temporary directory. A failed ASSERT here skips
    // the test body.
    auto box = testing::PamSandbox::create(server_.dir(), opts);
    ASSERT_TRUE(box) << box.error().message;
    sandbox_.emplace(std::move(*box));
    // Copies every sandbox variable into the server's environment so its PAM and NSS lookups use
    // the sandbox.
    for (auto& [k, v] : sandbox_->env()) server_.set_env(k, v);
    server_.set_env("ALLOW_DIRECT_PANEL_LOGIN", "yes");
  }

  HttpReply login(const std::string& user, const std::string& password) {
    return server_.request("POST", "/api/auth/login",
                           json{{"username", user}, {"password", password}}.dump());
  }

  ServerProcess server_;
  // This is optional because PamSandbox comes from a factory and is emplaced in SetUp. Members are
  // destroyed in reverse order, so the sandbox goes before server_ removes the directory.
  std::optional<testing::PamSandbox> sandbox_;
};

TEST_F(Login, SwitchedOffAnswers404AndCountsNothing) {
  // "on" replaces the "yes" from SetUp; the endpoint must then answer 404 with an empty body every
  // time.
  server_.set_env("ALLOW_DIRECT_PANEL_LOGIN", "on");
  ASSERT_TRUE(server_.start()) << server_.stderr_text();
  for (int i = 0; i < 10; ++i) {
    HttpReply r = login("alice", "alice-secret");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(Login, SuccessSetsTheSessionCookie) {
  ASSERT_TRUE(server_.start()) << server_.stderr_text();
  for (const char* user : {"alice", "bob"}) {
    SCOPED_TRACE(user);
    HttpReply r = login(user, std::string(user) + "-secret");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), json({{"ok", true}, {"username", user}}));
    std::string set_cookie = r.header("set-cookie");
    // Max-Age=43200 is twelve hours in seconds.
    for (const char* attr : {"Path=/", "Max-Age=43200", "Secure", "HttpOnly",
                             "SameSite=Lax", "Expires="}) {
      EXPECT_NE(set_cookie.find(attr), std::string::npos) << attr;
    }
    std::string cookie = cookie_of(r);
    HttpReply me = server_.request("GET", "/api/auth/me", "", {{"Cookie", cookie}});
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(json::parse(me.body), json({{"username", user}}));

    HttpReply out = server_.request("POST", "/api/auth/logout", "", {{"Cookie", cookie}});
    EXPECT_EQ(out.body, R"({"ok":true})");
    // The Set-Cookie from logout replaces the session, so replaying it must give 401.
    HttpReply after = server_.request("GET", "/api/auth/me", "", {{"Cookie", cookie_of(out)}});
    EXPECT_EQ(after.status, 401);
  }
  // Secrets stay out of both logs.
  std::string logs = server_.stderr_text() + server_.stdout_text();
  EXPECT_EQ(logs.find("alice-secret"), std::string::npos);
  EXPECT_EQ(logs.find("vps-session="), std::string::npos);
}

TEST_F(Login, FailuresAnswer401WithTheirCause) {
  ASSERT_TRUE(server_.start()) << server_.stderr_text();
  HttpReply wrong = login("alice", "nope");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_TRUE(json::parse(wrong.body)["error"].get<std::string>().starts_with(
      "authenticate user: "))
      << wrong.body;
  HttpReply outsider = login("carol", "carol-secret");
  EXPECT_EQ(outsider.status, 401);
  EXPECT_EQ(json::parse(outsider.body),
            json({{"error", "доступ запрещен: пользователь не входит в группу \"quarvel\""}}));
  // These are, in order: an empty body, unparsable JSON, a missing password, an empty username and
  // a non-string username.
  for (const char* body : {"", "{", R"({"username":"alice"})",
                           R"({"username":"","password":"x"})",
                           R"({"username":1,"password":"x"})"}) {
    SCOPED_TRACE(body);
    HttpReply r = server_.request("POST", "/api/auth/login", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Неверный формат запроса"})");
  }
}

TEST_F(Login, LimiterBlocksTheEighthFailureAndSuccessClears) {
  ASSERT_TRUE(server_.start()) << server_.stderr_text();
  // Seven failures stay below the block threshold.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(login("alice", "bad").status, 401);
  // A malformed body neither counts nor clears.
  EXPECT_EQ(server_.request("POST", "/api/auth/login", "{").status, 400);
  EXPECT_EQ(login("alice", "alice-secret").status, 200);
  // Seven more failures for alice and one for carol make eight. carol's failure counts toward the
  // block that alice then hits, so failures are not counted for each username apart.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(login("alice", "bad").status, 401);
  EXPECT_EQ(login("carol", "carol-secret").status, 401);  // the 8th, counted
  HttpReply blocked = login("alice", "alice-secret");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(json::parse(blocked.body),
            json({{"error", "слишком много попыток входа, попробуйте позже"}}));
  // Retry-After must be between 1 and 900 seconds.
  int retry = std::stoi(blocked.header("retry-after"));
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 900);
}

}  // namespace
}  // namespace quarvel::test
