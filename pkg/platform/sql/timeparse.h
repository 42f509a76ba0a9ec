// Reading the date and time texts that database servers send.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "pkg/platform/sql/timezone.h"
#include "pkg/platform/sql/value.h"

namespace orvane::platform::sql::internal {

// A calendar date and time of day without zone.
struct WallTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

// "YYYY-MM-DD", then optionally a blank or "T" and "HH:MM", ":SS" and a
// fraction of up to nine digits. Sets *rest to what follows. Fails on an
// impossible date or time (month 13, February 30, hour 24, ...).
std::optional<WallTime> ParseWallTime(std::string_view s, std::string_view* rest, bool seconds_optional);

// An offset written "+hh", "+hh:mm", "+hhmm" or "+hh:mm:ss" (or with "-").
std::optional<std::int32_t> ParseOffset(std::string_view s);

// The wall time at a fixed offset east of UTC.
Time AtOffset(const WallTime& w, std::int32_t offset_seconds);
// The wall time in the process's local zone (TZ). In the gap or overlap of a
// zone change, one of the two offsets around it is taken.
Time InLocalZone(const WallTime& w);
// The same in a named zone.
Time InZone(const WallTime& w, const TimeZone& zone);

}  // namespace orvane::platform::sql::internal
