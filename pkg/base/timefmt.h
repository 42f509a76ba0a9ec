// Time stamps in the layouts our files and logs use, and the readers of
// dates, times and RFC 3339 text. "Local" follows TZ as it was when the
// zone was last loaded (tzset).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"

namespace orvane::base {

struct CivilTime {
  std::tm tm{};               // broken-down fields
  std::int64_t nanos = 0;     // 0..999,999,999 within the second
  long offset_seconds = 0;    // east of UTC
  std::string zone;           // abbreviation, e.g. "UTC", "CET"
};

CivilTime ToLocal(SystemTime t);
CivilTime ToUTC(SystemTime t);

// 2026-03-05T14:07:09.123+0100, or ...Z when the offset is zero.
std::string FormatISO8601Millis(const CivilTime& c);
// 2006-01-02T15:04:05.999999999+07:00 with trailing zeros of the fraction
// dropped, Z for a zero offset.
std::string FormatRFC3339Nano(const CivilTime& c);
// 2006-01-02T15:04:05+07:00 (whole seconds).
std::string FormatRFC3339(const CivilTime& c);
// 2006-01-02 15:04:05.999999999 -0700 MST (the default text of a time value).
std::string FormatTimeValue(const CivilTime& c);
// strftime with the given layout.
std::string Strftime(const CivilTime& c, const char* layout);

std::int64_t UnixSeconds(SystemTime t);
SystemTime FromUnixSeconds(std::int64_t s);

// A calendar date and time of day without zone.
struct WallTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

// "YYYY-MM-DD", then optionally a blank or "T" and "HH:MM", ":SS" and a
// fraction (digits past the ninth are dropped). Sets *rest to what follows.
// Fails on an impossible date or time (month 13, February 30, hour 24, ...).
std::optional<WallTime> ParseWallTime(std::string_view s, std::string_view* rest, bool seconds_optional);

// An offset written "+hh", "+hh:mm", "+hhmm" or "+hh:mm:ss" (or with "-").
std::optional<std::int32_t> ParseOffset(std::string_view s);

// Seconds since 1970-01-01T00:00:00Z of the wall time read as UTC.
std::int64_t WallSeconds(const WallTime& w);

// An instant read from RFC 3339 text, and the offset it was written with.
struct RFC3339Time {
  std::int64_t unix_seconds = 0;
  std::int64_t nanos = 0;          // 0..999,999,999 within the second
  std::int32_t offset_seconds = 0; // east of UTC
};

// 2006-01-02T15:04:05[.999999999](Z|+07:00), the "T" and "Z" in either case;
// nothing for any other text, for a date that does not exist (2024-02-31,
// month 13), a time past 23:59:59 or an offset past 23:59.
std::optional<RFC3339Time> ParseRFC3339(std::string_view s);

}  // namespace orvane::base
