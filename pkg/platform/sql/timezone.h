// Named time zones ("Europe/Berlin") from the system's zone database, the
// compiled files under /usr/share/zoneinfo (or $TZDIR) that Linux and macOS
// both ship. The C library only offers the process-wide zone (TZ), which a
// driver cannot change per connection, so the files are read here. The
// packaged date library's reader of these files does not fit: it ignores a
// file's TZ string, so that past the last change a file lists (2037 in
// Debian's) every instant keeps that change's offset, and it reads only
// /usr/share/zoneinfo, never $TZDIR.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace orvane::platform::sql {

class TimeZone {
 public:
  // Loads a zone by its database name. Fails with "unknown time zone NAME"
  // for a name the database does not hold (or that is no plain zone name).
  static base::Result<std::shared_ptr<const TimeZone>> Load(std::string_view name);

  const std::string& Name() const { return name_; }
  // The zone's offset east of UTC, in seconds, at an instant.
  std::int32_t OffsetAt(std::int64_t unix_seconds) const;

  // The rule of a zone's TZ string (the file's footer), which gives the
  // offsets after the last listed change.
  struct Rule {
    struct Date {
      char kind = 'M';  // 'J' (day 1..365, no Feb 29), 'D' (day 0..365), 'M' (month.week.weekday)
      int a = 0, b = 0, c = 0;
      std::int32_t time = 7200;  // seconds after local midnight
    };
    std::int32_t std_offset = 0;  // east of UTC
    bool has_dst = false;
    std::int32_t dst_offset = 0;
    Date start, end;
  };

 private:
  std::string name_;
  std::vector<std::int64_t> transitions_;
  std::vector<std::int32_t> offsets_;  // in force from each transition on
  std::int32_t initial_offset_ = 0;    // before the first
  bool has_rule_ = false;
  Rule rule_;
};

namespace internal {
// Parses a TZ string ("CET-1CEST,M3.5.0,M10.5.0/3"); exposed for the tests.
bool ParseTZRule(std::string_view s, TimeZone::Rule* out);
}  // namespace internal

}  // namespace orvane::platform::sql
