/*
 * Exercises the engine layer against in-memory databases: how each column type reads back as a
 * Value, how parameters bind, how statement errors surface, and how prepared statements,
 * appenders, cancellation and interrupts behave. Most tests open a Database, take one Connection
 * from it and drive Query, Exec, Prepare or NewAppender, reading results through Rows' Next and
 * Get. A test-only scalar function, registered through the engine's C interface, lets the
 * cancellation tests learn that a statement is running before they stop it. The last tests check
 * the SQL layer's quoting against the engine and the text forms of dates and times.
 */
#include "pkg/platform/duckdb/duckdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <span>
#include <thread>

#include "pkg/platform/duckdb/engine_access.h"
#include "pkg/platform/sql/quote.h"
#include "testing/support/event.h"
#include "testing/support/service_env.h"

namespace orvane::platform::duckdb {
namespace {

using ::testing::HasSubstr;

// An empty path opens an in-memory database. EXPECT is used rather than ASSERT because gtest's
// ASSERT cannot return from a function that returns a value.
Connection OpenMemory(const Options& opts = {}) {
  auto db = Database::Open("", opts);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  auto conn = db->Connect();
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return std::move(*conn);
}

// Runs a statement that must yield exactly one row and returns that row's values. A failed query
// gives an empty vector, so the caller's comparison fails and no missing result is read.
std::vector<Value> OneRow(Connection& c, const std::string& sql, const std::vector<Value>& params = {}) {
  auto rows = c.Query(base::Context::Background(), sql, params);
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  if (!rows) return {};
  EXPECT_TRUE(rows->Next());
  auto row = rows->Row();
  EXPECT_TRUE(row.has_value()) << row.error().message();
  // A second successful Next would mean the statement returned more than one row.
  EXPECT_FALSE(rows->Next());
  return row.value_or(std::vector<Value>{});
}

TEST(DuckDB, ReadsEachScalarTypeAsItsKind) {
  Connection c = OpenMemory();
  // Each case selects one literal and checks both the Value it reads as and the engine's type
  // name. Worked values: TIME 12:30:00.000001 is (12*3600 + 30*60) = 45000 s, so 45000000000
  // micros plus 1. TIMESTAMP_MS 1.5 s reads as 1500000 micros. The interval keeps months, days and
  // micros apart, with 3 s as 3000000. Decimals read as Numeric text that keeps every scale digit,
  // so 0.05 at scale 3 is "0.050". Small signed and unsigned types widen to int64 and uint64, and
  // FLOAT stays float.
  struct Case {
    std::string expr;
    Value want;
    std::string type;
  } cases[] = {
      {"NULL::INTEGER", Value{}, "INTEGER"},
      {"true", Value{true}, "BOOLEAN"},
      {"(-5)::TINYINT", Value{std::int64_t{-5}}, "TINYINT"},
      {"(-9223372036854775808)::BIGINT", Value{std::numeric_limits<std::int64_t>::min()}, "BIGINT"},
      {"255::UTINYINT", Value{std::uint64_t{255}}, "UTINYINT"},
      {"18446744073709551615::UBIGINT", Value{std::numeric_limits<std::uint64_t>::max()}, "UBIGINT"},
      {"1.5::FLOAT", Value{1.5f}, "FLOAT"},
      {"0.1::DOUBLE", Value{0.1}, "DOUBLE"},
      {"'héllo, ''x'''", Value{std::string("héllo, 'x'")}, "VARCHAR"},
      {"'a longer text than twelve bytes'", Value{std::string("a longer text than twelve bytes")}, "VARCHAR"},
      {"'\\x00\\xFFab'::BLOB", Value{Blob{std::string("\0\xff" "ab", 4)}}, "BLOB"},
      {"(-12.5)::DECIMAL(10,2)", Value{Numeric{"-12.50"}}, "DECIMAL(10,2)"},
      {"0.05::DECIMAL(4,3)", Value{Numeric{"0.050"}}, "DECIMAL(4,3)"},
      {"12345678901234567890123.45::DECIMAL(38,2)", Value{Numeric{"12345678901234567890123.45"}}, "DECIMAL(38,2)"},
      {"(-170141183460469231731687303715884105727)::HUGEINT",
       Value{Numeric{"-170141183460469231731687303715884105727"}}, "HUGEINT"},
      {"DATE '1969-12-31'", Value{Date{-1}}, "DATE"},
      {"TIME '12:30:00.000001'", Value{Time{45000000001}}, "TIME"},
      {"TIMESTAMP '2024-01-31 12:30:00'", Value{Timestamp{1706704200000000, false}}, "TIMESTAMP"},
      {"TIMESTAMPTZ '2024-01-31 12:30:00+00'", Value{Timestamp{1706704200000000, true}}, "TIMESTAMP WITH TIME ZONE"},
      {"TIMESTAMP_MS '1970-01-01 00:00:01.5'", Value{Timestamp{1500000, false}}, "TIMESTAMP_MS"},
      {"INTERVAL '1 month 2 days 3 seconds'", Value{Interval{1, 2, 3000000}}, "INTERVAL"},
      {"'6f1a8a1c-0000-4000-8000-00000000002a'::UUID", Value{std::string("6f1a8a1c-0000-4000-8000-00000000002a")},
       "UUID"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expr);
    auto rows = c.Query(base::Context::Background(), "SELECT " + tc.expr + " AS v");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(rows->Columns(), std::vector<std::string>{"v"});
    // ColumnType already answers before the first Next.
    EXPECT_EQ(rows->ColumnType(0), tc.type);
    ASSERT_TRUE(rows->Next());
    auto v = rows->Get(0);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(*v, tc.want);
  }
}

TEST(DuckDB, EnumValuesReadAsTheirLabels) {
  Connection c = OpenMemory();
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c.Exec(ctx, "CREATE TYPE mood AS ENUM ('sad', 'ok', 'happy')"));
  // An ENUM value reads as its label text.
  auto row = OneRow(c, "SELECT 'happy'::mood");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], Value{std::string("happy")});
}

TEST(DuckDB, NestedTypesAreRefusedWithTheColumnName) {
  Connection c = OpenMemory();
  auto rows = c.Query(base::Context::Background(), "SELECT [1, 2] AS xs");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->Next());
  // Query and Next both succeed. The LIST type is refused only when a value is read, and the
  // message names both the type and the column.
  auto v = rows->Get(0);
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().message(), HasSubstr("unsupported DuckDB type LIST in column xs"));
}

TEST(DuckDB, ParametersRoundTripEveryKind) {
  Connection c = OpenMemory();
  // Each kind is bound and selected back unchanged, so the row read must equal the parameter list.
  // The uint64 maximum stays unsigned, 2.25f stays a float, and both Timestamp flags survive.
  std::vector<Value> params = {
      Value{},
      Value{false},
      Value{std::int64_t{-42}},
      Value{std::uint64_t{18446744073709551615ull}},
      Value{2.25f},
      Value{-1e300},
      Value{std::string("it's")},
      Value{Blob{std::string("\0\1", 2)}},
      Value{Date{19753}},
      Value{Time{1}},
      Value{Timestamp{-1, false}},
      Value{Timestamp{1700000000123456, true}},
      Value{Interval{0, 1, 2}},
  };
  // The cast gives the NULL parameter a type; it still reads back as an empty Value.
  std::string sql = "SELECT ?::INTEGER, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?";
  EXPECT_EQ(OneRow(c, sql, params), params);
  // Exact numbers travel as text and the engine casts them.
  auto dec = OneRow(c, "SELECT ?::DECIMAL(12,3)", {Value{Numeric{"123456789.125"}}});
  EXPECT_EQ(dec, std::vector<Value>{Value{Numeric{"123456789.125"}}});
}

TEST(DuckDB, StatementsReportTheEngineError) {
  Connection c = OpenMemory();
  auto ctx = base::Context::Background();
  // Each failure carries the engine's own message text.
  auto bad = c.Exec(ctx, "SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("syntax error"));

  auto missing = c.Query(ctx, "SELECT * FROM nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("nowhere"));

  // The parameter count is checked against the statement's own count, and the error has exactly
  // this message.
  auto params = c.Query(ctx, "SELECT ?, ?", {Value{std::int64_t{1}}});
  ASSERT_FALSE(params.has_value());
  EXPECT_EQ(params.error().message(), "statement takes 2 parameters, 1 given");

  // A failing statement leaves the connection usable.
  EXPECT_EQ(OneRow(c, "SELECT 7"), std::vector<Value>{Value{std::int64_t{7}}});
}

TEST(DuckDB, ExecCountsChangedRowsAndPreparedStatementsRebind) {
  Connection c = OpenMemory();
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c.Exec(ctx, "CREATE TABLE t (id INTEGER, name VARCHAR)"));
  // One prepared statement is bound afresh on each pass. Bind replaces the earlier values, and
  // Exec reports one inserted row each time.
  auto stmt = c.Prepare("INSERT INTO t VALUES (?, ?)");
  ASSERT_TRUE(stmt.has_value()) << stmt.error().message();
  EXPECT_EQ(stmt->ParamCount(), 2u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(stmt->Bind({Value{std::int64_t{i}}, Value{std::string("n") + std::to_string(i)}}));
    auto n = stmt->Exec(ctx);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 1);
  }
  auto updated = c.Exec(ctx, "UPDATE t SET name = 'x' WHERE id >= ?", {Value{std::int64_t{1}}});
  ASSERT_TRUE(updated.has_value());
  // The ids are 0, 1 and 2, so id >= 1 changes two rows and leaves the names n0, x, x.
  EXPECT_EQ(*updated, 2);
  EXPECT_EQ(OneRow(c, "SELECT string_agg(name, ',' ORDER BY id) FROM t"),
            std::vector<Value>{Value{std::string("n0,x,x")}});
}

TEST(DuckDB, RowsSpanManyChunks) {
  Connection c = OpenMemory();
  // 5000 rows need more than one chunk, so Next must step across chunk boundaries without skipping
  // or repeating a row. After the last row, Next stays false.
  auto rows = c.Query(base::Context::Background(), "SELECT range AS i FROM range(5000)");
  ASSERT_TRUE(rows.has_value());
  std::int64_t want = 0;
  while (rows->Next()) {
    auto v = rows->Get(0);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(*v, Value{want});
    ++want;
  }
  EXPECT_EQ(want, 5000);
  EXPECT_FALSE(rows->Next());
}

TEST(DuckDB, ResultsOutliveTheirConnectionAndDatabase) {
  auto db = Database::Open("");
  ASSERT_TRUE(db.has_value());
  auto conn = db->Connect();
  ASSERT_TRUE(conn.has_value());
  auto rows = conn->Query(base::Context::Background(), "SELECT 'kept'");
  ASSERT_TRUE(rows.has_value());
  // The Rows hold their result on their own. After both the connection and the database close, the
  // connection refuses new statements, but the pending row can still be read.
  conn->Close();
  db->Close();
  EXPECT_FALSE(conn->Exec(base::Context::Background(), "SELECT 1").has_value());
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(*rows->Get(0), Value{std::string("kept")});
}

TEST(DuckDB, AppenderConvertsToColumnTypesAndFlushes) {
  Connection c = OpenMemory();
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c.Exec(ctx, "CREATE TABLE t (id BIGINT, price DECIMAL(10,2), ts TIMESTAMPTZ, note VARCHAR)"));
  auto app = c.NewAppender("", "t");
  ASSERT_TRUE(app.has_value()) << app.error().message();
  EXPECT_EQ(app->ColumnCount(), 4u);
  // price takes Numeric text, and ts takes a UTC Timestamp at epoch 0.
  ASSERT_TRUE(app->AppendRow({Value{std::int64_t{1}}, Value{Numeric{"9.99"}}, Value{Timestamp{0, true}},
                              Value{std::string("a")}}));
  // Text into a number column is cast; NULL fits any column.
  ASSERT_TRUE(app->AppendRow({Value{std::string("2")}, Value{}, Value{}, Value{}}));
  // Flush writes the buffered rows, so the query below sees both of them.
  ASSERT_TRUE(app->Flush());
  // Expected values: two rows; the sum of ids 1 + 2, which reads as Numeric "3"; the max price as
  // text; and epoch(ts) as the DOUBLE 0. NULLs are skipped by max and min.
  EXPECT_EQ(OneRow(c, "SELECT count(*), sum(id), max(price)::VARCHAR, min(epoch(ts)) FROM t"),
            (std::vector<Value>{Value{std::int64_t{2}}, Value{Numeric{"3"}}, Value{std::string("9.99")}, Value{0.0}}));

  // A row whose width differs from the table's is refused, and the appender can still be closed
  // afterwards.
  auto wrong = app->AppendRow({Value{std::int64_t{1}}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message(), "row has 1 values for 4 columns");
  ASSERT_TRUE(app->Close());
}

// The loading path that takes the SQL access layer's values as they are must
// store what the engine values they stand for store: every kind, NULLs and
// edge values, a text with a NUL inside, times at an offset (their wall time,
// nanoseconds cut to microseconds) and a time into a text column.
TEST(DuckDB, AppenderTakesSQLValuesAsTheirEngineValues) {
  Connection c = OpenMemory();
  auto ctx = base::Context::Background();
  const char* cols = "(i BIGINT, u UBIGINT, f FLOAT, d DOUBLE, ok BOOLEAN, s VARCHAR, b BLOB, ts TIMESTAMP, tt VARCHAR)";
  ASSERT_TRUE(c.Exec(ctx, std::string("CREATE TABLE direct ") + cols));
  ASSERT_TRUE(c.Exec(ctx, std::string("CREATE TABLE variant ") + cols));
  // The text is 14 bytes, because the accented letter takes two bytes and a NUL sits before
  // "tail". The length is therefore given explicitly rather than read up to the NUL.
  const std::string text("Zo\xc3\xab, \"q\"\0tail", 14);
  const std::string bytes("\0\xff", 2);
  // given[r] holds SQL-layer values, and engine[r] holds what each should be stored as. Row 1 is
  // nine default values, which store as NULLs.
  std::vector<std::vector<sql::Value>> given = {
      {sql::Value(std::numeric_limits<std::int64_t>::min()), sql::Value(std::numeric_limits<std::uint64_t>::max()),
       sql::Value(1.5f), sql::Value(1e300), sql::Value(true), sql::Value(text), sql::Value(sql::Bytes{bytes}),
       sql::Value(sql::Time{1706704200, 123456789, 7200}), sql::Value(sql::Time{0, 0, -3600})},
      std::vector<sql::Value>(9),
      {sql::Value(std::int64_t{0}), sql::Value(std::uint64_t{0}), sql::Value(-2.5f), sql::Value(-0.1),
       sql::Value(false), sql::Value(std::string()), sql::Value(sql::Bytes{}), sql::Value(sql::Time{-1, 999999999, 0}),
       sql::Value(std::string("7"))}};
  // Worked times: 1706704200 s at offset +7200 is wall time 1706711400 s, and cutting 123456789 ns
  // to 123456 µs gives 1706711400123456. 0 s at -3600 is -3600000000 µs, which in a VARCHAR column
  // reads 1969-12-31 23:00:00. -1 s plus 999999999 ns, cut to micros, is -1 µs.
  std::vector<std::vector<Value>> engine = {
      {Value{std::numeric_limits<std::int64_t>::min()}, Value{std::numeric_limits<std::uint64_t>::max()}, Value{1.5f},
       Value{1e300}, Value{true}, Value{text}, Value{Blob{bytes}}, Value{Timestamp{1706711400123456, false}},
       Value{Timestamp{-3600000000, false}}},
      std::vector<Value>(9),
      {Value{std::int64_t{0}}, Value{std::uint64_t{0}}, Value{-2.5f}, Value{-0.1}, Value{false}, Value{std::string()},
       Value{Blob{}}, Value{Timestamp{-1, false}}, Value{std::string("7")}}};
  {
    auto direct = c.NewAppender("", "direct");
    auto variant = c.NewAppender("", "variant");
    ASSERT_TRUE(direct.has_value() && variant.has_value());
    for (std::size_t r = 0; r < given.size(); ++r) {
      // direct takes the span of SQL values and variant takes the engine Values; both must end up
      // storing the same rows.
      ASSERT_TRUE(direct->AppendRow(std::span<const sql::Value>(given[r]))) << r;
      ASSERT_TRUE(variant->AppendRow(engine[r])) << r;
    }
    // A span that is too short is refused with the width in the message. After Close, further rows
    // are refused.
    auto short_row = direct->AppendRow(std::span<const sql::Value>(given[0]).first(2));
    ASSERT_FALSE(short_row.has_value());
    EXPECT_EQ(short_row.error().message(), "row has 2 values for 9 columns");
    ASSERT_TRUE(direct->Close());
    ASSERT_TRUE(variant->Close());
    EXPECT_FALSE(direct->AppendRow(std::span<const sql::Value>(given[0])).has_value());
  }
  auto count = [&](const std::string& q) { return OneRow(c, "SELECT count(*) FROM (" + q + ")"); };
  EXPECT_EQ(count("SELECT * FROM direct"), std::vector<Value>{Value{std::int64_t{3}}});
  // Running EXCEPT ALL in both directions with zero rows left means the two tables hold the same
  // rows, duplicates counted.
  EXPECT_EQ(count("SELECT * FROM direct EXCEPT ALL SELECT * FROM variant"), std::vector<Value>{Value{std::int64_t{0}}});
  EXPECT_EQ(count("SELECT * FROM variant EXCEPT ALL SELECT * FROM direct"), std::vector<Value>{Value{std::int64_t{0}}});
  EXPECT_EQ(OneRow(c, "SELECT s, b, ts::VARCHAR, tt FROM direct WHERE i < 0"),
            (std::vector<Value>{Value{text}, Value{Blob{bytes}}, Value{std::string("2024-01-31 14:30:00.123456")},
                                Value{std::string("1969-12-31 23:00:00")}}));
  // The all-default row is the only one with NULLs in these columns.
  EXPECT_EQ(OneRow(c, "SELECT count(*) FROM direct WHERE i IS NULL AND u IS NULL AND s IS NULL AND tt IS NULL"),
            std::vector<Value>{Value{std::int64_t{1}}});
}

TEST(DuckDB, AppenderReportsValuesTheColumnRefuses) {
  Connection c = OpenMemory();
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c.Exec(ctx, "CREATE TABLE t (n INTEGER)"));
  auto app = c.NewAppender("", "t");
  ASSERT_TRUE(app.has_value());
  auto st = app->AppendRow({Value{std::string("not a number")}});
  // The cast failure may surface at AppendRow or only at Flush. Either way, the message quotes the
  // refused text.
  if (st) st = app->Flush();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("not a number"));

  // A missing table is refused as soon as the appender is made.
  auto none = c.NewAppender("", "missing_table");
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().message(), HasSubstr("missing_table"));
}

// A function the engine calls on each batch of rows it filters, so that a
// test learns from inside the engine that a statement is under way:
// under_way(n) gives n back and sets the event. Once the test has told the
// statement to stop, the engine has many batches to notice; a statement
// that runs on past them was never stopped, and fails saying so rather than
// running for ever.
class UnderWay {
 public:
  // Registers under_way on this connection with a pointer to this object as extra info and no
  // destructor for it, so the object must outlive every statement that calls the function. It is
  // marked volatile so the engine calls it on each batch rather than treating its result as fixed.
  explicit UnderWay(Connection& c) {
    duckdb_scalar_function fn = duckdb_create_scalar_function();
    duckdb_scalar_function_set_name(fn, "under_way");
    duckdb_scalar_function_set_volatile(fn);
    duckdb_logical_type bigint = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
    duckdb_scalar_function_add_parameter(fn, bigint);
    duckdb_scalar_function_set_return_type(fn, bigint);
    duckdb_destroy_logical_type(&bigint);
    duckdb_scalar_function_set_extra_info(fn, this, nullptr);
    duckdb_scalar_function_set_function(fn, &UnderWay::Call);
    EXPECT_EQ(duckdb_register_scalar_function(internal::EngineAccess::Of(c), fn), DuckDBSuccess);
    duckdb_destroy_scalar_function(&fn);
  }
  // True once the engine has called the function; false only when the
  // safety limit ran out first.
  bool Wait() const { return started_.Wait(); }
  // The statement has been told to stop.
  void Stopped() { stopped_ = true; }
  // The statement ran on after it was told to stop.
  bool WentOn() const { return after_stop_ > kBatchesToNotice; }

 private:
  static constexpr int kBatchesToNotice = 100000;

  // Called once per data chunk. It copies the input column to the output, so under_way(n) is n,
  // and it sets started_. Once stopped_ is set, each call bumps after_stop_, and the call that
  // finds the count already at kBatchesToNotice fails the statement. For example, the 100001st
  // call after the stop reads 100000, raises the error and leaves the count at 100001, so WentOn
  // becomes true.
  static void Call(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
    auto* self = static_cast<UnderWay*>(duckdb_scalar_function_get_extra_info(info));
    if (self->stopped_ && self->after_stop_.fetch_add(1) >= kBatchesToNotice) {
      duckdb_scalar_function_set_error(info, "the statement went on after it was stopped");
      return;
    }
    idx_t n = duckdb_data_chunk_get_size(input);
    // Both vectors hold BIGINT, so the chunk's n values copy as n int64s.
    std::memcpy(duckdb_vector_get_data(output), duckdb_vector_get_data(duckdb_data_chunk_get_vector(input, 0)),
                n * sizeof(std::int64_t));
    self->started_.Set();
  }
  orvane::testing::Event started_;
  // These are atomic because the test thread writes stopped_ while engine threads run Call.
  std::atomic<bool> stopped_{false};
  std::atomic<int> after_stop_{0};
};

// Far more rows than a test may take: only an interrupt ends it.
constexpr const char* kEndless = "SELECT count(*) FROM range(1000000000000000000) a WHERE under_way(a.range) % 7 = 3";

TEST(DuckDB, CancellingTheContextInterruptsTheStatement) {
  Connection c = OpenMemory();
  UnderWay under_way(c);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The canceller waits until the engine is inside the statement, then cancels, and only then
  // marks the statement stopped. This way every batch counted after the stop comes after the
  // cancel.
  std::jthread canceller([&under_way, cancel = cancel] {
    EXPECT_TRUE(under_way.Wait());
    cancel();
    under_way.Stopped();
  });
  // Exec must fail with the layer's cancellation error, not with the engine's own interrupt
  // message.
  auto r = c.Exec(ctx, kEndless);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().message();
  EXPECT_FALSE(under_way.WentOn()) << "the cancellation did not interrupt the statement";

  // A context that is already done stops the statement before it runs.
  auto again = c.Exec(ctx, "CREATE TABLE never (x INTEGER)");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), base::ErrCanceled()));
  // The table was never created, which shows the statement did not run.
  auto tables = OneRow(c, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'never'");
  EXPECT_EQ(tables, std::vector<Value>{Value{std::int64_t{0}}});
}

TEST(DuckDB, InterruptFromAnotherThreadStopsOnlyTheRunningStatement) {
  Connection c = OpenMemory();
  // An interrupt while nothing runs does not poison the next statement.
  c.Interrupt();
  EXPECT_EQ(OneRow(c, "SELECT 1"), std::vector<Value>{Value{std::int64_t{1}}});

  UnderWay under_way(c);
  Connection other = c;  // the same connection, held by the interrupting side
  // Interrupt is called on the copy from another thread while c is running the statement.
  std::jthread interrupter([&under_way, &other] {
    EXPECT_TRUE(under_way.Wait());
    other.Interrupt();
    under_way.Stopped();
  });
  auto r = c.Exec(base::Context::Background(), kEndless);
  ASSERT_FALSE(r.has_value());
  // A plain Interrupt surfaces as the engine's own message, not as a cancellation.
  EXPECT_THAT(r.error().message(), HasSubstr("Interrupted"));
  // The join makes sure the interrupting thread has finished before c runs again. SELECT 2 then
  // shows the interrupt did not carry over.
  interrupter.join();
  EXPECT_EQ(OneRow(c, "SELECT 2"), std::vector<Value>{Value{std::int64_t{2}}});
}

TEST(DuckDB, SharedConnectionSerialisesStatements) {
  Connection c = OpenMemory();
  auto ctx = base::Context::Background();
  ASSERT_TRUE(c.Exec(ctx, "CREATE TABLE t (v INTEGER)"));
  std::vector<std::jthread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&c, w] {
      // Each worker holds its own copy of the same connection. 4 workers × 25 inserts must all
      // succeed, giving 100 rows.
      Connection mine = c;
      for (int i = 0; i < 25; ++i) {
        auto r = mine.Exec(base::Context::Background(), "INSERT INTO t VALUES (?)", {Value{std::int64_t{w}}});
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  // Clearing the vector joins every jthread before the count is read.
  workers.clear();
  EXPECT_EQ(OneRow(c, "SELECT count(*) FROM t"), std::vector<Value>{Value{std::int64_t{100}}});
}

TEST(DuckDB, OptionsApplyButUnsignedExtensionsStayRefused) {
  orvane::testing::TempDir dir;
  // The threads option takes effect, but allow_unsigned_extensions reads back false even though
  // true was asked for.
  Connection c = OpenMemory({{{"threads", "3"}, {"allow_unsigned_extensions", "true"}}});
  EXPECT_EQ(OneRow(c, "SELECT current_setting('threads')::BIGINT, current_setting('allow_unsigned_extensions')"),
            (std::vector<Value>{Value{std::int64_t{3}}, Value{false}}));

  // An unknown setting makes Open fail, and the message names the setting.
  auto bad = Database::Open("", {{{"no_such_setting", "1"}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), HasSubstr("no_such_setting"));

  // A path inside a directory that does not exist cannot be opened; the test requires only a
  // non-empty message.
  auto file = Database::Open((dir / "missing" / "x.duckdb").string());
  ASSERT_FALSE(file.has_value());
  EXPECT_FALSE(file.error().message().empty());
}

// Names and texts reach the engine's statements through the SQL layer's
// quoting; the engine reads each back as the text that was quoted.
TEST(DuckDB, QuotedNamesAndTextsReadBackAsTheyWere) {
  auto c = OpenMemory();
  auto ctx = base::Context::Background();
  // The texts cover both quote characters, doubled quotes, a backslash, a dot, a newline, UTF-8
  // and a text shaped like an injected statement.
  for (const std::string text : {"plain", "Mixed Case", "we\"ird", "\"\"", "it's", "''", "back\\slash", "a.b",
                                 "line\nfeed", "caf\xc3\xa9", "x\"; DROP TABLE y; --"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(OneRow(c, "SELECT " + sql::QuoteLiteral(text)), std::vector<Value>{Value{text}});
    auto name = sql::QuoteIdentifier("duckdb", text);
    ASSERT_TRUE(name.has_value());
    // Each text serves as both the table name and the column name. The table is dropped again
    // afterwards, so information_schema.columns holds exactly the one row that OneRow needs.
    ASSERT_TRUE(c.Exec(ctx, "CREATE TABLE " + *name + " (" + *name + " INTEGER)").has_value());
    EXPECT_EQ(OneRow(c, "SELECT table_name, column_name FROM information_schema.columns"),
              (std::vector<Value>{Value{text}, Value{text}}));
    ASSERT_TRUE(c.Exec(ctx, "DROP TABLE " + *name).has_value());
  }
  // The engine reads a statement as a C string, so a NUL would cut it short.
  EXPECT_FALSE(sql::QuoteIdentifier("duckdb", std::string("a\0b", 3)).has_value());
}

TEST(DuckDB, QuotingAndTextForms) {
  EXPECT_EQ(sql::QuoteIdentifier("duckdb", "we\"ird"), "\"we\"\"ird\"");
  EXPECT_EQ(sql::QuoteLiteral("it's"), "'it''s'");
  EXPECT_EQ(FormatDate(Date{-1}), "1969-12-31");
  EXPECT_EQ(FormatDate(Date{19753}), "2024-01-31");
  EXPECT_EQ(FormatTime(Time{45000000001}), "12:30:00.000001");
  // -1 µs floors to the previous day, giving 23:59:59.999999. A UTC Timestamp gets a +00 suffix,
  // and a zero fraction is left out.
  EXPECT_EQ(FormatTimestamp(Timestamp{-1, false}), "1969-12-31 23:59:59.999999");
  EXPECT_EQ(FormatTimestamp(Timestamp{1706704200000000, true}), "2024-01-31 12:30:00+00");
  // Pins the linked engine's version string exactly.
  EXPECT_EQ(LibraryVersion(), "v1.4.2");
}

}  // namespace
}  // namespace orvane::platform::duckdb
