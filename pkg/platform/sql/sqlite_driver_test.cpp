/*
 * Tests the sqlite3 driver through DB: values decoded by stored and declared type, boolean
 * reading, parameter round trips, mapping rows to records by column name, read-only opening, and
 * cancellation of both a running statement and a lock wait. It also has eight writers sharing one
 * cache. Each test works on files in its own temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/sqlite_driver.h"
#include "testing/support/event.h"
#include "testing/support/service_env.h"

namespace orvane::platform::sql {
namespace {

using base::Context;

// Failure is recorded without stopping the test. An empty DB is returned, so the test then fails
// at its next step.
DB MustOpen(const std::string& dsn) {
  auto db = DB::Open(Context::Background(), "sqlite3", dsn);
  EXPECT_TRUE(db) << db.error().message();
  return db ? *db : DB();
}

TEST(SQLiteTest, ValuesByStoredAndDeclaredType) {
  testing::TempDir dir;
  DB db = MustOpen((dir / "types.db").string());
  // One row covers each storage class, an untyped column, several time spellings, a boolean, an
  // integer in a DATETIME column, and text that does not parse as a time.
  ASSERT_TRUE(db.Exec(Context::Background(),
                      "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n, ts TIMESTAMP, d DATE, "
                      "flag BOOLEAN, unix DATETIME, bad TIMESTAMP);"
                      "INSERT INTO t VALUES (-5, 1.5, 'x', x'00ff', NULL, '2024-03-01 10:11:12.5+01:00', "
                      "'2024-03-01', 1, 1700000000, 'not a time')"));
  auto rows = db.Query(Context::Background(), "SELECT * FROM t");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows->Columns(), (std::vector<std::string>{"i", "r", "s", "b", "n", "ts", "d", "flag", "unix", "bad"}));
  ASSERT_TRUE(rows->Next());
  const auto& v = rows->Values();
  EXPECT_EQ(v[0], Value(-5));
  EXPECT_EQ(v[1], Value(1.5));
  EXPECT_EQ(v[2], Value("x"));
  EXPECT_EQ(v[3], Value(Bytes{std::string("\x00\xff", 2)}));
  EXPECT_TRUE(v[4].IsNull());
  ASSERT_EQ(v[5].kind(), Kind::kTime);
  EXPECT_EQ(base::FormatRFC3339Nano(v[5].time_value().Civil()), "2024-03-01T10:11:12.5+01:00");
  EXPECT_EQ(base::FormatRFC3339(v[6].time_value().Civil()), "2024-03-01T00:00:00Z");
  EXPECT_EQ(v[7], Value(true));
  // An integer in a DATETIME column is read as seconds since the Unix epoch, giving the UTC text
  // shown.
  EXPECT_EQ(base::FormatRFC3339(v[8].time_value().Civil()), "2023-11-14T22:13:20Z");
  EXPECT_EQ(v[9], Value("not a time"));  // kept, never turned into a made-up time
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
}

// Every non-zero integer, including the most negative int64, reads as true.
TEST(SQLiteTest, BooleansAreTrueForEveryNumberButZero) {
  testing::TempDir dir;
  DB db = MustOpen((dir / "flags.db").string());
  ASSERT_TRUE(db.Exec(Context::Background(),
                      "CREATE TABLE t (id INTEGER, flag BOOLEAN);"
                      "INSERT INTO t VALUES (1, 1), (2, 0), (3, -1), (4, 2), (5, -9223372036854775808), (6, NULL)"));
  auto rows = db.Query(Context::Background(), "SELECT flag, flag IS TRUE FROM t ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().message();
  // The last row is NULL and reads as a null Value. Its IS TRUE column is not compared, because
  // want has no boolean for it.
  const Value want[] = {Value(true), Value(false), Value(true), Value(true), Value(true), Value()};
  for (const auto& w : want) {
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Values()[0], w);
    // SQLite's own reading of the same value agrees.
    if (!w.IsNull()) {
      EXPECT_EQ(rows->Values()[1], Value(w.bool_value() ? 1 : 0));
    }
  }
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
}

TEST(SQLiteTest, ParametersRoundTrip) {
  testing::TempDir dir;
  DB db = MustOpen((dir / "params.db").string());
  ASSERT_TRUE(db.Exec(Context::Background(), "CREATE TABLE p (a, b, c, d, e TIMESTAMP, f, g)"));
  // The time is parsed with a fractional second and an offset, so the round trip can check both.
  auto t = ParseSQLiteTime("2024-05-06 07:08:09.5-03:00");
  auto r = db.Exec(Context::Background(), "INSERT INTO p VALUES (?, ?, ?, ?, ?, ?, ?)",
                   {Value("it's"), Value(Bytes{""}), Value(std::int64_t{-9}), Value(2.5), Value(*t), Value(true),
                    Value()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);

  std::string a, e_text, typeof_b;
  // b and g start out non-empty, so the check shows that an empty blob and a NULL overwrite them
  // rather than leaving them unchanged.
  Bytes b{"not empty"};
  std::int64_t c = 0;
  double d = 0;
  Time e;
  bool f = false;
  std::optional<std::string> g = "set";
  auto st = db.QueryRow(Context::Background(), "SELECT a, b, c, d, e, f, g, CAST(e AS TEXT), typeof(b) FROM p")
                .Scan(a, b, c, d, e, f, g, e_text, typeof_b);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(a, "it's");
  EXPECT_EQ(b.data, "");
  EXPECT_EQ(typeof_b, "blob");  // an empty byte string is still bytes, not NULL
  EXPECT_EQ(c, -9);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(e, *t);
  // The stored text keeps the offset and the fraction exactly as they were written.
  EXPECT_EQ(e_text, "2024-05-06 07:08:09.5-03:00");
  EXPECT_TRUE(f);
  EXPECT_FALSE(g);

  auto wrong = db.Exec(Context::Background(), "INSERT INTO p (a) VALUES (?)", {Value(1), Value(2)});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "sql: expected 1 arguments, got 2");
  // An unsigned value above the int64 range is refused, not stored.
  auto too_big = db.Exec(Context::Background(), "INSERT INTO p (a) VALUES (?)", {Value(std::uint64_t{1} << 63)});
  ASSERT_FALSE(too_big);
}

struct Person {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> nick;
};

TEST(SQLiteTest, RecordsByColumnName) {
  testing::TempDir dir;
  DB db = MustOpen((dir / "people.db").string());
  ASSERT_TRUE(db.Exec(Context::Background(),
                      "CREATE TABLE people (id INTEGER, name TEXT, nick TEXT);"
                      "INSERT INTO people VALUES (1, 'Ada', NULL), (2, 'Bob', 'bobby')"));
  // Fields are matched by column name, so the query below may select columns in any order.
  const RecordMap<Person> kPerson{Field("id", &Person::id), Field("name", &Person::name), Field("nick", &Person::nick)};

  auto rows = db.Query(Context::Background(), "SELECT nick, name, id FROM people ORDER BY id");
  ASSERT_TRUE(rows);
  auto all = ReadAll(*rows, kPerson);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "Ada");
  EXPECT_FALSE((*all)[0].nick);
  EXPECT_EQ((*all)[1].nick, "bobby");

  auto none = db.Query(Context::Background(), "SELECT id, name FROM people WHERE id = ?", {Value(99)});
  ASSERT_TRUE(none);
  auto one = ReadOne(*none, kPerson);
  ASSERT_TRUE(one);
  EXPECT_FALSE(*one);

  // A selected column with no field in the map fails the whole read.
  auto extra = db.Query(Context::Background(), "SELECT id, name AS full_name FROM people");
  ASSERT_TRUE(extra);
  auto failed = ReadAll(*extra, kPerson);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "missing destination for column \"full_name\"");

  // NULL cannot go into the non-optional int64 field.
  auto nulls = db.Query(Context::Background(), "SELECT NULL AS id");
  ASSERT_TRUE(nulls);
  auto null_id = ReadOne(*nulls, kPerson);
  ASSERT_FALSE(null_id);
  EXPECT_EQ(null_id.error().message(), "failed to scan column \"id\": converting NULL to int64 is unsupported");

  std::map<std::string, Value> m;
  auto r = db.Query(Context::Background(), "SELECT id, name FROM people ORDER BY id");
  ASSERT_TRUE(r && r->Next());
  ASSERT_TRUE(r->ScanMap(m));
  EXPECT_EQ(m, (std::map<std::string, Value>{{"id", Value(1)}, {"name", Value("Ada")}}));
  std::int64_t only_one = 0;
  // Scan needs exactly one destination per column, and this row has two.
  EXPECT_EQ(r->Scan(only_one).error().message(), "sql: expected 2 destination arguments in Scan, not 1");

  std::string missing;
  EXPECT_TRUE(base::Is(db.QueryRow(Context::Background(), "SELECT name FROM people WHERE id = 7").Scan(missing).error(),
                       ErrNoRows()));
}

TEST(SQLiteTest, ReadOnlyNeverCreatesOrWrites) {
  testing::TempDir dir;
  std::string path = (dir / "ro.db").string();
  auto cfg = ParseSQLiteDSN(path);
  ASSERT_TRUE(cfg);
  auto missing = DB::Open(Context::Background(), NewSQLiteConnector(ReadOnly(*cfg)));
  ASSERT_FALSE(missing);
  // Opening a missing file read-only fails with SQLite's message, and the file is not created.
  EXPECT_EQ(missing.error().message(), "open " + path + ": unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(path));

  {
    DB rw = MustOpen(path);
    ASSERT_TRUE(rw.Exec(Context::Background(), "CREATE TABLE t (v); INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(rw.Close());
  }
  // A URI that asks for more than reading is read-only all the same.
  auto uri = ParseSQLiteDSN(SQLiteFileURI(path) + "?mode=rwc&cache=shared");
  ASSERT_TRUE(uri);
  auto ro = DB::Open(Context::Background(), NewSQLiteConnector(ReadOnly(*uri)));
  ASSERT_TRUE(ro) << ro.error().message();
  std::int64_t v = 0;
  ASSERT_TRUE(ro->QueryRow(Context::Background(), "SELECT v FROM t").Scan(v));
  EXPECT_EQ(v, 1);
  auto write = ro->Exec(Context::Background(), "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "attempt to write a readonly database");

  // The text is longer than the 16-byte header, so it is rejected by its content, not its length.
  testing::WriteFile(dir / "notes.txt", "this is not a database, only some text that is long enough to be read\n");
  // This open is read-write, where the driver's header check does not apply, so the error text
  // comes from SQLite.
  auto text = DB::Open(Context::Background(), "sqlite3", (dir / "notes.txt").string());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "file is not a database");
}

TEST(SQLiteTest, CancellingInterruptsARunningQuery) {
  testing::TempDir dir;
  DB db = MustOpen((dir / "slow.db").string());
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The query never ends by itself: only the cancellation can end the call.
  // It is cancelled once the call holds its session.
  std::jthread canceller([&, cancel = cancel] {
    (void)orvane::testing::WaitUntil([&] { return db.Stats().in_use > 0; });
    cancel();
  });
  // The recursive CTE has no limit and never ends by itself.
  auto r = db.Exec(ctx,
                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                   "SELECT count(*) FROM c");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().message();
  // The session is still good for the next caller.
  std::int64_t one = 0;
  ASSERT_TRUE(db.QueryRow(Context::Background(), "SELECT 1").Scan(one));
  EXPECT_EQ(one, 1);
}

TEST(SQLiteTest, ConcurrentWritersInSharedCacheWaitForTheirTurn) {
  testing::TempDir dir;
  // Shared cache makes writers meet table locks (SQLITE_LOCKED) instead of file locks. WAL lets
  // readers continue during writes.
  DB db = MustOpen(SQLiteFileURI((dir / "w.db").string()) + "?cache=shared&_journal_mode=WAL");
  db.SetMaxOpenConns(8);
  ASSERT_TRUE(db.Exec(Context::Background(), "CREATE TABLE w (t INTEGER, i INTEGER)"));
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          // Each thread inserts 50 rows and counts after every insert. A failure here would mean a
          // lock was not waited out.
          if (!db.Exec(Context::Background(), "INSERT INTO w VALUES (?, ?)", {Value(t), Value(i)})) ++failures;
          std::int64_t n;
          if (!db.QueryRow(Context::Background(), "SELECT count(*) FROM w").Scan(n)) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  std::int64_t n = 0;
  ASSERT_TRUE(db.QueryRow(Context::Background(), "SELECT count(*) FROM w").Scan(n));
  // 8 threads × 50 inserts gives 400 rows.
  EXPECT_EQ(n, 400);
}

// Waiting for another connection's lock ends at once when the context is
// cancelled, however long the busy timeout would let it wait.
TEST(SQLiteTest, CancellingEndsTheWaitForALock) {
  testing::TempDir dir;
  const std::string file = (dir / "locked.db").string();
  DB writer = MustOpen(file);
  // A single connection keeps the exclusive transaction on the session that the later COMMIT
  // reuses.
  writer.SetMaxOpenConns(1);
  ASSERT_TRUE(writer.Exec(Context::Background(), "CREATE TABLE t (v INTEGER)"));
  // The busy timeout is one hour (3600000 ms), so only the cancellation can end the wait in time.
  DB reader = MustOpen(SQLiteFileURI(file) + "?_busy_timeout=3600000");
  // The exclusive lock makes the reader's SELECT wait inside the busy handler.
  ASSERT_TRUE(writer.Exec(Context::Background(), "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1)"));
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    (void)orvane::testing::WaitUntil([&] { return reader.Stats().in_use > 0; });
    cancel();
  });
  auto r = reader.Exec(ctx, "SELECT count(*) FROM t");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().message();
  // After the commit releases the lock, the same reader DB reads the committed row.
  ASSERT_TRUE(writer.Exec(Context::Background(), "COMMIT"));
  std::int64_t n = 0;
  ASSERT_TRUE(reader.QueryRow(Context::Background(), "SELECT count(*) FROM t").Scan(n));
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace orvane::platform::sql
