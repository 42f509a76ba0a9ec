/*
 * Tests the base formatting helpers. FormatFixed must print doubles with six decimals, including
 * signed zero, rounding ties, very large values and the Inf/NaN spellings. AppendInt, AppendUint
 * and AppendBool must append integer extremes and booleans to one string. AppendRFC3339 must
 * produce exactly the text of FormatRFC3339 over a grid of instants and UTC offsets.
 */
#include "pkg/base/vformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::base {
namespace {

TEST(VFormatTest, FixedSixDecimals) {
  struct Case {
    double v;
    const char* out;
  } cases[] = {
      {1.5, "1.500000"},
      {-0.0, "-0.000000"},
      {0.1, "0.100000"},
      {0.0078125, "0.007812"},  // an exact tie rounds to even
      {0.0234375, "0.023438"},
      {1e21, "1000000000000000000000.000000"},
      {static_cast<double>(0.1f), "0.100000"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFixed(c.v), c.out) << c.v;
  std::string big = FormatFixed(std::numeric_limits<double>::max());
  // The largest double has 309 integer digits; a point and six decimals bring the length to 316.
  EXPECT_EQ(big.size(), 309u + 7u);
  EXPECT_TRUE(big.starts_with("17976931348623157"));

  std::string out;
  AppendInt(out, std::numeric_limits<std::int64_t>::min());
  out.push_back(' ');
  AppendUint(out, std::numeric_limits<std::uint64_t>::max());
  out.push_back(' ');
  AppendBool(out, false);
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615 false");
}

TEST(VFormatTest, RFC3339MatchesTheGeneralFormatter) {
  for (std::int64_t secs : {0LL, 1'700'000'000LL, -62135596800LL, 253402300799LL, 951782400LL}) {
    for (long off : {0L, 3600L, -19800L, 3208L, -43200L}) {
      CivilTime c;
      // Shifting the instant by the offset before gmtime_r gives the wall-clock fields at that
      // offset, while the offset itself is stored separately in offset_seconds.
      std::time_t shifted = static_cast<std::time_t>(secs + off);
      gmtime_r(&shifted, &c.tm);
      c.offset_seconds = off;
      std::string out;
      AppendRFC3339(out, c);
      EXPECT_EQ(out, FormatRFC3339(c)) << secs << " " << off;
    }
  }
}

}  // namespace
}  // namespace orvane::base
