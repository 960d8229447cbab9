/*
 * Tests encode_json against a table of edge cases with exact expected bytes, against exact errors
 * for non-finite numbers, and on random values that must survive an encode, parse and re-encode
 * trip unchanged. pretty_json is checked on formatting cases and on nesting far beyond its depth
 * limit. encoded records a failure without stopping a table loop, returning a marker string
 * instead.
 */
#include "files/json_encoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace quarvel {
namespace {

using nlohmann::json;

// "<error>" can never equal a successful encoding, because the encoder always escapes '<'.
std::string encoded(const json& v) {
  auto r = encode_json(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? *r : std::string("<error>");
}

TEST(EncodeJson, TrickyValues) {
  struct Case {
    const char* name;
    json value;
    std::string want;
  };
  // The 2^64 row shows the shortest digits padded with zeros rather than the exact decimal
  // expansion; the surrogate row shows one replacement per byte.
  const Case cases[] = {
      {"float 1e21 switches to exponent", 1e21, "1e+21"},
      {"float just below 1e21 stays fixed", 1e20, "100000000000000000000"},
      {"float 1e-7 switches to exponent", 1e-7, "1e-7"},
      {"float 1e-6 stays fixed", 1e-6, "0.000001"},
      {"float 0.1 shortest", 0.1, "0.1"},
      {"whole float prints as integer", 443.0, "443"},
      {"negative fraction", -1.5, "-1.5"},
      {"negative zero", -0.0, "0"},
      {"float above 2^53", 18446744073709551616.0, "18446744073709552000"},
      {"largest double", std::numeric_limits<double>::max(),
       "1.7976931348623157e+308"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"negative exponent below -99", 1.5e-300, "1.5e-300"},
      {"large signed integer", json(std::int64_t{-9223372036854775807 - 1}),
       "-9223372036854775808"},
      {"large unsigned integer", json(std::uint64_t{18446744073709551615u}),
       "18446744073709551615"},
      {"quote, backslash, short escapes",
       "a\"b\\c\nd\re\tf", R"("a\"b\\c\nd\re\tf")"},
      {"other control characters", std::string("\x01\x08\x0c\x1f", 4),
       R"("\u0001\u0008\u000c\u001f")"},
      {"NUL inside text", std::string("a\0b", 3), R"("a\u0000b")"},
      {"html characters", "<a href=x>&</a>",
       R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c",
       R"("a\u2028b\u2029c")"},
      {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
      {"non-ASCII stays raw", "привет €𝄞", "\"привет €𝄞\""},
      {"stray byte", "a\xff" "b", R"("a\ufffdb")"},
      {"cut sequence at end", "a\xc3", R"("a\ufffd")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"keys sorted bytewise",
       json{{"b", 1}, {"a", "<"}, {"B", 2}, {"é", 3}},
       R"({"B":2,"a":"\u003c","b":1,"é":3})"},
      {"nested and empty containers",
       json{{"x", json::array({1, json::object(), json::array(), nullptr,
                               true, false})}},
       R"({"x":[1,{},[],null,true,false]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.value), c.want);
  }
}

TEST(EncodeJson, SortsSettingsMapAndEscapesLessThan) {
  json settings;
  settings["b"] = 1;
  settings["a"] = "x<y";
  // Inserted "b" then "a", yet "a" is written first, and its "<" is escaped.
  EXPECT_EQ(encoded(settings), R"({"a":"x\u003cy","b":1})");
}

TEST(EncodeJson, RefusesNonFiniteNumbers) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "marshal json: json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(),
       "marshal json: json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(),
       "marshal json: json: unsupported value: -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The bad number sits inside an array inside an object, so the error has to travel up through
    // both containers; the expected status is 500.
    auto r = encode_json(json{{"a", json::array({1, c.value})}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().status, 500);
  }
}

// A value of random shape: encode, parse back, and the value and its
// encoding must both survive the trip.
json random_value(std::mt19937_64& rng, int depth) {
  // Above depth 3 only kinds 0 to 5 are drawn, leaving out arrays and objects, which bounds the
  // recursion; each container holds at most three entries.
  std::uniform_int_distribution<int> kind(0, depth > 3 ? 5 : 7);
  switch (kind(rng)) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return static_cast<std::int64_t>(rng());
    case 3: {
      // Mix tiny, huge, integral and plain fractional doubles.
      const double scales[] = {1e-9, 1e-6, 1e-3, 1, 1e6, 1e15, 1e20, 1e21,
                               1e300};
      std::uniform_real_distribution<double> u(-10, 10);
      double v = u(rng) * scales[rng() % std::size(scales)];
      // Truncated values such as 443.0 print as integers and parse back as integers;
      // nlohmann::json compares numbers across integer and float types by value, so back still
      // equals v.
      if (rng() % 4 == 0) v = std::trunc(v);
      return v;
    }
    case 4:
    case 5: {
      static const std::string pieces[] = {
          "a", "<", ">", "&", "\"", "\\", "\n", "\x01", "é", "\u2028",
          "𝄞", " ", "/", "\x7f"};
      std::string s;
      const int n = static_cast<int>(rng() % 6);
      for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
      return s;
    }
    case 6: {
      json a = json::array();
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        // Depth 5 forces a scalar, so keys are the dump() of scalars, with quotes, escapes and
        // non-ASCII inside. A repeated key overwrites, so an object may end up with fewer members
        // than n.
        o[random_value(rng, 5).dump()] = random_value(rng, depth + 1);
      }
      return o;
    }
  }
}

TEST(EncodeJson, ParseThenEncodeIsStable) {
  // A fixed seed gives the same 2000 values on every run, so a failure can be reproduced.
  std::mt19937_64 rng(20240501);
  for (int i = 0; i < 2000; ++i) {
    const json v = random_value(rng, 0);
    const std::string first = encoded(v);
    SCOPED_TRACE(first);
    const json back = json::parse(first);
    EXPECT_EQ(back, v);
    // Encoding the parsed value again must reproduce the same bytes, not just an equal value.
    EXPECT_EQ(encoded(back), first);
  }
}

TEST(PrettyJson, Reindents) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "{}"},
      {"blank", " \t\n ", "{}"},
      {"not JSON", "{abc", "{abc"},
      {"two values", "{} {}", "{} {}"},
      {"trailing comma", "[1,]", "[1,]"},
      {"object with empty list", R"({"a":1,"b":[]})",
       "{\n  \"a\": 1,\n  \"b\": []\n}"},
      {"empty containers with blanks inside", "{ \"a\" : { } , \"b\" : [ ] }",
       "{\n  \"a\": {},\n  \"b\": []\n}"},
      {"order, escapes and number spelling kept",
       R"({"z":"\u003c\n","a":[1.50,-0,2E+3,true,null]})",
       "{\n  \"z\": \"\\u003c\\n\",\n  \"a\": [\n    1.50,\n    -0,\n    "
       "2E+3,\n    true,\n    null\n  ]\n}"},
      {"leading blanks dropped, trailing kept", "  \n[1] \n", "[\n  1\n] \n"},
      {"scalar", "\"x\"", "\"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pretty_json(c.in), c.want);
  }
}

TEST(PrettyJson, RefusesAbsurdNestingInsteadOfCrashing) {
  // 100000 levels exceed kMaxDepth, so the text comes back unchanged instead of driving 100000
  // recursive calls.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(pretty_json(deep), deep);
}

}  // namespace
}  // namespace quarvel
