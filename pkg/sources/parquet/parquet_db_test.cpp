// The local Parquet export for real: SQLite files made here and the shared
// MariaDB server, through the SQL access layer and the real engine (kept off
// the network), with every file read back through read_parquet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include "pkg/base/io.h"
#include "pkg/platform/duckdb/duckdb.h"
#include "pkg/executor/factory.h"
#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/quote.h"
#include "pkg/base/text.h"
#include "pkg/sources/parquet/parquet_source.h"
#include "pkg/sources/parquet/parquet_sql.h"
#include "testing/support/mysql_server_zone.h"
#include "testing/support/parquet_testing.h"
#include "testing/support/process_zone.h"
#include "testing/support/service_env.h"

namespace orvane::sources {
namespace {

namespace duck = platform::duckdb;
namespace sql = platform::sql;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Drains the item's stream into a file and reads that file back.
testing::ParquetContents Export(ParquetDatabaseSource& source, const std::string& item,
                                const std::filesystem::path& out, const std::string& order_by) {
  auto r = source.ReadFile(base::Context::Background(), item);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  if (!r) return {};
  auto got = testing::ReadBack(**r, out, order_by);
  // The stream tells the rows of its file, for the job's count.
  const auto* count = dynamic_cast<const core::RowCount*>(r->get());
  EXPECT_NE(count, nullptr) << item;
  if (count != nullptr) {
    EXPECT_EQ(count->RowsRead(), got.rows.size()) << item;
  }
  EXPECT_TRUE((*r)->Close());
  return got;
}

// The listed items as "path=size".
std::vector<std::string> Listed(ParquetDatabaseSource& s) {
  std::optional<base::Error> err;
  auto l = s.ListFiles(base::Context::Background());
  std::vector<std::string> out;
  for (const auto& i : testing::CollectListing(*l, &err)) out.push_back(i.Path + "=" + std::to_string(i.Size));
  EXPECT_FALSE(err.has_value()) << err->message();
  return out;
}

class ParquetDB : public ::testing::Test {
 protected:
  std::unique_ptr<ParquetDatabaseSource> Source(const std::string& driver, const std::string& conn,
                                                std::vector<std::string> tables = {}) {
    auto s = NewParquetDatabaseSource(driver, conn, 2, std::move(tables), "snappy", "", 0,
                                      std::make_shared<testing::MemoryLogger>());
    auto opts = testing::OfflineEngineOptions((tmp_ / "ext").string());
    s->SetEngineOpener([opts] { return OpenDuckDBEngine(opts); });
    s->SetSpillRoots((tmp_ / "duckdb").string(), tmp_.str());
    return s;
  }
  orvane::testing::TempDir tmp_;
};

// The SQLite file is built and closed first, so the source opens a finished database of its own.
TEST_F(ParquetDB, SQLiteTablesExportWithTheirValues) {
  std::string file = (tmp_ / "shop.db").string();
  auto ctx = base::Context::Background();
  {
    auto db = sql::DB::Open(ctx, "sqlite3", file);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // AUTOINCREMENT makes SQLite add its sqlite_sequence table, which the listing must leave out.
    // The rows cover text with a comma and quotes, an all-NULL row, non-ASCII text, an empty blob
    // and a DATETIME column holding text that is no date. The table with a doubled quote in its
    // name checks quoting.
    for (const char* stmt : {
             "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, score REAL, joined DATETIME, "
             "avatar BLOB, note)",
             "INSERT INTO users (name, score, joined, avatar, note) VALUES ('Ann, \"the\" first', 1.5, "
             "'2024-01-31 12:30:00', x'00ff', 7), (NULL, NULL, NULL, NULL, NULL), ('Zoë', -2.25, "
             "'not a date', x'', 'text')",
             "CREATE TABLE sqliteusers (id INTEGER)", "INSERT INTO sqliteusers VALUES (1), (2), (3)",
             "CREATE TABLE \"we\"\"ird\" (x TEXT)", "INSERT INTO \"we\"\"ird\" VALUES ('q')"}) {
      ASSERT_TRUE(db->Exec(ctx, stmt)) << stmt;
    }
    ASSERT_TRUE(db->Close());
  }
  auto source = Source("sqlite3", file);
  // Connect must succeed before the source can list or read anything.
  ASSERT_TRUE(source->Connect(ctx));
  // The engine's own sqlite_sequence is left out; a user table named like it is not.
  EXPECT_THAT(Listed(*source), UnorderedElementsAre("users.parquet=300", "sqliteusers.parquet=300", "we\"ird.parquet=100"));

  // Rows come back sorted by id, so row 1 is the all-NULL row.
  auto users = Export(*source, "users.parquet", tmp_ / "users.out", "id");
  EXPECT_EQ(users.columns, (std::vector<std::string>{"id", "name", "score", "joined", "avatar", "note"}));
  // INTEGER becomes BIGINT, TEXT VARCHAR, REAL DOUBLE and BLOB BLOB. DATETIME and the untyped note
  // become VARCHAR, since their values here are text or mixed.
  EXPECT_EQ(users.types, (std::vector<std::string>{"BIGINT", "VARCHAR", "DOUBLE", "VARCHAR", "BLOB", "VARCHAR"}));
  ASSERT_EQ(users.rows.size(), 3u);
  // The DATETIME text is written as ISO 8601 with a Z suffix, and the integer 7 in note becomes
  // the text "7". The blob x'00ff' keeps both its bytes, the zero byte included.
  EXPECT_EQ(users.rows[0], (std::vector<duck::Value>{duck::Value{std::int64_t{1}},
                                                     duck::Value{std::string("Ann, \"the\" first")},
                                                     duck::Value{1.5}, duck::Value{std::string("2024-01-31T12:30:00Z")},
                                                     duck::Value{duck::Blob{std::string("\0\xff", 2)}},
                                                     duck::Value{std::string("7")}}));
  // Every column but id is a real null, not an empty string or zero.
  EXPECT_EQ(users.rows[1], (std::vector<duck::Value>{duck::Value{std::int64_t{2}}, duck::Value{}, duck::Value{},
                                                     duck::Value{}, duck::Value{}, duck::Value{}}));
  EXPECT_EQ(users.rows[2][1], duck::Value{std::string("Zoë")});
  // A DATETIME value that does not parse is kept as its text, not refused.
  EXPECT_EQ(users.rows[2][3], duck::Value{std::string("not a date")});

  // The item name holds the table's real name with one quote, so the source must quote it again to
  // query the table.
  auto weird = Export(*source, "we\"ird.parquet", tmp_ / "weird.out", "x");
  EXPECT_EQ(weird.rows, (std::vector<std::vector<duck::Value>>{{duck::Value{std::string("q")}}}));
  // A user table whose name starts like the engine's own sqlite_sequence is still exported.
  EXPECT_EQ(Export(*source, "sqliteusers.parquet", tmp_ / "su.out", "id").rows.size(), 3u);
  ASSERT_TRUE(source->Close());
}

TEST_F(ParquetDB, AMissingSQLiteFileIsAnErrorAndIsNotCreated) {
  std::string file = (tmp_ / "typo.db").string();
  // The path points at a file that was never made.
  auto source = Source("sqlite3", file);
  auto st = source->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("failed to connect to source database: "));
  // A failed Connect must leave no new, empty database file at the path.
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Gives each test its own database on the shared MySQL-compatible server, plus a connection to it.
// TearDown drops that database.
class ParquetMariaDB : public ParquetDB {
 protected:
  void SetUp() override {
    // Needs the server from the test environment. The macro supplies my with its user, password,
    // host, port and database.
    ORVANE_REQUIRE_DB_SERVER(my, MYSQL);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    my_ = my;
    // Joins up to 24 characters of the test name with the process id, so different tests and
    // parallel runs never share a database.
    db_name_ = "orvane_pq_" + std::string(info->name()).substr(0, 24) + "_" + std::to_string(::getpid());
    // The DSN takes the driver's user:password@tcp(host:port)/database form. admin_ stays on the
    // server's own database so it can create the test database and later drop it.
    auto base_dsn = my.user + ":" + my.password + "@tcp(" + my.host + ":" + my.port + ")/";
    auto admin = sql::DB::Open(base::Context::Background(), "mysql", base_dsn + my.database);
    ASSERT_TRUE(admin.has_value()) << admin.error().message();
    admin_ = std::move(*admin);
    ASSERT_TRUE(admin_.Exec(base::Context::Background(), "CREATE DATABASE `" + db_name_ + "`"));
    // parseTime makes time columns arrive as times, not text, and loc=Local reads them in the
    // process zone. The test without parseTime strips this query.
    dsn_ = base_dsn + db_name_ + "?parseTime=true&loc=Local";
    auto db = sql::DB::Open(base::Context::Background(), "mysql", dsn_);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }
  // Runs even after a failed assertion. db_ closes before its database is dropped, and cleanup
  // errors are ignored so cleanup never fails a test.
  void TearDown() override {
    if (db_.IsOpen()) (void)db_.Close();
    if (admin_.IsOpen()) {
      (void)admin_.Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + db_name_ + "`");
      (void)admin_.Close();
    }
  }
  // A connection of the server's administrator, for grants and settings.
  sql::DB Admin() {
    // Opens a fresh connection on each call instead of handing out admin_, so the caller owns it.
    // On failure it returns a default DB after the expectation records the error.
    auto a = sql::DB::Open(base::Context::Background(), "mysql",
                           my_.user + ":" + my_.password + "@tcp(" + my_.host + ":" + my_.port + ")/" + my_.database);
    EXPECT_TRUE(a.has_value()) << a.error().message();
    return a ? std::move(*a) : sql::DB();
  }
  // The server's settings, kept for tests that build their own connection texts.
  orvane::testing::DBTestServer my_;
  std::string db_name_, dsn_;
  // admin_ sits on the server's own database, and db_ on this test's database.
  sql::DB admin_, db_;
};

// A user of the server for one test, dropped at the end of the scope.
struct ScopedUser {
  // The connection that drops the account, which must outlive this object.
  sql::DB& admin;
  // The full account text, quoted user and host, put into the DROP statement as it is.
  std::string name;
  // The destructor also runs when an ASSERT leaves the test early, so the account is dropped on
  // every path.
  ~ScopedUser() {
    (void)admin.Exec(base::Context::Background(), "DROP USER IF EXISTS " + name);
  }
};

TEST_F(ParquetMariaDB, TablesExportWithTheirTypesAndValues) {
  auto ctx = base::Context::Background();
  // Covers unsigned, decimal, date and time types, binary, TINYINT(1), both floats and the lowest
  // BIGINT. It adds a row of NULLs, a table name holding a backquote and a table with no rows.
  for (const char* stmt : {
           "CREATE TABLE orders (id INT UNSIGNED NOT NULL, name VARCHAR(50), price DECIMAL(10,2), created DATETIME, "
           "day DATE, t TIME, data VARBINARY(10), flag TINYINT(1), f FLOAT, d DOUBLE, big BIGINT)",
           "INSERT INTO orders VALUES (1, 'Ann, \"the\" first', 19.99, '2024-01-31 12:30:00', '2024-02-29', "
           "'838:59:59', x'00ff', 1, 1.5, 0.1, -9223372036854775808), (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
           "NULL, NULL, NULL), (3, 'Zoë', -0.5, '1999-12-31 23:59:59', '1970-01-01', '00:00:01', '', 0, -2, 1e300, 7)",
           "CREATE TABLE `we``ird` (x INT)", "INSERT INTO `we``ird` VALUES (5)", "CREATE TABLE empty (x INT)"}) {
    ASSERT_TRUE(db_.Exec(ctx, stmt)) << stmt;
  }
  auto source = Source("mysql", dsn_);
  ASSERT_TRUE(source->Connect(ctx));
  // An empty table is still listed, with size 0.
  EXPECT_THAT(Listed(*source), UnorderedElementsAre("orders.parquet=300", "we`ird.parquet=100", "empty.parquet=0"));

  auto orders = Export(*source, "orders.parquet", tmp_ / "orders.out", "id");
  // INT UNSIGNED widens to UBIGINT. TIME becomes VARCHAR and keeps '838:59:59', a value past 24
  // hours. TINYINT(1) stays an integer, not a boolean.
  EXPECT_EQ(orders.types, (std::vector<std::string>{"UBIGINT", "VARCHAR", "DECIMAL(10,2)", "TIMESTAMP", "DATE",
                                                    "VARCHAR", "BLOB", "BIGINT", "FLOAT", "DOUBLE", "BIGINT"}));
  ASSERT_EQ(orders.rows.size(), 3u);
  // The DATETIME 2024-01-31 12:30:00 arrives as 1706704200000000 microseconds, which is that wall
  // time counted as UTC, with no zone flag. Date{19782} counts days from 1970-01-01 to 2024-02-29.
  // The DECIMAL keeps its exact digits.
  EXPECT_EQ(orders.rows[0],
            (std::vector<duck::Value>{duck::Value{std::uint64_t{1}}, duck::Value{std::string("Ann, \"the\" first")},
                                      duck::Value{duck::Numeric{"19.99"}},
                                      duck::Value{duck::Timestamp{1706704200000000, false}},
                                      duck::Value{duck::Date{19782}}, duck::Value{std::string("838:59:59")},
                                      duck::Value{duck::Blob{std::string("\0\xff", 2)}},
                                      duck::Value{std::int64_t{1}}, duck::Value{1.5f}, duck::Value{0.1},
                                      duck::Value{std::numeric_limits<std::int64_t>::min()}}));
  // Starts at 1 to skip id, which holds 2 in this row.
  for (std::size_t i = 1; i < orders.rows[1].size(); ++i) EXPECT_TRUE(duck::IsNull(orders.rows[1][i])) << i;
  EXPECT_EQ(orders.rows[2][1], duck::Value{std::string("Zoë")});
  // 946684799000000 is 1999-12-31 23:59:59 counted as UTC, in microseconds.
  EXPECT_EQ(orders.rows[2][3], duck::Value{(duck::Timestamp{946684799000000, false})});
  // 1e300 passes through DOUBLE unchanged.
  EXPECT_EQ(orders.rows[2][9], duck::Value{1e300});

  // The item name holds one backquote, as the table's real name does.
  auto weird = Export(*source, "we`ird.parquet", tmp_ / "weird.out", "x");
  EXPECT_EQ(weird.rows, (std::vector<std::vector<duck::Value>>{{duck::Value{std::int64_t{5}}}}));
  // A table with no rows still gives a file with its column names.
  auto empty = Export(*source, "empty.parquet", tmp_ / "empty.out", "x");
  EXPECT_EQ(empty.columns, std::vector<std::string>{"x"});
  EXPECT_TRUE(empty.rows.empty());
  ASSERT_TRUE(source->Close());
}

TEST_F(ParquetMariaDB, ManyBatchesAndConfiguredTables) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db_.Exec(ctx, "CREATE TABLE nums (n INT, label VARCHAR(20))"));
  ASSERT_TRUE(db_.Exec(ctx, "CREATE TABLE other (x INT)"));
  // seq_1_to_5000 is a MariaDB sequence table, so n runs from 1 to 5000 with a label for each.
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO nums SELECT seq, CONCAT('label ', seq) FROM seq_1_to_5000"));
  // The list names only nums, so other must not be listed.
  auto source = Source("mysql", dsn_, {"nums"});  // a batch size of 2: 2,500 appends
  ASSERT_TRUE(source->Connect(ctx));
  // 5000 rows list as 500000, at 100 per row as everywhere in these tests.
  EXPECT_THAT(Listed(*source), ElementsAre("nums.parquet=500000"));
  auto nums = Export(*source, "nums.parquet", tmp_ / "nums.out", "n");
  ASSERT_EQ(nums.rows.size(), 5000u);
  // The last row sorted by n is 5000, so every one of the 2,500 batches reached the file.
  EXPECT_EQ(nums.rows[4999], (std::vector<duck::Value>{duck::Value{std::int64_t{5000}},
                                                       duck::Value{std::string("label 5000")}}));

  // Reading needs no listing first. A table that does not exist fails at the structure query, and
  // the message names the table.
  auto missing = source->ReadFile(ctx, "gone.parquet");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("failed to query table structure: "));
  EXPECT_THAT(missing.error().message(), HasSubstr("gone"));
}

// Names that hold "." are listed so that the export finds that very table.
TEST_F(ParquetMariaDB, NamesHoldingDotsAreListedAndExported) {
  auto ctx = base::Context::Background();
  // The database's own name holds a dot. It is made through admin_, since db_ is tied to the test
  // database.
  const std::string dotted = db_name_ + ".d";
  ASSERT_TRUE(admin_.Exec(ctx, "CREATE DATABASE `" + dotted + "`"));
  // A local guard drops the dotted database when the test leaves this scope, also after a failed
  // assertion.
  struct Drop {
    sql::DB& db;
    std::string name;
    ~Drop() { (void)db.Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + name + "`"); }
  } drop{admin_, dotted};
  ASSERT_TRUE(admin_.Exec(ctx, "CREATE TABLE `" + dotted + "`.`a.b` (v INT)"));
  ASSERT_TRUE(admin_.Exec(ctx, "INSERT INTO `" + dotted + "`.`a.b` VALUES (1), (2)"));
  std::string dsn = dsn_;
  // Finds the slash before db_name_ in the DSN, steps past it to the start of the name, and swaps
  // those db_name_.size() characters for dotted.
  dsn.replace(dsn.find("/" + db_name_) + 1, db_name_.size(), dotted);
  auto source = Source("mysql", dsn);
  ASSERT_TRUE(source->Connect(ctx));
  // The item carries the dotted database quoted, then the table, so the export can tell database
  // from table. The dot inside the table name stays bare.
  const std::string item = "\"" + dotted + "\".a.b.parquet";
  EXPECT_THAT(Listed(*source), ElementsAre(item + "=200"));
  auto got = Export(*source, item, tmp_ / "ab.out", "v");
  EXPECT_EQ(got.rows, (std::vector<std::vector<duck::Value>>{{duck::Value{std::int64_t{1}}},
                                                             {duck::Value{std::int64_t{2}}}}));
  ASSERT_TRUE(source->Close());
}

TEST_F(ParquetDB, SQLiteTableNamesHoldingDotsAreListedAndExported) {
  auto ctx = base::Context::Background();
  std::string file = (tmp_ / "dots.db").string();
  {
    auto db = sql::DB::Open(ctx, "sqlite3", file);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    // One Exec runs both the CREATE and the INSERT.
    ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE \"a.b\" (v TEXT); INSERT INTO \"a.b\" VALUES ('dot')"));
    ASSERT_TRUE(db->Close());
  }
  auto lite = Source("sqlite3", file);
  ASSERT_TRUE(lite->Connect(ctx));
  // The schema main is written before a table name that holds a dot, while dotless SQLite names
  // list bare.
  EXPECT_THAT(Listed(*lite), ElementsAre("main.a.b.parquet=100"));
  auto row = Export(*lite, "main.a.b.parquet", tmp_ / "lite.out", "v");
  EXPECT_EQ(row.rows, (std::vector<std::vector<duck::Value>>{{duck::Value{std::string("dot")}}}));
  ASSERT_TRUE(lite->Close());
}

// Each value as the CSV export writes it: FLOAT exact as a 32-bit float,
// INVISIBLE columns in table order, a TIMESTAMP as its instant (two of them
// an hour apart are the same wall time in a zone leaving daylight saving), a
// DATETIME as its stored wall time, GEOMETRY as the server's bytes; zero
// dates, which no Parquet date holds, are null and counted in the log. Read
// back by the engine and by hyparquet.
TEST_F(ParquetMariaDB, EveryValueKeepsWhatTheCSVExportWrites) {
  auto ctx = base::Context::Background();
  // The process and the server are put in different zones for the test's life. An export that read
  // TIMESTAMP or DATETIME through either zone would shift the values.
  orvane::testing::ProcessZone zone("America/St_Johns");
  orvane::testing::MySQLServerZone server(Admin(), "+13:00");
  // A pool of its own, separate from db_, so the sql_mode change below stays out of other
  // connections.
  auto opened = sql::DB::Open(ctx, "mysql", dsn_);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  sql::DB one = std::move(*opened);
  one.SetMaxOpenConns(1);  // one session, whose sql_mode holds for the insert
  // Row 1 holds ordinary values. Row 2 has zero dates in dt and d, and row 3 has dates with a zero
  // day or month. The two ts instants are an hour apart.
  for (const char* stmt : {
           "CREATE TABLE vals (id INT, f FLOAT, secret INT INVISIBLE, ts TIMESTAMP(6) NULL, dt DATETIME(6), d DATE, "
           "g GEOMETRY, note VARCHAR(10))",
           "SET SESSION sql_mode = ''",  // which lets zero dates in
           "INSERT INTO vals (id, f, secret, ts, dt, d, g, note) VALUES "
           "(1, 16777216, 42, FROM_UNIXTIME(1730604600), '2024-11-03 01:30:00.25', '2024-02-29', "
           "ST_GeomFromText('POINT(1 2)'), 'a'), "
           "(2, 123456.7890625, NULL, FROM_UNIXTIME(1730608200), '0000-00-00 00:00:00', '0000-00-00', NULL, NULL), "
           "(3, 0.1234567016, -1, NULL, '2024-02-00 10:00:00', '2024-00-15', "
           "ST_GeomFromText('LINESTRING(0 0, 1 1)'), '')"}) {
    ASSERT_TRUE(one.Exec(ctx, stmt)) << stmt;
  }
  std::vector<std::string> geometry;
  {
    // Fetches the server's own geometry bytes as hex through admin_, which is why the table name
    // carries the database. A NULL geometry becomes an empty string.
    auto rows = admin_.Query(ctx, "SELECT LOWER(HEX(g)) FROM `" + db_name_ + "`.vals ORDER BY id");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    while (rows->Next()) {
      std::optional<std::string> hex;
      ASSERT_TRUE(rows->Scan(hex));
      geometry.push_back(hex.value_or(""));
    }
  }
  auto logger = std::make_shared<testing::MemoryLogger>();
  // Built directly, not through Source, so the test keeps the logger and can check its lines.
  auto source = NewParquetDatabaseSource("mysql", dsn_, 2, {}, "snappy", "", 0, logger);
  auto opts = testing::OfflineEngineOptions((tmp_ / "ext").string());
  source->SetEngineOpener([opts] { return OpenDuckDBEngine(opts); });
  source->SetSpillRoots((tmp_ / "duckdb").string(), tmp_.str());
  ASSERT_TRUE(source->Connect(ctx));

  auto r = source->ReadFile(ctx, "vals.parquet");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Here the stream closes after the read-back, and its row count is not checked.
  auto got = testing::ReadBack(**r, tmp_ / "vals.parquet", "id");
  ASSERT_TRUE((*r)->Close());
  EXPECT_EQ(got.columns, (std::vector<std::string>{"id", "f", "secret", "ts", "dt", "d", "g", "note"}));
  // The TIMESTAMP ts becomes a zoned timestamp and the DATETIME dt an unzoned one. The invisible
  // secret column stays in its table position.
  EXPECT_EQ(got.types, (std::vector<std::string>{"BIGINT", "FLOAT", "BIGINT", "TIMESTAMP WITH TIME ZONE", "TIMESTAMP",
                                                 "DATE", "BLOB", "VARCHAR"}));
  ASSERT_EQ(got.rows.size(), 3u);
  // There are four zero dates: row 2's dt and d, and in row 3 a dt with day 00 and a d with month
  // 00.
  EXPECT_THAT(logger->Lines(), Contains("[INFO] Table vals: 4 zero dates (a zero month or day) written as null"));

  // Turns the server's lowercase hex back into bytes, two digits per byte. An odd last digit is
  // dropped.
  auto from_hex = [](const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  // id, f, secret, ts, dt, d, g, note
  EXPECT_EQ(got.rows[0], (std::vector<duck::Value>{
                             duck::Value{std::int64_t{1}}, duck::Value{16777216.0f}, duck::Value{std::int64_t{42}},
                             duck::Value{duck::Timestamp{1730604600000000, true}},
                             duck::Value{duck::Timestamp{1730597400250000, false}}, duck::Value{duck::Date{19782}},
                             duck::Value{duck::Blob{from_hex(geometry[0])}}, duck::Value{std::string("a")}}));
  // 123456.7890625 is exact in a float, so nothing is rounded. The NULL secret, both zero dates,
  // the NULL geometry and the NULL note all come back null.
  EXPECT_EQ(got.rows[1], (std::vector<duck::Value>{
                             duck::Value{std::int64_t{2}}, duck::Value{123456.7890625f}, duck::Value{},
                             duck::Value{duck::Timestamp{1730608200000000, true}}, duck::Value{}, duck::Value{},
                             duck::Value{}, duck::Value{}}));
  // Row 3's dates with a zero day or month are null, and its empty note stays an empty string, not
  // null.
  EXPECT_EQ(got.rows[2], (std::vector<duck::Value>{
                             duck::Value{std::int64_t{3}}, duck::Value{0.1234567016f}, duck::Value{std::int64_t{-1}},
                             duck::Value{}, duck::Value{}, duck::Value{}, duck::Value{duck::Blob{from_hex(geometry[2])}},
                             duck::Value{std::string("")}}));

  // hyparquet reads the file without the engine, so the file's own physical and logical types are
  // checked apart from it.
  auto independent = testing::ReadWithHyparquet(tmp_ / "vals.parquet");
  ASSERT_EQ(independent.error, "");
  ASSERT_EQ(independent.columns.size(), 8u);
  EXPECT_EQ(independent.columns[1].physical, "FLOAT");
  // ts is stored as a UTC-adjusted timestamp and dt as a local one, matching the engine's zoned
  // and unzoned types.
  EXPECT_EQ(independent.columns[3].logical, "TIMESTAMP(MICROS,UTC)");
  EXPECT_EQ(independent.columns[4].logical, "TIMESTAMP(MICROS,local)");
  std::map<std::string, std::vector<std::optional<std::string>>> by_id;
  // Each hyparquet value is text with a kind prefix (n:, ts:, d:, x:, s:), so rows are keyed by
  // their id text.
  for (const auto& row : independent.rows) by_id[row[0].value_or("")] = row;
  using Texts = std::vector<std::optional<std::string>>;
  // The instant from 1730604600 reads as 03:30 UTC, while dt keeps its stored wall time
  // 01:30:00.25.
  EXPECT_EQ(by_id["n:1"], (Texts{"n:1", "n:16777216", "n:42", "ts:2024-11-03T03:30:00.000000",
                                 "ts:2024-11-03T01:30:00.250000", "d:2024-02-29", "x:" + geometry[0], "s:a"}));
  // The second instant, an hour later, reads as 04:30, so the two stay distinct.
  EXPECT_EQ(by_id["n:2"], (Texts{"n:2", "n:123456.7890625", std::nullopt, "ts:2024-11-03T04:30:00.000000",
                                 std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // The float read as a double shows its exact 32-bit value, 0.12345670163631439, not the inserted
  // 0.1234567016.
  EXPECT_EQ(by_id["n:3"], (Texts{"n:3", "n:0.12345670163631439", "n:-1", std::nullopt, std::nullopt, std::nullopt,
                                 "x:" + geometry[2], "s:"}));
  ASSERT_TRUE(source->Close());
  (void)one.Close();
}

// A user who may read only some columns (the catalog then lists only those)
// gets the server's refusal for the table, not a file that lacks the others.
TEST_F(ParquetMariaDB, ATableWithColumnsTheUserMayNotReadFails) {
  auto ctx = base::Context::Background();
  // hidden is INVISIBLE, so it is left out of the column grant below and the user cannot read it.
  ASSERT_TRUE(db_.Exec(ctx, "CREATE TABLE partly (id INT, salary INT, hidden INT INVISIBLE)"));
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO partly (id, salary, hidden) VALUES (1, 100, 7)"));
  ASSERT_TRUE(db_.Exec(ctx, "CREATE TABLE whole (id INT)"));
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO whole VALUES (1)"));
  const std::string user = "orvane_pq_ro_" + std::to_string(::getpid());
  // The account text quotes user and host. CREATE, GRANT and the ScopedUser drop all use it.
  const std::string account = "'" + user + "'@'127.0.0.1'";
  // Declared before CREATE USER, so the drop runs even if a later step fails.
  ScopedUser drop{admin_, account};
  ASSERT_TRUE(admin_.Exec(ctx, "CREATE USER " + account + " IDENTIFIED BY 'ro-pw'"));
  // Every visible column, but not the invisible one.
  ASSERT_TRUE(admin_.Exec(ctx, "GRANT SELECT (id, salary) ON `" + db_name_ + "`.partly TO " + account));
  ASSERT_TRUE(admin_.Exec(ctx, "GRANT SELECT ON `" + db_name_ + "`.whole TO " + account));

  // Connects as the restricted user with no query string, so parseTime is off here.
  auto source = Source("mysql", user + ":ro-pw@tcp(" + my_.host + ":" + my_.port + ")/" + db_name_);
  ASSERT_TRUE(source->Connect(ctx));
  auto denied = source->ReadFile(ctx, "partly.parquet");
  ASSERT_FALSE(denied.has_value());
  // The refusal comes from the structure query with the server's error code, instead of a file
  // holding only id and salary.
  EXPECT_THAT(denied.error().message(), StartsWith("failed to query table structure: Error 1142 (42000): SELECT "
                                                   "command denied to user"));
  // After the refusal, the same source still exports a table the user may read in full.
  auto whole = Export(*source, "whole.parquet", tmp_ / "whole.out", "id");
  EXPECT_EQ(whole.rows, (std::vector<std::vector<duck::Value>>{{duck::Value{std::int64_t{1}}}}));
  ASSERT_TRUE(source->Close());
}

// The record's fields reach the server as they are: no character of one
// (":" in the user, "%" or "?" in the database, "@" in the password) changes
// another, as a connection text joined from them would.
TEST_F(ParquetMariaDB, RecordFieldsReachTheServerAsTheyAre) {
  auto ctx = base::Context::Background();
  const std::string pid = std::to_string(::getpid());
  // The cases put characters that split a connection text into each field: ':' in a user, '%' and
  // '?' in databases, and '@', ':', '/', '?', '#', '&' and '=' in a password.
  struct Case {
    std::string user, password, database;
  } cases[] = {
      {"u:x" + pid, "pw", "sales%2024_" + pid},
      {"etl" + pid, "p@ss:w/rd?#&x=1", "d?x=1_" + pid},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user + " " + tc.database);
    // user holds the database name quoted as a MySQL identifier. Every statement that names the
    // database uses it.
    auto user = sql::QuoteIdentifier("mysql", tc.database);
    ASSERT_TRUE(user.has_value());
    const std::string account = "'" + tc.user + "'@'127.0.0.1'";
    ScopedUser drop{admin_, account};
    struct DropDB {
      sql::DB& db;
      std::string name;
      ~DropDB() { (void)db.Exec(base::Context::Background(), "DROP DATABASE IF EXISTS " + name); }
    } drop_db{admin_, *user};
    ASSERT_TRUE(admin_.Exec(ctx, "CREATE DATABASE " + *user));
    ASSERT_TRUE(admin_.Exec(ctx, "CREATE TABLE " + *user + ".t (v INT)"));
    ASSERT_TRUE(admin_.Exec(ctx, "INSERT INTO " + *user + ".t VALUES (5)"));
    // The password goes between single quotes as it is. None of the cases holds a quote.
    ASSERT_TRUE(admin_.Exec(ctx, "CREATE USER " + account + " IDENTIFIED BY '" + tc.password + "'"));
    ASSERT_TRUE(admin_.Exec(ctx, "GRANT SELECT ON " + *user + ".* TO " + account));

    // Builds the source from a record's separate fields through the executor's factory, not from a
    // joined connection text.
    core::DataSourceConfig rec;
    rec.SourceType = std::string(core::kDataSourceMySQL);
    rec.Host = my_.host;
    rec.Port = std::stoi(my_.port);
    rec.Username = tc.user;
    rec.Password = tc.password;
    rec.Database = tc.database;
    rec.ExportFormat = "parquet";
    // CreateSource must yield the Parquet database source for a MySQL record with export format
    // parquet. The cast checks that.
    auto made = executor::CreateSource(rec);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    auto* source = dynamic_cast<ParquetDatabaseSource*>(made->get());
    ASSERT_NE(source, nullptr);
    auto opts = testing::OfflineEngineOptions((tmp_ / "ext").string());
    source->SetEngineOpener([opts] { return OpenDuckDBEngine(opts); });
    source->SetSpillRoots((tmp_ / "duckdb").string(), tmp_.str());
    // A successful connect, listing and export as this user in this database show that each field
    // reached the server unchanged.
    auto st = source->Connect(ctx);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_THAT(Listed(*source), ElementsAre("t.parquet=100"));
    auto got = Export(*source, "t.parquet", tmp_ / "t.out", "v");
    EXPECT_EQ(got.rows, (std::vector<std::vector<duck::Value>>{{duck::Value{std::int64_t{5}}}}));
    ASSERT_TRUE(source->Close());
  }
}

// A connection text without parseTime still gives TIMESTAMP instants, not
// the server's wall-clock text of its own zone (which, in a zone with
// daylight saving, is one text for the two instants of a fall-back hour).
TEST_F(ParquetMariaDB, ATextWithoutParseTimeStillReadsInstants) {
  auto ctx = base::Context::Background();
  // With the process in UTC and the server at +13:00, a time read as the server's wall-clock text
  // would be 13 hours off the instant.
  orvane::testing::ProcessZone zone("UTC");
  orvane::testing::MySQLServerZone server(Admin(), "+13:00");
  ASSERT_TRUE(db_.Exec(ctx, "CREATE TABLE ev (id INT, ts TIMESTAMP NULL)"));
  // Two instants an hour apart, given as Unix seconds.
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO ev VALUES (1, FROM_UNIXTIME(1730604600)), (2, FROM_UNIXTIME(1730608200))"));
  // Keeps the DSN up to its '?', which drops parseTime and loc.
  std::string dsn = dsn_.substr(0, dsn_.find('?'));
  auto source = Source("mysql", dsn);
  ASSERT_TRUE(source->Connect(ctx));
  auto got = Export(*source, "ev.parquet", tmp_ / "ev.out", "id");
  ASSERT_EQ(got.rows.size(), 2u);
  // Both come back as zoned instants equal to the inserted Unix times, in microseconds.
  EXPECT_EQ(got.rows[0][1], duck::Value{(duck::Timestamp{1730604600000000, true})});
  EXPECT_EQ(got.rows[1][1], duck::Value{(duck::Timestamp{1730608200000000, true})});
  ASSERT_TRUE(source->Close());
}

// SQLite keeps any value in any column. When the engine cannot read the file
// itself, each column takes the one type that holds all its values exactly,
// else the text the CSV export writes for each (bytes where it holds binary
// values): nothing is rounded, cut or refused.
TEST_F(ParquetDB, SQLiteValuesThatFitNoDeclaredTypeAreKept) {
  auto ctx = base::Context::Background();
  std::string file = (tmp_ / "odd.db").string();
  struct Case {
    std::string column, declared, first, second;  // SQL literals
    std::string type;                             // the engine column it becomes
    duck::Value want_first, want_second;
  } cases[] = {
      {"ints", "INTEGER", "1", "2", "BIGINT", duck::Value{std::int64_t{1}}, duck::Value{std::int64_t{2}}},
      {"real_in_int", "INTEGER", "3", "3.5", "DOUBLE", duck::Value{3.0}, duck::Value{3.5}},
      {"huge_in_int", "INTEGER", "1e19", "5", "DOUBLE", duck::Value{1e19}, duck::Value{5.0}},
      {"wide_and_real", "INTEGER", "9007199254740993", "0.5", "VARCHAR",
       duck::Value{std::string("9007199254740993")}, duck::Value{std::string("0.500000")}},
      {"text_in_int", "INTEGER", "12", "'twelve'", "VARCHAR", duck::Value{std::string("12")},
       duck::Value{std::string("twelve")}},
      {"int_in_blob", "BLOB", "x'00ff'", "7", "BLOB", duck::Value{duck::Blob{std::string("\0\xff", 2)}},
       duck::Value{duck::Blob{std::string("7")}}},
      {"offsets", "DATETIME", "'2024-01-15T10:30:00+05:45'", "'2024-01-15 10:30:00'", "VARCHAR",
       duck::Value{std::string("2024-01-15T10:30:00+05:45")}, duck::Value{std::string("2024-01-15T10:30:00Z")}},
      {"empty", "INTEGER", "NULL", "NULL", "BIGINT", duck::Value{}, duck::Value{}},
      // SQLite takes every number but 0 as true.
      {"flag", "BOOLEAN", "-1", "0", "BOOLEAN", duck::Value{true}, duck::Value{false}},
  };
  {
    auto db = sql::DB::Open(ctx, "sqlite3", file);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    std::string create = "CREATE TABLE odd (id INTEGER", first = "1", second = "2";
    for (const auto& c : cases) {
      create += ", " + c.column + " " + c.declared;
      first += ", " + c.first;
      second += ", " + c.second;
    }
    ASSERT_TRUE(db->Exec(ctx, create + ")"));
    ASSERT_TRUE(db->Exec(ctx, "INSERT INTO odd VALUES (" + first + "), (" + second + ")"));
    ASSERT_TRUE(db->Close());
  }
  auto source = Source("sqlite3", file);
  ASSERT_TRUE(source->Connect(ctx));
  auto got = Export(*source, "odd.parquet", tmp_ / "odd.out", "id");
  ASSERT_EQ(got.rows.size(), 2u);
  ASSERT_EQ(got.types.size(), std::size(cases) + 1);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].column);
    EXPECT_EQ(got.types[i + 1], cases[i].type);
    EXPECT_EQ(got.rows[0][i + 1], cases[i].want_first);
    EXPECT_EQ(got.rows[1][i + 1], cases[i].want_second);
  }
  auto independent = testing::ReadWithHyparquet(tmp_ / "odd.out");
  ASSERT_EQ(independent.error, "");
  ASSERT_EQ(independent.rows.size(), 2u);
  const std::size_t offsets = 7;  // the file's column of times with offsets
  std::set<std::optional<std::string>> texts{independent.rows[0][offsets], independent.rows[1][offsets]};
  EXPECT_EQ(texts, (std::set<std::optional<std::string>>{"s:2024-01-15T10:30:00+05:45", "s:2024-01-15T10:30:00Z"}));
  ASSERT_TRUE(source->Close());
}

// psql's answer (its output and error text) to a statement over a libpq
// connection string, and whether it succeeded.
std::pair<bool, std::string> Psql(const std::string& conninfo, const std::string& statement) {
  // -X skips the user's startup file, and -q, -A and -t leave only bare values. ON_ERROR_STOP=1
  // makes a failed statement exit nonzero, and stderr is merged so the server's error text comes
  // back.
  std::string cmd = "psql -X -q -A -t -v ON_ERROR_STOP=1 " + base::ShellQuote(conninfo) + " -c " +
                    base::ShellQuote(statement) + " 2>&1";
  // popen runs the command through the shell, which is why both arguments pass through ShellQuote.
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {false, "cannot run psql"};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // pclose returns psql's exit status, and only 0 counts as success.
  int rc = ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {rc == 0, out};
}

// The engine's PostgreSQL extension cannot be installed here, so the
// connection string that the source attaches is tried on the real server
// with psql, another libpq client: with the source's session options, a
// table whose policy would hide a row from the reader is refused with the
// server's reason, and instants come in UTC whatever zone the reader's
// sessions default to; without them one row of two comes back, in that zone.
TEST(ParquetPostgres, TheAttachedSessionsRefuseRowSecurityAndWriteUTC) {
  // Needs the PostgreSQL server from the test environment.
  ORVANE_REQUIRE_DB_SERVER(pg, POSTGRES);
  const std::string pid = std::to_string(::getpid());
  const std::string role = "orvane_pq_rls_" + pid, table = "orvane_pq_rls_" + pid;
  // Builds a URL-form connection that ConvertPostgresConnString turns into the libpq conninfo that
  // psql takes.
  auto address = [&](const std::string& user, const std::string& password) {
    return "postgres://" + user + ":" + password + "@" + pg.host + ":" + pg.port + "/" + pg.database +
           "?sslmode=disable";
  };
  auto admin = parquet::ConvertPostgresConnString(address(pg.user, pg.password));
  ASSERT_TRUE(admin.has_value()) << admin.error().message();
  // Drops the table, then the role, as the administrator at test end. The table's policy and grant
  // refer to the role.
  struct Cleanup {
    std::string admin, role, table;
    ~Cleanup() {
      (void)Psql(admin, "DROP TABLE IF EXISTS " + table);
      (void)Psql(admin, "DROP ROLE IF EXISTS " + role);
    }
  } cleanup{*admin, role, table};
  // The role's default zone is America/Caracas. The policy shows a reader only rows it owns, so
  // the role can see one of the two rows.
  for (const std::string& stmt : {
           "CREATE ROLE " + role + " LOGIN PASSWORD 'rls-pw'",
           "ALTER ROLE " + role + " SET TimeZone = 'America/Caracas'",
           "CREATE TABLE " + table + " (owner text, v int)",
           "INSERT INTO " + table + " VALUES ('" + role + "', 1), ('someone else', 2)",
           "ALTER TABLE " + table + " ENABLE ROW LEVEL SECURITY",
           "CREATE POLICY mine ON " + table + " USING (owner = current_user)",
           "GRANT SELECT ON " + table + " TO " + role}) {
    auto [ok, out] = Psql(*admin, stmt);
    ASSERT_TRUE(ok) << stmt << ": " << out;
  }
  auto plain = parquet::ConvertPostgresConnString(address(role, "rls-pw"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  // The source's session options are appended to the reader's conninfo, as the attached connection
  // carries them.
  const std::string attached = *plain + " " + parquet::PostgresSessionOptions();
  const std::string read = "SELECT count(*) FROM " + table;
  // A year-one instant shows any zone offset clearly. Read in UTC it is 0001-01-01 00:00:00+00.
  const std::string instant = "SELECT '0001-01-01 00:00+00'::timestamptz";

  auto [refused, why] = Psql(attached, read);
  // With the options, the count fails with the policy named, instead of giving a partial answer.
  EXPECT_FALSE(refused);
  EXPECT_THAT(why, HasSubstr("query would be affected by row-level security policy for table \"" + table + "\""));
  EXPECT_EQ(Psql(attached, instant), std::make_pair(true, std::string("0001-01-01 00:00:00+00")));

  // Without them the policy silently hides the other owner's row, so the count is 1.
  EXPECT_EQ(Psql(*plain, read), std::make_pair(true, std::string("1")));
  // The Caracas offset of -04:27:44 moves the instant into the day before year one, which
  // PostgreSQL writes as 0001-12-31 BC.
  EXPECT_EQ(Psql(*plain, instant), std::make_pair(true, std::string("0001-12-31 19:32:16-04:27:44 BC")));
}

TEST_F(ParquetMariaDB, AWrongPasswordFailsConnectWithoutShowingIt) {
  std::string bad = dsn_;
  // Replaces the text between the first ':' and the first '@', the password in
  // user:password@tcp(...), with a known wrong one.
  bad.replace(bad.find(':') + 1, bad.find('@') - bad.find(':') - 1, "wrong-secret-pw");
  auto source = Source("mysql", bad);
  auto st = source->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("failed to connect to source database: "));
  // The error must not echo the password back.
  EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr("wrong-secret-pw")));
}

}  // namespace
}  // namespace orvane::sources
