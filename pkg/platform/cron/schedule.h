// Cron expressions: six fields with seconds first, or a descriptor.
//
//   field          values   names        also
//   seconds        0-59
//   minutes        0-59
//   hours          0-23
//   day of month   1-31                  ?
//   month          1-12     JAN-DEC
//   day of week    0-6      SUN-SAT      ?   (0 is Sunday)
//
// A field is a list of items separated by ","; an item is "*", a value, a
// range "a-b", each optionally followed by "/step"; "a/step" runs from a to
// the field's end. Names are case-insensitive. "?" means the same as "*".
// When both day fields are restricted, a day matches if either matches;
// when one of them is "*" or "?", only the other one counts.
//
// "*/1" counts as "*" ("0 0 0 */1 * MON" runs on Mondays only).
//
// Descriptors: @yearly (@annually), @monthly, @weekly, @daily (@midnight),
// @hourly, and "@every <duration>" ("@every 1h30m"; whole seconds, below one
// second counts as one second). A duration so long that the next run could
// not be represented is refused.
//
// Times are wall-clock times in the local zone (TZ). Around daylight-saving
// changes: a wall time that the clocks skip (spring forward) fires once, at
// the moment the clocks jump (02:30 runs at 03:00 new time). In the hour that
// the clocks repeat (fall back), a schedule that runs in every hour ("*" in
// the hours field: every minute, every five minutes, @hourly) goes on by real
// time through both passes; one pinned to fixed hours fires only at the first
// occurrence of its wall time. "@every" counts real time and ignores both,
// and a step of the machine's clock (Interval).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace orvane::platform::cron {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after t, in whole seconds; nothing when
  // none comes within the next 30 years.
  // None also when the run would fall beyond what a time point holds.
  virtual std::optional<base::SystemTime> Next(base::SystemTime t) const = 0;
  // Why Next gives nothing, for the refusal of a schedule that never runs.
  virtual std::string NeverReason() const { return "the expression never matches a date"; }
  // For "@every": the interval, which a scheduler counts on a clock that
  // never steps. Nothing for an expression of the wall clock.
  virtual std::optional<std::chrono::seconds> Interval() const { return std::nullopt; }
};

// Refuses what a scheduler would refuse to add now, with the reason.
base::Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec);

}  // namespace orvane::platform::cron
