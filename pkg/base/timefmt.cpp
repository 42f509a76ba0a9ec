/*
 * Turns a SystemTime into broken-down civil fields for the local zone or UTC, writes them in fixed
 * text layouts, and reads date, time, offset and RFC 3339 text back into wall times and Unix
 * seconds. Both conversions first go through Split, which yields whole seconds and a non-negative
 * nanosecond part, so instants before the epoch format like any other. The formatters are built
 * from three shared pieces: the date-time text, an optional fraction and the offset. ParseRFC3339
 * layers on ParseWallTime and ParseOffset, then subtracts the offset from WallSeconds to reach an
 * instant. ToLocal loads the zone once per process before its first localtime_r.
 */
#include "pkg/base/timefmt.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>

namespace orvane::base {

namespace {

// Floors rather than truncates: integer division rounds toward zero, so a negative remainder is
// raised by one second. For -1.5 s, ns is -1,500,000,000, giving s = -1 and rem = -500,000,000,
// which become s = -2 and rem = 500,000,000.
void Split(SystemTime t, std::time_t* secs, std::int64_t* nanos) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    s -= 1;
  }
  *secs = static_cast<std::time_t>(s);
  *nanos = rem;
}

// Writes seconds east of UTC as a sign, hours and minutes, with or without a colon, and z turns a
// zero offset into "Z". Seconds of the offset are dropped: -12600 gives "-03:30" or "-0330". With
// z false, a zero offset prints "+0000".
std::string Offset(long off, bool colon, bool z) {
  if (off == 0 && z) return "Z";
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, (a / 60) % 60);
}

// tm_year counts from 1900 and tm_mon from 0, hence the additions; sep is 'T' or a blank between
// the date and the time.
std::string DateTime(const std::tm& tm, char sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Empty for a whole second; otherwise nine digits after the point with trailing zeros removed, so
// 500,000,000 gives ".5" and 123,456,789 keeps all nine.
std::string Fraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format(".{:09}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
}

// Reads exactly n decimal digits at pos. It fails if the text is too short or any character is not
// a digit, and *out is left untouched on failure.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

CivilTime ToLocal(SystemTime t) {
  // The zone is read once per process (localtime_r); code that changes TZ
  // while running calls tzset() itself.
  // The first localtime_r of the process reads the zone and keeps its names;
  // doing that once, ahead of any concurrent use, keeps threads that log at
  // the same moment from racing on that first read.
  static std::once_flag zone_read;
  std::call_once(zone_read, [] { tzset(); });
  CivilTime c;
  std::time_t secs;
  Split(t, &secs, &c.nanos);
  // tm_gmtoff and tm_zone are the platform's struct tm extensions that localtime_r fills; a null
  // zone name becomes empty.
  localtime_r(&secs, &c.tm);
  c.offset_seconds = c.tm.tm_gmtoff;
  c.zone = c.tm.tm_zone ? c.tm.tm_zone : "";
  return c;
}

// The same steps as ToLocal, but with gmtime_r, which needs no zone data, so the offset is always
// zero and the name is fixed.
CivilTime ToUTC(SystemTime t) {
  CivilTime c;
  std::time_t secs;
  Split(t, &secs, &c.nanos);
  gmtime_r(&secs, &c.tm);
  c.offset_seconds = 0;
  c.zone = "UTC";
  return c;
}

std::string FormatISO8601Millis(const CivilTime& c) {
  // Milliseconds are truncated, not rounded: 123,456,789 ns gives ".123".
  return fmt::format("{}.{:03}{}", DateTime(c.tm, 'T'), c.nanos / 1'000'000, Offset(c.offset_seconds, false, true));
}

std::string FormatRFC3339Nano(const CivilTime& c) {
  return DateTime(c.tm, 'T') + Fraction(c.nanos) + Offset(c.offset_seconds, true, true);
}

// Whole seconds only; the nanosecond part is ignored.
std::string FormatRFC3339(const CivilTime& c) { return DateTime(c.tm, 'T') + Offset(c.offset_seconds, true, true); }

std::string FormatTimeValue(const CivilTime& c) {
  // Unlike the RFC 3339 forms, a zero offset stays "+0000", and the zone abbreviation follows.
  return DateTime(c.tm, ' ') + Fraction(c.nanos) + " " + Offset(c.offset_seconds, false, false) + " " + c.zone;
}

std::string Strftime(const CivilTime& c, const char* layout) {
  char buf[256];
  // strftime returns 0 when the result does not fit in 256 bytes, so such a layout yields an empty
  // string.
  std::size_t n = std::strftime(buf, sizeof buf, layout, &c.tm);
  return std::string(buf, n);
}

std::int64_t UnixSeconds(SystemTime t) {
  // Casting to seconds truncates toward zero, so one is subtracted when the sub-second part is
  // negative, which makes this a floor: -1.5 s gives -1 - 1 = -2.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         (std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000 < 0 ? 1 : 0);
}

SystemTime FromUnixSeconds(std::int64_t s) { return SystemTime(std::chrono::seconds(s)); }

std::int64_t WallSeconds(const WallTime& w) {
  using namespace std::chrono;
  // sys_days counts days from the Unix epoch and may be negative; the time of day is added in
  // seconds, and nanos are not included.
  auto days = sys_days(year(w.year) / month(static_cast<unsigned>(w.month)) / day(static_cast<unsigned>(w.day)));
  return days.time_since_epoch().count() * 86400LL + w.hour * 3600LL + w.minute * 60LL + w.second;
}

std::optional<WallTime> ParseWallTime(std::string_view s, std::string_view* rest, bool seconds_optional) {
  WallTime w;
  // The date is fixed-width: a four-digit year, two-digit month and day, and dashes at offsets 4
  // and 7.
  if (!Digits(s, 0, 4, &w.year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, &w.month) || s[7] != '-' ||
      !Digits(s, 8, 2, &w.day)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  // year_month_day::ok rejects month 0 or 13 and days past the month's end, leap years included,
  // instead of rolling them into the next month.
  if (!year_month_day(year(w.year), month(static_cast<unsigned>(w.month)), day(static_cast<unsigned>(w.day))).ok()) {
    return std::nullopt;
  }
  std::size_t pos = 10;
  // A time is only tried when a blank or 'T' is followed by a digit; otherwise parsing ends after
  // the date, with *rest at the separator.
  if (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T') && pos + 1 < s.size() && s[pos + 1] >= '0' &&
      s[pos + 1] <= '9') {
    if (!Digits(s, pos + 1, 2, &w.hour) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &w.minute)) {
      return std::nullopt;
    }
    // pos now sits just past "HH:MM", 16 characters in.
    pos += 6;
    // Without ":SS" the time stops at minutes, which only seconds_optional allows; second stays 0.
    if (pos < s.size() && s[pos] == ':') {
      if (!Digits(s, pos + 1, 2, &w.second)) return std::nullopt;
      pos += 3;
      if (pos < s.size() && s[pos] == '.') {
        // Digits past the ninth are consumed but not added, so the fraction is cut, not rounded.
        // The loop below pads short fractions: ".5" reads as frac 5, which is multiplied by 10
        // eight times to reach 500,000,000.
        std::size_t start = ++pos;
        std::int64_t frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          if (pos - start < 9) frac = frac * 10 + (s[pos] - '0');
          ++pos;
        }
        // A point with no digits after it fails.
        if (pos == start) return std::nullopt;
        for (std::size_t n = pos - start; n < 9; ++n) frac *= 10;
        w.nanos = frac;
      }
    } else if (!seconds_optional) {
      return std::nullopt;
    }
    // Digits already limits each field to two digits, so only the upper bounds remain to check.
    if (w.hour > 23 || w.minute > 59 || w.second > 59) return std::nullopt;
  }
  *rest = s.substr(pos);
  return w;
}

// Hours are required right after the sign; minutes and then seconds may follow, each with an
// optional colon, and leftover text fails. For example, "+05:30" is 5*3600 + 30*60 = 19800, and
// "-05:00" is -18000.
std::optional<std::int32_t> ParseOffset(std::string_view s) {
  if (s.size() < 3 || (s[0] != '+' && s[0] != '-')) return std::nullopt;
  int h = 0, m = 0, sec = 0;
  if (!Digits(s, 1, 2, &h)) return std::nullopt;
  std::size_t pos = 3;
  auto part = [&](int* out) {
    if (pos < s.size() && s[pos] == ':') ++pos;
    if (!Digits(s, pos, 2, out)) return false;
    pos += 2;
    return true;
  };
  if (pos < s.size() && !part(&m)) return std::nullopt;
  if (pos < s.size() && !part(&sec)) return std::nullopt;
  // Hours stop at 23, keeping the offset under a day.
  if (pos != s.size() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  std::int32_t off = h * 3600 + m * 60 + sec;
  return s[0] == '-' ? -off : off;
}

std::optional<RFC3339Time> ParseRFC3339(std::string_view s) {
  // The date and the time with seconds take 19 characters, the "T" at 10;
  // the wall-time reader takes it in upper case only.
  if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
  // The copy lets a lower-case 't' become 'T' for ParseWallTime; rest points into this copy, which
  // lives until the function returns.
  std::string text(s);
  text[10] = 'T';
  std::string_view rest;
  auto w = ParseWallTime(text, &rest, false);
  // Seconds are required, and the 19-character check confirms a time part was read: without a
  // digit after 'T', ParseWallTime stops after the date, having consumed only 10.
  if (!w || text.size() - rest.size() < 19) return std::nullopt;
  std::int32_t offset = 0;
  // Anything but a single "Z" or "z" must be exactly "+hh:mm" or "-hh:mm". The length and colon
  // checks narrow ParseOffset's wider forms, and "-00:00" gives offset 0.
  if (rest != "Z" && rest != "z") {
    // Only "+hh:mm" or "-hh:mm".
    if (rest.size() != 6 || rest[3] != ':') return std::nullopt;
    auto off = ParseOffset(rest);
    if (!off) return std::nullopt;
    offset = *off;
  }
  // The wall time is read as UTC and then the offset is subtracted: 12:00 at +05:30 lands 19800
  // seconds before 12:00Z.
  return RFC3339Time{WallSeconds(*w) - offset, w->nanos, offset};
}

}  // namespace orvane::base
