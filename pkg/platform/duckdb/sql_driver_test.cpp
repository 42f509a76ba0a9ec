/*
 * Checks the duckdb driver through the SQL access layer's DB pool. It covers registration,
 * placeholders, how engine values arrive as the layer's kinds, how times and bytes bind, and
 * whether errors pass through and file databases persist. Open registers the driver and then opens
 * a pool for the given connection text.
 */
#include "pkg/platform/duckdb/sql_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/platform/sql/db.h"
#include "testing/support/service_env.h"

namespace orvane::platform::duckdb {
namespace {

using ::testing::HasSubstr;
namespace sqll = platform::sql;

sqll::DB Open(const std::string& dsn) {
  EXPECT_TRUE(RegisterSQLDriver());
  auto db = sqll::DB::Open(base::Context::Background(), "duckdb", dsn);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  return std::move(*db);
}

TEST(DuckDBSQLDriver, RegistersOnceAndEveryPoolConnectionSeesOneDatabase) {
  ASSERT_TRUE(RegisterSQLDriver());
  ASSERT_TRUE(RegisterSQLDriver());  // a second call is harmless
  EXPECT_THAT(sqll::Drivers(), ::testing::Contains("duckdb"));

  sqll::DB db = Open("");
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE t (id INTEGER, name VARCHAR)"));
  // "?" and "$n" placeholders work together in one statement, and the two value tuples insert two
  // rows.
  auto ins = db.Exec(ctx, "INSERT INTO t VALUES (?, ?), ($3, $4)", {1, "a", 2, "b"});
  ASSERT_TRUE(ins.has_value()) << ins.error().message();
  EXPECT_EQ(ins->rows_affected, 2);

  // Rows held open keep one connection busy; the next query takes another.
  auto held = db.Query(ctx, "SELECT id FROM t ORDER BY id");
  ASSERT_TRUE(held.has_value());
  std::int64_t count = 0;
  ASSERT_TRUE(db.QueryRow(ctx, "SELECT count(*) FROM t").Scan(count));
  EXPECT_EQ(count, 2);
  // The held Rows keep one connection busy, so the pool had to open a second connection for
  // QueryRow.
  EXPECT_GE(db.Stats().open, 2);
  ASSERT_TRUE(held->Close());
}

TEST(DuckDBSQLDriver, ValuesArriveAsTheLayersKinds) {
  sqll::DB db = Open(":memory:");
  auto rows = db.Query(base::Context::Background(),
                       "SELECT NULL, 'x', '\\x01\\x02'::BLOB, (-3)::INTEGER, 7::UBIGINT, 1.5::FLOAT, 2.5::DOUBLE, true, "
                       "12.30::DECIMAL(6,2), DATE '2024-01-31', TIMESTAMP '2024-01-31 12:00:00', TIME '01:02:03'");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE(rows->Next()) << (rows->Err() ? rows->Err()->message() : "");
  const auto& v = rows->Values();
  ASSERT_EQ(v.size(), 12u);
  EXPECT_TRUE(v[0].IsNull());
  EXPECT_EQ(v[1], sqll::Value("x"));
  EXPECT_EQ(v[2], sqll::Value(sqll::Bytes{"\x01\x02"}));
  EXPECT_EQ(v[3], sqll::Value(std::int64_t{-3}));
  EXPECT_EQ(v[4], sqll::Value(std::uint64_t{7}));
  EXPECT_EQ(v[5], sqll::Value(1.5f));
  EXPECT_EQ(v[6], sqll::Value(2.5));
  EXPECT_EQ(v[7], sqll::Value(true));
  // DECIMAL arrives as text that keeps its scale, "12.30".
  EXPECT_EQ(v[8], sqll::Value("12.30"));
  // DATE arrives as midnight UTC of that day, 1706659200 s. TIMESTAMP 12:00 on the same day is
  // 43200 s later, 1706702400.
  EXPECT_EQ(v[9], sqll::Value(sqll::Time{1706659200, 0, 0}));
  EXPECT_EQ(v[10], sqll::Value(sqll::Time{1706702400, 0, 0}));
  // TIME has no time-layer kind here and arrives as text.
  EXPECT_EQ(v[11], sqll::Value("01:02:03"));
  EXPECT_FALSE(rows->Next());
}

TEST(DuckDBSQLDriver, TimesAndBytesBindAsThemselves) {
  sqll::DB db = Open("");
  auto ctx = base::Context::Background();
  // The +3600 offset does not shift the instant: printed in UTC, 1700000000 s is 22:13:20. The
  // three NUL bytes keep their length when bound.
  auto t = sqll::Time{1700000000, 0, 3600};
  std::string got;
  ASSERT_TRUE(db.QueryRow(ctx, "SELECT strftime(?::TIMESTAMPTZ AT TIME ZONE 'UTC', '%Y-%m-%d %H:%M:%S') || "
                               "'/' || octet_length(?::BLOB)",
                          {t, sqll::Bytes{std::string("\0\0\0", 3)}})
                  .Scan(got));
  EXPECT_EQ(got, "2023-11-14 22:13:20/3");
}

TEST(DuckDBSQLDriver, EngineErrorsPassThroughAndFilesPersist) {
  orvane::testing::TempDir tmp;
  std::string path = (tmp / "x.duckdb").string();
  auto ctx = base::Context::Background();
  {
    sqll::DB db = Open(path);
    // The engine's message passes through and names the missing table.
    auto bad = db.Exec(ctx, "SELECT * FROM missing");
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error().message(), HasSubstr("missing"));
    ASSERT_TRUE(db.Exec(ctx, "CREATE TABLE kept AS SELECT 42 AS v"));
    // Closing the pool releases the file before it is opened again below.
    ASSERT_TRUE(db.Close());
  }
  sqll::DB again = Open(path);
  std::int64_t v = 0;
  ASSERT_TRUE(again.QueryRow(ctx, "SELECT v FROM kept").Scan(v));
  EXPECT_EQ(v, 42);
}

}  // namespace
}  // namespace orvane::platform::duckdb
