// The local export through the real engine: the temporary-table path with
// typed columns and batched appends, the files read back with read_parquet,
// clean-up on every way out, and the engine's real failures offline.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "pkg/base/io.h"
#include "pkg/platform/duckdb/duckdb.h"
#include "pkg/sources/parquet/parquet_source.h"
#include "pkg/sources/parquet/parquet_sql.h"
#include "testing/support/parquet_testing.h"
#include "testing/support/service_env.h"

namespace orvane::sources {
namespace {

namespace duck = platform::duckdb;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testing::EngineLog;
using testing::FakeSourceDB;
using testing::FakeTable;
using testing::MemoryLogger;

using testing::ReadBack;

// Points TMPDIR, where local exports make their folders, at a folder of the
// test, and puts it back afterwards.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct LocalFixture {
  orvane::testing::TempDir tmp;
  std::filesystem::path exports = tmp / "exports";
  bool made = std::filesystem::create_directories(exports);
  ScopedTmpdir tmpdir{exports};
  std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
  std::shared_ptr<MemoryLogger> logger = std::make_shared<MemoryLogger>();
  std::shared_ptr<FakeSourceDB::State> db = std::make_shared<FakeSourceDB::State>();
  std::unique_ptr<ParquetDatabaseSource> source;

  explicit LocalFixture(const std::string& driver, int batch = 100000) {
    source = NewParquetDatabaseSource(driver, driver == "sqlite3" ? (tmp / "shop.db").string() : "u:p@tcp(h:1)/shop",
                                      batch, {}, "snappy", "", 0, logger);
    source->SetEngineOpener(testing::RecordingOpener(log, testing::OfflineEngineOptions((tmp / "ext").string())));
    source->SetSourceDBOpener(testing::FakeSourceDBOpener(db));
    source->SetSpillRoots((tmp / "duckdb").string(), tmp.str());
  }
  std::vector<std::string> LeftOver() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(exports)) out.push_back(e.path().filename().string());
    return out;
  }
};

TEST(ParquetLocal, MySQLTablesGoThroughATypedTemporaryTable) {
  LocalFixture f("mysql");
  FakeTable t;
  t.columns = {{"id", "total", "placed", "note", "raw", "flag"},
               {"INT", "DECIMAL(10,2)", "DATETIME", "VARCHAR(20)", "BLOB", "MYSTERY"}};
  t.rows = {
      {duck::Value{std::int64_t{1}}, duck::Value{duck::Numeric{"19.99"}},
       duck::Value{duck::Timestamp{1706704200000000, false}}, duck::Value{std::string("first, \"quoted\"")},
       duck::Value{duck::Blob{std::string("\0\1", 2)}}, duck::Value{std::string("y")}},
      {duck::Value{std::int64_t{2}}, duck::Value{}, duck::Value{}, duck::Value{}, duck::Value{}, duck::Value{}},
  };
  f.db->tables["`orders`"] = t;
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto r = f.source->ReadFile(base::Context::Background(), "orders.parquet");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto got = ReadBack(**r, f.tmp / "out.parquet", "id");
  EXPECT_EQ(got.columns, (std::vector<std::string>{"id", "total", "placed", "note", "raw", "flag"}));
  EXPECT_EQ(got.types,
            (std::vector<std::string>{"BIGINT", "DECIMAL(10,2)", "TIMESTAMP", "VARCHAR", "BLOB", "VARCHAR"}));
  ASSERT_EQ(got.rows.size(), 2u);
  EXPECT_EQ(got.rows[0], t.rows[0]);
  EXPECT_EQ(got.rows[1], t.rows[1]);

  auto st = f.log->Statements();
  auto create = std::find_if(st.begin(), st.end(), [](auto& s) { return s.starts_with("CREATE TABLE"); });
  ASSERT_NE(create, st.end());
  EXPECT_THAT(*create, MatchesRegex("CREATE TABLE \"temp_orders_[0-9]+\" \\(\"id\" BIGINT, \"total\" DECIMAL\\(10,2\\), "
                                    "\"placed\" TIMESTAMP, \"note\" VARCHAR, \"raw\" BLOB, \"flag\" VARCHAR\\)"));
  std::string temp = create->substr(13, create->find(' ', 13) - 13);
  EXPECT_THAT(st, Contains(MatchesRegex("COPY \\(SELECT \\* FROM " + temp + "\\) TO '" + f.exports.string() +
                                        "/orvane-sync-parquet-[^/]+/orders.parquet' \\(FORMAT PARQUET, COMPRESSION "
                                        "SNAPPY\\)")));
  EXPECT_EQ(st.back(), "DROP TABLE IF EXISTS " + temp);
  EXPECT_THAT(f.db->queries, Contains("columns of orders"));
  EXPECT_THAT(f.LeftOver(), ElementsAre(StartsWith("orvane-sync-parquet-")));
  ASSERT_TRUE((*r)->Close());
  EXPECT_TRUE(f.LeftOver().empty());  // closing the stream removed its folder
}

TEST(ParquetLocal, RowsAreAppendedInBatchesOfTheBatchSize) {
  LocalFixture f("mysql");
  FakeTable t;
  t.columns = {{"id", "name"}, {"BIGINT", "TEXT"}};
  t.generated = 250000;
  f.db->tables["`big`"] = t;
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto r = f.source->ReadFile(base::Context::Background(), "big.parquet");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto flushes = f.log->Flushes();
  ASSERT_EQ(flushes.size(), 3u);
  EXPECT_EQ(flushes[0].rows, 100000u);
  EXPECT_EQ(flushes[1].rows, 100000u);
  EXPECT_EQ(flushes[2].rows, 50000u);
  EXPECT_TRUE(flushes[2].close);
  auto got = ReadBack(**r, f.tmp / "big.parquet", "id");
  ASSERT_EQ(got.rows.size(), 250000u);
  EXPECT_EQ(got.rows[249999], (std::vector<duck::Value>{duck::Value{std::int64_t{249999}},
                                                          duck::Value{std::string("row 249999")}}));
}

TEST(ParquetLocal, AnEmptyTableGivesAFileWithItsColumnsAndNoRows) {
  LocalFixture f("mysql");
  FakeTable t;
  t.columns = {{"id", "name"}, {"INT", "VARCHAR(5)"}};
  f.db->tables["`empty`"] = t;
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto r = f.source->ReadFile(base::Context::Background(), "empty.parquet");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto flushes = f.log->Flushes();
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_EQ(flushes[0].rows, 0u);
  auto got = ReadBack(**r, f.tmp / "empty.parquet");
  EXPECT_EQ(got.columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_TRUE(got.rows.empty());
}

TEST(ParquetLocal, AFailureHalfWayDropsTheTableAndTheFolder) {
  LocalFixture f("mysql", 50000);
  FakeTable t;
  t.columns = {{"id", "name"}, {"BIGINT", "TEXT"}};
  t.generated = 200000;
  t.fail_at_row = 120000;
  f.db->tables["`big`"] = t;
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto r = f.source->ReadFile(base::Context::Background(), "big.parquet");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to scan row: connection lost");
  auto st = f.log->Statements();
  EXPECT_THAT(st.back(), StartsWith("DROP TABLE IF EXISTS \"temp_big_"));
  EXPECT_THAT(st, Not(Contains(StartsWith("COPY"))));
  EXPECT_TRUE(f.LeftOver().empty());

  // The next export of this source still works.
  f.db->tables["`big`"].fail_at_row.reset();
  auto again = f.source->ReadFile(base::Context::Background(), "big.parquet");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(ReadBack(**again, f.tmp / "again.parquet").rows.size(), 200000u);
}

TEST(ParquetLocal, ValuesTheColumnRefusesFailTheExportCleanly) {
  LocalFixture f("mysql");
  FakeTable t;
  t.columns = {{"n"}, {"INT"}};
  t.rows = {{duck::Value{std::string("twelve")}}};
  f.db->tables["`t`"] = t;
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto r = f.source->ReadFile(base::Context::Background(), "t.parquet");
  ASSERT_FALSE(r.has_value());
  // The row and the column are named, with the engine's reason.
  EXPECT_THAT(r.error().message(), StartsWith("failed to insert batch: row 1, column \"n\": "));
  EXPECT_THAT(r.error().message(), HasSubstr("twelve"));
  EXPECT_TRUE(f.LeftOver().empty());
}

TEST(ParquetLocal, TableNamesNeverLeadOutsideTheTemporaryFolder) {
  LocalFixture f("mysql");
  FakeTable t;
  t.columns = {{"x"}, {"INT"}};
  t.rows = {{duck::Value{std::int64_t{7}}}};
  f.db->tables[*parquet::QuoteTable("mysql", "../../escape")] = t;
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto r = f.source->ReadFile(base::Context::Background(), "../../escape.parquet");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(f.tmp / "escape.parquet"));
  EXPECT_FALSE(std::filesystem::exists(f.exports.parent_path() / "escape.parquet"));
  EXPECT_THAT(f.log->Statements(), Contains(HasSubstr("/export.parquet' (FORMAT PARQUET")));
  EXPECT_EQ(ReadBack(**r, f.tmp / "e.parquet").rows.size(), 1u);
}

TEST(ParquetLocal, SQLiteIsAttachedOnceAndFallsBackWhenTheEngineCannot) {
  LocalFixture f("sqlite3");
  FakeTable t;
  t.columns = {{"id", "name"}, {"INTEGER", "TEXT"}};
  t.rows = {{duck::Value{std::int64_t{1}}, duck::Value{std::string("a")}}};
  f.db->tables["\"a\""] = t;
  f.db->tables["\"b\""] = t;
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  for (std::string name : {"a", "b"}) {
    auto r = f.source->ReadFile(base::Context::Background(), name + ".parquet");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(ReadBack(**r, f.tmp / (name + ".out")).rows.size(), 1u);
  }
  auto st = f.log->Statements();
  // Offline the engine has no SQLite reader: one attempt, then the rows come
  // through the source connection for every table.
  EXPECT_EQ(std::count_if(st.begin(), st.end(), [](auto& s) { return s.starts_with("ATTACH"); }), 1);
  EXPECT_THAT(st, Contains("ATTACH '" + (f.tmp / "shop.db").string() + "' AS source_db (READ_ONLY)"));
  EXPECT_EQ(std::count_if(st.begin(), st.end(), [](auto& s) { return s.starts_with("CREATE TABLE"); }), 2);
}

// Files under `dir`, however deep; none when it does not exist.
std::vector<std::string> FilesUnder(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it){}; it.increment(ec)) {
    if (!it->is_directory()) out.push_back(it->path().string());
  }
  return out;
}

// Fast means: the job fails at the install of the extension once the
// repository hangs up, with no retries of its own and nothing written.
TEST(ParquetLocal, PostgresOfflineFailsAtTheExtensionInstallFast) {
  orvane::testing::TempDir tmp;
  orvane::testing::HangUpLoopbackPort repo;
  auto logger = std::make_shared<MemoryLogger>();
  auto source = NewParquetDatabaseSource("postgres", "postgres://u:secret@127.0.0.1:1/db", 100000, {}, "snappy", "8GB",
                                         8, logger);
  source->SetEngineOpener([opts = testing::EngineOptionsWithRepository(repo.Url(), (tmp / "ext").string())] {
    return OpenDuckDBEngine(opts);
  });
  source->SetSpillRoots((tmp / "duckdb").string(), tmp.str());
  auto st = source->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("failed to connect to PostgreSQL via DuckDB: failed to install postgres "
                                               "extension: IO Error: Failed to download extension \"postgres_scanner\" "
                                               "at URL \"" + repo.Url() + "/"));
  auto requests = repo.Requests();
  EXPECT_THAT(requests, Not(IsEmpty()));
  // One attempt and the engine's own three retries (its "http_retries"); the
  // source adds none.
  EXPECT_LE(requests.size(), 4u) << ::testing::PrintToString(requests);
  EXPECT_THAT(requests, Each(HasSubstr("/postgres_scanner.duckdb_extension")));
  EXPECT_THAT(FilesUnder(tmp.path()), IsEmpty());
  EXPECT_THAT(logger->Lines(), Contains("[INFO] DuckDB settings applied successfully"));  // the real settings took
}

TEST(ParquetLocal, BucketExtensionsOfflineFailEachExportAndAreTriedAgain) {
  LocalFixture f("mysql");
  FakeTable t;
  t.columns = {{"id"}, {"INT"}};
  t.rows = {{duck::Value{std::int64_t{1}}}};
  f.db->tables["`t`"] = t;
  S3Config cfg;
  cfg.Bucket = "orvane-test";
  cfg.AccessKey = "S3RVER";
  cfg.SecretKey = "S3RVER-secret";
  cfg.Endpoint = "127.0.0.1:1";
  f.source->SetS3Config(cfg);
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  for (int i = 0; i < 2; ++i) {
    auto r = f.source->ReadFile(base::Context::Background(), "t.parquet");
    ASSERT_TRUE(r.has_value());
    std::vector<char> buf(1 << 16);
    base::Result<std::size_t> n;
    do n = (*r)->Read(buf.data(), buf.size());
    while (n && *n > 0);
    ASSERT_FALSE(n.has_value());
    EXPECT_THAT(n.error().message(), StartsWith("failed to initialize S3 extensions: failed to install httpfs "
                                                "extension: IO Error: Failed to download extension \"httpfs\""));
  }
  auto st = f.log->Statements();
  EXPECT_EQ(std::count(st.begin(), st.end(), "INSTALL httpfs"), 2);
  EXPECT_THAT(st, Not(Contains(StartsWith("CREATE OR REPLACE SECRET"))));
}

}  // namespace
}  // namespace orvane::sources
