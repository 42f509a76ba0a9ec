// The "mysql" driver against the MariaDB test server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "pkg/base/io.h"
#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/mysql_driver.h"
#include "testing/support/event.h"
#include "testing/support/mysql_server_zone.h"
#include "testing/support/process_zone.h"
#include "testing/support/service_env.h"
#include "testing/support/sql_silent_peers.h"
#include "testing/support/tcp_peers.h"

namespace orvane::platform::sql {
namespace {

using base::Context;
using namespace std::chrono_literals;

// Each test gets a database of its own, made through an admin session that has no default
// database. Other sessions are opened from cfg_ after SetUp has pointed it at that database.
class MySQLTest : public ::testing::Test {
 protected:
  // The order matters. The admin session is opened before cfg_.database is set, because the
  // database does not exist yet. The later Open calls pick the database up from cfg_.
  void SetUp() override {
    ORVANE_REQUIRE_DB_SERVER(my, MYSQL);
    cfg_.host = my.host;
    cfg_.port = std::stoi(my.port);
    cfg_.user = my.user;
    cfg_.password = my.password;
    // The test name and the process id are both in the name, so that the same test run by two
    // processes at once uses two databases. The name is put between backticks in the SQL that
    // follows.
    database_ = "sqltest_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::getpid());
    auto admin = DB::Open(Context::Background(), NewMySQLConnector(cfg_));
    ASSERT_TRUE(admin) << admin.error().message();
    admin_ = *admin;
    ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE DATABASE `" + database_ + "`"));
    cfg_.database = database_;
  }
  // admin_ is only open when SetUp got that far. Errors are ignored here because the test has
  // already recorded its outcome.
  void TearDown() override {
    if (admin_.IsOpen()) {
      (void)admin_.Exec(Context::Background(), "DROP DATABASE IF EXISTS `" + database_ + "`");
      (void)admin_.Close();
    }
  }
  // ASSERT_* can only be used in a function that returns void, so a failed open is recorded with
  // EXPECT_TRUE and an empty DB is returned. The test then fails on its next use of that DB.
  DB Open(MySQLConfig cfg) {
    auto db = DB::Open(Context::Background(), NewMySQLConnector(std::move(cfg)));
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : DB();
  }

  MySQLConfig cfg_;
  DB admin_;
  std::string database_;
};

// Every column is read twice. A plain query goes through TextRows and DecodeText. With an argument
// bound to "WHERE 1 = ?", the query goes through Prepare and StmtRows with typed binds. The same
// expectations must hold for both paths.
TEST_F(MySQLTest, ValuesByColumnTypeInBothProtocols) {
  // A Berlin process zone makes the July TIMESTAMP show at +02:00, so the instant and the zone it
  // is shown in can be told apart.
  testing::ProcessZone zone("Europe/Berlin");
  MySQLConfig cfg = cfg_;
  cfg.parse_time = true;
  cfg.local_time = true;
  DB db = Open(cfg);
  // An empty sql_mode lets the server accept the zero DATETIME and the '2024-00-15' date inserted
  // below, which stricter modes refuse.
  ASSERT_TRUE(db.Exec(Context::Background(), "SET SESSION sql_mode = ''"));
  ASSERT_TRUE(db.Exec(Context::Background(),
                      "CREATE TABLE types (ti TINYINT, iu INT UNSIGNED, bu BIGINT UNSIGNED, f FLOAT, d DOUBLE, "
                      "dec_ DECIMAL(30,10), vc VARCHAR(20), vb VARBINARY(8), bl BLOB, bi BIT(8), dt DATE, "
                      "dtm DATETIME(6), ts TIMESTAMP NULL, tm TIME, yr YEAR, js JSON, zero DATETIME, "
                      "partial DATE, nul INT, txt LONGTEXT)"));
  // 5000 bytes is more than the 256-byte buffer that StmtRows::Bind starts with. The prepared path
  // must therefore grow the buffer and fetch the column again, through mysql_stmt_fetch_column.
  std::string long_text(5000, 'z');
  ASSERT_TRUE(db.Exec(Context::Background(),
                      "INSERT INTO types VALUES (-128, 4294967295, 18446744073709551615, 1.5, 0.1, "
                      "12345678901234567890.0123456789, 'ünï', x'00ff', x'0102', b'10100101', '2024-07-01', "
                      "'2024-01-02 03:04:05.123456', '2024-07-01 12:00:00', '-838:59:59', 2024, '{\"a\": 1}', "
                      "'0000-00-00 00:00:00', '2024-00-15', NULL, ?)",
                      {Value(long_text)}));
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "prepared statement" : "plain query");
    auto rows = binary ? db.Query(Context::Background(), "SELECT * FROM types WHERE 1 = ?", {Value(1)})
                       : db.Query(Context::Background(), "SELECT * FROM types");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->Next()) << (rows->Err() ? rows->Err()->message() : "");
    std::map<std::string, Value> m;
    ASSERT_TRUE(rows->ScanMap(m));
    EXPECT_EQ(m["ti"], Value(-128));
    // INT UNSIGNED comes back as uint64: the column is unsigned and is not YEAR, so StmtRows::Next
    // takes its unsigned branch.
    EXPECT_EQ(m["iu"], Value(std::uint64_t{4294967295}));
    EXPECT_EQ(m["bu"], Value(std::uint64_t{18446744073709551615ULL}));
    // 1.5 is exact as a float, so it compares equal. 0.1 is only checked against the double 0.1,
    // which a DOUBLE column returns unchanged.
    EXPECT_EQ(m["f"], Value(1.5f));
    EXPECT_EQ(m["d"], Value(0.1));
    EXPECT_EQ(m["dec_"], Value("12345678901234567890.0123456789"));
    EXPECT_EQ(m["vc"], Value("ünï"));
    EXPECT_EQ(m["vb"], Value(Bytes{std::string("\x00\xff", 2)}));
    EXPECT_EQ(m["bl"], Value(Bytes{"\x01\x02"}));
    // b'10100101' is the single byte 0xa5, returned as bytes and not as an integer.
    EXPECT_EQ(m["bi"], Value(Bytes{"\xa5"}));
    // Wall times keep their digits; the TIMESTAMP, written in the UTC
    // session, is that instant shown in the process's zone.
    EXPECT_EQ(base::FormatRFC3339(m["dt"].time_value().Civil()), "2024-07-01T00:00:00Z");
    // DATETIME(6) keeps all six fractional digits.
    EXPECT_EQ(base::FormatRFC3339Nano(m["dtm"].time_value().Civil()), "2024-01-02T03:04:05.123456Z");
    // The session runs in UTC (the init command set when parse_time is on), so the literal 12:00
    // is stored as 12:00Z. In Berlin in July that instant is 14:00+02:00.
    EXPECT_EQ(base::FormatRFC3339(m["ts"].time_value().Civil()), "2024-07-01T14:00:00+02:00");
    // -838:59:59 is the smallest TIME. It has no instant, so it stays text.
    EXPECT_EQ(m["tm"], Value("-838:59:59"));
    // YEAR is left out of the unsigned branch, so 2024 comes back as a signed integer.
    EXPECT_EQ(m["yr"], Value(2024));
    EXPECT_EQ(m["js"], Value("{\"a\": 1}"));
    EXPECT_EQ(m["zero"], Value("0000-00-00 00:00:00"));  // no instant: the server's text
    EXPECT_EQ(m["partial"], Value("2024-00-15"));  // no such day: kept as the server wrote it
    EXPECT_TRUE(m["nul"].IsNull());
    // Equality over all 5000 bytes shows that the grown buffer and the refetch returned the whole
    // text.
    EXPECT_EQ(m["txt"], Value(long_text));
    EXPECT_FALSE(rows->Next());
    EXPECT_FALSE(rows->Err());
  }

  // Zero dates and the zero year, by both protocols.
  ASSERT_TRUE(db.Exec(Context::Background(), "CREATE TABLE zeros (d DATE, ts TIMESTAMP NULL, y YEAR, y2 YEAR)"));
  // The YEAR value 0000 has no year to stand for. In StmtRows it is turned into text by
  // ZeroYearText, while 1999 next to it stays an integer.
  ASSERT_TRUE(db.Exec(Context::Background(),
                      "INSERT INTO zeros VALUES ('0000-00-00', '0000-00-00 00:00:00', 0000, 1999)"));
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "prepared statement" : "plain query");
    auto rows = binary ? db.Query(Context::Background(), "SELECT * FROM zeros WHERE 1 = ?", {Value(1)})
                       : db.Query(Context::Background(), "SELECT * FROM zeros");
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_TRUE(rows->Next());
    std::map<std::string, Value> m;
    ASSERT_TRUE(rows->ScanMap(m));
    EXPECT_EQ(m["d"], Value("0000-00-00"));
    EXPECT_EQ(m["ts"], Value("0000-00-00 00:00:00"));
    // The zero year must read as the text "0000" by both protocols, not as the integer 0.
    EXPECT_EQ(m["y"], Value("0000"));
    EXPECT_EQ(m["y2"], Value(1999));
    EXPECT_FALSE(rows->Next());
  }

  // Without parseTime dates stay text.
  DB plain = Open(cfg_);
  // A session without parse_time gets no time conversion, so a DATETIME is scanned as the server's
  // own text.
  std::string dt;
  ASSERT_TRUE(plain.QueryRow(Context::Background(), "SELECT dtm FROM types").Scan(dt));
  EXPECT_EQ(dt, "2024-01-02 03:04:05.123456");
}

// A TIMESTAMP is the instant stored and a DATETIME or DATE the wall time
// stored, whatever zone the server starts sessions in and whatever zone the
// process runs in, by both protocols; times sent as values land the same way.
TEST_F(MySQLTest, InstantsAndWallTimesWhateverTheZones) {
  // The admin session has no default database, so the table is named together with its database.
  ASSERT_TRUE(admin_.Exec(Context::Background(),
                          "CREATE TABLE `" + database_ + "`.tsx (id INT, ts TIMESTAMP(3) NULL, dt DATETIME(3), d DATE)"));
  // 02:30 on 2024-03-31 is skipped by Berlin's clocks; the year 1000 is in
  // its local mean time, whose offset has seconds.
  ASSERT_TRUE(admin_.Exec(Context::Background(),
                          "INSERT INTO `" + database_ + "`.tsx VALUES (1, FROM_UNIXTIME(86400), "
                          "'2024-03-31 02:30:00', '2024-03-31'), (2, FROM_UNIXTIME(1700000000.25), "
                          "'1000-01-01 00:00:00.5', '1000-01-01')"));
  // ts and ts_nanos are the instant a TIMESTAMP must give. dt and d are the wall digits the
  // DATETIME and DATE must keep.
  struct Expected {
    std::int64_t ts;
    std::int32_t ts_nanos;
    std::string dt, d;
  };
  // FROM_UNIXTIME and the TIMESTAMP storage use the same session zone, so the instants stay 86400
  // and 1700000000.25. That second row gives 250000000 nanoseconds, since TIMESTAMP(3) keeps .250.
  const Expected want[] = {{86400, 0, "2024-03-31T02:30:00Z", "2024-03-31T00:00:00Z"},
                           {1700000000, 250'000'000, "1000-01-01T00:00:00.5Z", "1000-01-01T00:00:00Z"}};
  // With +05:00, a session that did not set its own zone would read the TIMESTAMPs five hours off.
  // The driver's "SET time_zone" init command makes both server zones give the same results.
  for (const char* server_zone : {"+00:00", "+05:00"}) {
    orvane::testing::MySQLServerZone server(admin_, server_zone);
    for (const char* process_zone : {"UTC", "Europe/Berlin"}) {
      SCOPED_TRACE(std::string("server ") + server_zone + ", process " + process_zone);
      // In Berlin, 02:30 on 2024-03-31 does not exist. A DATETIME read as a local time would move;
      // read as a wall time it must not.
      testing::ProcessZone zone(process_zone);
      MySQLConfig cfg = cfg_;
      cfg.parse_time = true;
      cfg.local_time = true;
      // A new DB for each pair of zones, so each session opens after the server zone and the
      // process zone are in place.
      DB db = Open(cfg);
      for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "prepared statement" : "plain query");
        auto rows = binary ? db.Query(Context::Background(), "SELECT ts, dt, d FROM tsx WHERE id > ? ORDER BY id",
                                      {Value(0)})
                           : db.Query(Context::Background(), "SELECT ts, dt, d FROM tsx ORDER BY id");
        ASSERT_TRUE(rows) << rows.error().message();
        for (const Expected& w : want) {
          ASSERT_TRUE(rows->Next()) << (rows->Err() ? rows->Err()->message() : "");
          Time ts, dt, d;
          ASSERT_TRUE(rows->Scan(ts, dt, d));
          EXPECT_EQ(ts.unix_seconds, w.ts);
          EXPECT_EQ(ts.nanos, w.ts_nanos);
          // ts equals its own InLocalZone form, so the instant is already shown in the process's
          // zone.
          EXPECT_EQ(ts, ts.InLocalZone());  // shown in the process's zone
          EXPECT_EQ(base::FormatRFC3339Nano(dt.Civil()), w.dt);
          EXPECT_EQ(base::FormatRFC3339Nano(d.Civil()), w.d);
        }
        EXPECT_FALSE(rows->Next());
      }
      // Sent as values: the instant into the TIMESTAMP, the UTC wall time
      // into the DATETIME.
      ASSERT_TRUE(db.Exec(Context::Background(), "INSERT INTO tsx VALUES (3, ?, ?, NULL)",
                          {Value(Time{172800, 0, 3600}), Value(Time{1711848600, 0, 7200})}));
      // 172800 must land as that instant, whatever the value's offset. 1711848600 is 01:30 UTC on
      // 2024-03-31; that wall time must be stored even though the value carries 7200.
      std::int64_t unix_ts = 0;
      std::string wall;
      // UNIX_TIMESTAMP undoes the admin session's own conversion, so the stored instant is read
      // back whatever zone the server is in. CAST AS CHAR gives the stored wall digits.
      ASSERT_TRUE(admin_.QueryRow(Context::Background(), "SELECT CAST(UNIX_TIMESTAMP(ts) AS SIGNED), CAST(dt AS CHAR) FROM `" +
                                                              database_ + "`.tsx WHERE id = 3")
                      .Scan(unix_ts, wall));
      EXPECT_EQ(unix_ts, 172800);
      EXPECT_EQ(wall, "2024-03-31 01:30:00.000");
      // Row 3 is removed so that the next zone pair's query again finds exactly the two expected
      // rows.
      ASSERT_TRUE(admin_.Exec(Context::Background(), "DELETE FROM `" + database_ + "`.tsx WHERE id = 3"));
      (void)db.Close();
    }
  }
}

TEST_F(MySQLTest, ParametersTravelAsValues) {
  MySQLConfig cfg = cfg_;
  cfg.parse_time = true;
  DB db = Open(cfg);
  ASSERT_TRUE(db.Exec(Context::Background(), "CREATE TABLE p (id INT AUTO_INCREMENT PRIMARY KEY, t TEXT, b BLOB, "
                                             "u BIGINT UNSIGNED, f DOUBLE, ok BOOL, at DATETIME(6), n INT)"));
  // The bytes hold a NUL, both kinds of quote, a backslash and 0xff. Spliced into the SQL text
  // they would change the statement; sent as bound parameters they arrive unchanged.
  std::string binary("\x00'\"\\\xff", 5);
  // 250000 nanoseconds is 250 microseconds, which DATETIME(6) holds exactly, so the time read back
  // must equal it.
  Time at{1'700'000'000, 250'000, 0};
  auto r = db.Exec(Context::Background(), "INSERT INTO p (t, b, u, f, ok, at, n) VALUES (?, ?, ?, ?, ?, ?, ?)",
                   {Value("'); DROP TABLE p; --"), Value(Bytes{binary}), Value(std::uint64_t{1} << 63), Value(2.5),
                    Value(true), Value(at), Value()});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->rows_affected, 1);
  // The table is new, so the first AUTO_INCREMENT id is 1. The prepared path reads it with
  // mysql_stmt_insert_id.
  EXPECT_EQ(r->last_insert_id, 1);
  std::string t;
  Bytes b;
  std::uint64_t u = 0;
  double f = 0;
  bool ok = false;
  Time back;
  // n starts out holding 1, so the EXPECT_FALSE(n) below shows that scanning NULL reset it.
  std::optional<std::int64_t> n = 1;
  auto st = db.QueryRow(Context::Background(), "SELECT t, b, u, f, ok, at, n FROM p WHERE id = ?", {Value(1)})
                .Scan(t, b, u, f, ok, back, n);
  ASSERT_TRUE(st) << st.error().message();
  // Had the row stream been dropped before its end, the StmtRows destructor would have cut the
  // socket and marked the session broken. One idle session shows that this did not happen.
  EXPECT_EQ(db.Stats().idle, 1);  // a one-row query keeps its session
  EXPECT_EQ(t, "'); DROP TABLE p; --");
  EXPECT_EQ(b.data, binary);
  EXPECT_EQ(u, std::uint64_t{1} << 63);
  EXPECT_EQ(f, 2.5);
  EXPECT_TRUE(ok);
  EXPECT_EQ(back, at);
  EXPECT_FALSE(n);

  // Prepare compares the server's placeholder count with the number of arguments. A mismatch
  // closes the statement before anything is bound or executed.
  auto wrong = db.Exec(Context::Background(), "INSERT INTO p (t) VALUES (?)", {Value("a"), Value("b")});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "sql: expected 1 arguments, got 2");
}

TEST_F(MySQLTest, StreamingErrorsAndCancellation) {
  DB db = Open(cfg_);
  // 200000 rows of about 100 bytes each are streamed by mysql_use_result and not held in memory at
  // once. seq_1_to_N is MariaDB's sequence table.
  auto rows = db.Query(Context::Background(), "SELECT seq, REPEAT('x', 100) FROM seq_1_to_200000");
  ASSERT_TRUE(rows) << rows.error().message();
  std::int64_t count = 0;
  while (rows->Next()) ++count;
  EXPECT_FALSE(rows->Err());
  EXPECT_EQ(count, 200000);

  auto bad = db.Query(Context::Background(), "SELECT * FROM nosuch");
  ASSERT_FALSE(bad);
  // ClientError builds the text from the error number, the SQLSTATE and the message, as "Error
  // 1146 (42S02): ...".
  EXPECT_EQ(bad.error().message(), "Error 1146 (42S02): Table '" + database_ + ".nosuch' doesn't exist");
  // Failure marks a session broken only on cancellation or a lost connection. A missing table
  // leaves the single session open.
  EXPECT_EQ(db.Stats().open, 1);

  // Another session holds a lock that the statement waits for, until the
  // call has returned: only the cancellation can end it.
  const std::string lock = database_ + "_cancel";
  // The marker is put in the statement's comment so that the canceller can find the statement in
  // PROCESSLIST.
  const std::string marker = "orvane_cancel_" + database_;
  DB holder = Open(cfg_);
  // A named lock belongs to the session that took it. With one connection, GET_LOCK, the polling
  // queries and RELEASE_LOCK all use that session.
  holder.SetMaxOpenConns(1);
  std::int64_t got = 0;
  // With a timeout of 0, GET_LOCK returns 1 only if it got the lock at once.
  ASSERT_TRUE(holder.QueryRow(Context::Background(), "SELECT GET_LOCK(?, 0)", {Value(lock)}).Scan(got));
  ASSERT_EQ(got, 1);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // Cancelling before the statement reaches the server would only trip the ctx.Err() check at the
  // start of Exec. Waiting until it shows in PROCESSLIST makes the Interrupter cut a blocked read.
  std::jthread canceller([&, cancel = cancel] {
    // Cancelled once the statement is waiting on the server.
    EXPECT_TRUE(orvane::testing::WaitUntil([&] {
      std::int64_t n = 0;
      auto st = holder
                    .QueryRow(Context::Background(),
                              "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND INFO LIKE ?",
                              {Value("%/* " + marker + " */%")})
                    .Scan(n);
      return st && n > 0;
    }));
    cancel();
  });
  // Without arguments, Exec blocks in mysql_real_query. On cancellation the socket is shut down,
  // and Failure returns the context's error because cancelled_ is set.
  auto slow = db.Exec(ctx, "SELECT GET_LOCK('" + lock + "', 3600) /* " + marker + " */");
  canceller.join();
  // The lock is only released after Exec has returned, so the cancellation is the only thing that
  // could have ended it.
  ASSERT_TRUE(holder.QueryRow(Context::Background(), "SELECT RELEASE_LOCK(?)", {Value(lock)}).Scan(got));
  (void)holder.Close();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::Is(slow.error(), base::ErrCanceled())) << slow.error().message();
  // cancelled_ makes IsValid false, so the cut session is closed instead of going back to the
  // pool.
  EXPECT_EQ(db.Stats().open, 0);  // the cut session is not reused

  // Rows left half-way through a stream that would take far longer than the
  // test may run do not wait for the rest.
  auto big = db.Query(Context::Background(), "SELECT seq FROM seq_1_to_1000000000000");
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->Next());
  (void)big->Close();
  std::int64_t one = 0;
  // The broken session is not reused. This query needs a new one and must succeed.
  ASSERT_TRUE(db.QueryRow(Context::Background(), "SELECT 1").Scan(one));
  EXPECT_EQ(one, 1);
}

TEST_F(MySQLTest, PasswordsWithDelimitersAndMaskedErrors) {
  std::string user = "orvane_pw_" + std::to_string(::getpid());
  // "@", ":", "/", "?", "#" and "%" are all delimiters or escapes in a connection text.
  std::string pw = "p@ss:w/rd?#%";
  ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'p@ss:w/rd?#%'"));
  // The ScopeExit runs when the test function returns, including an early return from a failed
  // ASSERT, so the user is always dropped.
  base::ScopeExit drop([&] { (void)admin_.Exec(Context::Background(), "DROP USER IF EXISTS '" + user + "'@'%'"); });

  MySQLConfig cfg = cfg_;
  cfg.user = user;
  cfg.password = pw;
  // The new user has no rights on the test database, so no database is named.
  cfg.database.clear();
  auto fields = DB::Open(Context::Background(), NewMySQLConnector(cfg));
  ASSERT_TRUE(fields) << fields.error().message();
  std::string who;
  ASSERT_TRUE(fields->QueryRow(Context::Background(), "SELECT CURRENT_USER()").Scan(who));
  // CURRENT_USER gives the account as it was created, with the host pattern "%".
  EXPECT_EQ(who, user + "@%");
  (void)fields->Close();

  // The same in the connection text form: the password may hold "@", ":" and "/".
  auto text = DB::Open(Context::Background(), "mysql",
                       user + ":" + pw + "@tcp(" + cfg_.host + ":" + std::to_string(cfg_.port) + ")/?parseTime=true");
  ASSERT_TRUE(text) << text.error().message();
  (void)text->Close();

  cfg.password = pw + "-wrong";
  auto wrong = DB::Open(Context::Background(), NewMySQLConnector(cfg));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("Error 1045 (28000): Access denied for user")) << wrong.error().message();
  // ClientError masks the password in every message. Not even its first four characters may show.
  EXPECT_EQ(wrong.error().message().find("p@ss"), std::string::npos);
}

// A connection text with the parameters other tools write connects, and
// those with a meaning for the session take effect on it.
TEST_F(MySQLTest, CommonConnectionParametersTakeEffect) {
  ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE TABLE `" + database_ + "`.t (v INT)"));
  ASSERT_TRUE(admin_.Exec(Context::Background(), "INSERT INTO `" + database_ + "`.t VALUES (1)"));
  // The trailing "&" lets each use append more parameters.
  std::string base = cfg_.user + ":" + cfg_.password + "@tcp(" + cfg_.host + ":" + std::to_string(cfg_.port) + ")/" +
                     database_ + "?parseTime=true&loc=Local&";
  // The open must succeed with all of these parameters. Only their effect on the session is
  // checked below.
  auto db = DB::Open(Context::Background(), "mysql",
                     base + "collation=utf8mb4_unicode_ci&readTimeout=30s&writeTimeout=30s&"
                            "allowNativePasswords=true&maxAllowedPacket=16777216&interpolateParams=true&"
                            "multiStatements=true&rejectReadOnly=true&clientFoundRows=true&columnsWithAlias=true");
  ASSERT_TRUE(db) << db.error().message();
  std::string collation;
  ASSERT_TRUE(db->QueryRow(Context::Background(), "SELECT @@collation_connection").Scan(collation));
  // The collation is applied by the "SET NAMES ... COLLATE ..." init command, so the session
  // reports it.
  EXPECT_EQ(collation, "utf8mb4_unicode_ci");
  auto rows = db->Query(Context::Background(), "SELECT v FROM t AS a");
  ASSERT_TRUE(rows) << rows.error().message();
  // With columnsWithAlias, ColumnName puts the table alias before the column name.
  EXPECT_EQ(*rows->Columns(), std::vector<std::string>{"a.v"});
  (void)rows->Close();
  (void)db->Close();

  // A collation the server lacks fails the connection, with the password masked.
  auto unknown = DB::Open(Context::Background(), "mysql", base + "collation=utf8mb4_nonesuch_ci");
  // The init command fails on the server, which fails the connection. Its error passes through
  // MaskSecret.
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("nonesuch"), std::string::npos) << unknown.error().message();
  EXPECT_EQ(unknown.error().message().find(cfg_.password), std::string::npos);

  // Forbidding the native password plugin is honoured for a user who has no other.
  std::string user = "orvane_native_" + std::to_string(::getpid());
  // This account can only authenticate with mysql_native_password.
  ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE USER '" + user +
                                                     "'@'%' IDENTIFIED VIA mysql_native_password USING "
                                                     "PASSWORD('Native-pw-1')"));
  base::ScopeExit drop([&] { (void)admin_.Exec(Context::Background(), "DROP USER IF EXISTS '" + user + "'@'%'"); });
  std::string native = user + ":Native-pw-1@tcp(" + cfg_.host + ":" + std::to_string(cfg_.port) + ")/?";
  auto allowed = DB::Open(Context::Background(), "mysql", native + "allowNativePasswords=true");
  ASSERT_TRUE(allowed) << allowed.error().message();
  (void)allowed->Close();
  // The open must fail, and its error must not carry the password.
  auto refused = DB::Open(Context::Background(), "mysql", native + "allowNativePasswords=false");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("Native-pw-1"), std::string::npos) << refused.error().message();
}

// loc with a zone name: DATETIME values are read as wall times in that zone
// (summer, winter and beyond the zone file's last listed change), in both
// protocols, and times sent as values are written as its wall times.
TEST_F(MySQLTest, ZoneNamesCharsetListsAndPreferredTLS) {
  ASSERT_TRUE(admin_.Exec(Context::Background(), "CREATE TABLE `" + database_ + "`.z (id INT, at DATETIME(6))"));
  ASSERT_TRUE(admin_.Exec(Context::Background(), "INSERT INTO `" + database_ + "`.z VALUES "
                                                 "(1, '2026-06-30 12:00:00.5'), (2, '2026-01-15 12:00:00'), "
                                                 "(3, '2070-07-01 12:00:00')"));
  std::string base = cfg_.user + ":" + cfg_.password + "@tcp(" + cfg_.host + ":" + std::to_string(cfg_.port) + ")/" +
                     database_ + "?";
  // "%2F" is the escaped "/" of the zone name.
  auto db = DB::Open(Context::Background(), "mysql", base + "parseTime=true&loc=America%2FNew_York");
  ASSERT_TRUE(db) << db.error().message();
  // 12:00:00.5 EDT is 16:00:00.5Z, which is 1782835200 seconds. January is EST, so 12:00-05:00 is
  // 17:00Z, which is 1768496400. 2070 lies beyond the zone file's last listed change and must
  // still be -04:00 in July.
  const std::vector<std::string> want = {"2026-06-30T12:00:00.5-04:00", "2026-01-15T12:00:00-05:00",
                                         "2070-07-01T12:00:00-04:00"};
  const std::vector<std::int64_t> instants = {1'782'835'200, 1'768'496'400, 3'171'456'000};
  for (bool binary : {false, true}) {
    SCOPED_TRACE(binary ? "prepared statement" : "plain query");
    auto rows = binary ? db->Query(Context::Background(), "SELECT at FROM z WHERE 1 = ? ORDER BY id", {Value(1)})
                       : db->Query(Context::Background(), "SELECT at FROM z ORDER BY id");
    ASSERT_TRUE(rows) << rows.error().message();
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_TRUE(rows->Next()) << (rows->Err() ? rows->Err()->message() : "");
      Time t;
      ASSERT_TRUE(rows->Scan(t));
      EXPECT_EQ(base::FormatRFC3339Nano(t.Civil()), want[i]);
      EXPECT_EQ(t.unix_seconds, instants[i]);
    }
    EXPECT_FALSE(rows->Next());
  }
  // 2026-06-30 10:00Z is 06:00 in New York.
  ASSERT_TRUE(db->Exec(Context::Background(), "INSERT INTO z VALUES (4, ?)", {Value(Time{1'782'813'600, 0, 0})}));
  (void)db->Close();
  std::string wall;
  ASSERT_TRUE(admin_.QueryRow(Context::Background(),
                              "SELECT CAST(at AS CHAR) FROM `" + database_ + "`.z WHERE id = 4").Scan(wall));
  // 10:00Z is written as the New York wall time, 06:00 under daylight time.
  EXPECT_EQ(wall, "2026-06-30 06:00:00.000000");

  // The first charset of a list that the server takes is used.
  struct Charsets {
    // list is the charset text; used is what the server must report.
    std::string list, used;
  } lists[] = {{"nonesuch,latin1", "latin1"}, {"latin1,utf8mb4", "latin1"}, {"utf8mb4,latin1", "utf8mb4"}};
  // With a list, the handshake uses utf8mb4 and then tries each charset in order. The first one
  // accepted is kept. "latin1,utf8mb4" gives latin1 although the server would take both.
  for (const auto& l : lists) {
    auto c = DB::Open(Context::Background(), "mysql", base + "charset=" + l.list);
    ASSERT_TRUE(c) << l.list << ": " << c.error().message();
    std::string cs;
    ASSERT_TRUE(c->QueryRow(Context::Background(), "SELECT @@character_set_connection").Scan(cs));
    EXPECT_EQ(cs, l.used) << l.list;
    (void)c->Close();
  }
  // If no charset in the list is accepted, the error names the list and carries the last client
  // error, masked.
  auto none = DB::Open(Context::Background(), "mysql", base + "charset=nonesuch,alsonot");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("no charset of nonesuch,alsonot was accepted: Error "))
      << none.error().message();
  EXPECT_EQ(none.error().message().find(cfg_.password), std::string::npos);

  // tls=preferred takes TLS when the server offers it and a plain session
  // otherwise; tls=true insists on it.
  std::string have_ssl;
  // @@have_ssl tells whether the server offers TLS, which decides the outcome of both checks
  // below.
  ASSERT_TRUE(admin_.QueryRow(Context::Background(), "SELECT @@have_ssl").Scan(have_ssl));
  auto preferred = DB::Open(Context::Background(), "mysql", base + "tls=preferred");
  ASSERT_TRUE(preferred) << preferred.error().message();
  std::string name, cipher;
  ASSERT_TRUE(preferred->QueryRow(Context::Background(), "SHOW SESSION STATUS LIKE 'Ssl_cipher'").Scan(name, cipher));
  // A non-empty Ssl_cipher means the session uses TLS. That must be so exactly when the server
  // offers it.
  EXPECT_EQ(!cipher.empty(), have_ssl == "YES") << have_ssl << " " << cipher;
  (void)preferred->Close();
  // tls=true can only be shown to fail against a server without TLS.
  if (have_ssl != "YES") {
    auto required = DB::Open(Context::Background(), "mysql", base + "tls=true");
    ASSERT_FALSE(required);
    EXPECT_EQ(required.error().message().find(cfg_.password), std::string::npos);
  }
}

// A port that accepts and never answers: opening a session ends at once
// when its context is cancelled, and at its limit otherwise; meanwhile the
// socket probes the peer with keepalive of its own.
TEST(MySQLConnectTest, ASilentServerIsGivenUpWhenCancelledOrAtTheLimit) {
  // The peer accepts the connection and never sends a handshake, so the client's first read waits
  // indefinitely.
  orvane::testing::SilentListener peer;
  MySQLConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = peer.port();
  cfg.user = "u";
  cfg.password = "pw";
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  // The canceller fires only once the helper sees keepalive armed, so cancellation comes during
  // the handshake wait.
  std::jthread canceller = orvane::testing::CancelOnceKeepAliveArmed(peer, cancel);
  // The wake fd turns readable on cancellation. DriveNonBlocking ends as kCancelled and answers
  // every later wait with a timeout, so Attempt returns the context's error.
  auto conn = NewMySQLConnector(cfg)->Connect(ctx);
  canceller.join();
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), base::ErrCanceled())) << conn.error().message();

  // A 1-second connect_timeout sets the deadline. Reaching it gives kLimit and ConnectLimitError,
  // whose message names the limit.
  cfg.connect_timeout = 1s;
  conn = NewMySQLConnector(cfg)->Connect(Context::Background());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "the server did not complete the connection within 1s");
}

// A connection that falls silent, in mid-result or before it answers a
// statement, holds its caller only until the context is cancelled.
TEST_F(MySQLTest, ASilentConnectionEndsWhenCancelled) {
  // Every session goes through the relay. With at most one open connection, the session the relay
  // silences is the one the statement uses.
  auto through = [&](const orvane::testing::SilencingRelay& relay) {
    MySQLConfig cfg = cfg_;
    cfg.port = relay.port();
    DB db = Open(cfg);
    db.SetMaxOpenConns(1);
    return db;
  };
  {
    orvane::testing::SilencingRelay relay(cfg_.host, cfg_.port);
    DB db = through(relay);
    // The rows are far too many to drain, so once the relay falls silent mid-result, only
    // cancellation can end the read.
    orvane::testing::ExpectSilencedRowsEndWhenCancelled(db, relay,
                                                         "SELECT seq, REPEAT('x', 100) FROM seq_1_to_1000000000000");
  }
  orvane::testing::SilencingRelay relay(cfg_.host, cfg_.port);
  DB db = through(relay);
  // This time the relay falls silent before the server answers the statement, so the statement's
  // call must also end on cancellation.
  orvane::testing::ExpectStatementToSilenceEndsWhenCancelled(db, relay, "SELECT SLEEP(0)");
}

}  // namespace
}  // namespace orvane::platform::sql
