/*
 * Starts the real server binary with chosen environments and checks its startup exits, log lines
 * and plain HTTP behaviour. Other checks cover the navigation and system status endpoints, with
 * fake systemctl answers and recorded calls. Every test builds its own ServerProcess, so each one
 * has a separate temporary tree, port and environment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "blackbox/harness.hpp"

namespace quarvel::test {
namespace {

namespace fs = std::filesystem;

TEST(Startup, MissingSecretStopsBeforeTouchingAnything) {
  // An empty secret and a secret of only spaces both count as not set.
  for (const char* blank : {"", "   "}) {
    SCOPED_TRACE(std::string("secret '") + blank + "'");
    ServerProcess server;
    server.set_env("VPS_SESSION_SECRET", blank);
    server.set_env("QUARVEL_SESSION_SECRET", std::nullopt);
    // "on" does not turn dev mode on, so startup must fail.
    server.set_env("VPS_DEV", "on");
    EXPECT_FALSE(server.start());
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(server.stderr_text().find(
                  "FATAL: session secret not set. Set one of VPS_SESSION_SECRET / "
                  "QUARVEL_SESSION_SECRET (VPS_DEV=1 for local dev)."),
              std::string::npos)
        << server.stderr_text();
    // No db directory exists, so the secret check runs before the store is created.
    EXPECT_FALSE(fs::exists(server.dir() / "db"));
  }
}

TEST(Startup, DevModeFallsBackToTheDevelopmentSecret) {
  ServerProcess server;
  server.set_env("VPS_SESSION_SECRET", std::nullopt);
  // " True " with spaces and mixed case is still accepted as dev mode.
  server.set_env("VPS_DEV", " True ");
  ASSERT_TRUE(server.start()) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("WARNING: session secret not set — using an "
                                      "INSECURE dev secret (VPS_DEV). Never use in "
                                      "production."),
            std::string::npos);
}

TEST(Startup, LogsTheAddressWithALocalTimePrefix) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.stderr_text();
  // The log line must begin with a local date and time such as "2024/01/02 03:04:05", then the
  // listen address.
  std::regex line(R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} quarvel backend )"
                  R"(запускается на 127\.0\.0\.1:\d+\n)");
  EXPECT_TRUE(std::regex_search(server.stderr_text(), line)) << server.stderr_text();
}

TEST(Startup, StoreFailureEndsWithStatus1) {
  ServerProcess server;
  std::ofstream(server.dir() / "plainfile") << "x";
  // The database path lies below a regular file, so creating its directory must fail.
  server.set_env("QUARVEL_DB", (server.dir() / "plainfile/sub/q.db").string());
  EXPECT_FALSE(server.start());
  EXPECT_EQ(server.wait_exit(), 1);
  EXPECT_NE(server.stderr_text().find("инициализация сервера: create db directory: "),
            std::string::npos)
      << server.stderr_text();
}

TEST(Startup, ListenerFailureEndsWithStatus1) {
  ServerProcess first;
  ASSERT_TRUE(first.start());
  ServerProcess second;
  second.set_env("QUARVEL_LISTEN", "127.0.0.1:" + std::to_string(first.port()));
  // The return value is ignored because start() polls second's own free port, where nothing
  // listens. It can only return after the process exits.
  second.start();
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.stderr_text().find("ошибка сервера: listen tcp 127.0.0.1:"),
            std::string::npos)
      << second.stderr_text();
}

TEST(Startup, NavigationLinksAreTrimmedAndBlankMeansEmpty) {
  ServerProcess server;
  server.set_env("MAIN_ADMIN_URL", "  https://main.example/  ");
  server.set_env("ORVANEL_URL", "   ");
  server.set_env("STELVAR_URL", "https://stelvar.example");
  ASSERT_TRUE(server.start());
  HttpReply r = server.request("GET", "/api/nav");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["main_admin_url"], "https://main.example/");
  // A value of only spaces becomes an empty string.
  EXPECT_EQ(j["orvanel_url"], "");
  // The QUARVEL_URL and SERVER_ADMIN_URL variables are filtered out of the inherited environment
  // and not set here, so they come back as empty strings.
  EXPECT_EQ(j["quarvel_url"], "");
  EXPECT_EQ(j["stelvar_url"], "https://stelvar.example");
  EXPECT_EQ(j["server_admin_url"], "");
  char host[256] = {};
  // The buffer is zeroed and one byte shorter than its size, so the name is always terminated.
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(j["hostname"], host);
}

TEST(Startup, ClientAddressIsTheTcpPeerNotAForwardingHeader) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  server.request("GET", "/api/nav", "",
                 {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "203.0.113.9"}});
  std::string log = server.stdout_text();
  // The access log in stdout must show the TCP peer address, and the forwarded address must not
  // appear anywhere.
  EXPECT_NE(log.find("| 127.0.0.1 | GET /api/nav"), std::string::npos) << log;
  EXPECT_EQ(log.find("203.0.113.9"), std::string::npos);
}

TEST(Http, UnknownPathsGuardsAndStaticFiles) {
  ServerProcess server;
  std::ofstream(server.dir() / "static/index.html") << "<html>panel</html>";
  std::ofstream(server.dir() / "static/assets/app.css") << "body{}";
  ASSERT_TRUE(server.start());

  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "<html>panel</html>"},
      {"GET", "/assets/app.css", 200, "body{}"},
      {"GET", "/assets/%2e%2e/index.html", 404, "404 page not found"},
      {"GET", "/index.html", 404, "404 page not found"},
      {"GET", "/api/unknown", 404, "404 page not found"},
      {"POST", "/api/nav", 404, "404 page not found"},
      {"GET", "/api/auth/me", 401, R"({"error":"Требуется вход"})"},
      {"GET", "/api/system/status", 401, R"({"error":"Требуется вход"})"},
      {"POST", "/api/auth/logout", 200, R"({"ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    HttpReply r = server.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // A trailing slash is redirected to the path without it.
  HttpReply redirect = server.request("GET", "/api/nav/");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header("location"), "/api/nav");
}

TEST(Http, MalformedRequestsAnswer400AndTheServerKeepsServing) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  HttpReply bad = server.request("GET", "/api/nav", "", {{"Content-Length", "abc"}});
  EXPECT_EQ(bad.status, 400);
  HttpReply huge = server.request("GET", "/api/nav", "",
                                  {{"X-Big", std::string(20000, 'a')}});
  EXPECT_EQ(huge.status, 431);
  // The server still answers normally after the two bad requests.
  EXPECT_EQ(server.request("GET", "/api/nav").status, 200);
}

}  // namespace
}  // namespace quarvel::test

namespace quarvel::test {
namespace {

TEST(SystemStatus, ReportsThePanelUnitAndSurvivesAFailedQuery) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  // The show block is written after start, so fake systemctl reads the state on each call.
  std::filesystem::create_directories(server.fake_state() / "show");
  std::ofstream(server.fake_state() / "show/quarvel.service")
      << "ActiveState=active\nSubState=running\nUnitFileState=enabled\n"
         "ActiveEnterTimestamp=Tue 2026-12-15 04:00:00 UTC\n";
  auto ok = nlohmann::json::parse(server.api("GET", "/api/system/status").body);
  EXPECT_EQ(ok, nlohmann::json::parse(R"({"service":"quarvel.service","status":{
      "active_state":"active","sub_state":"running","unit_file":"enabled",
      "since":"Tue 2026-12-15 04:00:00 UTC"}})"));
  EXPECT_EQ(server.fake_calls("systemctl"),
            std::vector<std::string>{"show quarvel.service --no-pager "
                                     "--property=ActiveState,SubState,UnitFileState,"
                                     "ActiveEnterTimestamp"});

  // With an empty answer and exit code 1, the endpoint still answers 200 with "not-found" states
  // and the unit name under unit_file.
  server.fake_answer("systemctl", "", 1);
  HttpReply failed = server.api("GET", "/api/system/status");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(nlohmann::json::parse(failed.body)["status"],
            nlohmann::json::parse(R"({"active_state":"not-found","sub_state":"not-found",
                "unit_file":"quarvel.service","since":""})"));
}

}  // namespace
}  // namespace quarvel::test

namespace quarvel::test {
namespace {

TEST(HysteriaVersions, EmptyWithoutTheVersionsDirectory) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  HttpReply r = server.api("GET", "/api/hysteria/versions");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"versions":[]})");
  // The same path without the session cookie gets 401.
  EXPECT_EQ(server.request("GET", "/api/hysteria/versions").status, 401);
}

}  // namespace
}  // namespace quarvel::test
