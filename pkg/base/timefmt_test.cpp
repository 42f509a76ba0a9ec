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
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(TimeFmtTest, LayoutsUnderFixedZones) {
  // 2026-03-05T13:07:09.123456789Z
  SystemTime t = SystemTime(seconds(1772716029)) + nanoseconds(123456789);
  setenv("TZ", "Europe/Paris", 1);
  tzset();
  EXPECT_EQ(FormatISO8601Millis(ToLocal(t)), "2026-03-05T14:07:09.123+0100");
  EXPECT_EQ(FormatRFC3339Nano(ToLocal(t)), "2026-03-05T14:07:09.123456789+01:00");
  EXPECT_EQ(FormatTimeValue(ToLocal(t)), "2026-03-05 14:07:09.123456789 +0100 CET");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatISO8601Millis(ToLocal(t)), "2026-03-05T13:07:09.123Z");
  EXPECT_EQ(FormatRFC3339(ToUTC(t)), "2026-03-05T13:07:09Z");
  EXPECT_EQ(FormatRFC3339Nano(ToUTC(SystemTime(seconds(1772716029)) + milliseconds(500))), "2026-03-05T13:07:09.5Z");
  EXPECT_EQ(FormatTimeValue(ToUTC(SystemTime(seconds(0)))), "1970-01-01 00:00:00 +0000 UTC");
  setenv("TZ", "America/St_Johns", 1);
  tzset();
  EXPECT_EQ(FormatISO8601Millis(ToLocal(t)), "2026-03-05T09:37:09.123-0330");
  EXPECT_EQ(UnixSeconds(SystemTime(milliseconds(-1500))), -2);
}

}  // namespace
}  // namespace orvane::base
