// The Parquet source's statements, in order, through a recording engine:
// settings, the PostgreSQL attach, listing and counts, the bucket set-up with
// its masked secret, COPY URLs, failures and closing.
#include "pkg/sources/parquet/parquet_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "pkg/base/io.h"
#include "testing/support/event.h"
#include "testing/support/parquet_testing.h"
#include "testing/support/service_env.h"

namespace orvane::sources {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::EngineLog;
using testing::MemoryLogger;

// The password holds a percent-escaped "@" and a space, so the attach statement must decode it and
// double its quotes inside the engine's quoted option string; the port and the sslmode query
// parameter must also carry over into the key=value form.
constexpr const char* kPgUrl = "postgres://app:p%40ss w0rd@db.internal:6543/shop?sslmode=require";

// Each test gets its own source, recording engine and logger, with the spill roots inside a
// temporary folder so tests can check that the per-source spill folder appears and goes away.
struct Fixture {
  orvane::testing::TempDir tmp;
  std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
  std::shared_ptr<MemoryLogger> logger = std::make_shared<MemoryLogger>();
  std::unique_ptr<ParquetDatabaseSource> source;

  // An empty table list makes listing ask the attached catalog for its tables; a given list is
  // used as it stands, in its order.
  explicit Fixture(const std::string& driver = "postgres", const std::string& conn = kPgUrl,
                   std::vector<std::string> tables = {}, std::string memory = "8GB", int threads = 8) {
    source = NewParquetDatabaseSource(driver, conn, 100000, std::move(tables), "snappy", memory, threads, logger);
    // Every statement the source runs lands in `log`, whose on_exec, on_int and on_strings hooks
    // let a test fail or answer a statement; it must be set before Connect.
    source->SetEngineOpener(testing::RecordingOpener(log));
    // Connect creates its own "orvane-" folder under the preferred root; the temporary folder
    // itself is the fallback root.
    source->SetSpillRoots((tmp / "duckdb").string(), tmp.str());
  }
  // The recorded statement texts, in the order the engine received them.
  std::vector<std::string> Statements() const { return log->Statements(); }
};

using testing::Drain;

// Reads a listing to its end and stores the error it ended with, if any, in *err.
std::vector<core::FileInfo> Collect(core::Listing& l, std::optional<base::Error>* err) {
  return testing::CollectListing(l, err);
}

// Returns once ctx is cancelled.
void WaitForCancel(const base::Context& ctx) {
  // Local objects only: nothing else notifies this condition variable.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  // The predicate never holds, so Wait returns only through the context's cancellation.
  ctx.Wait(cv, lk, [] { return false; });
}

// Full settings with static keys and an endpoint, so the bucket set-up runs every step, key secret
// and endpoint included; tests clear fields to drop steps.
S3Config Bucket() {
  S3Config c;
  c.Bucket = "backups";
  c.Region = "eu-west-1";
  c.Prefix = "exports";
  c.AccessKey = "AKIAEXAMPLE";
  c.SecretKey = "wJiejBTlvKCXP/J8GAMUQ";
  c.Endpoint = "http://127.0.0.1:9000";
  return c;
}

// Out-of-range arguments take the defaults: batch 0 becomes 100000, an empty codec "snappy",
// threads -3 become 0; the memory limit stays empty. Only SetS3Config turns WritesToDestination
// on, and the constructor logs exactly one line.
TEST(ParquetSource, DefaultsAndDescription) {
  auto logger = std::make_shared<MemoryLogger>();
  auto s = NewParquetDatabaseSource("mysql", "u:p@tcp(h:1)/d", 0, {}, "", "", -3, logger);
  EXPECT_EQ(s->BatchSize(), 100000);
  EXPECT_EQ(s->Compression(), "snappy");
  EXPECT_EQ(s->Threads(), 0);
  EXPECT_EQ(s->GetType(), "Database(mysql)->Parquet");
  EXPECT_FALSE(s->WritesToDestination());
  s->SetS3Config(Bucket());
  EXPECT_TRUE(s->WritesToDestination());
  EXPECT_EQ(s->GetS3Config()->Bucket, "backups");
  EXPECT_THAT(logger->Lines(),
              ElementsAre("[INFO] Creating Parquet database source: type=mysql, compression=snappy, memory=, threads=0"));
}

// The line writer the factory hands in: a dated line per message, into its sink.
TEST(ParquetSource, SimpleLoggerWritesOneDatedLinePerMessage) {
  // A memory sink stands in for standard error, so the written lines can be read back.
  auto sink = std::make_shared<observability::MemorySink>();
  SimpleLogger log(sink);
  log.Info("Setting DuckDB threads: 8");
  log.Error("Failed to disable progress bar: nope");
  // Only the shape of the local-time stamp is checked, since its value changes from run to run.
  constexpr const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_THAT(sink->Lines(), ElementsAre(::testing::MatchesRegex(std::string(kStamp) + "\\[INFO\\] Setting DuckDB threads: 8$"),
                                         ::testing::MatchesRegex(std::string(kStamp) +
                                                                 "\\[ERROR\\] Failed to disable progress bar: nope$")));
  // The text ends in a newline, so every message closes its own line.
  EXPECT_EQ(sink->Text().back(), '\n');
}

// Connect runs the four required settings, the two optional ones, the extension install and load,
// then the read-only attach under the alias source_db; the options turn off row security and fix
// the time zone to UTC for the reads.
TEST(ParquetSource, ConnectAppliesSettingsThenAttachesPostgresReadOnly) {
  Fixture f;
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  std::string spill = f.source->SpillDirectory();
  // The spill folder is unique per source, under the preferred root.
  EXPECT_THAT(spill, StartsWith((f.tmp / "duckdb").string() + "/orvane-"));
  EXPECT_TRUE(std::filesystem::is_directory(spill));
  EXPECT_THAT(f.Statements(),
              ElementsAre("SET memory_limit='8GB'", "SET threads=8", "SET temp_directory='" + spill + "'",
                          "SET default_null_order='nulls_last'", "SET enable_progress_bar=false",
                          "SET preserve_insertion_order=false", "INSTALL postgres", "LOAD postgres",
                          "ATTACH 'dbname=shop user=app host=db.internal port=6543 password=''p@ss w0rd'' "
                          "sslmode=require options=''-c row_security=off -c TimeZone=UTC''' AS source_db (TYPE "
                          "POSTGRES, READ_ONLY)"));
  EXPECT_THAT(f.logger->Lines(),
              ElementsAre(StartsWith("[INFO] Creating Parquet database source: type=postgres, compression=snappy, "
                                     "memory=8GB, threads=8"),
                          "[INFO] Applying DuckDB performance settings...", "[INFO] Setting DuckDB memory limit: 8GB",
                          "[INFO] Setting DuckDB threads: 8", "[INFO] Setting DuckDB temp directory: " + spill,
                          "[INFO] Setting DuckDB default_null_order: nulls_last",
                          "[INFO] DuckDB settings applied successfully"));
  // Close removes the spill folder and closes the engine exactly once.
  ASSERT_TRUE(f.source->Close());
  EXPECT_FALSE(std::filesystem::exists(spill));  // each source's spill folder goes with it
  EXPECT_EQ(f.log->closes, 1);
}

// An empty memory limit and zero threads skip those two SET statements altogether.
TEST(ParquetSource, SettingsWithoutLimitsAndOptionalSettingFailures) {
  Fixture f("postgres", kPgUrl, {}, "", 0);
  // Only the two optional settings fail; Connect must log each failure as an error and still
  // succeed.
  f.log->on_exec = [](const base::Context&, const std::string& sql) -> std::optional<base::Status> {
    if (sql.starts_with("SET enable_progress_bar") || sql.starts_with("SET preserve_insertion_order")) {
      return base::Err("Catalog Error: unrecognized configuration parameter");
    }
    return std::nullopt;
  };
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto st = f.Statements();
  EXPECT_THAT(st, Not(Contains(StartsWith("SET memory_limit"))));
  EXPECT_THAT(st, Not(Contains(StartsWith("SET threads"))));
  EXPECT_THAT(f.logger->Lines(), AllOf(Contains("[ERROR] Failed to disable progress bar: Catalog Error: unrecognized "
                                                "configuration parameter"),
                                       Contains("[ERROR] Failed to set preserve_insertion_order: Catalog Error: "
                                                "unrecognized configuration parameter"),
                                       Contains("[INFO] DuckDB settings applied successfully")));
}

// Each required step that fails ends Connect with an error naming the step inside its stage's
// prefix; the engine is closed once, the spill folder removed, and the source stays unconnected.
TEST(ParquetSource, ConnectFailuresNameTheirStepAndCloseTheEngine) {
  struct Case {
    std::string failing;  // statement prefix that fails
    std::string want;
  } cases[] = {
      {"SET memory_limit", "failed to apply DuckDB settings: failed to set memory_limit: boom"},
      {"SET threads", "failed to apply DuckDB settings: failed to set threads: boom"},
      {"SET temp_directory", "failed to apply DuckDB settings: failed to set temp_directory: boom"},
      {"SET default_null_order", "failed to apply DuckDB settings: failed to set default_null_order: boom"},
      {"INSTALL postgres", "failed to connect to PostgreSQL via DuckDB: failed to install postgres extension: boom"},
      {"LOAD postgres", "failed to connect to PostgreSQL via DuckDB: failed to load postgres extension: boom"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.failing);
    Fixture f;
    // The lambda captures the case by reference, which stays valid because it is used only inside
    // this loop turn.
    f.log->on_exec = [&](const base::Context&, const std::string& sql) -> std::optional<base::Status> {
      if (sql.starts_with(tc.failing)) return base::Err("boom");
      return std::nullopt;
    };
    auto st = f.source->Connect(base::Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), tc.want);
    EXPECT_EQ(f.log->closes, 1);
    // The preferred root may remain; only the folder Connect made inside it must be gone.
    EXPECT_TRUE(!std::filesystem::exists(f.tmp / "duckdb") || std::filesystem::is_empty(f.tmp / "duckdb"));
    EXPECT_EQ(f.source->ReadFile(base::Context::Background(), "t.parquet").error().message(),
              "database not connected");
  }

  // A URL without "@" cannot be split into user and host, so conversion fails before any attach is
  // tried.
  Fixture bad("postgres", "postgres://nobody-at-host/db");
  EXPECT_EQ(bad.source->Connect(base::Context::Background()).error().message(),
            "failed to connect to PostgreSQL via DuckDB: failed to convert connection string: invalid connection "
            "string format: no @ found");

  Fixture unopened;
  // An opener that fails stops Connect before any statement, under the "failed to connect to
  // DuckDB" prefix.
  unopened.source->SetEngineOpener([]() -> base::Result<std::unique_ptr<ParquetEngine>> { return base::Err("nope"); });
  EXPECT_EQ(unopened.source->Connect(base::Context::Background()).error().message(),
            "failed to connect to DuckDB: nope");
}

// Engine errors can repeat the connection text, password included; the source must mask it out of
// the attach error.
TEST(ParquetSource, AttachErrorsNeverCarryThePassword) {
  Fixture f;
  f.log->on_exec = [](const base::Context&, const std::string& sql) -> std::optional<base::Status> {
    if (!sql.starts_with("ATTACH")) return std::nullopt;
    // The engine repeats the connection string it was given.
    std::string conn = sql.substr(8, sql.find("' AS") - 8);
    // Collapses each doubled quote to one, so the fake error holds the password as the server
    // would see it, not its escaped form.
    for (std::size_t p = 0; (p = conn.find("''", p)) != std::string::npos; ++p) conn.erase(p, 1);
    return base::Err("IO Error: Unable to connect to Postgres at \"" + conn + "\": password authentication failed");
  };
  auto st = f.source->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("failed to connect to PostgreSQL via DuckDB: failed to attach "
                                               "PostgreSQL database: IO Error: Unable to connect to Postgres at"));
  EXPECT_THAT(st.error().message(), HasSubstr("password=********"));
  EXPECT_THAT(st.error().message(), Not(HasSubstr("w0rd")));
}

// Listing asks source_db's public schema for its tables, then counts each one; the item size is
// rows times 100 (42 gives 4200, 7 gives 700, 0 gives 0), and the modified time is now.
TEST(ParquetSource, ListsPublicTablesOfTheAttachedDatabaseWithRowEstimates) {
  Fixture f;
  f.log->on_strings = [](const std::string&) { return std::optional(base::Result<std::vector<std::string>>(
                                                    std::vector<std::string>{"users", "orders", "empty"})); };
  f.log->on_int = [](const std::string& sql) -> std::optional<base::Result<std::int64_t>> {
    if (sql.ends_with("\"users\"")) return std::int64_t{42};
    if (sql.ends_with("\"orders\"")) return std::int64_t{7};
    return std::int64_t{0};
  };
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  // Only statements run after Connect are compared.
  auto before = f.Statements().size();
  std::optional<base::Error> err;
  auto items = Collect(*f.source->ListFiles(base::Context::Background()), &err);
  EXPECT_FALSE(err.has_value());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Path, "users.parquet");
  EXPECT_EQ(items[0].Size, 4200);
  EXPECT_EQ(items[1].Path, "orders.parquet");
  EXPECT_EQ(items[1].Size, 700);
  EXPECT_EQ(items[2].Size, 0);
  EXPECT_FALSE(items[0].IsDir);
  EXPECT_NEAR(static_cast<double>(items[0].ModifiedTime), static_cast<double>(std::time(nullptr)), 5.0);
  auto st = f.Statements();
  EXPECT_THAT(std::vector<std::string>(st.begin() + static_cast<long>(before), st.end()),
              ElementsAre("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' AND "
                          "table_catalog = 'source_db'",
                          "SELECT COUNT(*) FROM source_db.\"users\"", "SELECT COUNT(*) FROM source_db.\"orders\"",
                          "SELECT COUNT(*) FROM source_db.\"empty\""));
}

// Configured tables skip the catalog query and keep their order; a dotted name is quoted part by
// part; the count failure of "a" ends the listing after the two items before it.
TEST(ParquetSource, ConfiguredTablesAreListedInTheirOrderAndACountFailureEndsTheListing) {
  Fixture f("postgres", kPgUrl, {"b", "sales.q1", "a"});
  f.log->on_int = [](const std::string& sql) -> std::optional<base::Result<std::int64_t>> {
    if (sql.ends_with("\"a\"")) return base::Err("Catalog Error: Table with name a does not exist!");
    return std::int64_t{1};
  };
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  std::optional<base::Error> err;
  auto items = Collect(*f.source->ListFiles(base::Context::Background()), &err);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Path, "sales.q1.parquet");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "failed to get row count for table a: Catalog Error: Table with name a does not exist!");
  EXPECT_THAT(f.Statements(), Contains("SELECT COUNT(*) FROM source_db.\"sales\".\"q1\""));
  EXPECT_THAT(f.Statements(), Not(Contains(HasSubstr("information_schema"))));
}

// The tables of one source are read in one transaction of the engine, and
// so in one snapshot of the attached database; a failed read ends it and
// the next export opens another.
TEST(ParquetSource, PostgresTablesOfOneSourceAreReadInOneTransaction) {
  Fixture f;
  // The first export of "orders" fails and the second succeeds, to see the transaction ended and
  // reopened.
  bool fail_orders = true;
  f.log->on_exec = [&](const base::Context&, const std::string& sql) -> std::optional<base::Status> {
    if (fail_orders && sql.starts_with("COPY (SELECT * FROM source_db.\"orders\")")) {
      return base::Status(base::Err("IO Error: connection lost"));
    }
    return std::nullopt;
  };
  // With the bucket set, each ReadFile runs a direct export whose COPY the hook sees.
  f.source->SetS3Config(Bucket());
  auto ctx = base::Context::Background();
  ASSERT_TRUE(f.source->Connect(ctx));
  // Each export runs to its end before the next starts, as they run in turn.
  auto run = [&](const char* item) -> base::Status {
    auto r = f.source->ReadFile(ctx, item);
    if (!r) return base::Err(r.error());
    auto n = Drain(**r);
    if (!n) return base::Err(n.error());
    return (*r)->Close();
  };
  EXPECT_TRUE(run("users.parquet"));
  EXPECT_TRUE(run("items.parquet"));
  auto failed = run("orders.parquet");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to export to S3: IO Error: connection lost");
  fail_orders = false;
  EXPECT_TRUE(run("orders.parquet"));
  // Keeps the COPY heads and transaction statements: one BEGIN before the first copy, a ROLLBACK
  // after the failed one, and a new BEGIN before the retry.
  std::vector<std::string> seen;
  for (const auto& sql : f.Statements()) {
    if (sql.starts_with("COPY")) {
      seen.push_back(sql.substr(0, sql.find(" TO ")));
    } else if (sql == "BEGIN TRANSACTION" || sql == "ROLLBACK" || sql == "COMMIT") {
      seen.push_back(sql);
    }
  }
  EXPECT_THAT(seen, ElementsAre("BEGIN TRANSACTION", "COPY (SELECT * FROM source_db.\"users\")",
                                "COPY (SELECT * FROM source_db.\"items\")", "COPY (SELECT * FROM source_db.\"orders\")",
                                "ROLLBACK", "BEGIN TRANSACTION", "COPY (SELECT * FROM source_db.\"orders\")"));
  ASSERT_TRUE(f.source->Close());
}

// Before Connect the listing yields nothing and ends with an error; ReadFile fails the same way,
// before Connect and after Close.
TEST(ParquetSource, NothingWorksBeforeConnectOrAfterClose) {
  Fixture f;
  std::optional<base::Error> err;
  EXPECT_TRUE(Collect(*f.source->ListFiles(base::Context::Background()), &err).empty());
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "database not connected");
  EXPECT_EQ(f.source->ReadFile(base::Context::Background(), "t.parquet").error().message(), "database not connected");
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  ASSERT_TRUE(f.source->Close());
  EXPECT_EQ(f.source->ReadFile(base::Context::Background(), "t.parquet").error().message(), "database not connected");
  EXPECT_TRUE(f.source->Close());  // closing twice is harmless
  // The second Close leaves the engine's close count at one.
  EXPECT_EQ(f.log->closes, 1);
}

// The first export counts the table's rows, then sets up the bucket once (both extensions, the
// secret, the endpoint) and opens the read transaction before its COPY; the second export only
// counts and copies.
TEST(ParquetSource, DirectExportSetsUpTheBucketOnceThenCopiesEachTable) {
  Fixture f;
  f.log->on_int = [](const std::string&) { return std::optional(base::Result<std::int64_t>(std::int64_t{30})); };
  f.source->SetS3Config(Bucket());
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto before = f.Statements().size();
  auto ctx = base::Context::Background();

  // The object URL is the bucket, then the prefix, then the item path as given.
  auto users = f.source->ReadFile(ctx, "users.parquet");
  ASSERT_TRUE(users.has_value()) << users.error().message();
  auto n = Drain(**users);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 3000u);  // the estimate: rows x 100
  EXPECT_TRUE((*users)->Close());

  auto orders = f.source->ReadFile(ctx, "sales.orders.parquet");
  ASSERT_TRUE(orders.has_value());
  ASSERT_TRUE(Drain(**orders).has_value());

  auto st = f.Statements();
  EXPECT_THAT(std::vector<std::string>(st.begin() + static_cast<long>(before), st.end()),
              ElementsAre("SELECT COUNT(*) FROM source_db.\"users\"", "INSTALL httpfs", "LOAD httpfs", "INSTALL aws",
                          "LOAD aws",
                          "CREATE OR REPLACE SECRET s3_secret (TYPE S3, KEY_ID 'AKIAEXAMPLE', SECRET "
                          "'wJiejBTlvKCXP/J8GAMUQ', REGION 'eu-west-1')",
                          "SET s3_endpoint='http://127.0.0.1:9000'",
                          "BEGIN TRANSACTION",
                          "COPY (SELECT * FROM source_db.\"users\") TO 's3://backups/exports/users.parquet' (FORMAT "
                          "PARQUET, COMPRESSION SNAPPY)",
                          "SELECT COUNT(*) FROM source_db.\"sales\".\"orders\"",
                          "COPY (SELECT * FROM source_db.\"sales\".\"orders\") TO "
                          "'s3://backups/exports/sales.orders.parquet' (FORMAT PARQUET, COMPRESSION SNAPPY)"));
  auto lines = f.logger->Lines();
  // The stream's estimate is 3000 bytes; divided by 1024 and truncated, that logs as ~2 KB.
  EXPECT_THAT(lines, Contains("[INFO] 📊 Table: users - Starting export (30 rows, ~2 KB estimated)"));
  EXPECT_THAT(lines, Contains("[INFO] Initializing S3 extensions..."));
  // The logged statement masks both keys; the statement run still carries them.
  EXPECT_THAT(lines, Contains("[INFO] Creating S3 secret with SQL: CREATE OR REPLACE SECRET s3_secret (TYPE S3, "
                              "KEY_ID '********', SECRET '********', REGION 'eu-west-1')"));
  EXPECT_THAT(lines, Contains("[INFO] Setting S3 endpoint: http://127.0.0.1:9000"));
  EXPECT_THAT(lines, Contains("[INFO] ✅ Table: users - Export completed successfully"));
  EXPECT_THAT(f.logger->Text(), Not(HasSubstr("wJalrXUtnFEMI")));
  EXPECT_THAT(f.logger->Text(), Not(HasSubstr("AKIAEXAMPLE")));
  ASSERT_TRUE(f.source->Close());
}

// A failed set-up still gives a stream: its error comes from Drain, again from Close, and is
// logged; the set-up stays undone, so the next export runs it again.
TEST(ParquetSource, BucketSetUpFailureFailsTheExportAndIsRetriedNextTime) {
  Fixture f;
  S3Config cfg = Bucket();
  // With no endpoint, set-up runs no SET s3_endpoint.
  cfg.Endpoint.clear();
  f.source->SetS3Config(cfg);
  int installs = 0;
  f.log->on_exec = [&](const base::Context&, const std::string& sql) -> std::optional<base::Status> {
    // Only the first install fails, so the retry can finish.
    if (sql == "INSTALL httpfs" && ++installs == 1) return base::Err("IO Error: Failed to download extension");
    return std::nullopt;
  };
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto first = f.source->ReadFile(base::Context::Background(), "users.parquet");
  ASSERT_TRUE(first.has_value());
  auto n = Drain(**first);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(),
            "failed to initialize S3 extensions: failed to install httpfs extension: IO Error: Failed to download "
            "extension");
  EXPECT_EQ((*first)->Close().error().message(), n.error().message());
  EXPECT_THAT(f.logger->Lines(), Contains("[ERROR] ❌ Table: users - Export failed: " + n.error().message()));

  auto second = f.source->ReadFile(base::Context::Background(), "users.parquet");
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(Drain(**second).has_value());
  EXPECT_EQ(installs, 2);
  EXPECT_THAT(f.Statements(), Not(Contains(StartsWith("SET s3_endpoint"))));
}

// Each set-up step, and the copy itself, names its own failure through the stream's error.
TEST(ParquetSource, EachSetUpStepNamesItsFailure) {
  struct Case {
    std::string failing, want;
  } cases[] = {
      {"LOAD httpfs", "failed to initialize S3 extensions: failed to load httpfs extension: x"},
      {"INSTALL aws", "failed to initialize S3 extensions: failed to install aws extension: x"},
      {"LOAD aws", "failed to initialize S3 extensions: failed to load aws extension: x"},
      {"CREATE OR REPLACE SECRET", "failed to initialize S3 extensions: failed to create S3 secret: x"},
      {"SET s3_endpoint", "failed to initialize S3 extensions: failed to set S3 endpoint: x"},
      {"COPY", "failed to export to S3: x"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.failing);
    Fixture f;
    f.source->SetS3Config(Bucket());
    f.log->on_exec = [&](const base::Context&, const std::string& sql) -> std::optional<base::Status> {
      if (sql.starts_with(tc.failing)) return base::Err("x");
      return std::nullopt;
    };
    ASSERT_TRUE(f.source->Connect(base::Context::Background()));
    auto r = f.source->ReadFile(base::Context::Background(), "t.parquet");
    ASSERT_TRUE(r.has_value());
    auto n = Drain(**r);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), tc.want);
  }
}

TEST(ParquetSource, SecretErrorsAreMaskedToo) {
  Fixture f;
  f.source->SetS3Config(Bucket());
  f.log->on_exec = [](const base::Context&, const std::string& sql) -> std::optional<base::Status> {
    // The fake parser error quotes the whole secret statement, keys and all.
    if (sql.starts_with("CREATE OR REPLACE SECRET")) return base::Err("Parser Error: near " + sql);
    return std::nullopt;
  };
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto r = f.source->ReadFile(base::Context::Background(), "t.parquet");
  auto n = Drain(**r);
  ASSERT_FALSE(n.has_value());
  // Masking must clear both keys from the returned error and from the log.
  EXPECT_THAT(n.error().message(), Not(HasSubstr("wJalrXUtnFEMI")));
  EXPECT_THAT(n.error().message(), Not(HasSubstr("AKIAEXAMPLE")));
  EXPECT_THAT(f.logger->Text(), Not(HasSubstr("wJalrXUtnFEMI")));
}

// Without keys the secret uses the credential chain: with a profile it is named "secret" and adds
// the chain, profile and refresh; without, it stays s3_secret. An empty region is still written,
// as ''.
TEST(ParquetSource, SecretFollowsProfileOrDefaultChain) {
  for (bool profile : {true, false}) {
    Fixture f;
    S3Config cfg;
    cfg.Bucket = "b";
    if (profile) cfg.AWSProfile = "dev";
    f.source->SetS3Config(cfg);
    ASSERT_TRUE(f.source->Connect(base::Context::Background()));
    auto r = f.source->ReadFile(base::Context::Background(), "t.parquet");
    ASSERT_TRUE(Drain(**r).has_value());
    EXPECT_THAT(f.Statements(),
                Contains(profile ? "CREATE OR REPLACE SECRET \"secret\" (TYPE S3, PROVIDER CREDENTIAL_CHAIN, CHAIN "
                                   "'sso', PROFILE 'dev', REGION '', REFRESH 'auto')"
                                 : "CREATE OR REPLACE SECRET s3_secret (TYPE S3, PROVIDER CREDENTIAL_CHAIN, REGION '')"));
    // An empty prefix puts the object straight under the bucket.
    EXPECT_THAT(f.Statements(), Contains("COPY (SELECT * FROM source_db.\"t\") TO 's3://b/t.parquet' (FORMAT PARQUET, "
                                         "COMPRESSION SNAPPY)"));
  }
}

// A failed count is logged and taken as 1000 rows: the stream reports 100000 bytes, logged as ~97
// KB (100000 / 1024 truncated).
TEST(ParquetSource, AFailedCountFallsBackToAThousandRows) {
  Fixture f;
  f.source->SetS3Config(Bucket());
  f.log->on_int = [](const std::string&) {
    return std::optional(base::Result<std::int64_t>(base::Err("connection reset")));
  };
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  // The object name keeps the path exactly, without an added suffix.
  auto r = f.source->ReadFile(base::Context::Background(), "users");  // no ".parquet": the whole path is the table
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*Drain(**r), 100000u);
  EXPECT_THAT(f.logger->Lines(), Contains("[ERROR] Failed to get row count for users: connection reset"));
  EXPECT_THAT(f.logger->Lines(), Contains("[INFO] 📊 Table: users - Starting export (1000 rows, ~97 KB estimated)"));
  EXPECT_THAT(f.Statements(),
              Contains("COPY (SELECT * FROM source_db.\"users\") TO 's3://backups/exports/users' (FORMAT PARQUET, "
                       "COMPRESSION SNAPPY)"));
}

// Query and fragment characters in a table name would change which object the URL names, so
// ReadFile itself fails before any COPY runs.
TEST(ParquetSource, TableNamesNeverChangeWhatTheObjectURLMeans) {
  Fixture f;
  f.source->SetS3Config(Bucket());
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto r = f.source->ReadFile(base::Context::Background(), "sales?x=1#top.parquet");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("failed to export to S3: object name \"exports/sales?x=1#top.parquet\""));
  EXPECT_THAT(f.Statements(), Not(Contains(StartsWith("COPY"))));
}

// The first export is held inside its copy while the others are started:
// each finds it running and waits, and none enters until it is released.
TEST(ParquetSource, ExportsRunOneAtATime) {
  // Before the source, whose export tasks use them until it is closed.
  constexpr int kExports = 4;
  // running counts copies in progress; most keeps the highest count seen.
  std::atomic<int> running{0}, most{0};
  // The t0 copy announces itself with first_in, then blocks until release_first is set.
  orvane::testing::Event first_in, release_first;
  std::array<orvane::testing::Event, kExports> waits;
  Fixture f;
  f.source->SetS3Config(Bucket());
  f.log->on_exec = [&](const base::Context&, const std::string& sql) -> std::optional<base::Status> {
    if (!sql.starts_with("COPY")) return std::nullopt;
    int now = ++running;
    most = std::max(most.load(), now);
    if (sql.find("\"t0\"") != std::string::npos) {
      first_in.Set();
      EXPECT_TRUE(release_first.Wait());
    }
    --running;
    return base::Status{};
  };
  // Each table is "t" followed by its index, so the hook marks that export's event.
  f.source->SetExportWaitHook([&](const std::string& table) { waits.at(std::stoi(table.substr(1))).Set(); });
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  // ReadFile returns its stream at once while the export runs in a task of its own.
  auto read = [&](int i) {
    auto r = f.source->ReadFile(base::Context::Background(), "t" + std::to_string(i) + ".parquet");
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : nullptr;
  };
  std::vector<std::unique_ptr<base::ReadCloser>> streams;
  streams.push_back(read(0));
  // Waiting until t0 is inside its copy means each later export finds it running.
  ASSERT_TRUE(first_in.Wait());
  for (int i = 1; i < kExports; ++i) {
    streams.push_back(read(i));
    // Each later export must reach the hook, that is, be waiting for the export lock.
    ASSERT_TRUE(waits.at(static_cast<std::size_t>(i)).Wait()) << "export " << i << " did not wait for the first";
  }
  auto copies = [&] {
    auto st = f.Statements();
    return std::count_if(st.begin(), st.end(), [](const std::string& s) { return s.starts_with("COPY"); });
  };
  // While t0 holds the lock, no other COPY has reached the engine.
  EXPECT_EQ(copies(), 1);  // only the first has entered
  release_first.Set();
  for (auto& s : streams) {
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(Drain(*s).has_value());
  }
  // After release every copy ran, never two at once, and the bucket was set up only once.
  EXPECT_EQ(copies(), kExports);
  EXPECT_EQ(most.load(), 1);
  auto st = f.Statements();
  EXPECT_EQ(std::count(st.begin(), st.end(), "INSTALL httpfs"), 1);
}

// Close cancels the context every export follows, interrupts the engine, and waits for the running
// export to stop before closing the engine.
TEST(ParquetSource, CloseInterruptsARunningExportAndWaitsForIt) {
  orvane::testing::Event copy_started;
  std::atomic<bool> copy_ended{false};
  Fixture f;
  f.source->SetS3Config(Bucket());
  f.log->on_exec = [&](const base::Context& ctx, const std::string& sql) -> std::optional<base::Status> {
    if (!sql.starts_with("COPY")) return std::nullopt;
    copy_started.Set();
    // A long copy that only an interruption ends.
    WaitForCancel(ctx);
    copy_ended = true;
    return base::Err(*ctx.Err());
  };
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto r = f.source->ReadFile(base::Context::Background(), "big.parquet");
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(copy_started.Wait());
  ASSERT_TRUE(f.source->Close());
  EXPECT_TRUE(copy_ended.load());  // the engine was closed only after the copy had stopped
  EXPECT_EQ(f.log->closes, 1);
  EXPECT_GE(f.log->interrupts, 1);
  auto n = Drain(**r);
  ASSERT_FALSE(n.has_value());
  // The stream ends with the cancellation error inside the export's prefix.
  EXPECT_EQ(n.error().message(), "failed to export to S3: context canceled");
}

// Cancelling the context passed to ReadFile stops its export too.
TEST(ParquetSource, CancellingTheJobStopsItsExport) {
  orvane::testing::Event copy_started;
  Fixture f;
  f.source->SetS3Config(Bucket());
  f.log->on_exec = [&](const base::Context& ctx, const std::string& sql) -> std::optional<base::Status> {
    if (!sql.starts_with("COPY")) return std::nullopt;
    copy_started.Set();
    WaitForCancel(ctx);
    return base::Err(*ctx.Err());
  };
  ASSERT_TRUE(f.source->Connect(base::Context::Background()));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto r = f.source->ReadFile(ctx, "big.parquet");
  ASSERT_TRUE(r.has_value());
  // The thread cancels only after the copy has started, so the cancellation reaches a running
  // copy; the jthread joins when the test ends.
  std::jthread canceller([&copy_started, cancel = cancel] {
    EXPECT_TRUE(copy_started.Wait());
    cancel();
  });
  auto n = Drain(**r);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "failed to export to S3: context canceled");
}

// Close gathers its errors under "close errors": for "postgres" the engine is the source
// connection, so its failure is labelled as the source db.
TEST(ParquetSource, CloseErrorsAreCollected) {
  Fixture pg;
  pg.log->close_error = base::Error("engine busy");
  ASSERT_TRUE(pg.source->Connect(base::Context::Background()));
  EXPECT_EQ(pg.source->Close().error().message(), "close errors: [source db close error: engine busy]");

  Fixture my("mysql", "u:p@tcp(127.0.0.1:1)/d");
  // A fake pool replaces the "mysql" connection; its state counts closes.
  auto state = std::make_shared<testing::FakeSourceDB::State>();
  my.source->SetSourceDBOpener(testing::FakeSourceDBOpener(state));
  my.log->close_error = base::Error("engine busy");
  ASSERT_TRUE(my.source->Connect(base::Context::Background()));
  // Here the engine's failure is labelled duckdb, and the pool is still closed once.
  EXPECT_EQ(my.source->Close().error().message(), "close errors: [duckdb close error: engine busy]");
  EXPECT_EQ(state->closes, 1);
}

}  // namespace
}  // namespace orvane::sources
