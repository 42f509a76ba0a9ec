#include "pkg/base/timefmt.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace orvane::base {

namespace {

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

std::string Offset(long off, bool colon, bool z) {
  if (off == 0 && z) return "Z";
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, (a / 60) % 60);
}

std::string DateTime(const std::tm& tm, char sep) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Fraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  std::string f = fmt::format(".{:09}", nanos);
  while (f.back() == '0') f.pop_back();
  return f;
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
  localtime_r(&secs, &c.tm);
  c.offset_seconds = c.tm.tm_gmtoff;
  c.zone = c.tm.tm_zone ? c.tm.tm_zone : "";
  return c;
}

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
  return fmt::format("{}.{:03}{}", DateTime(c.tm, 'T'), c.nanos / 1'000'000, Offset(c.offset_seconds, false, true));
}

std::string FormatRFC3339Nano(const CivilTime& c) {
  return DateTime(c.tm, 'T') + Fraction(c.nanos) + Offset(c.offset_seconds, true, true);
}

std::string FormatRFC3339(const CivilTime& c) { return DateTime(c.tm, 'T') + Offset(c.offset_seconds, true, true); }

std::string FormatTimeValue(const CivilTime& c) {
  return DateTime(c.tm, ' ') + Fraction(c.nanos) + " " + Offset(c.offset_seconds, false, false) + " " + c.zone;
}

std::string Strftime(const CivilTime& c, const char* layout) {
  char buf[256];
  std::size_t n = std::strftime(buf, sizeof buf, layout, &c.tm);
  return std::string(buf, n);
}

std::int64_t UnixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         (std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1'000'000'000 < 0 ? 1 : 0);
}

SystemTime FromUnixSeconds(std::int64_t s) { return SystemTime(std::chrono::seconds(s)); }

}  // namespace orvane::base
