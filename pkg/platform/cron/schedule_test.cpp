#include "pkg/platform/cron/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "pkg/base/timefmt.h"

namespace orvane::platform::cron {
namespace {

// "2024-03-31T01:59:59+01:00" -> the instant.
base::SystemTime At(const std::string& s) {
  std::tm tm{};
  EXPECT_EQ(std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec),
            6)
      << s;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::time_t wall = timegm(&tm);
  std::string off = s.substr(19);
  long nanos = 0;
  if (off[0] == '.') {
    std::size_t end = off.find_first_not_of("0123456789", 1);
    std::string frac = off.substr(1, end - 1);
    frac.resize(9, '0');
    nanos = std::stol(frac);
    off = off.substr(end);
  }
  long secs = 0;
  if (off != "Z") {
    int h = 0, m = 0;
    EXPECT_EQ(std::sscanf(off.c_str() + 1, "%d:%d", &h, &m), 2) << s;
    secs = (h * 3600 + m * 60) * (off[0] == '-' ? -1 : 1);
  }
  return base::FromUnixSeconds(wall - secs) + std::chrono::nanoseconds(nanos);
}

std::string Local(base::SystemTime t) { return base::FormatRFC3339(base::ToLocal(t)); }

class ZoneTest : public ::testing::Test {
 protected:
  void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  struct Case {
    const char* spec;
    const char* from;
    const char* want;  // "" when it never fires
  };
  void Check(const Case& c) {
    auto s = Parse(c.spec);
    ASSERT_TRUE(s) << c.spec << ": " << s.error().message();
    auto next = (*s)->Next(At(c.from));
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(next) << c.spec << " from " << c.from << " gave " << Local(*next);
      return;
    }
    ASSERT_TRUE(next) << c.spec << " from " << c.from;
    EXPECT_EQ(Local(*next), c.want) << c.spec << " from " << c.from;
  }
};

TEST_F(ZoneTest, NextRunsInUTC) {
  UseZone("UTC");
  const Case cases[] = {
      // Every second, and the strict "after".
      {"* * * * * *", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"},
      {"* * * * * *", "2024-05-01T10:00:00.999Z", "2024-05-01T10:00:01Z"},
      {"0 * * * * *", "2024-05-01T10:00:00Z", "2024-05-01T10:01:00Z"},
      {"30 15 10 * * *", "2024-05-01T10:15:29Z", "2024-05-01T10:15:30Z"},
      {"30 15 10 * * *", "2024-05-01T10:15:30Z", "2024-05-02T10:15:30Z"},
      // Steps and ranges.
      {"*/15 * * * * *", "2024-05-01T10:00:14Z", "2024-05-01T10:00:15Z"},
      {"*/15 * * * * *", "2024-05-01T10:00:45Z", "2024-05-01T10:01:00Z"},
      {"10-20/5 * * * * *", "2024-05-01T10:00:16Z", "2024-05-01T10:00:20Z"},
      {"10-20/5 * * * * *", "2024-05-01T10:00:20Z", "2024-05-01T10:01:10Z"},
      {"50/5 * * * * *", "2024-05-01T10:00:56Z", "2024-05-01T10:01:50Z"},
      {"0 0 9-17/4 * * *", "2024-05-01T13:00:00Z", "2024-05-01T17:00:00Z"},
      {"0 0 1,13,22 * * *", "2024-05-01T13:00:00Z", "2024-05-01T22:00:00Z"},
      // Month ends, leap years and year wrap.
      {"0 0 0 31 * *", "2024-04-01T00:00:00Z", "2024-05-31T00:00:00Z"},
      {"0 0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 0 1 1 *", "2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"},
      {"0 0 0 30 2 *", "2024-01-01T00:00:00Z", ""},
      // Names, in any case, in ranges too.
      {"0 0 12 * JAN-mar MON-Fri", "2024-03-29T12:00:00Z", "2025-01-01T12:00:00Z"},
      {"0 0 12 * * sat", "2024-05-01T00:00:00Z", "2024-05-04T12:00:00Z"},
      // Both day fields restricted: either one matches (1 May 2024 is a Wednesday).
      {"0 0 0 15 * MON", "2024-05-01T00:00:00Z", "2024-05-06T00:00:00Z"},
      {"0 0 0 3 * MON", "2024-05-01T00:00:00Z", "2024-05-03T00:00:00Z"},
      // One of them "*" or "?": only the other counts.
      {"0 0 0 15 * ?", "2024-05-01T00:00:00Z", "2024-05-15T00:00:00Z"},
      {"0 0 0 ? * MON", "2024-05-01T00:00:00Z", "2024-05-06T00:00:00Z"},
      {"0 0 0 * * 0", "2024-05-01T00:00:00Z", "2024-05-05T00:00:00Z"},
      // A stepped day field is restricted, not "*"; "*/1" is "*".
      {"0 0 0 */10 * MON", "2024-05-01T00:00:01Z", "2024-05-06T00:00:00Z"},
      {"0 0 0 */1 * MON", "2024-05-01T00:00:01Z", "2024-05-06T00:00:00Z"},
      {"0 0 0 */1 * MON", "2024-05-06T00:00:00Z", "2024-05-13T00:00:00Z"},
      {"0 0 0 15 * */1", "2024-05-01T00:00:00Z", "2024-05-15T00:00:00Z"},
      {"0 0 0 ?/1 * */01", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"},
      {"0 0 0 1 * */2", "2024-05-01T00:00:01Z", "2024-05-02T00:00:00Z"},
      // Descriptors.
      {"@yearly", "2024-05-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"@annually", "2024-05-01T00:00:00Z", "2025-01-01T00:00:00Z"},
      {"@monthly", "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z"},
      {"@weekly", "2024-05-01T00:00:00Z", "2024-05-05T00:00:00Z"},
      {"@daily", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"},
      {"@midnight", "2024-05-01T23:59:59Z", "2024-05-02T00:00:00Z"},
      {"@hourly", "2024-05-01T10:30:00Z", "2024-05-01T11:00:00Z"},
      {"@every 10s", "2024-05-01T10:30:00.500Z", "2024-05-01T10:30:10Z"},
      {"@every 1h30m", "2024-05-01T10:30:00Z", "2024-05-01T12:00:00Z"},
      {"@every 1000ms", "2024-05-01T10:30:00Z", "2024-05-01T10:30:01Z"},
      {"@every 2m0.000s", "2024-05-01T10:30:00Z", "2024-05-01T10:32:00Z"},
      {"@every 0.5m", "2024-05-01T10:30:00Z", "2024-05-01T10:30:30Z"},
      {"  0 0 * * * *  ", "2024-05-01T10:30:00Z", "2024-05-01T11:00:00Z"},
      {"0\t0 *  * * *", "2024-05-01T10:30:00Z", "2024-05-01T11:00:00Z"},
  };
  for (const auto& c : cases) Check(c);
}

// Europe/Berlin: on 31 March 2024 the clocks jump from 02:00 to 03:00; on
// 27 October 2024 they go back from 03:00 to 02:00.
TEST_F(ZoneTest, NextRunsAcrossDaylightSavingChanges) {
  UseZone("Europe/Berlin");
  const Case cases[] = {
      // Ordinary local times carry the zone's offset.
      {"0 0 9 * * *", "2024-01-10T12:00:00+01:00", "2024-01-11T09:00:00+01:00"},
      {"0 0 9 * * *", "2024-07-10T12:00:00+02:00", "2024-07-11T09:00:00+02:00"},
      // A daily job keeps its wall time across the change.
      {"0 0 9 * * *", "2024-03-30T09:00:00+01:00", "2024-03-31T09:00:00+02:00"},
      {"0 0 9 * * *", "2024-10-26T09:00:00+02:00", "2024-10-27T09:00:00+01:00"},
      // Spring forward: a skipped wall time fires once, when the clocks jump.
      {"0 30 2 * * *", "2024-03-30T03:00:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"0 30 2 * * *", "2024-03-31T03:00:00+02:00", "2024-04-01T02:30:00+02:00"},
      {"0 0 * * * *", "2024-03-31T01:00:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"0 0 * * * *", "2024-03-31T03:00:00+02:00", "2024-03-31T04:00:00+02:00"},
      {"0 */20 * * * *", "2024-03-31T01:50:00+01:00", "2024-03-31T03:00:00+02:00"},
      {"0 */20 * * * *", "2024-03-31T03:00:00+02:00", "2024-03-31T03:20:00+02:00"},
      {"@every 1h", "2024-03-31T01:30:00+01:00", "2024-03-31T03:30:00+02:00"},
      // Fall back: a wall time at a fixed hour fires at its first occurrence
      // only; an hourly schedule fires in both passes of the repeated hour.
      {"0 30 2 * * *", "2024-10-26T12:00:00+02:00", "2024-10-27T02:30:00+02:00"},
      {"0 30 2 * * *", "2024-10-27T02:30:00+02:00", "2024-10-28T02:30:00+01:00"},
      {"0 30 2 * * *", "2024-10-27T02:10:00+01:00", "2024-10-28T02:30:00+01:00"},
      {"0 0 * * * *", "2024-10-27T02:00:00+02:00", "2024-10-27T02:00:00+01:00"},
      {"0 0 * * * *", "2024-10-27T02:15:00+01:00", "2024-10-27T03:00:00+01:00"},
      {"@every 30m", "2024-10-27T02:45:00+02:00", "2024-10-27T02:15:00+01:00"},
      // @midnight on the changes, which Berlin makes away from midnight.
      {"@daily", "2024-03-30T12:00:00+01:00", "2024-03-31T00:00:00+01:00"},
      {"@daily", "2024-10-27T00:00:00+02:00", "2024-10-28T00:00:00+01:00"},
  };
  for (const auto& c : cases) Check(c);
}

// America/New_York: on 8 March 2026 the clocks jump from 02:00 to 03:00; on
// 1 November 2026 they go back from 02:00 EDT (-04:00) to 01:00 EST (-05:00),
// so the wall times from 01:00 to 01:59:59 pass twice.
TEST_F(ZoneTest, TheRepeatedHourRunsByRealTimeUnlessTheHourIsFixed) {
  UseZone("America/New_York");
  const Case cases[] = {
      // Every five minutes: the first pass, then the second one, then on.
      {"0 */5 * * * *", "2026-11-01T00:58:00-04:00", "2026-11-01T01:00:00-04:00"},
      {"0 */5 * * * *", "2026-11-01T01:55:00-04:00", "2026-11-01T01:00:00-05:00"},
      {"0 */5 * * * *", "2026-11-01T01:59:59-04:00", "2026-11-01T01:00:00-05:00"},
      {"0 */5 * * * *", "2026-11-01T01:00:00-05:00", "2026-11-01T01:05:00-05:00"},
      {"0 */5 * * * *", "2026-11-01T01:42:10-05:00", "2026-11-01T01:45:00-05:00"},
      {"0 */5 * * * *", "2026-11-01T01:55:00-05:00", "2026-11-01T02:00:00-05:00"},
      // Every second and every minute go straight on into the second pass.
      {"* * * * * *", "2026-11-01T01:59:59-04:00", "2026-11-01T01:00:00-05:00"},
      {"0 * * * * *", "2026-11-01T01:30:30-05:00", "2026-11-01T01:31:00-05:00"},
      // Every hour at :30, and the hourly descriptors, however written.
      {"0 30 * * * *", "2026-11-01T01:30:00-04:00", "2026-11-01T01:30:00-05:00"},
      {"0 30 * * * *", "2026-11-01T01:30:00-05:00", "2026-11-01T02:30:00-05:00"},
      {"@hourly", "2026-11-01T01:00:00-04:00", "2026-11-01T01:00:00-05:00"},
      {"0 0 */1 * * *", "2026-11-01T01:00:00-04:00", "2026-11-01T01:00:00-05:00"},
      {"0 0 0-23 * * *", "2026-11-01T01:00:00-04:00", "2026-11-01T01:00:00-05:00"},
      // Day fields still count: the second pass is on 1 November, a Sunday.
      {"0 */5 * * * SUN", "2026-11-01T01:55:00-04:00", "2026-11-01T01:00:00-05:00"},
      {"0 */5 * 1 11 *", "2026-11-01T01:55:00-04:00", "2026-11-01T01:00:00-05:00"},
      {"0 */5 * * * SAT", "2026-10-31T23:55:00-04:00", "2026-11-07T00:00:00-05:00"},
      // Pinned to a fixed hour: the first occurrence alone.
      {"0 30 1 * * *", "2026-11-01T00:00:00-04:00", "2026-11-01T01:30:00-04:00"},
      {"0 30 1 * * *", "2026-11-01T01:30:00-04:00", "2026-11-02T01:30:00-05:00"},
      {"0 */5 1 * * *", "2026-11-01T01:55:00-04:00", "2026-11-02T01:00:00-05:00"},
      {"0 0 1-2 * * *", "2026-11-01T01:00:00-04:00", "2026-11-01T02:00:00-05:00"},
      {"0 0 */2 * * *", "2026-11-01T00:00:00-04:00", "2026-11-01T02:00:00-05:00"},
      {"@daily", "2026-10-31T12:00:00-04:00", "2026-11-01T00:00:00-04:00"},
      // Spring forward is unchanged: the skipped times fire once, at the jump.
      {"0 */5 * * * *", "2026-03-08T01:55:00-05:00", "2026-03-08T03:00:00-04:00"},
      {"0 30 2 * * *", "2026-03-07T12:00:00-05:00", "2026-03-08T03:00:00-04:00"},
      // @every counts real time.
      {"@every 45m", "2026-11-01T01:30:00-04:00", "2026-11-01T01:15:00-05:00"},
  };
  for (const auto& c : cases) Check(c);
}

// Every run of a day with a repeated hour, one after the other from one Next
// to the next: an every-hour schedule keeps its pace by real time; a fixed
// hour runs once.
TEST_F(ZoneTest, ADayWithARepeatedHourRunsByRealTime) {
  UseZone("America/New_York");
  struct Day {
    const char* spec;
    long runs;    // from 00:00 EDT up to 00:00 EST the next day, 25 hours
    long spacing; // seconds between two runs, 0 when not fixed
  };
  const Day days[] = {
      {"0 */5 * * * *", 25 * 12, 300},
      {"0 30 * * * *", 25, 3600},
      {"@hourly", 25, 3600},
      {"0 30 1 * * *", 1, 0},
      {"0 */15 1 * * *", 4, 0},
  };
  const base::SystemTime from = At("2026-11-01T00:00:00-04:00") - std::chrono::seconds(1);
  const base::SystemTime until = At("2026-11-02T00:00:00-05:00");
  for (const auto& d : days) {
    auto s = Parse(d.spec);
    ASSERT_TRUE(s) << d.spec;
    long runs = 0;
    std::optional<base::SystemTime> prev;
    for (auto t = (*s)->Next(from); t && *t < until; t = (*s)->Next(*t)) {
      if (prev && d.spacing != 0) {
        EXPECT_EQ(*t - *prev, std::chrono::seconds(d.spacing)) << d.spec << " at " << Local(*t);
      }
      ASSERT_TRUE(!prev || *t > *prev) << d.spec << " went back to " << Local(*t);
      prev = t;
      ++runs;
    }
    EXPECT_EQ(runs, d.runs) << d.spec;
  }
}

// The far end of what a time point holds (2262-04-11T23:47:16Z with
// nanosecond clocks): no run is given out beyond it, and nothing overflows.
TEST(ParseTest, RunsBeyondTheLatestTimePointAreRefused) {
  const base::SystemTime last(std::chrono::floor<std::chrono::seconds>(base::SystemTime::max().time_since_epoch()));
  for (const char* spec : {"* * * * * *", "0 0 0 1 1 *", "@every 1s", "@every 1h"}) {
    auto s = Parse(spec);
    ASSERT_TRUE(s) << spec;
    EXPECT_FALSE((*s)->Next(last)) << spec;
    EXPECT_FALSE((*s)->Next(base::SystemTime::max())) << spec;
  }
  auto s = Parse("* * * * * *");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Next(last - std::chrono::seconds(2)), last - std::chrono::seconds(1));

  // A duration whose first run from now cannot be represented is refused
  // with the reason; one that only just fits in a duration's range, too.
  struct Case {
    const char* spec;
    const char* error;
  };
  const Case cases[] = {
      {"@every 2562047h", "@every 2562047h: the next run would fall after 2262-04-11T23:47:16Z, the latest time that can be scheduled"},
      {"@every 2100000h", "@every 2100000h: the next run would fall after"},
      {"@every 2562048h", "failed to parse duration @every 2562048h: time: invalid duration \"2562048h\""},
      {"@every 99999999999999999999s", "time: invalid duration"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.spec);
    ASSERT_FALSE(r) << c.spec << " was accepted";
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.spec << ": " << r.error().message();
  }
  // A long one that still fits runs, far ahead.
  EXPECT_TRUE(Parse("@every 1000000h"));
}

TEST(ParseTest, RefusesMalformedExpressions) {
  struct Case {
    const char* spec;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty cron expression"},
      {"   ", "empty cron expression"},
      {"0 0 * * *", "expected exactly 6 fields (seconds minutes hours day-of-month month day-of-week), found 5"},
      {"0 0 0 * * * *", "found 7"},
      {"60 * * * * *", "seconds field: value 60 out of range 0-59"},
      {"* 60 * * * *", "minutes field: value 60 out of range 0-59"},
      {"* * 24 * * *", "hours field: value 24 out of range 0-23"},
      {"* * * 0 * *", "day-of-month field: value 0 out of range 1-31"},
      {"* * * * 13 *", "month field: value 13 out of range 1-12"},
      {"* * * * * 7", "day-of-week field: value 7 out of range 0-6"},
      {"* * * * foo *", "month field: invalid value \"foo\""},
      {"* * * * * MON-funday", "day-of-week field: invalid value \"funday\""},
      {"* * * * * jan", "day-of-week field: invalid value \"jan\""},
      {"? * * * * *", "seconds field: '?' is allowed only in the day fields"},
      {"*/0 * * * * *", "seconds field: step must be at least 1, got 0"},
      {"*/x * * * * *", "seconds field: invalid step \"x\""},
      {"1/2/3 * * * * *", "seconds field: too many slashes in \"1/2/3\""},
      {"30-10 * * * * *", "seconds field: range start 30 beyond range end 10"},
      {"1,,2 * * * * *", "seconds field: empty list item in \"1,,2\""},
      {"-5 * * * * *", "seconds field: invalid value \"\""},
      {"@often", "unrecognized descriptor \"@often\""},
      {"@Hourly", "unrecognized descriptor \"@Hourly\""},
      {"@every", "missing duration after @every"},
      {"@every soon", "failed to parse duration @every soon: time: invalid duration \"soon\""},
      {"@every 5", "time: missing unit in duration \"5\""},
      {"@every 5y", "time: unknown unit \"y\" in duration \"5y\""},
      {"@every -5s", "@every needs a positive duration, got -5s"},
      {"@every 0s", "@every needs a positive duration, got 0s"},
      // Firings fall on whole seconds.
      {"@every 1.5s", "@every needs a whole number of seconds, got 1.5s (schedules run to the second)"},
      {"@every 2500ms", "@every needs a whole number of seconds, got 2500ms"},
      {"@every 200ms", "@every needs a whole number of seconds, got 200ms"},
      {"@every 1m0.5s", "@every needs a whole number of seconds, got 1m0.5s"},
      {"@every 1s1ns", "@every needs a whole number of seconds, got 1s1ns"},
  };
  for (const auto& c : cases) {
    auto s = Parse(c.spec);
    ASSERT_FALSE(s) << "'" << c.spec << "' was accepted";
    EXPECT_NE(s.error().message().find(c.error), std::string::npos)
        << "'" << c.spec << "': " << s.error().message();
  }
}

}  // namespace
}  // namespace orvane::platform::cron
