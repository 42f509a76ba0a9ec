// Named zones from the system's zone files, checked against the C library,
// which reads the same files for the process's own zone.
#include "pkg/platform/sql/timezone.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "pkg/platform/sql/timeparse.h"
#include "testing/support/process_zone.h"

namespace orvane::platform::sql {
namespace {

using orvane::testing::ProcessZone;

std::int32_t LibcOffset(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// Zones with every kind of rule: northern and southern summer time, half-hour
// and 45-minute offsets, summer time of 30 minutes or 2 hours, a winter
// "summer time" (Dublin), rule times past midnight or before it (Nuuk),
// changes of rules and none at all. Beyond the last listed change (2037 in
// the files Debian ships) the offsets come from the file's TZ string.
TEST(TimeZoneTest, OffsetsMatchTheCLibraryFrom1850To2100) {
  const char* zones[] = {"Europe/Berlin",   "America/New_York",  "Australia/Sydney", "Australia/Lord_Howe",
                         "Pacific/Chatham", "America/Nuuk",      "Europe/Dublin",    "Africa/Casablanca",
                         "Asia/Kolkata",    "America/Sao_Paulo", "Pacific/Apia",     "Antarctica/Troll",
                         "America/Santiago", "Asia/Tehran",      "Etc/GMT+5",        "UTC"};
  const std::int64_t from = -3'786'825'600;  // 1850-01-01
  const std::int64_t to = 4'102'444'800;     // 2100-01-01
  for (const char* name : zones) {
    SCOPED_TRACE(name);
    auto zone = TimeZone::Load(name);
    ASSERT_TRUE(zone) << zone.error().message();
    EXPECT_EQ((*zone)->Name(), name);
    ProcessZone tz(name);
    int mismatches = 0;
    // Steps of 1 day 7 hours 13 minutes fall on every hour of the day and
    // every day of the week over the years.
    for (std::int64_t t = from; t < to && mismatches < 5; t += 86400 + 7 * 3600 + 13 * 60) {
      std::int32_t want = LibcOffset(t);
      std::int32_t got = (*zone)->OffsetAt(t);
      if (got != want) {
        ++mismatches;
        ADD_FAILURE() << "at " << t << ": " << got << " != " << want;
      }
    }
  }
}

// The minutes around each change of 2024 and 2060 (the latter from the TZ
// string), second by second where it matters.
TEST(TimeZoneTest, ChangesFallOnTheRightSecond) {
  struct Case {
    const char* zone;
    std::int64_t change;  // the first second of the new offset
    std::int32_t before, after;
  } cases[] = {
      {"Europe/Berlin", 1'711'846'800, 3600, 7200},          // 2024-03-31 01:00Z
      {"Europe/Berlin", 1'729'990'800, 7200, 3600},          // 2024-10-27 01:00Z
      {"America/New_York", 1'710'054'000, -18000, -14400},   // 2024-03-10 07:00Z
      {"Australia/Sydney", 1'712'419'200, 39600, 36000},     // 2024-04-06 16:00Z
      {"Europe/Berlin", 2'847'661'200, 3600, 7200},          // 2060-03-28 01:00Z
      {"America/New_York", 2'846'473'200, -18000, -14400},   // 2060-03-14 07:00Z
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.change));
    auto zone = TimeZone::Load(c.zone);
    ASSERT_TRUE(zone);
    EXPECT_EQ((*zone)->OffsetAt(c.change - 1), c.before);
    EXPECT_EQ((*zone)->OffsetAt(c.change), c.after);
  }

  // Wall times read in a zone: summer, winter, and the far future.
  auto berlin = TimeZone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin);
  struct Wall {
    internal::WallTime w;
    std::int64_t unix_seconds;
    std::int32_t offset;
  } walls[] = {
      {{2026, 6, 30, 12, 0, 0, 0}, 1'782'813'600, 7200},
      {{2026, 1, 15, 12, 0, 0, 0}, 1'768'474'800, 3600},
      {{2070, 7, 1, 12, 0, 0, 0}, 3'171'434'400, 7200},
  };
  for (const auto& w : walls) {
    Time t = internal::InZone(w.w, **berlin);
    EXPECT_EQ(t.unix_seconds, w.unix_seconds) << w.w.year << "-" << w.w.month;
    EXPECT_EQ(t.offset_seconds, w.offset) << w.w.year << "-" << w.w.month;
  }
}

TEST(TimeZoneTest, TZStrings) {
  struct Case {
    const char* text;
    std::int32_t std_offset;
    bool has_dst;
    std::int32_t dst_offset;
  } good[] = {
      {"UTC0", 0, false, 0},
      {"<+0330>-3:30", 12600, false, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 3600, true, 7200},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", 3600, true, 0},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", -7200, true, -3600},
      {"EST5EDT,0/0,J365/25", -18000, true, -14400},
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", 45900, true, 49500},
  };
  for (const auto& g : good) {
    TimeZone::Rule r;
    ASSERT_TRUE(internal::ParseTZRule(g.text, &r)) << g.text;
    EXPECT_EQ(r.std_offset, g.std_offset) << g.text;
    EXPECT_EQ(r.has_dst, g.has_dst) << g.text;
    if (g.has_dst) {
      EXPECT_EQ(r.dst_offset, g.dst_offset) << g.text;
    }
  }
  for (const char* bad : {"", "C-1", "CET", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.5.0", "<+03-3",
                          "CET-1CEST,M3.5.0,M10.5.0/3x"}) {
    TimeZone::Rule r;
    EXPECT_FALSE(internal::ParseTZRule(bad, &r)) << bad;
  }
}

TEST(TimeZoneTest, UnknownNamesAreRefused) {
  for (const char* name : {"Mars/Olympus_Mons", "", "Europe", "../../../etc/passwd", "/etc/localtime",
                           "Europe/../Europe/Berlin", "Europe//Berlin", "zone.tab", "Europe/Berlin\n"}) {
    auto zone = TimeZone::Load(name);
    ASSERT_FALSE(zone) << name;
    EXPECT_EQ(zone.error().message(), std::string("unknown time zone ") + name);
  }
}

}  // namespace
}  // namespace orvane::platform::sql
