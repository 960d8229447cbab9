/*
 * Unit tests for the timestamp, text and environment helpers. The timestamp tests check that each
 * accepted RFC 3339 form parses to the expected UTC instant and offset and formats back to one
 * canonical text, that malformed text gives nullopt, and that the default value and now_utc
 * survive a round trip. The text tests hold trimming to ASCII white space, case folding to ASCII
 * letters, and quoting to escaping quotes and backslashes only. The flag test sets and clears a
 * real environment variable for each case, so it touches process-wide state and clears the
 * variable again at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/timestamp.hpp"

namespace quarvel {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Seconds since the epoch of a UTC civil time, for readable expectations.
std::chrono::sys_seconds utc(int y, unsigned mo, unsigned d, int h = 0,
                             int mi = 0, int s = 0) {
  // Adding hours, minutes and seconds to the day's midnight lets a case give only the fields it
  // needs, as in utc(2024, 5, 1, 12) for noon.
  return sys_days{std::chrono::year{y} / mo / d} + std::chrono::hours{h} +
         std::chrono::minutes{mi} + std::chrono::seconds{s};
}

// Each case names the expected UTC instant apart from the offset, so zoned text is checked twice:
// "15:30:00+03:30" must land on 12:00 UTC with offset 12600 (3×3600 + 30×60) and still format back
// with its own zone.
TEST(Timestamp, ParsesValidText) {
  struct Case {
    const char* text;
    std::chrono::sys_seconds utc;
    int offset;
    const char* formatted;  // what format_rfc3339 gives back
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", utc(2024, 5, 1, 12), 0, "2024-05-01T12:00:00Z"},
      {"1970-01-01T00:00:00Z", utc(1970, 1, 1), 0, "1970-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", Timestamp::kZero, 0, "0001-01-01T00:00:00Z"},
      {"2024-05-01T15:30:00+03:30", utc(2024, 5, 1, 12), 12600,
       "2024-05-01T15:30:00+03:30"},
      {"2024-05-01T07:00:00-05:00", utc(2024, 5, 1, 12), -18000,
       "2024-05-01T07:00:00-05:00"},
      // Offset zero written as numbers reads as UTC and is written with Z.
      {"2024-05-01T12:00:00+00:00", utc(2024, 5, 1, 12), 0,
       "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00-00:00", utc(2024, 5, 1, 12), 0,
       "2024-05-01T12:00:00Z"},
      // Fractional seconds are accepted and dropped, never rounded up.
      {"2024-05-01T12:00:00.999999999Z", utc(2024, 5, 1, 12), 0,
       "2024-05-01T12:00:00Z"},
      {"2024-05-01T12:00:00,5+01:00", utc(2024, 5, 1, 11), 3600,
       "2024-05-01T12:00:00+01:00"},
      // Leap day, crossing the date line by the offset, the last second.
      {"2024-02-29T23:59:59Z", utc(2024, 2, 29, 23, 59, 59), 0,
       "2024-02-29T23:59:59Z"},
      {"2024-03-01T01:00:00+02:00", utc(2024, 2, 29, 23), 7200,
       "2024-03-01T01:00:00+02:00"},
      {"9999-12-31T23:59:59Z", utc(9999, 12, 31, 23, 59, 59), 0,
       "9999-12-31T23:59:59Z"},
  };
  // SCOPED_TRACE puts the input text into any failure message, so a failing case can be found in
  // the table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Timestamp> t = parse_rfc3339(c.text);
    // ASSERT rather than EXPECT, because the checks after it dereference the optional; a failed
    // parse ends the whole test there.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->utc, c.utc);
    EXPECT_EQ(t->offset_seconds, c.offset);
    EXPECT_EQ(format_rfc3339(*t), c.formatted);
  }
}

// Each entry breaks exactly one rule, such as a field width, a range, a separator or trailing
// text, so every case must give nullopt.
TEST(Timestamp, RejectsBadText) {
  const char* cases[] = {
      "",
      "not a time",
      "2024-05-01",
      "2024-05-01T12:00:00",   // no zone
      "2024-05-01 12:00:00Z",  // space instead of T
      "2024-05-01t12:00:00Z",  // lower-case t
      "2024-05-01T12:00:00z",  // lower-case z
      "2024-13-01T12:00:00Z",  // month
      "2024-00-01T12:00:00Z",
      "2023-02-29T12:00:00Z",  // not a leap year
      "2024-04-31T12:00:00Z",
      "2024-05-01T24:00:00Z",       // hour
      "2024-05-01T12:60:00Z",       // minute
      "2024-05-01T12:00:60Z",       // second
      "2024-05-01T12:00:00+0300",   // offset without colon
      "2024-05-01T12:00:00+24:00",  // offset hour
      "2024-05-01T12:00:00+03:60",  // offset minute
      "2024-05-01T12:00:00.Z",      // dot without digits
      "2024-05-01T12:00:00Zjunk",
      "24-05-01T12:00:00Z",
      "2024-5-01T12:00:00Z",
      "+024-05-01T12:00:00Z",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_rfc3339(text).has_value());
  }
}

// The default-constructed value must be the zero time, print as year 0001, and compare equal to
// the parse of that text.
TEST(Timestamp, ZeroValue) {
  Timestamp zero;
  EXPECT_TRUE(zero.is_zero());
  EXPECT_EQ(format_rfc3339(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(parse_rfc3339("0001-01-01T00:00:00Z"), zero);
}

TEST(Timestamp, NowIsWholeSecondsUtc) {
  // Flooring `before` matters because now_utc floors too; an unfloored start time could be later
  // than the truncated result within the same second.
  auto before = std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now());
  Timestamp now = Timestamp::now_utc();
  auto after = std::chrono::system_clock::now();
  EXPECT_EQ(now.offset_seconds, 0);
  EXPECT_GE(now.utc, before);
  EXPECT_LE(now.utc, after);
  std::string text = format_rfc3339(now);
  // 20 characters is "YYYY-MM-DDTHH:MM:SSZ" with no fraction and no numeric offset.
  EXPECT_EQ(text.size(), 20u);
  EXPECT_EQ(text.back(), 'Z');
  // Parsing the formatted text must give back the same value, offset included.
  EXPECT_EQ(parse_rfc3339(text), now);
}

// Trimming removes only the six C-locale white space bytes from both ends; a two-byte non-ASCII
// sequence at the front is kept as it is.
TEST(Text, Trim) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" a ", "a"},
      {"\t\n\v\f\r a b \r\n", "a b"},
      {"a", "a"},
      {"\xc2\xa0x", "\xc2\xa0x"},  // only ASCII white space counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(trim(c.in), c.out);
  }
}

// Lengths must match and only letters fold: '[' and '{' differ only in the same bit as 'A' and
// 'a', so folding that ignored that bit would wrongly equate them.
TEST(Text, Iequals) {
  EXPECT_TRUE(iequals("", ""));
  EXPECT_TRUE(iequals("TrUe", "true"));
  EXPECT_TRUE(iequals("L3_UPLINK", "l3_uplink"));
  EXPECT_FALSE(iequals("true", "true "));
  EXPECT_FALSE(iequals("yes", "yet"));
  EXPECT_FALSE(iequals("[", "{"));  // no case folding outside letters
}

// Only the double quote and the backslash get escaped; non-ASCII bytes pass through inside the
// quotes unchanged.
TEST(Text, Quote) {
  EXPECT_EQ(quote(""), R"("")");
  EXPECT_EQ(quote("abc"), R"("abc")");
  EXPECT_EQ(quote(R"(a"b)"), R"("a\"b")");
  EXPECT_EQ(quote(R"(a\b)"), R"("a\\b")");
  EXPECT_EQ(quote("привет"), "\"привет\"");
}

// Only "1", "true" and "yes" count as on, after trimming and in any letter case; "on", "y", "2"
// and "11" stay off, as do unset and empty values.
TEST(Env, Flag) {
  constexpr const char* kName = "QUARVEL_BASE_TEST_FLAG";
  struct Case {
    const char* value;  // nullptr: unset
    bool on;
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},      {"1", true},     {" 1\n", true},
      {"true", true},   {"TRUE", true},   {"Yes", true},   {" yes ", true},
      {"0", false},     {"false", false}, {"no", false},   {"on", false},
      {"2", false},     {"11", false},    {"yes!", false}, {"y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // A null value stands for an unset variable, so it is removed instead of being set to an empty
    // string.
    if (c.value) {
      ::setenv(kName, c.value, 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(env_flag(kName), c.on);
  }
  ::unsetenv(kName);
}

}  // namespace
}  // namespace quarvel
