// The time texts of SQLite columns, read and written.
#include "pkg/platform/sql/sqlite_value.h"

#include <gtest/gtest.h>

#include "pkg/base/timefmt.h"

namespace orvane::platform::sql {
namespace {

TEST(ValueTest, SQLiteTimeLayouts) {
  struct Case {
    const char* in;
    const char* out;  // RFC 3339 with fraction, or "" when it is no time
  } cases[] = {
      {"2024-03-01 10:11:12.5+01:00", "2024-03-01T10:11:12.5+01:00"},
      {"2024-03-01T10:11:12-07:00", "2024-03-01T10:11:12-07:00"},
      {"2024-03-01 10:11:12", "2024-03-01T10:11:12Z"},
      {"2024-03-01T10:11:12Z", "2024-03-01T10:11:12Z"},
      {"2024-03-01 10:11", "2024-03-01T10:11:00Z"},
      {"2024-03-01", "2024-03-01T00:00:00Z"},
      {"2024-03-01 10:11+01:00", ""},
      {"yesterday", ""},
      {"2024-03-01 10:11:12 +01:00", ""},
  };
  for (const auto& c : cases) {
    auto t = ParseSQLiteTime(c.in);
    EXPECT_EQ(t ? base::FormatRFC3339Nano(t->Civil()) : "", c.out) << c.in;
  }
  // A half-hour offset survives the round trip. InUTC keeps the same instant and shifts the digits
  // by 2:30.
  auto t = ParseSQLiteTime("2024-03-01 10:11:12.25-02:30");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatSQLiteTime(*t), "2024-03-01 10:11:12.25-02:30");
  EXPECT_EQ(FormatSQLiteTime(t->InUTC()), "2024-03-01 12:41:12.25+00:00");
}

}  // namespace
}  // namespace orvane::platform::sql
