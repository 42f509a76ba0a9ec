// The "postgres" driver against the PostgreSQL test server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <thread>
#include <vector>

#include "pkg/base/io.h"
#include "pkg/platform/http/url.h"
#include "pkg/platform/sql/db.h"
#include "testing/support/event.h"
#include "testing/support/service_env.h"
#include "testing/support/sql_silent_peers.h"
#include "testing/support/tcp_peers.h"

namespace orvane::platform::sql {
namespace {

using base::Context;
using namespace std::chrono_literals;

struct PgEnv {
  std::string host, port, user, password, database;
  // Percent-encoding keeps delimiters in a user or password (such as '@', ':', '/', '?', '#') from
  // splitting the address, which PasswordsWithDelimitersAndMaskedErrors relies on.
  std::string Url(const std::string& u, const std::string& pw) const {
    return "postgres://" + http::PercentEncode(u) + ":" + http::PercentEncode(pw) + "@" + host + ":" + port + "/" +
           http::PercentEncode(database) + "?sslmode=disable";
  }
  std::string Url() const { return Url(user, password); }
};

// Each test opens its own DB on the test server and works in a schema of its own; TearDown drops
// that schema with all it holds.
class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binds pg to the PostgreSQL server's settings; the rest of SetUp reads host, port, user,
    // password and database from it.
    ORVANE_REQUIRE_DB_SERVER(pg, POSTGRES);
    env_ = PgEnv{pg.host, pg.port, pg.user, pg.password, pg.database};
    auto db = DB::Open(Context::Background(), "postgres", env_.Url());
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    // The process id keeps two runs of the same test in separate processes from sharing a schema.
    schema_ = "sqltest_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
              std::to_string(::getpid());
    // Lowercased because the server folds unquoted names to lowercase, so T("nosuch") matches the
    // name the server quotes back in its error text.
    for (auto& c : schema_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(db_.Exec(Context::Background(), "CREATE SCHEMA " + schema_));
  }
  void TearDown() override {
    // Cleanup only when SetUp got as far as opening the DB; results are ignored so a failed drop
    // does not hide the test's own failure.
    if (db_.IsOpen()) {
      (void)db_.Exec(Context::Background(), "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
      (void)db_.Close();
    }
  }
  // Qualifies a table name with the test's schema, unquoted.
  std::string T(const std::string& name) const { return schema_ + "." + name; }

  PgEnv env_;
  DB db_;
  std::string schema_;
};

// Integers of every width, at the edges of their digits: each is the number
// the server's text says, NULL and an empty value apart.
TEST_F(PostgresTest, IntegersAtTheirEdges) {
  const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Values on both sides of the 18-to-19-digit boundary, plus the int64 extremes and kMin + 1.
  const std::vector<std::int64_t> want = {0, -1, 1, 999999999999999999, -999999999999999999, 1000000000000000000,
                                          -1000000000000000000, kMax, kMin, kMin + 1};
  std::string list;
  // Builds "('0'::bigint), ('-1'::bigint), ..." so each value reaches the server as bigint text; a
  // (NULL) row is appended after the list.
  for (auto n : want) list += (list.empty() ? "('" : ", ('") + std::to_string(n) + "'::bigint)";
  auto rows = db_.Query(Context::Background(),
                        "SELECT v, (v % 2147483648)::int4, (v % 32768)::int2 FROM (VALUES " + list + ", (NULL)) t(v)");
  ASSERT_TRUE(rows) << rows.error().message();
  for (auto n : want) {
    ASSERT_TRUE(rows->Next()) << (rows->Err() ? rows->Err()->message() : "");
    std::vector<Value> got;
    ASSERT_TRUE(rows->ScanValues(got));
    EXPECT_EQ(got[0], Value(n)) << n;
    EXPECT_EQ(got[1], Value(n % 2147483648)) << n;
    EXPECT_EQ(got[2], Value(n % 32768)) << n;
  }
  // The last row is NULL in every column, since NULL % n is NULL.
  ASSERT_TRUE(rows->Next());
  std::vector<Value> nulls;
  ASSERT_TRUE(rows->ScanValues(nulls));
  for (const auto& v : nulls) EXPECT_TRUE(v.IsNull());
  // The stream ends cleanly after the NULL row, with no error.
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
}

// Sets TZ to a +05:30 zone and calls tzset, so that timestamptz values come back in a zone other
// than UTC.
TEST_F(PostgresTest, ValuesByColumnType) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  ASSERT_TRUE(db_.Exec(Context::Background(),
                       "CREATE TABLE " + T("types") +
                           " (b bool, i2 smallint, i8 bigint, o oid, f4 real, f8 double precision, n numeric(30,10), "
                           "t text, ch char(3), by bytea, d date, ts timestamp, tz timestamptz, tm time, iv interval, "
                           "u uuid, j jsonb, arr int[], inf timestamptz, bc date, nan float8, nul int)"));
  ASSERT_TRUE(db_.Exec(Context::Background(),
                       "INSERT INTO " + T("types") +
                           " VALUES (true, -32768, 9223372036854775807, 4294967295, 0.1, 1e300, "
                           "12345678901234567890.0123456789, 'ünï <&>', 'ab', '\\x00ff5c'::bytea, '2024-02-29', "
                           "'2024-01-02 03:04:05.123456', '2024-01-02 03:04:05.5+00', '13:14:15', '1 day 02:00:00', "
                           "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '{\"k\": [1, 2]}', '{1,2}', 'infinity', "
                           "'0044-03-15 BC', 'NaN', NULL)"));
  auto rows = db_.Query(Context::Background(), "SELECT * FROM " + T("types"));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_TRUE(rows->Next()) << (rows->Err() ? rows->Err()->message() : "");
  std::map<std::string, Value> m;
  ASSERT_TRUE(rows->ScanMap(m));
  EXPECT_EQ(m["b"], Value(true));
  EXPECT_EQ(m["i2"], Value(-32768));
  EXPECT_EQ(m["i8"], Value(std::int64_t{9223372036854775807}));
  EXPECT_EQ(m["o"], Value(std::uint64_t{4294967295}));
  // real arrives as a 32-bit float, so it equals 0.1f, not the double 0.1.
  EXPECT_EQ(m["f4"], Value(0.1f));
  EXPECT_EQ(m["f8"], Value(1e300));
  EXPECT_EQ(m["n"], Value("12345678901234567890.0123456789"));  // exact, as text
  EXPECT_EQ(m["t"], Value("ünï <&>"));
  // char(3) keeps its padding: 'ab' comes back as "ab ".
  EXPECT_EQ(m["ch"], Value("ab "));
  // The hex literal \x00ff5c becomes the three bytes 0x00, 0xff and 0x5c, the last being a
  // backslash.
  EXPECT_EQ(m["by"], Value(Bytes{std::string("\x00\xff\\", 3)}));
  // A date is midnight UTC of that day; a timestamp keeps its microseconds, also in UTC.
  EXPECT_EQ(base::FormatRFC3339(m["d"].time_value().Civil()), "2024-02-29T00:00:00Z");
  EXPECT_EQ(base::FormatRFC3339Nano(m["ts"].time_value().Civil()), "2024-01-02T03:04:05.123456Z");
  // The instant in the local zone, whatever zone the server's session uses.
  EXPECT_EQ(base::FormatRFC3339Nano(m["tz"].time_value().Civil()), "2024-01-02T08:34:05.5+05:30");
  // From here on, types with no native mapping come back as the server's text.
  EXPECT_EQ(m["tm"], Value("13:14:15"));
  EXPECT_EQ(m["iv"], Value("1 day 02:00:00"));
  EXPECT_EQ(m["u"], Value("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"));
  EXPECT_EQ(m["j"], Value("{\"k\": [1, 2]}"));
  EXPECT_EQ(m["arr"], Value("{1,2}"));
  // Infinity and BC dates stay text, even in timestamptz and date columns.
  EXPECT_EQ(m["inf"], Value("infinity"));
  EXPECT_EQ(m["bc"], Value("0044-03-15 BC"));
  EXPECT_TRUE(std::isnan(m["nan"].float64_value()));
  EXPECT_TRUE(m["nul"].IsNull());
  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());

  // Another session zone changes nothing in what we read.
  auto other = DB::Open(Context::Background(), "postgres", env_.Url() + "&options=-c%20TimeZone%3DAmerica/New_York");
  ASSERT_TRUE(other) << other.error().message();
  Time tz;
  std::string server_text;
  auto st = other->QueryRow(Context::Background(), "SELECT tz, tz::text FROM " + T("types")).Scan(tz, server_text);
  ASSERT_TRUE(st) << st.error().message();
  // In January New York is at -05, so 03:04:05.5 UTC prints as 22:04:05.5 of the previous day,
  // while the scanned Time still reads 08:34:05.5+05:30.
  EXPECT_EQ(server_text, "2024-01-01 22:04:05.5-05");
  EXPECT_EQ(base::FormatRFC3339Nano(tz.Civil()), "2024-01-02T08:34:05.5+05:30");
  (void)other->Close();
}

// Parameters are bound, never spliced into SQL: a quote-laden string and bytes holding NUL,
// quotes, a backslash and 0xff all round-trip unchanged.
TEST_F(PostgresTest, ParametersTravelAsValues) {
  ASSERT_TRUE(db_.Exec(Context::Background(), "CREATE TABLE " + T("p") +
                                                  " (t text, b bytea, i bigint, f double precision, ok bool, "
                                                  "at timestamptz, n int)"));
  std::string binary("\x00\x01'\"\\\xff", 6);
  Time at{1'700'000'000, 250'000, 0};
  auto r = db_.Exec(Context::Background(), "INSERT INTO " + T("p") + " VALUES ($1, $2, $3, $4, $5, $6, $7)",
                    {Value("'); DROP TABLE x; --"), Value(Bytes{binary}), Value(-7), Value(0.25), Value(false),
                     Value(at), Value()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rows_affected, 1);
  std::string t;
  Bytes b;
  std::int64_t i = 0;
  double f = 0;
  // ok starts true and n starts engaged, so the false and the NULL read back are seen to overwrite
  // them.
  bool ok = true;
  Time back;
  std::optional<int> n = 1;
  auto st = db_.QueryRow(Context::Background(), "SELECT * FROM " + T("p") + " WHERE i = $1", {Value(-7)})
                .Scan(t, b, i, f, ok, back, n);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(t, "'); DROP TABLE x; --");
  EXPECT_EQ(b.data, binary);
  EXPECT_EQ(f, 0.25);
  EXPECT_FALSE(ok);
  // timestamptz arrives in the local zone, so it is converted with InUTC before being compared
  // with what was written.
  EXPECT_EQ(back.InUTC(), at);
  EXPECT_FALSE(n);
}

TEST_F(PostgresTest, RowsStreamAndServerErrorsKeepTheSession) {
  // 200000 rows of over 100 bytes each arrive one at a time through Next.
  auto rows = db_.Query(Context::Background(), "SELECT g, repeat('x', 100) FROM generate_series(1, 200000) g");
  ASSERT_TRUE(rows);
  std::int64_t count = 0, sum = 0;
  while (rows->Next()) {
    ++count;
    sum += rows->Values()[0].int_value();
  }
  EXPECT_FALSE(rows->Err());
  EXPECT_EQ(count, 200000);
  // 1 + 2 + ... + 200000 = 200000 * 200001 / 2 = 20000100000.
  EXPECT_EQ(sum, 200000LL * 200001 / 2);

  auto bad = db_.Query(Context::Background(), "SELECT * FROM " + T("nosuch"));
  ASSERT_FALSE(bad);
  // Server errors read "ERROR: <message> (SQLSTATE <code>)".
  EXPECT_EQ(bad.error().message(), "ERROR: relation \"" + T("nosuch") + "\" does not exist (SQLSTATE 42P01)");
  // A failure in mid-stream (division by zero at row 3) ends the rows with it.
  auto mid = db_.Query(Context::Background(), "SELECT 1 / (3 - g) FROM generate_series(1, 5) g");
  ASSERT_TRUE(mid);
  int seen = 0;
  while (mid->Next()) ++seen;
  EXPECT_EQ(seen, 2);
  ASSERT_TRUE(mid->Err());
  EXPECT_EQ(mid->Err()->message(), "ERROR: division by zero (SQLSTATE 22012)");
  // After both errors the pool still holds one session, and the next query reuses it rather than
  // opening another.
  EXPECT_EQ(db_.Stats().open, 1);
  std::int64_t one = 0;
  ASSERT_TRUE(db_.QueryRow(Context::Background(), "SELECT 1").Scan(one));
  EXPECT_EQ(db_.Stats().open, 1);
}

TEST_F(PostgresTest, CancellationStopsTheStatementOnTheServer) {
  // The marker goes in a SQL comment so pg_stat_activity can find this statement by its text.
  std::string marker = "orvane_cancel_" + std::to_string(::getpid());
  // Offset by the process id so parallel runs lock different advisory keys.
  const std::int64_t lock_key = 7'300'000'000 + ::getpid();
  // Another session holds a lock that the statement waits for: only the
  // cancellation can end it while the lock is held.
  auto holder = DB::Open(Context::Background(), "postgres", env_.Url());
  ASSERT_TRUE(holder) << holder.error().message();
  // A single connection keeps the lock, the activity queries and the unlock on one session, since
  // advisory locks belong to the session that takes them.
  holder->SetMaxOpenConns(1);
  ASSERT_TRUE(holder->Exec(Context::Background(), "SELECT pg_advisory_lock($1)", {Value(lock_key)}));
  auto running = [&] {
    std::int64_t n = -1;
    // The marker reaches this query only as a parameter, so its own text never matches and only
    // the waiting statement is counted.
    auto st = holder->QueryRow(Context::Background(),
                               "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE $1",
                               {Value("%" + marker + " */")})
                  .Scan(n);
    EXPECT_TRUE(st) << st.error().message();
    return n;
  };
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    // Cancelled once the statement is waiting on the server.
    EXPECT_TRUE(orvane::testing::WaitUntil([&] { return running() == 1; }));
    cancel();
  });
  auto r = db_.Exec(ctx, "SELECT pg_advisory_lock(" + std::to_string(lock_key) + ") /* " + marker + " */");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().message();
  // After the cancel the session is given up rather than returned to the pool.
  EXPECT_EQ(db_.Stats().open, 0);  // the session was given up
  // The server stopped the statement while the lock was still held.
  EXPECT_TRUE(orvane::testing::WaitUntil([&] { return running() == 0; }));
  ASSERT_TRUE(holder->Exec(Context::Background(), "SELECT pg_advisory_unlock($1)", {Value(lock_key)}));
  (void)holder->Close();

  // Rows left half-way through a result that would take far longer than the
  // test may run do not make the caller wait for the rest.
  auto rows = db_.Query(Context::Background(), "SELECT generate_series(1::bigint, 1000000000000)");
  ASSERT_TRUE(rows);
  ASSERT_TRUE(rows->Next());
  ASSERT_TRUE(rows->Close());
}

TEST_F(PostgresTest, PasswordsWithDelimitersAndMaskedErrors) {
  std::string role = "orvane_pw_" + std::to_string(::getpid());
  std::string pw = "p@ss:w/rd?#%'x";
  // In the SQL literal the single quote is doubled ('') to stand for one quote.
  ASSERT_TRUE(db_.Exec(Context::Background(), "CREATE ROLE " + role + " LOGIN PASSWORD 'p@ss:w/rd?#%''x'"));
  // Drops the role on every exit, including an early return from a failed ASSERT.
  base::ScopeExit drop([&] { (void)db_.Exec(Context::Background(), "DROP ROLE IF EXISTS " + role); });

  auto db = DB::Open(Context::Background(), "postgres", env_.Url(role, pw));
  ASSERT_TRUE(db) << db.error().message();
  std::string who;
  ASSERT_TRUE(db->QueryRow(Context::Background(), "SELECT current_user").Scan(who));
  EXPECT_EQ(who, role);
  (void)db->Close();

  // In key=value form the quoted password escapes its quote with a backslash.
  auto kw = DB::Open(Context::Background(), "postgres",
                     "host=" + env_.host + " port=" + env_.port + " dbname=" + env_.database + " user=" + role +
                         " password='p@ss:w/rd?#%\\'x' sslmode=disable");
  ASSERT_TRUE(kw) << kw.error().message();
  (void)kw->Close();

  // A failed login must report the failure but never echo any part of the password.
  auto wrong = DB::Open(Context::Background(), "postgres", env_.Url(role, pw + "-wrong"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("password authentication failed"), std::string::npos);
  EXPECT_EQ(wrong.error().message().find("p@ss"), std::string::npos);

  // libpq quotes a connection text it cannot read; the password is masked.
  std::string broken = "postgres://" + role + ":SuperSecret99@[::1:" + env_.port + "/db";
  auto bad = DB::Open(Context::Background(), "postgres", broken);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid connection string: ")) << bad.error().message();
  EXPECT_EQ(bad.error().message().find("SuperSecret99"), std::string::npos) << bad.error().message();
  EXPECT_NE(bad.error().message().find("********"), std::string::npos) << bad.error().message();
}

// A port that accepts and never answers: opening a session ends at once
// when its context is cancelled, and at its limit otherwise; meanwhile the
// socket probes the peer with keepalive of its own.
TEST(PostgresConnectTest, ASilentServerIsGivenUpWhenCancelledOrAtTheLimit) {
  // The peer accepts and never answers, so the only ways out are the cancel and connect_timeout.
  orvane::testing::SilentListener peer;
  const std::string url = "postgres://u:pw@127.0.0.1:" + std::to_string(peer.port()) + "/db?sslmode=disable";
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The cancel comes from another thread, once the helper sees keepalive armed on the session's
  // socket.
  std::jthread canceller = orvane::testing::CancelOnceKeepAliveArmed(peer, cancel);
  auto db = DB::Open(ctx, "postgres", url);
  canceller.join();
  ASSERT_FALSE(db);
  EXPECT_TRUE(base::Is(db.error(), base::ErrCanceled())) << db.error().message();

  // With connect_timeout=1 the limit is reached and reported in seconds.
  db = DB::Open(Context::Background(), "postgres", url + "&connect_timeout=1");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(), "the server did not complete the connection within 1s");
}

// A connection that falls silent, in mid-result or before it answers a
// statement, holds its caller only until the context is cancelled. No cancel
// request goes out: a server that does not answer would hold it as well.
TEST_F(PostgresTest, ASilentConnectionEndsWhenCancelled) {
  // Opens a DB through the relay's port, capped at one connection so every statement crosses the
  // relay; on failure it returns an empty DB.
  auto through = [&](const orvane::testing::SilencingRelay& relay) {
    PgEnv env = env_;
    env.port = std::to_string(relay.port());
    auto db = DB::Open(Context::Background(), "postgres", env.Url());
    EXPECT_TRUE(db) << db.error().message();
    if (db) db->SetMaxOpenConns(1);
    return db ? *db : DB();
  };
  {
    orvane::testing::SilencingRelay relay(env_.host, std::stoi(env_.port));
    DB db = through(relay);
    orvane::testing::ExpectSilencedRowsEndWhenCancelled(
        db, relay, "SELECT generate_series(1::bigint, 1000000000000), repeat('x', 100)");
    // Only the session's own connection passed the relay: no cancel request was sent on a
    // connection of its own.
    EXPECT_EQ(relay.ClientPorts().size(), 1u);  // no connection of its own to cancel
  }
  orvane::testing::SilencingRelay relay(env_.host, std::stoi(env_.port));
  DB db = through(relay);
  // A second relay, silenced before the server answers a short statement, which must likewise end
  // on cancel.
  orvane::testing::ExpectStatementToSilenceEndsWhenCancelled(db, relay, "SELECT 1");
}

}  // namespace
}  // namespace orvane::platform::sql
