/*
 * Drives the Router end to end with hand-built Contexts and no transport. A shared sample table
 * checks matching, parameters, redirects, 404s and the order in which layers run. Further cases
 * run the recovery, loopback, session and guard layers and inspect the Response that dispatch()
 * leaves.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/layers.hpp"

namespace quarvel::http {
namespace {

// Only path is set, not target, because the router matches on the decoded path. The peer is
// loopback, so loopback-only guards pass unless a case changes it.
Context make(std::string method, std::string path, std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.peer_ip = "127.0.0.1";
  return Context(std::move(r));
}

// The trace records layer entry and exit, so tests can check that the global layer runs first and
// that a group's layer wraps its handler on both sides.
Router sample_router(std::vector<std::string>* trace) {
  Router router;
  router.use([trace](Context&, const Next& next) {
    trace->push_back("global");
    next();
  });
  auto api = router.root().group("/api", {[trace](Context&, const Next& next) {
    trace->push_back("api-before");
    next();
    trace->push_back("api-after");
  }});
  api.get("/configs", [](Context& ctx) { ctx.json(200, "[]"); });
  api.get("/configs/:id", [](Context& ctx) { ctx.json(200, ctx.param("id")); });
  api.get("/configs/:id/logs",
          [](Context& ctx) { ctx.json(200, "logs:" + ctx.param("id")); });
  // This route's own layer answers 401 without calling next, so the handler's "never" body must
  // not appear.
  api.post("/stop", [](Context& ctx) { ctx.json(200, "never"); },
           {[](Context& ctx, const Next&) { ctx.error(401, "no"); }});
  router.root().get("/assets/*filepath",
                    [](Context& ctx) { ctx.json(200, ctx.param("filepath")); });
  return router;
}

TEST(Router, MatchesRoutesParamsRedirectsAndNotFound) {
  std::vector<std::string> trace;
  Router router = sample_router(&trace);
  // Each case gives the expected status, body and Location, and an empty location means the header
  // must be absent. POST "/api/stop/" shows the non-GET redirect using 307.
  struct Case {
    std::string method, path, query;
    int status;
    std::string body, location;
  } cases[] = {
      {"GET", "/api/configs", "", 200, "[]", ""},
      {"GET", "/api/configs/abc", "", 200, "abc", ""},
      {"GET", "/api/configs/abc/logs", "", 200, "logs:abc", ""},
      {"GET", "/assets/js/app.js", "", 200, "/js/app.js", ""},
      {"GET", "/api/configs/", "x=1", 301, "", "/api/configs?x=1"},
      {"POST", "/api/stop/", "", 307, "", "/api/stop"},
      {"POST", "/api/configs/abc/duplicate", "", 404, "404 page not found", ""},
      {"DELETE", "/api/configs", "", 404, "404 page not found", ""},
      {"GET", "/index.html", "", 404, "404 page not found", ""},
      {"GET", "/api/configs//logs", "", 404, "404 page not found", ""},
      {"POST", "/api/stop", "", 401, R"({"error":"no"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Context ctx = make(c.method, c.path, c.query);
    router.dispatch(ctx);
    EXPECT_EQ(ctx.response().status, c.status);
    EXPECT_EQ(ctx.response().body, c.body);
    // The name is looked up in lower case, which works only because Headers compares names without
    // regard to case.
    auto loc = ctx.response().headers.find("location");
    EXPECT_EQ(loc == ctx.response().headers.end() ? "" : loc->second, c.location);
  }
}

TEST(Router, LayersRunAroundTheHandlerAndGlobalsSeeUnknownPaths) {
  std::vector<std::string> trace;
  Router router = sample_router(&trace);
  Context found = make("GET", "/api/configs");
  router.dispatch(found);
  // "api-after" comes after the handler, which shows that the group layer resumes once next()
  // returns. The unknown path below reaches only the global layer.
  EXPECT_EQ(trace, (std::vector<std::string>{"global", "api-before", "api-after"}));
  trace.clear();
  Context missing = make("GET", "/nowhere");
  router.dispatch(missing);
  EXPECT_EQ(trace, (std::vector<std::string>{"global"}));
}

// The handler writes a 200 JSON answer before throwing, yet the test expects an empty 500 with no
// headers at all.
TEST(Layers, RecoveryAnswersEmpty500AndKeepsRouting) {
  Router router;
  router.use(recovery());
  router.root().get("/boom", [](Context& ctx) {
    ctx.json(200, "partial");
    throw std::runtime_error("handler fault");
  });
  Context ctx = make("GET", "/boom");
  router.dispatch(ctx);
  EXPECT_EQ(ctx.response().status, 500);
  EXPECT_EQ(ctx.response().body, "");
  EXPECT_TRUE(ctx.response().headers.empty());
}

// Covers IPv4 and IPv6 loopback, ports, brackets, v4-mapped IPv6 and surrounding spaces; a
// hostname and the empty string are not accepted.
TEST(Layers, LoopbackAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},      {"127.8.9.10", true},  {"::1", true},
      {"[::1]:8080", true},     {"127.0.0.1:5555", true},
      {"::ffff:127.0.0.1", true}, {" 127.0.0.1 ", true},
      {"10.0.0.1", false},      {"::ffff:10.0.0.1", false},
      {"128.0.0.1", false},     {"localhost", false},  {"", false},
      {"::2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(is_loopback_address(c.addr), c.loopback);
  }
}

// An anonymous request to an auth_required() route gets 401. A request with a valid signed cookie
// reaches the handler with the username value set. A non-loopback peer gets a bodiless 404 from
// loopback_only().
TEST(Layers, AuthRequiredAndLoopbackOnlyStopTheChain) {
  SessionCodec codec("secret");
  Router router;
  router.use(session_layer(codec));
  router.root().get("/me", [](Context& ctx) { ctx.json(200, ctx.value("username")); },
                    {auth_required()});
  router.root().get("/internal", [](Context& ctx) { ctx.json(200, "in"); },
                    {loopback_only()});

  Context anon = make("GET", "/me");
  router.dispatch(anon);
  EXPECT_EQ(anon.response().status, 401);
  EXPECT_EQ(anon.response().body, R"({"error":"Требуется вход"})");

  // The cookie is encoded with the current time, so it falls inside the codec's acceptance window
  // when the request decodes it.
  auto value = codec.encode({{"username", "Admin"}}, std::chrono::system_clock::now());
  ASSERT_TRUE(value);
  Context logged = make("GET", "/me");
  // Another cookie comes first, to show that the session cookie is found by its name within the
  // header.
  logged.request().headers.emplace("Cookie", "a=b; vps-session=" + *value);
  router.dispatch(logged);
  EXPECT_EQ(logged.response().status, 200);
  EXPECT_EQ(logged.response().body, "Admin");

  Context remote = make("GET", "/internal");
  remote.request().peer_ip = "192.0.2.7";
  router.dispatch(remote);
  EXPECT_EQ(remote.response().status, 404);
  EXPECT_EQ(remote.response().body, "");
}

}  // namespace
}  // namespace quarvel::http
