/*
 * Converts between Timestamp values and RFC 3339 text in whole seconds. Parsing reads digit fields
 * at fixed positions, checks the civil date with std::chrono, skips any fraction, reads the zone,
 * then stores the instant in UTC together with the offset. Formatting adds the offset back to
 * print the civil time of the value's own zone, so text and value round-trip except for dropped
 * fractions and "+00:00" becoming "Z".
 */
#include "base/timestamp.hpp"

#include <cstdio>
#include <cstdlib>

namespace quarvel {
namespace {

using namespace std::chrono;

// Reads exactly `n` decimal digits at `pos`; -1 when any is not a digit.
int read_digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Checks the bounds before reading, so a short string gives -1 instead of reading past its end.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Timestamp Timestamp::now_utc() {
  return Timestamp{floor<seconds>(system_clock::now()), 0};
}

std::string format_rfc3339(const Timestamp& t) {
  // The civil date and time of the value's own zone.
  sys_seconds local = t.utc + seconds{t.offset_seconds};
  sys_days day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{local - day};

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d",
                        int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), int(hms.hours().count()),
                        int(hms.minutes().count()), int(hms.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    // The offset is printed in whole minutes: -18000 seconds gives 300 minutes, written as
    // "-05:00".
    int off = std::abs(t.offset_seconds) / 60;  // whole minutes, as RFC 3339
    std::snprintf(buf, sizeof buf, "%c%02d:%02d",
                  t.offset_seconds < 0 ? '-' : '+', off / 60, off % 60);
    out += buf;
  }
  return out;
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  if (s.size() < 20) return std::nullopt;
  int y = read_digits(s, 0, 4);
  int mo = read_digits(s, 5, 2);
  int d = read_digits(s, 8, 2);
  int h = read_digits(s, 11, 2);
  int mi = read_digits(s, 14, 2);
  int sec = read_digits(s, 17, 2);
  if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0) {
    return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() rejects dates that do not exist, such as 2023-02-29 or 2024-04-31; the fixed width of two
  // digits already keeps each field non-negative.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;

  std::size_t pos = 19;
  // Fractional seconds are accepted and dropped; a comma is taken as the
  // separator too, as ISO 8601 allows.
  if ((s[pos] == '.' || s[pos] == ',') && pos + 1 < s.size() &&
      is_digit(s[pos + 1])) {
    ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
  }

  int offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
             zone[3] == ':') {
    int zh = read_digits(zone, 1, 2);
    int zm = read_digits(zone, 4, 2);
    if (zh < 0 || zm < 0 || zh > 23 || zm > 59) return std::nullopt;
    // "+03:30" gives (3×60 + 30)×60 = 12600 seconds; a leading '-' negates it, and "-00:00" ends
    // up as 0, the same as Z.
    offset = (zh * 60 + zm) * 60;
    if (zone[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }

  sys_seconds local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec};
  // The offset is subtracted because the fields are local civil time: 15:30 at +03:30 is 12:00
  // UTC.
  return Timestamp{local - seconds{offset}, offset};
}

}  // namespace quarvel
