#include "pkg/executor/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/destinations/s3_destination.h"
#include "pkg/executor/factory.h"
#include "pkg/platform/sql/mysql_driver.h"
#include "pkg/sources/database_source.h"
#include "pkg/sources/filesystem_source.h"
#include "pkg/sources/parquet/parquet_source.h"
#include "testing/support/parquet_testing.h"
#include "testing/support/transfer_fakes.h"

namespace orvane::executor {
namespace {

namespace obs = observability;
using ::testing::HasSubstr;
using models::MigrationMode;
using models::MigrationState;

struct Logs {
  std::shared_ptr<obs::MemorySink> sink = std::make_shared<obs::MemorySink>();
  obs::Logger logger = obs::NewLoggerWithOutputs(obs::LogConfig{.LevelName = "debug"}, {obs::Output{sink, false}});
};

std::shared_ptr<models::MigrationJob> StartedJob() {
  auto job = models::NewMigrationJob("job", MigrationMode::InitialMigration, "src", "dst");
  EXPECT_TRUE(job->Start());
  return job;
}

core::DataSourceConfig Source(std::string kind) {
  core::DataSourceConfig c;
  c.SourceType = std::move(kind);
  return c;
}
core::DestinationConfig Dest(std::string kind) {
  core::DestinationConfig c;
  c.DestType = std::move(kind);
  return c;
}

TEST(ExecuteJobTest, RefusesWhatItCannotRunAndStartsNothing) {
  core::DataSourceConfig dir = Source("FileSystem");
  dir.Path = "/tmp";
  // A port the client would cut to 16 bits (111539 is 46003 there).
  auto with_port = [](std::string kind, std::int64_t port, std::string format = "csv") {
    core::DataSourceConfig c = Source(std::move(kind));
    c.Port = port;
    c.ExportFormat = std::move(format);
    return c;
  };
  struct Case {
    core::DataSourceConfig source;
    core::DestinationConfig dest;
    bool started;
    const char* error;
  } cases[] = {
      {dir, Dest("S3"), false, "job must be in InProgress state to execute"},
      {Source("MySQL"), Dest("PostgreSQL"), true, "unsupported migration type: MySQL -> PostgreSQL"},
      {Source("S3"), Dest("S3"), true, "unsupported migration type: S3 -> S3"},
      {Source("S3"), Dest("MySQL"), true, "unsupported migration type: S3 -> MySQL"},
      {Source("mysql"), Dest("S3"), true, "unsupported migration type: mysql -> S3"},
      {dir, Dest("MySQL"), true, "failed to create destination: MySQL destinations not yet implemented"},
      {dir, Dest("PostgreSQL"), true, "failed to create destination: PostgreSQL destinations not yet implemented"},
      {dir, Dest("DuckDB"), true, "failed to create destination: DuckDB destinations not yet implemented"},
      {dir, Dest("CloudDB"), true, "failed to create destination: cloud database destinations not yet implemented"},
      {dir, Dest("s3"), true, "failed to create destination: unknown destination type: s3"},
      {Source("DuckDB"), Dest("S3"), true, "failed to create source: DuckDB file path is required"},
      {with_port("MySQL", 111539), Dest("S3"), true, "failed to create source: invalid port 111539"},
      {with_port("MySQL", 65536, "json"), Dest("S3"), true, "failed to create source: invalid port 65536"},
      {with_port("PostgreSQL", -1), Dest("S3"), true, "failed to create source: invalid port -1"},
      {with_port("PostgreSQL", 4294972742, "parquet"), Dest("S3"), true,
       "failed to create source: invalid port 4294972742"},
  };
  for (const auto& c : cases) {
    Logs logs;
    Executor ex(logs.logger);
    auto job = models::NewMigrationJob("job", MigrationMode::InitialMigration, "src", "dst");
    if (c.started) {
      ASSERT_TRUE(job->Start());
    }
    auto before = job->State();
    auto st = ex.ExecuteJob(base::Context::Background(), job, c.source, c.dest, nullptr);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(job->State(), before) << c.error;  // the caller fails the job
    EXPECT_EQ(ex.Running(), 0u);
  }
}

TEST(CreateSourceTest, BuildsEachKindAndFormat) {
  core::DataSourceConfig pg = Source("PostgreSQL");
  pg.ExportFormat = "parquet";
  pg.IncludeTables = std::vector<std::string>{"public.users", "orders"};
  auto src = CreateSource(pg);
  ASSERT_TRUE(src) << src.error().message();
  auto* parquet = dynamic_cast<sources::ParquetDatabaseSource*>(src->get());
  ASSERT_NE(parquet, nullptr);
  EXPECT_EQ(parquet->GetType(), "Database(postgres)->Parquet");
  EXPECT_EQ(parquet->ConnectionString(), "postgres://:@localhost:5432/?sslmode=disable");
  EXPECT_EQ(parquet->MemoryLimit(), "8GB");
  EXPECT_EQ(parquet->Threads(), 8);
  EXPECT_EQ(parquet->BatchSize(), 100000);
  EXPECT_EQ(parquet->Compression(), "snappy");
  EXPECT_EQ(parquet->Tables(), (std::vector<std::string>{"public.users", "orders"}));

  core::DataSourceConfig my = Source("MySQL");
  my.ExportFormat = "parquet";
  my.ConnectionString = "u:p@tcp(db:3307)/shop";
  parquet = nullptr;
  src = CreateSource(my);
  parquet = dynamic_cast<sources::ParquetDatabaseSource*>(src->get());
  ASSERT_NE(parquet, nullptr);
  EXPECT_EQ(parquet->GetType(), "Database(mysql)->Parquet");
  EXPECT_EQ(parquet->ConnectionString(), "u:p@tcp(db:3307)/shop");
  EXPECT_EQ(parquet->MemoryLimit(), "");
  EXPECT_EQ(parquet->Threads(), 0);

  core::DataSourceConfig file = Source("DuckDB");
  file.ExportFormat = "parquet";
  file.FilePath = "/data/b.db";
  file.ConnectionString = "/data/a.db";  // taken before the file path
  src = CreateSource(file);
  parquet = dynamic_cast<sources::ParquetDatabaseSource*>(src->get());
  ASSERT_NE(parquet, nullptr);
  EXPECT_EQ(parquet->GetType(), "Database(sqlite3)->Parquet");
  EXPECT_EQ(parquet->ConnectionString(), "/data/a.db");

  core::DataSourceConfig dir = Source("FileSystem");
  dir.Path = "/srv/a";
  dir.ConnectionString = "/srv/b";
  dir.ExportFormat = "parquet";  // not consulted
  src = CreateSource(dir);
  ASSERT_TRUE(src);
  EXPECT_EQ((*src)->GetType(), "FileSystem");
  dir.Path.clear();
  EXPECT_EQ(dynamic_cast<sources::FileSystemSource&>(**CreateSource(dir)).RootPath(), "/srv/b");

  // Any other format is a table export; only the exact "parquet" is not.
  struct Export {
    const char* kind;
    const char* format;
    const char* type;
    const char* stored_format;
  } exports[] = {
      {"MySQL", "", "Database(mysql)", "csv"},
      {"MySQL", "json", "Database(mysql)", "json"},
      {"PostgreSQL", "Parquet", "Database(postgres)", "Parquet"},
      {"DuckDB", "xml", "Database(sqlite3)", "xml"},
  };
  for (const auto& e : exports) {
    core::DataSourceConfig c = Source(e.kind);
    c.ExportFormat = e.format;
    c.FilePath = "/data/a.db";
    c.IncludeTables = std::vector<std::string>{"users"};
    auto got = CreateSource(c);
    ASSERT_TRUE(got) << got.error().message();
    auto* db = dynamic_cast<sources::DatabaseSource*>(got->get());
    ASSERT_NE(db, nullptr) << e.kind << " " << e.format;
    EXPECT_EQ(db->GetType(), e.type);
    EXPECT_EQ(db->ExportFormat(), e.stored_format);
    EXPECT_EQ(db->Tables(), std::vector<std::string>{"users"});
  }

  for (const char* kind : {"S3", "Oracle", "postgresql", ""}) {
    auto bad = CreateSource(Source(kind));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), std::string("unknown source type: ") + kind);
  }
}

TEST(CreateSourceTest, PortsOfTheTCPRangeAndTheDefaultAreTaken) {
  for (const char* kind : {"MySQL", "PostgreSQL"}) {
    for (std::int64_t port : {0, 1, 5432, 65535}) {
      core::DataSourceConfig c = Source(kind);
      c.Port = port;
      auto src = CreateSource(c);
      EXPECT_TRUE(src) << kind << " " << port << ": " << src.error().message();
    }
  }
}

TEST(CreateSourceTest, ConnectionTextsFromTheFields) {
  core::DataSourceConfig c;
  c.Username = "etl";
  c.Password = "p@ss:w/rd";
  c.Database = "shop";
  EXPECT_EQ(PostgresConnectionString(c), "postgres://etl:p%40ss%3Aw%2Frd@localhost:5432/shop?sslmode=disable");
  c.Host = "::1";
  c.Port = 6543;
  c.SSLMode = "require";
  c.Username = "a b";
  c.Database = "my db?x";
  EXPECT_EQ(PostgresConnectionString(c), "postgres://a%20b:p%40ss%3Aw%2Frd@[::1]:6543/my%20db%3Fx?sslmode=require");
  c.Host = "/var/run/postgresql";
  EXPECT_THAT(PostgresConnectionString(c), HasSubstr("@%2Fvar%2Frun%2Fpostgresql:6543/"));
}

TEST(CreateDestinationTest, S3TakesTheDestinationsDefaults) {
  core::DestinationConfig d = Dest("S3");
  d.BucketName = "landing";
  d.Prefix = "exports/";
  d.Region = "eu-west-1";
  d.AWSProfile = "work";
  d.StorageClass = "GLACIER";
  d.PartSizeMB = 64;  // stored only
  d.Concurrency = 12;
  d.UseAcceleration = true;
  auto dst = CreateDestination(d);
  ASSERT_TRUE(dst) << dst.error().message();
  auto& s3 = dynamic_cast<destinations::S3Destination&>(**dst);
  EXPECT_EQ(s3.BucketName(), "landing");
  EXPECT_EQ(s3.Prefix(), "exports");
  EXPECT_EQ(s3.Region(), "eu-west-1");
  EXPECT_EQ(s3.AWSProfile(), "work");
  EXPECT_EQ(s3.StorageClass(), "GLACIER");
  EXPECT_FALSE(s3.UseAcceleration());
  EXPECT_EQ(s3.PartSize(), 10 * 1024 * 1024);
  EXPECT_EQ(s3.Concurrency(), 5);
}

TEST(CreateDestinationTest, RefusesAPrefixAboveTheBucket) {
  core::DestinationConfig d = Dest("S3");
  d.BucketName = "orvane-test";
  for (const char* prefix : {"..", "../../escape", "a/../../b"}) {
    d.Prefix = prefix;
    auto dst = CreateDestination(d);
    ASSERT_FALSE(dst) << prefix;
    EXPECT_EQ(dst.error().message(), std::string("prefix \"") + prefix + "\" climbs above the bucket");
  }
  d.Prefix = "a/../b";
  EXPECT_TRUE(CreateDestination(d));
}

// A PostgreSQL source exported as Parquet into S3 gets the bucket settings
// of its destination before the run. The engine here records statements and
// refuses the extension install, so nothing leaves the machine.
TEST(ExecuteJobTest, ParquetSourceIsConfiguredForDirectExport) {
  Logs logs;
  auto engine_log = std::make_shared<sources::testing::EngineLog>();
  engine_log->on_exec = [](const base::Context&, const std::string& sql) -> std::optional<base::Status> {
    if (sql == "INSTALL postgres") return base::Err("no extension repository here");
    return std::nullopt;
  };
  sources::ParquetDatabaseSource* seen = nullptr;
  std::optional<sources::S3Config> at_connect;
  ComponentFactory factory;
  factory.source = [&](const core::DataSourceConfig& c) -> base::Result<std::unique_ptr<core::Source>> {
    auto s = CreateSource(c);
    if (s && (seen = dynamic_cast<sources::ParquetDatabaseSource*>(s->get())) != nullptr) {
      seen->SetEngineOpener([&, rec = sources::testing::RecordingOpener(engine_log)] {
        at_connect = seen->GetS3Config();
        return rec();
      });
    }
    return s;
  };
  factory.destination = [](const core::DestinationConfig&) -> base::Result<std::unique_ptr<core::Destination>> {
    return std::unique_ptr<core::Destination>(std::make_unique<orvane::testing::FakeDestination>());
  };
  Executor ex(logs.logger, {}, std::move(factory));

  core::DataSourceConfig pg = Source("PostgreSQL");
  pg.ExportFormat = "parquet";
  core::DestinationConfig d = Dest("S3");
  d.AWSProfile = "work";
  d.BucketName = "landing";
  d.Region = "eu-west-1";
  d.Prefix = "//exports/";  // cleaned as the destination cleans it
  d.AccessKeyID = "AKIA";
  d.SecretAccessKey = "secret";
  d.EndpointURL = "http://127.0.0.1:9";
  auto job = StartedJob();
  ASSERT_TRUE(ex.ExecuteJob(base::Context::Background(), job, pg, d, nullptr));
  ASSERT_TRUE(ex.Wait(base::Context::Background()));

  ASSERT_NE(seen, nullptr);
  ASSERT_TRUE(at_connect.has_value());
  EXPECT_EQ(at_connect->AWSProfile, "work");
  EXPECT_EQ(at_connect->Bucket, "landing");
  EXPECT_EQ(at_connect->Region, "eu-west-1");
  EXPECT_EQ(at_connect->Prefix, "exports");
  EXPECT_EQ(at_connect->AccessKey, "AKIA");
  EXPECT_EQ(at_connect->SecretKey, "secret");
  EXPECT_EQ(at_connect->Endpoint, "http://127.0.0.1:9");
  auto snap = job->Snapshot();
  EXPECT_EQ(snap.State, MigrationState::Failed);
  EXPECT_THAT(*snap.ErrorMessage, HasSubstr("failed to connect to source: failed to connect to PostgreSQL via DuckDB"));
  const std::string text = logs.sink->Text();
  EXPECT_THAT(text, HasSubstr("Configured direct S3 export for Parquet database source\t{\"job_id\":\"" + job->ID()));
  EXPECT_THAT(text, HasSubstr("File migration failed\t{\"job_id\":\"" + job->ID() + "\",\"error\":\"failed to connect"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret\"")));
}

// Fake sides: a source of n items, and gated destinations the test can hold
// and release (remembered in `gates`).
ComponentFactory GatedFakes(int items, std::vector<orvane::testing::FakeDestination*>& gates, std::mutex& mu) {
  ComponentFactory f;
  f.source = [items](const core::DataSourceConfig&) -> base::Result<std::unique_ptr<core::Source>> {
    auto s = std::make_unique<orvane::testing::FakeSource>();
    s->items = orvane::testing::MakeItems(items, 10);
    return std::unique_ptr<core::Source>(std::move(s));
  };
  f.destination = [&gates, &mu](const core::DestinationConfig&) -> base::Result<std::unique_ptr<core::Destination>> {
    auto d = std::make_unique<orvane::testing::FakeDestination>();
    d->gated = true;
    std::lock_guard l(mu);
    gates.push_back(d.get());
    return std::unique_ptr<core::Destination>(std::move(d));
  };
  return f;
}

// Every run has an owner: Wait sees each task end, also several at once.
TEST(ExecutorTest, WaitsForItsRunningTasks) {
  Logs logs;
  std::vector<orvane::testing::FakeDestination*> gates;
  std::mutex mu;
  ComponentFactory factory = GatedFakes(3, gates, mu);
  Executor ex(logs.logger, {}, std::move(factory));
  std::atomic<int> finished_calls{0};
  std::vector<std::shared_ptr<models::MigrationJob>> jobs;
  for (int i = 0; i < 3; ++i) {
    auto job = StartedJob();
    jobs.push_back(job);
    ASSERT_TRUE(ex.ExecuteJob(base::Context::Background(), job, Source("FileSystem"), Dest("S3"), [job, &finished_calls] {
      if (job->IsFinished()) ++finished_calls;
    }));
  }
  EXPECT_EQ(ex.Running(), 3u);
  for (auto* g : gates) g->WaitForWaiting(1);
  auto [short_ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(ex.Wait(short_ctx));  // gives up; the tasks go on
  EXPECT_EQ(ex.Running(), 3u);
  for (auto* g : gates) g->Release();
  EXPECT_TRUE(ex.Wait(base::Context::Background()));
  EXPECT_EQ(ex.Running(), 0u);
  for (const auto& job : jobs) EXPECT_EQ(job->State(), MigrationState::Completed);
  EXPECT_GE(finished_calls.load(), 3);
}

// Run works where it is called: it returns once the run has, both sides
// closed and dropped, and leaves no task behind; what it refuses it refuses
// before building anything, in ExecuteJob's words.
TEST(ExecutorTest, RunReturnsOnceTheRunHasAndRefusesAsExecuteJobDoes) {
  Logs logs;
  orvane::testing::CloseLog closes;
  auto dest = std::make_shared<orvane::testing::FakeDestination>();
  dest->close_log = &closes;
  int built = 0;
  ComponentFactory factory;
  factory.source = [&](const core::DataSourceConfig&) -> base::Result<std::unique_ptr<core::Source>> {
    ++built;
    auto s = std::make_unique<orvane::testing::FakeSource>();
    s->items = orvane::testing::MakeItems(5, 10);
    s->close_log = &closes;
    return std::unique_ptr<core::Source>(std::move(s));
  };
  factory.destination = [&](const core::DestinationConfig&) -> base::Result<std::unique_ptr<core::Destination>> {
    return std::unique_ptr<core::Destination>(std::make_unique<orvane::testing::SharedDestination>(dest));
  };
  Executor ex(logs.logger, {}, std::move(factory));

  auto job = StartedJob();
  std::atomic<bool> last_saw_finished{false};
  ASSERT_TRUE(ex.Run(base::Context::Background(), job, Source("FileSystem"), Dest("S3"),
                     [&] { last_saw_finished = job->IsFinished(); }));
  EXPECT_EQ(job->State(), MigrationState::Completed);
  EXPECT_TRUE(last_saw_finished.load());
  EXPECT_EQ(dest->Written().size(), 5u);
  EXPECT_EQ(closes.closed, (std::vector<std::string>{"destination", "source"}));
  EXPECT_EQ(dest.use_count(), 1);  // the run's side is gone
  EXPECT_EQ(ex.Running(), 0u);

  auto pending = models::NewMigrationJob("job", MigrationMode::InitialMigration, "src", "dst");
  auto refused = ex.Run(base::Context::Background(), pending, Source("FileSystem"), Dest("S3"), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "job must be in InProgress state to execute");
  refused = ex.Run(base::Context::Background(), StartedJob(), Source("S3"), Dest("S3"), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported migration type: S3 -> S3");
  EXPECT_EQ(built, 1);
  EXPECT_EQ(pending->State(), MigrationState::Pending);  // none of the checks changes the job
}

TEST(ExecutorTest, CancelledContextFailsTheRunAndTheTaskEnds) {
  Logs logs;
  std::vector<orvane::testing::FakeDestination*> gates;
  std::mutex mu;
  ComponentFactory factory = GatedFakes(40, gates, mu);
  {
    Executor ex(logs.logger, {}, std::move(factory));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto job = StartedJob();
    ASSERT_TRUE(ex.ExecuteJob(ctx, job, Source("FileSystem"), Dest("S3"), nullptr));
    gates.at(0)->WaitForWaiting(16);
    cancel();
    EXPECT_TRUE(ex.Wait(base::Context::Background()));
    EXPECT_EQ(job->State(), MigrationState::Failed);
    EXPECT_THAT(*job->Snapshot().ErrorMessage, HasSubstr("context canceled"));
  }  // the executor's end joins nothing left over
  EXPECT_THAT(logs.sink->Text(), HasSubstr("File migration failed"));
}

}  // namespace
}  // namespace orvane::executor
