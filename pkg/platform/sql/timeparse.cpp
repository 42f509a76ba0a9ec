/*
 * Turns a wall time into an instant, either at a fixed offset, in the process's local zone, or in
 * a loaded TimeZone.
 */
#include "pkg/platform/sql/timeparse.h"

#include <ctime>

namespace orvane::platform::sql::internal {

using base::WallSeconds;

namespace {

std::int32_t LocalOffsetAt(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

Time AtOffset(const WallTime& w, std::int32_t offset_seconds) {
  return Time{WallSeconds(w) - offset_seconds, static_cast<std::int32_t>(w.nanos), offset_seconds};
}

Time InLocalZone(const WallTime& w) {
  std::int64_t wall = WallSeconds(w);
  // Two passes are made. The offset found at the wall clock read as UTC gives a first instant. The
  // offset at that instant then corrects it when a zone change lies between the two.
  std::int32_t first = LocalOffsetAt(wall);
  std::int64_t utc = wall - first;
  std::int32_t second = LocalOffsetAt(utc);
  if (second != first) utc = wall - second;
  // The stored offset is the one in force at the final instant, so in a gap the digits it shows
  // can differ from w.
  return Time{utc, static_cast<std::int32_t>(w.nanos), LocalOffsetAt(utc)};
}

Time InZone(const WallTime& w, const TimeZone& zone) {
  std::int64_t wall = WallSeconds(w);
  // Same two-pass correction as InLocalZone, using the zone's own offsets.
  std::int32_t first = zone.OffsetAt(wall);
  std::int64_t utc = wall - first;
  std::int32_t second = zone.OffsetAt(utc);
  if (second != first) utc = wall - second;
  return Time{utc, static_cast<std::int32_t>(w.nanos), zone.OffsetAt(utc)};
}

}  // namespace orvane::platform::sql::internal
