/*
 * Appends integers, fixed-point doubles and RFC 3339 timestamps to a caller's string, using
 * std::to_chars and hand-placed digits instead of temporaries. AppendRFC3339 writes the common
 * case into a 25-byte buffer and falls back to FormatRFC3339 for years outside 0..9999 or offsets
 * of 100 hours or more.
 */
#include "pkg/base/vformat.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace orvane::base {

void AppendInt(std::string& out, std::int64_t v) {
  // 24 bytes hold the longest 64-bit value: 20 digits, or 19 and a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendFixed(std::string& out, double v, int precision) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-Inf" : "+Inf");
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
  // to_chars fails when the digits do not fit in 64 bytes, and large magnitudes then take the heap
  // buffer.
  if (r.ec == std::errc()) {
    out.append(buf, r.ptr);
    return;
  }
  // Up to 309 integer digits: too long for the stack buffer.
  std::vector<char> big(400 + static_cast<std::size_t>(precision));
  r = std::to_chars(big.data(), big.data() + big.size(), v, std::chars_format::fixed, precision);
  out.append(big.data(), r.ptr);
}

namespace {
// Writes the last two decimal digits of v, so year/100 and year%100 together give a four-digit
// year.
void Two(char* p, long v) {
  p[0] = static_cast<char>('0' + v / 10 % 10);
  p[1] = static_cast<char>('0' + v % 10);
}
}  // namespace

void AppendRFC3339(std::string& out, const CivilTime& c) {
  long year = c.tm.tm_year + 1900L;
  if (year < 0 || year > 9999) {
    out.append(FormatRFC3339(c));
    return;
  }
  char buf[25];
  Two(buf, year / 100);
  Two(buf + 2, year % 100);
  buf[4] = '-';
  Two(buf + 5, c.tm.tm_mon + 1);
  buf[7] = '-';
  Two(buf + 8, c.tm.tm_mday);
  buf[10] = 'T';
  Two(buf + 11, c.tm.tm_hour);
  buf[13] = ':';
  Two(buf + 14, c.tm.tm_min);
  buf[16] = ':';
  Two(buf + 17, c.tm.tm_sec);
  std::size_t n = 19;
  long off = c.offset_seconds;
  // A zero offset is "Z"; otherwise a sign, hours and minutes are written, dropping seconds of the
  // offset, so -12600 gives "-03:30".
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    buf[n++] = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Two writes only two digits, so offsets of 100 hours or more go to the slower formatter.
    if (off / 3600 > 99) {
      out.append(FormatRFC3339(c));
      return;
    }
    Two(buf + n, off / 3600);
    buf[n + 2] = ':';
    Two(buf + n + 3, off / 60 % 60);
    n += 5;
  }
  out.append(buf, n);
}

std::string FormatFixed(double v, int precision) {
  std::string out;
  AppendFixed(out, v, precision);
  return out;
}

}  // namespace orvane::base
