/*
 * Exercises serve_file against a throwaway tree: SetUp builds an assets directory with a script, a
 * 10-byte JSON file and two symlinks, one to secret.txt outside assets and one to a file inside
 * it. Each request goes through get(), which percent-decodes the path and serves it with assets as
 * root. The tests cover types, HEAD, confinement, If-Modified-Since and single byte ranges.
 */
#include "http/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "http/url.hpp"

namespace quarvel::http {
namespace {

namespace fs = std::filesystem;

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarvel-static-XXXXXX";
    // mkdtemp replaces XXXXXX and creates the directory, giving each run its own tree that
    // TearDown removes.
    dir_ = mkdtemp(tmpl);
    fs::create_directories(dir_ / "assets/sub");
    write(dir_ / "assets/app.js", "console.log(1);\n");
    write(dir_ / "assets/sub/data.json", "0123456789");
    write(dir_ / "secret.txt", "outside");
    fs::create_symlink(dir_ / "secret.txt", dir_ / "assets/link-out.txt");
    fs::create_symlink(dir_ / "assets/app.js", dir_ / "assets/link-in.js");
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
  }

  Response get(std::string raw_path, Headers headers = {},
               std::string method = "GET") {
    Request r;
    r.method = method;
    // A path that fails to decode is passed on raw, so it still reaches serve_file and must be
    // refused there.
    r.path = decode_path(raw_path).value_or(raw_path);
    r.headers = std::move(headers);
    Context ctx(std::move(r));
    serve_file(ctx, dir_ / "assets", ctx.request().path);
    return ctx.response();
  }

  fs::path dir_;
};

TEST_F(StaticFiles, ServesFilesWithTypeAndDate) {
  Response r = get("/app.js");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log(1);\n");
  EXPECT_EQ(r.headers.find("Content-Type")->second, "text/javascript; charset=utf-8");
  EXPECT_NE(r.headers.find("Last-Modified"), r.headers.end());

  Response head = get("/sub/data.json", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.omit_body);
  EXPECT_EQ(head.body.size(), 10u);
}

TEST_F(StaticFiles, RefusesEverythingOutsideTheTree) {
  // Plain and percent-encoded "..", a ".." climbing past root from a subdirectory, a symlink
  // leading out, a directory, the root itself and a missing file must all give the identical 404.
  for (const char* p : {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/../../secret.txt",
                        "/link-out.txt", "/sub", "/", "/missing.js",
                        "/%2E%2E/%2e%2e/etc/passwd"}) {
    SCOPED_TRACE(p);
    Response r = get(p);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
  }
  // A symlink that stays inside the tree is served, so confinement does not simply refuse every
  // symlink.
  EXPECT_EQ(get("/link-in.js").status, 200);
}

TEST_F(StaticFiles, ConditionalRequests) {
  Response first = get("/app.js");
  std::string stamp = first.headers.find("Last-Modified")->second;
  // Sending back the file's own Last-Modified counts as unchanged, because equal times give 304.
  Response again = get("/app.js", {{"If-Modified-Since", stamp}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  Response old = get("/app.js", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(old.status, 200);
}

TEST_F(StaticFiles, SingleByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=10-", 416, nullptr, "bytes */10"},
      {"bytes=0-1,3-4", 200, "0123456789", nullptr},
      {"items=0-1", 200, "0123456789", nullptr},
  };
  // data.json holds the digits 0 to 9, so each byte's offset equals its digit; a range list or
  // unknown unit answers 200 without Content-Range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Response r = get("/sub/data.json", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status);
    // The 416 case has no expected body, so its text is not checked.
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    auto cr = r.headers.find("Content-Range");
    if (c.content_range) {
      ASSERT_NE(cr, r.headers.end());
      EXPECT_EQ(cr->second, c.content_range);
    } else {
      EXPECT_EQ(cr, r.headers.end());
    }
  }
}

}  // namespace
}  // namespace quarvel::http
