// The Parquet source under the real transfer engine: in direct mode nothing
// is uploaded and the job counts the estimates the progress-only streams
// report, and the rows the engine wrote; an export failure fails the job;
// locally exported files are uploaded like any other item, their rows
// counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/models/migration_job.h"
#include "pkg/executor/file_executor.h"
#include "pkg/observability/logger.h"
#include "pkg/sources/parquet/parquet_source.h"
#include "testing/support/parquet_testing.h"
#include "testing/support/service_env.h"
#include "testing/support/transfer_fakes.h"

namespace orvane::sources {
namespace {

namespace duck = platform::duckdb;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

// Builds one migration job over three fake MySQL tables and a Parquet source whose engine
// statements are recorded in log; a real engine, kept offline with its extensions under the temp
// dir, is opened only when the constructor flag is true.
struct TransferRun {
  orvane::testing::TempDir tmp;
  // Shared with the opener, so a test can read the recorded statements and set the on_count and
  // on_exec hooks after construction.
  std::shared_ptr<testing::EngineLog> log = std::make_shared<testing::EngineLog>();
  // Shared with the fake source opener, so the list and tables filled in below are the ones the
  // source sees when it connects.
  std::shared_ptr<testing::FakeSourceDB::State> db = std::make_shared<testing::FakeSourceDB::State>();
  std::unique_ptr<ParquetDatabaseSource> source;
  orvane::testing::FakeDestination dest;
  std::shared_ptr<models::MigrationJob> job =
      models::NewMigrationJob("parquet", models::MigrationMode::InitialMigration, "src", "dst");

  explicit TransferRun(bool real_engine) {
    source = NewParquetDatabaseSource("mysql", "u:p@tcp(127.0.0.1:1)/shop", 100000, {}, "snappy", "", 0,
                                      std::make_shared<testing::MemoryLogger>());
    std::optional<EngineOptions> real;
    if (real_engine) real = testing::OfflineEngineOptions((tmp / "ext").string());
    source->SetEngineOpener(testing::RecordingOpener(log, real));
    source->SetSourceDBOpener(testing::FakeSourceDBOpener(db));
    source->SetSpillRoots((tmp / "duckdb").string(), tmp.str());
    db->list = {"a", "b", "c"};
    // Tables a, b and c get 2, 0 and 50 generated rows, 52 in all. The keys are backquoted, e.g.
    // "`a`", as the mysql driver quotes names.
    for (auto [name, n] : {std::pair{"a", 2}, std::pair{"b", 0}, std::pair{"c", 50}}) {
      testing::FakeTable t;
      t.columns = {{"id", "name"}, {"INT", "TEXT"}};
      t.generated = static_cast<std::size_t>(n);
      db->tables[std::string("`") + name + "`"] = t;
    }
  }

  // The job must be started before the engine takes it. The logger writes only to an in-memory
  // sink, so engine output stays out of the test's own.
  base::Status Execute() {
    EXPECT_TRUE(job->Start());
    auto sink = std::make_shared<observability::MemorySink>();
    auto logger = observability::NewLoggerWithOutputs({}, {observability::Output{sink, false}});
    executor::FileExecutor engine(logger, 16);
    return engine.ExecuteFileMigration(base::Context::Background(), job, *source, dest, nullptr);
  }
};

TEST(ParquetTransfer, DirectExportUploadsNothingAndCountsTheEstimates) {
  TransferRun r(false);
  S3Config cfg;
  cfg.Bucket = "landing";
  cfg.Prefix = "exports";
  r.source->SetS3Config(cfg);
  // Answers the row count of each exported object: a gives 2, c gives 50, and anything else, here
  // b, gives 0. These match the generated rows, so the totals below hold.
  r.log->on_count = [](const std::string& sql) -> std::uint64_t {
    if (sql.find("exports/a.parquet") != std::string::npos) return 2;
    if (sql.find("exports/c.parquet") != std::string::npos) return 50;
    return 0;
  };
  ASSERT_TRUE(r.Execute());
  auto snap = r.job->Snapshot();
  EXPECT_EQ(snap.State, models::MigrationState::Completed);
  EXPECT_EQ(snap.RowsTransferred, 52);
  EXPECT_EQ(snap.BytesTransferred, 5200);  // (2 + 0 + 50) rows x 100
  EXPECT_EQ(snap.FilesTransferred, 3);
  EXPECT_THAT(r.dest.Written(), IsEmpty());
  std::vector<std::string> copies;
  for (const auto& s : r.log->Statements()) {
    if (s.starts_with("COPY")) copies.push_back(s.substr(s.find(" TO ") + 4));
  }
  std::sort(copies.begin(), copies.end());
  EXPECT_THAT(copies, ElementsAre(StartsWith("'s3://landing/exports/a.parquet'"),
                                  StartsWith("'s3://landing/exports/b.parquet'"),
                                  StartsWith("'s3://landing/exports/c.parquet'")));
}

TEST(ParquetTransfer, AFailedExportFailsTheJob) {
  TransferRun r(false);
  S3Config cfg;
  cfg.Bucket = "landing";
  r.source->SetS3Config(cfg);
  r.log->on_exec = [](const base::Context&, const std::string& sql) -> std::optional<base::Status> {
    // Only b's COPY fails. Returning nullopt lets every other statement run as usual.
    if (sql.starts_with("COPY") && sql.find("s3://landing/b.parquet") != std::string::npos) {
      return base::Err("IO Error: Unable to connect to URL");
    }
    return std::nullopt;
  };
  auto st = r.Execute();
  // A status holding no value is an error.
  ASSERT_FALSE(st.has_value());
  auto snap = r.job->Snapshot();
  EXPECT_EQ(snap.State, models::MigrationState::Failed);
  // The export error is nested inside the per-file error, which names the item.
  EXPECT_EQ(*snap.ErrorMessage,
            "failed to write file b.parquet: failed to export to S3: IO Error: Unable to connect to URL");
}

TEST(ParquetTransfer, LocalExportsAreUploadedAsFiles) {
  // A real engine and no S3 config: each table is exported to a local file and then uploaded
  // through the destination.
  TransferRun r(true);
  ASSERT_TRUE(r.Execute());
  EXPECT_EQ(r.job->Snapshot().State, models::MigrationState::Completed);
  EXPECT_EQ(r.job->Snapshot().RowsTransferred, 52);  // as the engine wrote them
  // Each name appears with a count of 1, i.e. each file is written exactly once.
  EXPECT_THAT(r.dest.Written(), ElementsAre(Pair("a.parquet", 1), Pair("b.parquet", 1), Pair("c.parquet", 1)));
  EXPECT_GT(r.dest.Bytes(), 3 * 4);  // three Parquet files, each at least its magic bytes twice
}

}  // namespace
}  // namespace orvane::sources
