/*
 * Checks the formatters under fixed TZ values, checks the RFC 3339 reader against a table of
 * accepted and refused inputs, and checks that parsing the nanosecond RFC 3339 form returns the
 * instant and offset that produced it. Tests that change TZ use the fixture, which records TZ
 * before each test and afterwards restores or unsets it, then calls tzset so later tests see the
 * restored zone.
 */
#include "pkg/base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvane::base {
namespace {

using namespace std::chrono;

class TimeFmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The string getenv returns may change with later setenv calls, so the value is copied.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    // ToLocal calls tzset only once per process, so a zone change must be followed by an explicit
    // tzset to reach localtime_r.
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeFmtTest, LayoutsUnderFixedZones) {
  // 2026-03-05T13:07:09.123456789Z
  SystemTime t = SystemTime(seconds(1772716029)) + nanoseconds(123456789);
  setenv("TZ", "Europe/Paris", 1);
  // Each setenv is paired with tzset for the same reason as in TearDown.
  tzset();
  EXPECT_EQ(FormatISO8601Millis(ToLocal(t)), "2026-03-05T14:07:09.123+0100");
  EXPECT_EQ(FormatRFC3339Nano(ToLocal(t)), "2026-03-05T14:07:09.123456789+01:00");
  // The abbreviation at the end comes from tm_zone, as localtime_r filled it.
  EXPECT_EQ(FormatTimeValue(ToLocal(t)), "2026-03-05 14:07:09.123456789 +0100 CET");
  setenv("TZ", "UTC", 1);
  tzset();
  // Under UTC, the zero offset prints as "Z" rather than "+0000".
  EXPECT_EQ(FormatISO8601Millis(ToLocal(t)), "2026-03-05T13:07:09.123Z");
  EXPECT_EQ(FormatRFC3339(ToUTC(t)), "2026-03-05T13:07:09Z");
  // Adding 500 ms leaves 500,000,000 ns, which the formatter trims to ".5".
  EXPECT_EQ(FormatRFC3339Nano(ToUTC(SystemTime(seconds(1772716029)) + milliseconds(500))), "2026-03-05T13:07:09.5Z");
  // FormatTimeValue spells a zero offset "+0000", not "Z", and then adds the zone name.
  EXPECT_EQ(FormatTimeValue(ToUTC(SystemTime(seconds(0)))), "1970-01-01 00:00:00 +0000 UTC");
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  // A half-hour offset: -12600 seconds is written "-0330".
  EXPECT_EQ(FormatISO8601Millis(ToLocal(t)), "2026-03-05T09:37:09.123-0330");
  // Flooring before the epoch: -1.5 s falls in second -2, not -1.
  EXPECT_EQ(UnixSeconds(SystemTime(milliseconds(-1500))), -2);
}

// Each row gives the expected Unix seconds, nanoseconds and offset. Rows with ok false only check
// that parsing fails, and fields left out default to zero.
TEST(RFC3339Test, ReadsOnlyTimesThatExist) {
  struct Case {
    const char* in;
    bool ok;
    std::int64_t unix_seconds = 0;
    std::int64_t nanos = 0;
    std::int32_t offset = 0;
  };
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", true, 1714564800},
      {"2025-06-30T23:30:00-05:00", true, 1751344200, 0, -18000},
      {"2024-05-01T12:00:00+05:30", true, 1714545000, 0, 19800},
      {"2024-05-01T12:00:00+23:59", true, 1714478460, 0, 86340},
      {"2024-05-01T12:00:00-00:00", true, 1714564800},
      {"2024-05-01t12:00:00z", true, 1714564800},
      // Leap days: every fourth year, not the hundredth unless the 400th.
      {"2024-02-29T12:00:00Z", true, 1709208000},
      {"2000-02-29T00:00:00Z", true, 951782400},
      {"2023-02-29T00:00:00Z", false},
      {"1900-02-29T00:00:00Z", false},
      // Days and months that no calendar has: not rolled into the next month.
      {"2024-02-31T00:00:00Z", false},
      {"2024-04-31T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-00-10T00:00:00Z", false},
      {"2024-01-00T00:00:00Z", false},
      {"2024-01-01T24:00:00Z", false},
      {"2024-01-01T23:60:00Z", false},
      {"2024-01-01T23:59:60Z", false},
      // Fractions: nanoseconds, digits past the ninth dropped.
      {"2024-05-01T12:00:00.5Z", true, 1714564800, 500'000'000},
      {"2024-05-01T12:00:00.123456789+05:30", true, 1714545000, 123'456'789, 19800},
      {"2024-05-01T12:00:00.1234567891Z", true, 1714564800, 123'456'789},
      {"2024-05-01T12:00:00.Z", false},
      // Offsets: "+hh:mm" only, within a day.
      {"2024-05-01T12:00:00+24:00", false},
      {"2024-05-01T12:00:00+05:60", false},
      {"2024-05-01T12:00:00+0530", false},
      {"2024-05-01T12:00:00+05", false},
      {"2024-05-01T12:00:00+ab:cd", false},
      // The whole range of four-digit years.
      {"0001-01-01T00:00:00Z", true, -62135596800},
      {"9999-12-31T23:59:59.999999999Z", true, 253402300799, 999'999'999},
      // Anything more or less.
      {"2024-05-01T12:00:00", false},
      {"2024-05-01 12:00:00Z", false},
      {"2024-05-01T12:00Z", false},
      {"2024-5-01T12:00:00Z", false},
      {"2024-05-01T1:02:03Z", false},
      {" 2024-05-01T12:00:00Z", false},
      {"2024-05-01T12:00:00Z ", false},
      {"2024-05-01T12:00:00Zx", false},
      {"", false},
      {"not a date", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // ASSERT ends the test on a mismatch, and the continue skips failed parses, so an empty
    // optional is never read.
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->unix_seconds, c.unix_seconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offset_seconds, c.offset);
  }
}

TEST_F(TimeFmtTest, RFC3339ReadsWhatTheFormatterWrites) {
  // The zones cover whole-hour, half-hour and other offsets; each instant is formatted in local
  // time and read back.
  for (const char* zone : {"UTC", "Europe/Paris", "America/St_Johns", "Asia/Kolkata"}) {
    setenv("TZ", zone, 1);
    tzset();
    for (SystemTime t : {SystemTime(seconds(1772716029)) + nanoseconds(123456789), SystemTime(seconds(1719835200)),
                         SystemTime(seconds(-86401)) + milliseconds(500)}) {
      CivilTime c = ToLocal(t);
      std::string text = FormatRFC3339Nano(c);
      SCOPED_TRACE(text);
      auto back = ParseRFC3339(text);
      ASSERT_TRUE(back);
      // The instant is rebuilt from seconds plus nanoseconds, so the round trip has to keep all
      // nine fraction digits and the exact offset the formatter wrote.
      EXPECT_EQ(FromUnixSeconds(back->unix_seconds) + nanoseconds(back->nanos), t);
      EXPECT_EQ(back->offset_seconds, c.offset_seconds);
    }
  }
}

}  // namespace
}  // namespace orvane::base
