// The local Parquet export for real: SQLite files made here and the shared
// MariaDB server, through the SQL access layer and the real engine (kept off
// the network), with every file read back through read_parquet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/io.h"
#include "pkg/platform/duckdb/duckdb.h"
#include "pkg/platform/sql/db.h"
#include "pkg/sources/parquet_source.h"
#include "testing/support/parquet_testing.h"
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
  // ReadFile returns the item's export stream. ReadBack drains it into out and reads the file with
  // read_parquet, ordering rows by order_by so that row indexes in the tests are stable.
  auto r = source.ReadFile(base::Context::Background(), item);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // On failure this returns empty contents, so the caller's expectations fail instead of
  // dereferencing an error.
  if (!r) return {};
  auto got = testing::ReadBack(**r, out, order_by);
  // The stream is closed only after it has been fully read.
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
    // Uses a batch size of 2 and no configured tables, so every user table is listed.
    auto s = NewParquetDatabaseSource(driver, conn, 2, std::move(tables), "snappy", "", 0,
                                      std::make_shared<testing::MemoryLogger>());
    auto opts = testing::OfflineEngineOptions((tmp_ / "ext").string());
    // Each open creates a real DuckDB engine from the offline options, with nothing fetched over
    // the network.
    s->SetEngineOpener([opts] { return OpenDuckDBEngine(opts); });
    // Spill files and exports stay under the test's temp dir and are removed with it.
    s->SetSpillRoots((tmp_ / "duckdb").string(), tmp_.str());
    return s;
  }
  orvane::testing::TempDir tmp_;
};

// The columns cover each SQLite storage class, plus one column with no declared type. The rows
// hold a quoted comma, a row of all NULLs, a non-ASCII name, an unparsable date and an empty blob.
TEST_F(ParquetDB, SQLiteTablesExportWithTheirValues) {
  std::string file = (tmp_ / "shop.db").string();
  auto ctx = base::Context::Background();
  {
    auto db = sql::DB::Open(ctx, "sqlite3", file);
    ASSERT_TRUE(db.has_value()) << db.error().message();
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
  ASSERT_TRUE(source->Connect(ctx));
  // The engine's own sqlite_sequence is left out; a user table named like it is not.
  EXPECT_THAT(Listed(*source), UnorderedElementsAre("users.parquet=300", "sqliteusers.parquet=300", "we\"ird.parquet=100"));

  // Sizes are estimates of 100 per row: users has 3 rows, so 300.
  auto users = Export(*source, "users.parquet", tmp_ / "users.out", "id");
  EXPECT_EQ(users.columns, (std::vector<std::string>{"id", "name", "score", "joined", "avatar", "note"}));
  // Declared types decide the Parquet type. INTEGER becomes BIGINT and REAL becomes DOUBLE.
  // DATETIME and the untyped column become VARCHAR, so "not a date" and the integer 7 survive as
  // text.
  EXPECT_EQ(users.types, (std::vector<std::string>{"BIGINT", "VARCHAR", "DOUBLE", "VARCHAR", "BLOB", "VARCHAR"}));
  ASSERT_EQ(users.rows.size(), 3u);
  EXPECT_EQ(users.rows[0], (std::vector<duck::Value>{duck::Value{std::int64_t{1}},
                                                     duck::Value{std::string("Ann, \"the\" first")},
                                                     duck::Value{1.5}, duck::Value{std::string("2024-01-31 12:30:00")},
                                                     duck::Value{duck::Blob{std::string("\0\xff", 2)}},
                                                     duck::Value{std::string("7")}}));
  // AUTOINCREMENT gives this row id 2; all its other columns stay NULL.
  EXPECT_EQ(users.rows[1], (std::vector<duck::Value>{duck::Value{std::int64_t{2}}, duck::Value{}, duck::Value{},
                                                     duck::Value{}, duck::Value{}, duck::Value{}}));
  EXPECT_EQ(users.rows[2][1], duck::Value{std::string("Zoë")});
  EXPECT_EQ(users.rows[2][3], duck::Value{std::string("not a date")});

  auto weird = Export(*source, "we\"ird.parquet", tmp_ / "weird.out", "x");
  EXPECT_EQ(weird.rows, (std::vector<std::vector<duck::Value>>{{duck::Value{std::string("q")}}}));
  EXPECT_EQ(Export(*source, "sqliteusers.parquet", tmp_ / "su.out", "id").rows.size(), 3u);
  ASSERT_TRUE(source->Close());
}

// A read-only open must not leave a new file at a mistyped path.
TEST_F(ParquetDB, AMissingSQLiteFileIsAnErrorAndIsNotCreated) {
  std::string file = (tmp_ / "typo.db").string();
  auto source = Source("sqlite3", file);
  auto st = source->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("failed to connect to source database: "));
  EXPECT_FALSE(std::filesystem::exists(file));
}

class ParquetMariaDB : public ParquetDB {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_DB_SERVER(my, MYSQL);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and pid keep databases from different tests and processes apart. Cutting the
    // name to 24 characters keeps the whole name within MySQL's 64-character identifier limit.
    db_name_ = "orvane_pq_" + std::string(info->name()).substr(0, 24) + "_" + std::to_string(::getpid());
    auto base_dsn = my.user + ":" + my.password + "@tcp(" + my.host + ":" + my.port + ")/";
    // The admin connection uses the server's configured database. It only creates and drops the
    // per-test database.
    auto admin = sql::DB::Open(base::Context::Background(), "mysql", base_dsn + my.database);
    ASSERT_TRUE(admin.has_value()) << admin.error().message();
    admin_ = std::move(*admin);
    ASSERT_TRUE(admin_.Exec(base::Context::Background(), "CREATE DATABASE `" + db_name_ + "`"));
    // The test's own pool points at the new database; the source later gets the same DSN.
    dsn_ = base_dsn + db_name_ + "?parseTime=true&loc=Local";
    auto db = sql::DB::Open(base::Context::Background(), "mysql", dsn_);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }
  // Runs even when a test fails. The IsOpen checks cover a SetUp that stopped before either pool
  // was opened.
  void TearDown() override {
    if (db_.IsOpen()) (void)db_.Close();
    if (admin_.IsOpen()) {
      (void)admin_.Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + db_name_ + "`");
      (void)admin_.Close();
    }
  }
  std::string db_name_, dsn_;
  sql::DB admin_, db_;
};

// Covers unsigned, decimal, temporal, binary, boolean-like and floating columns, the largest TIME,
// the smallest BIGINT, an all-NULL row, an identifier with a doubled backquote, and a table with
// no rows.
TEST_F(ParquetMariaDB, TablesExportWithTheirTypesAndValues) {
  auto ctx = base::Context::Background();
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
  // The empty table is listed with an estimate of 0 but still exports a file.
  EXPECT_THAT(Listed(*source), UnorderedElementsAre("orders.parquet=300", "we`ird.parquet=100", "empty.parquet=0"));

  auto orders = Export(*source, "orders.parquet", tmp_ / "orders.out", "id");
  // TIME becomes VARCHAR because 838:59:59 is longer than a day. TINYINT(1) stays an integer, not
  // a boolean, and INT UNSIGNED widens to UBIGINT.
  EXPECT_EQ(orders.types, (std::vector<std::string>{"UBIGINT", "VARCHAR", "DECIMAL(10,2)", "TIMESTAMP", "DATE",
                                                    "VARCHAR", "BLOB", "BIGINT", "FLOAT", "DOUBLE", "BIGINT"}));
  ASSERT_EQ(orders.rows.size(), 3u);
  // The timestamp is in microseconds: 1706704200 seconds is 2024-01-31 12:30:00 UTC. The date
  // 19782 counts days from 1970-01-01, which is 2024-02-29.
  EXPECT_EQ(orders.rows[0],
            (std::vector<duck::Value>{duck::Value{std::uint64_t{1}}, duck::Value{std::string("Ann, \"the\" first")},
                                      duck::Value{duck::Numeric{"19.99"}},
                                      duck::Value{duck::Timestamp{1706704200000000, false}},
                                      duck::Value{duck::Date{19782}}, duck::Value{std::string("838:59:59")},
                                      duck::Value{duck::Blob{std::string("\0\xff", 2)}},
                                      duck::Value{std::int64_t{1}}, duck::Value{1.5f}, duck::Value{0.1},
                                      duck::Value{std::numeric_limits<std::int64_t>::min()}}));
  // Starts at 1 because id is NOT NULL and holds 2.
  for (std::size_t i = 1; i < orders.rows[1].size(); ++i) EXPECT_TRUE(duck::IsNull(orders.rows[1][i])) << i;
  EXPECT_EQ(orders.rows[2][1], duck::Value{std::string("Zoë")});
  // 946684799 seconds is one second before 2000-01-01 00:00:00 UTC, i.e. the inserted 1999-12-31
  // 23:59:59.
  EXPECT_EQ(orders.rows[2][3], duck::Value{(duck::Timestamp{946684799000000, false})});
  EXPECT_EQ(orders.rows[2][9], duck::Value{1e300});

  auto weird = Export(*source, "we`ird.parquet", tmp_ / "weird.out", "x");
  EXPECT_EQ(weird.rows, (std::vector<std::vector<duck::Value>>{{duck::Value{std::int64_t{5}}}}));
  auto empty = Export(*source, "empty.parquet", tmp_ / "empty.out", "x");
  // An empty table still yields a file carrying its column.
  EXPECT_EQ(empty.columns, std::vector<std::string>{"x"});
  EXPECT_TRUE(empty.rows.empty());
  ASSERT_TRUE(source->Close());
}

// Only the configured table is listed, even though another table exists.
TEST_F(ParquetMariaDB, ManyBatchesAndConfiguredTables) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(db_.Exec(ctx, "CREATE TABLE nums (n INT, label VARCHAR(20))"));
  ASSERT_TRUE(db_.Exec(ctx, "CREATE TABLE other (x INT)"));
  // seq_1_to_5000 is MariaDB's sequence engine, yielding 1 through 5000.
  ASSERT_TRUE(db_.Exec(ctx, "INSERT INTO nums SELECT seq, CONCAT('label ', seq) FROM seq_1_to_5000"));
  auto source = Source("mysql", dsn_, {"nums"});  // a batch size of 2: 2,500 appends
  ASSERT_TRUE(source->Connect(ctx));
  // 5000 rows at 100 each gives an estimate of 500000.
  EXPECT_THAT(Listed(*source), ElementsAre("nums.parquet=500000"));
  auto nums = Export(*source, "nums.parquet", tmp_ / "nums.out", "n");
  ASSERT_EQ(nums.rows.size(), 5000u);
  EXPECT_EQ(nums.rows[4999], (std::vector<duck::Value>{duck::Value{std::int64_t{5000}},
                                                       duck::Value{std::string("label 5000")}}));

  // An unknown item fails when its columns are read, and the message names the table.
  auto missing = source->ReadFile(ctx, "gone.parquet");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), StartsWith("failed to query table structure: "));
  EXPECT_THAT(missing.error().message(), HasSubstr("gone"));
}

// Names that hold "." are listed so that the export finds that very table.
TEST_F(ParquetMariaDB, NamesHoldingDotsAreListedAndExported) {
  auto ctx = base::Context::Background();
  const std::string dotted = db_name_ + ".d";
  ASSERT_TRUE(admin_.Exec(ctx, "CREATE DATABASE `" + dotted + "`"));
  // Drops the dotted database on every exit, including an ASSERT return, since TearDown only drops
  // db_name_.
  struct Drop {
    sql::DB& db;
    std::string name;
    ~Drop() { (void)db.Exec(base::Context::Background(), "DROP DATABASE IF EXISTS `" + name + "`"); }
  } drop{admin_, dotted};
  ASSERT_TRUE(admin_.Exec(ctx, "CREATE TABLE `" + dotted + "`.`a.b` (v INT)"));
  ASSERT_TRUE(admin_.Exec(ctx, "INSERT INTO `" + dotted + "`.`a.b` VALUES (1), (2)"));
  std::string dsn = dsn_;
  // Swaps the database segment after "/" for the dotted name, e.g.
  // ".../orvane_pq_X_1?parseTime..." becomes ".../orvane_pq_X_1.d?parseTime...".
  dsn.replace(dsn.find("/" + db_name_) + 1, db_name_.size(), dotted);
  auto source = Source("mysql", dsn);
  ASSERT_TRUE(source->Connect(ctx));
  // A schema holding a dot is double-quoted, and the table name follows it unquoted, dots
  // included.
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
    ASSERT_TRUE(db->Exec(ctx, "CREATE TABLE \"a.b\" (v TEXT); INSERT INTO \"a.b\" VALUES ('dot')"));
    ASSERT_TRUE(db->Close());
  }
  auto lite = Source("sqlite3", file);
  ASSERT_TRUE(lite->Connect(ctx));
  // The SQLite schema main is written out because the table name holds a dot.
  EXPECT_THAT(Listed(*lite), ElementsAre("main.a.b.parquet=100"));
  auto row = Export(*lite, "main.a.b.parquet", tmp_ / "lite.out", "v");
  EXPECT_EQ(row.rows, (std::vector<std::vector<duck::Value>>{{duck::Value{std::string("dot")}}}));
  ASSERT_TRUE(lite->Close());
}

TEST_F(ParquetMariaDB, AWrongPasswordFailsConnectWithoutShowingIt) {
  std::string bad = dsn_;
  // Replaces the text between the first ':' and the '@', which in "user:pass@tcp(...)" is the
  // password.
  bad.replace(bad.find(':') + 1, bad.find('@') - bad.find(':') - 1, "wrong-secret-pw");
  auto source = Source("mysql", bad);
  auto st = source->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("failed to connect to source database: "));
  // The error must not echo the password from the DSN.
  EXPECT_THAT(st.error().message(), ::testing::Not(HasSubstr("wrong-secret-pw")));
}

}  // namespace
}  // namespace orvane::sources
