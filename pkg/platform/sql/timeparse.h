// Reading the date and time texts that database servers send: the wall-time
// and offset readers of pkg/base, and the instant a wall time names at an
// offset or in a zone.
#pragma once

#include <cstdint>

#include "pkg/base/timefmt.h"
#include "pkg/platform/sql/timezone.h"
#include "pkg/platform/sql/value.h"

namespace orvane::platform::sql::internal {

using base::ParseOffset;
using base::ParseWallTime;
using base::WallTime;

// The wall time at a fixed offset east of UTC.
Time AtOffset(const WallTime& w, std::int32_t offset_seconds);
// The wall time in the process's local zone (TZ). In the gap or overlap of a
// zone change, one of the two offsets around it is taken.
Time InLocalZone(const WallTime& w);
// The same in a named zone.
Time InZone(const WallTime& w, const TimeZone& zone);

}  // namespace orvane::platform::sql::internal
