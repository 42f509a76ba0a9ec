/*
 * Table tests that pin FormatDuration's exact output, the forms ParseDuration accepts, and the
 * exact error messages for those it refuses, so that any change to either side shows up as a
 * mismatched string.
 */
#include "pkg/base/duration.h"

#include <gtest/gtest.h>

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, FormatsAsOurTextsShowThem) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // The last case is the most negative count, whose magnitude does not fit in a signed 64-bit
  // value; it checks that the sign and every digit still come out: 2562047h47m16.854775808s.
  const Case cases[] = {
      {0ns, "0s"},           {1ns, "1ns"},          {1100ns, "1.1µs"},     {2200us, "2.2ms"},
      {1500ms, "1.5s"},      {30s, "30s"},          {90s, "1m30s"},        {1h, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"}, {-30s, "-30s"},  {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(DurationTest, ParsesAndRefuses) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds want;
  };
  const Case good[] = {
      {"0", 0ns},          {"10s", 10s},       {"+5m", 5min},        {"-1.5h", -90min},  {"1h30m", 90min},
      {"300ms", 300ms},    {"2us", 2us},       {"2µs", 2us},         {".5s", 500ms},     {"1.s", 1s},
      {"1h2m3s4ms", 3723004ms},
  };
  for (const auto& c : good) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // The 9999999999h case overflows: it is about 3.6e22 nanoseconds, against a 64-bit limit near
  // 9.2e18, so it must be refused rather than wrapped.
  const std::pair<const char*, const char*> bad[] = {
      {"", "time: invalid duration \"\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& [text, want] : bad) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error().message(), want);
  }
}

}  // namespace
}  // namespace orvane::base
