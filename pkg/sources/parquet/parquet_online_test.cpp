// The direct PostgreSQL-to-S3 export as jobs run it, for a machine with
// network access: the engine fetches its postgres, httpfs and aws extensions
// from its own extension repository. Skipped unless ORVANE_PARQUET_ONLINE=1
// (this is the one test that leaves the machine); it uses the PostgreSQL and
// S3 test servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/platform/duckdb/duckdb.h"
#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/quote.h"
#include "pkg/sources/parquet/parquet_source.h"
#include "testing/support/parquet_testing.h"
#include "testing/support/service_env.h"

namespace orvane::sources {
namespace {

namespace duck = platform::duckdb;
namespace sql = platform::sql;

// The test S3 server speaks plain HTTP with path-style addresses; the engine
// is told so right after its endpoint is set.
class PlainHttpEngine final : public ParquetEngine {
 public:
  // Forwards every call to the wrapped engine unchanged; only Exec adds statements of its own.
  explicit PlainHttpEngine(std::unique_ptr<ParquetEngine> inner) : inner_(std::move(inner)) {}
  base::Status Exec(const base::Context& ctx, const std::string& s) override {
    auto st = inner_->Exec(ctx, s);
    // Matched by the statement's prefix, so this fires only after a successful endpoint statement;
    // a failed endpoint statement is returned untouched.
    if (st && s.starts_with("SET s3_endpoint")) {
      // The two settings run in order and the first failure ends the chain as the result, so a
      // failed SSL setting leaves the URL style unset.
      if (st = inner_->Exec(ctx, "SET s3_use_ssl=false"); st) st = inner_->Exec(ctx, "SET s3_url_style='path'");
    }
    return st;
  }
  base::Result<std::vector<std::string>> QueryStrings(const base::Context& ctx, const std::string& s) override {
    return inner_->QueryStrings(ctx, s);
  }
  base::Result<std::int64_t> QueryInt(const base::Context& ctx, const std::string& s) override {
    return inner_->QueryInt(ctx, s);
  }
  base::Result<std::unique_ptr<EngineAppender>> NewAppender(const std::string& t) override {
    return inner_->NewAppender(t);
  }
  void Interrupt() override { inner_->Interrupt(); }
  base::Status Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<ParquetEngine> inner_;
};

TEST(ParquetOnline, PostgresTableReachesTheBucketThroughTheEngine) {
  // Any value other than exactly "1", including an unset variable, skips the test.
  if (orvane::testing::ServiceEnv("ORVANE_PARQUET_ONLINE").value_or("") != "1") {
    GTEST_SKIP() << "needs network access to the engine's extension repository: set ORVANE_PARQUET_ONLINE=1";
  }
  ORVANE_REQUIRE_DB_SERVER(pg_server, POSTGRES);
  ORVANE_REQUIRE_S3_SERVER(s3);

  auto ctx = base::Context::Background();
  // The process id keeps this table and the bucket prefix apart from other runs against the same
  // servers.
  std::string table = "orvane_pq_online_" + std::to_string(::getpid());
  // The same URL is used to open PostgreSQL directly and is handed to the source, which converts
  // it for the engine's attach.
  std::string url = "postgres://" + pg_server.user + ":" + pg_server.password + "@" + pg_server.host + ":" +
                    pg_server.port + "/" + pg_server.database + "?sslmode=disable";
  auto pg = sql::DB::Open(ctx, "postgres", url);
  ASSERT_TRUE(pg.has_value()) << pg.error().message();
  ASSERT_TRUE(pg->Exec(ctx, "CREATE TABLE public." + table + " (id integer, name text, price numeric(8,2))"));
  // Armed before the insert, so the table is dropped even when a later assertion returns early.
  base::ScopeExit drop([&] { (void)pg->Exec(ctx, "DROP TABLE IF EXISTS public." + table); });
  ASSERT_TRUE(pg->Exec(ctx, "INSERT INTO public." + table + " VALUES (1, 'a', 1.50), (2, NULL, NULL), (3, 'ç', 3)"));

  orvane::testing::TempDir tmp;
  std::string host_port = s3.endpoint.substr(s3.endpoint.find("://") + 3);
  std::string prefix = "orvane-pq-online-" + std::to_string(::getpid());
  auto logger = std::make_shared<testing::MemoryLogger>();
  // With a table listed, ListTables returns it as given and never queries the catalog.
  auto source = NewParquetDatabaseSource("postgres", url, 100000, {table}, "snappy", "8GB", 8, logger);
  EngineOptions online{{{"extension_directory", (tmp / "ext").string()}}};  // the engine's own repository
  // Every engine the source opens is wrapped, so the plain-HTTP settings follow the endpoint the
  // source sets.
  source->SetEngineOpener([online]() -> base::Result<std::unique_ptr<ParquetEngine>> {
    auto e = OpenDuckDBEngine(online);
    if (!e) return base::Err(e.error());
    return std::unique_ptr<ParquetEngine>(std::make_unique<PlainHttpEngine>(std::move(*e)));
  });
  source->SetSpillRoots((tmp / "duckdb").string(), tmp.str());
  // With an S3 configuration present, ReadFile takes the direct path and the export runs on a task
  // of the source.
  source->SetS3Config(S3Config{"", s3.bucket, "us-east-1", prefix, s3.access_key, s3.secret_key, host_port});
  ASSERT_TRUE(source->Connect(ctx)) << logger->Text();
  auto r = source->ReadFile(ctx, table + ".parquet");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<char> buf(1 << 16);
  // Reads until a read returns zero bytes; any read error fails the test with the source's log
  // attached.
  for (;;) {
    auto n = (*r)->Read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value()) << n.error().message() << "\n" << logger->Text();
    if (*n == 0) break;
  }
  // Closing waits for the export task and closes the engine before the object is read back.
  ASSERT_TRUE(source->Close());

  // Read the object back from the bucket with the same extensions.
  auto db = duck::Database::Open("", {{{"extension_directory", (tmp / "ext").string()}}});
  // A second, in-memory database sharing the extension directory, so httpfs only needs LOAD: the
  // source's engine has already installed it there.
  ASSERT_TRUE(db.has_value());
  auto c = db->Connect();
  for (std::string s : {std::string("LOAD httpfs"),
                        "CREATE SECRET (TYPE S3, KEY_ID " + platform::sql::QuoteLiteral(s3.access_key) + ", SECRET " +
                            platform::sql::QuoteLiteral(s3.secret_key) + ", REGION 'us-east-1', ENDPOINT " +
                            platform::sql::QuoteLiteral(host_port) + ", USE_SSL false, URL_STYLE 'path')"}) {
    ASSERT_TRUE(c->Exec(ctx, s)) << s;
  }
  // The object sits at bucket/prefix/table.parquet, where the direct export wrote it.
  auto rows = c->Query(ctx, "SELECT count(*), sum(id), max(price)::VARCHAR FROM read_parquet('s3://" + s3.bucket + "/" +
                                prefix + "/" + table + ".parquet')");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_TRUE(rows->Next());
  // Three rows; ids 1+2+3 sum to 6; max skips the NULL price of row 2, and the numeric(8,2) column
  // keeps two decimals, giving "3.00".
  EXPECT_EQ(*rows->Row(), (std::vector<duck::Value>{duck::Value{std::int64_t{3}}, duck::Value{duck::Numeric{"6"}},
                                                    duck::Value{std::string("3.00")}}));
}

}  // namespace
}  // namespace orvane::sources
