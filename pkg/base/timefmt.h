// Time stamps in the layouts our files and logs use. "Local" follows TZ as
// it was when the zone was last loaded (tzset).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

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

}  // namespace orvane::base
