/*
 * Checks that constructors pick distinct kinds and setters switch them, along with the
 * conversions' results and exact error texts. Through the timeparse.h internals, it also checks
 * parsing of wall times, offsets, formatting and the process's zone.
 */
#include "pkg/platform/sql/value.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/platform/sql/timeparse.h"

namespace orvane::platform::sql {
namespace {

template <class T>
std::string ConvertError(const Value& v) {
  // An empty result means success, so comparing it with a message also fails when a conversion
  // unexpectedly succeeds.
  T out{};
  auto st = Convert(v, out);
  return st ? "" : st.error().message();
}

TEST(ValueTest, KindsStayApart) {
  EXPECT_EQ(Value().kind(), Kind::kNull);
  EXPECT_EQ(Value("a").kind(), Kind::kText);
  EXPECT_EQ(Value(Bytes{"a"}).kind(), Kind::kBytes);
  EXPECT_EQ(Value(1).kind(), Kind::kInt);
  EXPECT_EQ(Value(1u).kind(), Kind::kUint);
  EXPECT_EQ(Value(std::uint64_t{18446744073709551615ULL}).uint_value(), 18446744073709551615ULL);
  EXPECT_EQ(Value(1.5f).kind(), Kind::kFloat32);
  EXPECT_EQ(Value(1.5).kind(), Kind::kFloat64);
  EXPECT_EQ(Value(true).kind(), Kind::kBool);
  EXPECT_EQ(Value(std::optional<int>()).kind(), Kind::kNull);
  EXPECT_EQ(Value(std::optional<std::string>("x")).text(), "x");
  // Equal content does not make equal values, since the variant alternatives differ.
  EXPECT_NE(Value("a"), Value(Bytes{"a"}));

  Value v("long text that does not fit a small buffer");
  v.SetText("b");
  EXPECT_EQ(v, Value("b"));
  v.SetBytes("c");
  EXPECT_EQ(v, Value(Bytes{"c"}));
}

TEST(ValueTest, Conversions) {
  std::int64_t i = 0;
  ASSERT_TRUE(Convert(Value("-42"), i));
  EXPECT_EQ(i, -42);
  ASSERT_TRUE(Convert(Value(Bytes{"+7"}), i));
  EXPECT_EQ(i, 7);
  std::uint64_t u = 0;
  ASSERT_TRUE(Convert(Value("18446744073709551615"), u));
  EXPECT_EQ(u, 18446744073709551615ULL);
  double d = 0;
  ASSERT_TRUE(Convert(Value(1.25f), d));
  EXPECT_EQ(d, 1.25);
  bool b = false;
  ASSERT_TRUE(Convert(Value(1), b));
  EXPECT_TRUE(b);
  std::string s;
  ASSERT_TRUE(Convert(Value(0.1), s));
  EXPECT_EQ(s, "0.1");
  std::optional<std::int64_t> opt = 5;
  ASSERT_TRUE(Convert(Value(), opt));
  EXPECT_FALSE(opt);
  int small = 0;
  ASSERT_TRUE(Convert(Value(-3), small));
  EXPECT_EQ(small, -3);

  EXPECT_EQ(ConvertError<std::string>(Value()), "converting NULL to string is unsupported");
  EXPECT_EQ(ConvertError<std::int64_t>(Value("12x")), "converting text \"12x\" to int64: invalid syntax");
  EXPECT_EQ(ConvertError<std::int64_t>(Value(std::uint64_t{1} << 63)),
            "converting uint64 9223372036854775808 to int64: value out of range");
  EXPECT_EQ(ConvertError<std::int64_t>(Value(1.5)), "converting float64 1.5 to int64: not a whole number in range");
  EXPECT_EQ(ConvertError<std::uint64_t>(Value(-1)), "converting int64 -1 to uint64: value out of range");
  EXPECT_EQ(ConvertError<bool>(Value(2)), "converting int64 2 to bool: not 0 or 1");
  EXPECT_EQ(ConvertError<Time>(Value("2024-01-01")), "converting text to time is unsupported");
  // 300 exceeds int8's 127; this message shows the number, not the kind.
  EXPECT_EQ(ConvertError<std::int8_t>(Value(300)), "converting 300 to a narrower integer: value out of range");
}

TEST(ValueTest, TimeWallAndOffsets) {
  std::string_view rest;
  auto w = internal::ParseWallTime("2024-02-29 23:59:58.1234567891+05:30", &rest, false);
  ASSERT_TRUE(w);
  // The ten fractional digits are cut to nine, and the offset is left in rest.
  EXPECT_EQ(w->nanos, 123456789);
  EXPECT_EQ(rest, "+05:30");
  // Refused in turn: Feb 29 of a non-leap year, month 13, hour 24, a one-digit month, a five-digit
  // year.
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-01-01 24:00:00", "2024-1-01", "10000-01-01"}) {
    EXPECT_FALSE(internal::ParseWallTime(bad, &rest, false)) << bad;
  }
  EXPECT_EQ(internal::ParseOffset("+01"), 3600);
  EXPECT_EQ(internal::ParseOffset("-05:30"), -19800);
  // 53 minutes 28 seconds is 3180 + 28 = 3208; an offset without a sign is refused.
  EXPECT_EQ(internal::ParseOffset("+00:53:28"), 3208);
  EXPECT_FALSE(internal::ParseOffset("01:00"));

  Time t = internal::AtOffset(*w, 19800);
  EXPECT_EQ(base::FormatRFC3339Nano(t.Civil()), "2024-02-29T23:59:58.123456789+05:30");
  // At +05:30 (19800 s) the UTC time is 5 h 30 min earlier.
  EXPECT_EQ(base::FormatRFC3339(t.InUTC().Civil()), "2024-02-29T18:29:58Z");

  // Dates far from 1970 fit (the system clock's time points would not).
  Time first{-62135596800LL, 0, 0}, last = internal::AtOffset({9999, 12, 31, 23, 59, 59, 999999999}, 0);
  // Year 1 lies before 1678, so ToSystem fails. A round trip through the clock drops the offset,
  // hence the comparison with InUTC.
  EXPECT_EQ(base::FormatRFC3339(first.Civil()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(base::FormatRFC3339Nano(last.Civil()), "9999-12-31T23:59:59.999999999Z");
  EXPECT_FALSE(first.ToSystem());
  EXPECT_EQ(Time::FromSystem(*t.ToSystem()), t.InUTC());

  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  internal::WallTime summer{2024, 7, 1, 12, 0, 0, 0}, winter{2024, 1, 1, 12, 0, 0, 0};
  // With TZ at Europe/Berlin, noon reads +02:00 in July and +01:00 in January.
  EXPECT_EQ(base::FormatRFC3339(internal::InLocalZone(summer).Civil()), "2024-07-01T12:00:00+02:00");
  EXPECT_EQ(base::FormatRFC3339(internal::InLocalZone(winter).Civil()), "2024-01-01T12:00:00+01:00");
  // 18:29:58Z is an hour later in Berlin's winter time.
  EXPECT_EQ(base::FormatRFC3339(t.InLocalZone().Civil()), "2024-02-29T19:29:58+01:00");
}

}  // namespace
}  // namespace orvane::platform::sql
