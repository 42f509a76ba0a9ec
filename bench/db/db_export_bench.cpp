// One job of table exports through the real engine (16 workers, the database
// export source), into a destination that discards the bytes or into the S3
// bucket. bench/db/run.sh and bench/db/stream.sh time it as a whole process
// next to psql and mariadb.
//
//   db_export_bench postgres|mysql DATABASE TABLES discard
//   db_export_bench postgres|mysql DATABASE TABLES s3 PREFIX
//   db_export_bench postgres|mysql DATABASE TABLE file PATH
//                    (the export in a local file: what the others are checked against)
//
// TABLES is one table, several separated by commas, or "*" for every table
// the source lists.
//
// The server's address comes from ORVANE_TEST_{POSTGRES,MYSQL}_{HOST,PORT,
// USER,PASSWORD}; the bucket from ORVANE_TEST_S3_BUCKET and the standard AWS
// variables. Prints the bytes exported and the seconds the export took.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/destinations/s3_destination.h"
#include "pkg/executor/file_executor.h"
#include "pkg/platform/http/url.h"
#include "pkg/platform/sql/mysql_driver.h"
#include "pkg/sources/database_source.h"

using namespace orvane;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: source /tmp/orvane-test-services/env\n", name);
    std::exit(2);
  }
  return v;
}

class NullSink final : public observability::Sink {
 public:
  void Write(std::string_view) override {}
};

// Reads each item to its end and keeps nothing.
class DiscardDestination final : public core::Destination {
 public:
  base::Status Close() override { return {}; }
  base::Status Connect(const base::Context&) override { return {}; }
  std::string GetType() const override { return "discard"; }
  base::Result<std::int64_t> WriteFile(const base::Context&, const std::string&, base::Reader& stream,
                                       std::int64_t) override {
    static thread_local std::string buf(1 << 20, '\0');
    std::int64_t total = 0;
    for (;;) {
      auto n = stream.Read(buf.data(), buf.size());
      if (!n) return base::Err(n.error());
      if (*n == 0) return total;
      total += static_cast<std::int64_t>(*n);
    }
  }
};

// Writes the one table's text to a local file.
class FileDestination final : public core::Destination {
 public:
  explicit FileDestination(std::string path) : path_(std::move(path)) {}
  base::Status Close() override { return {}; }
  base::Status Connect(const base::Context&) override { return {}; }
  std::string GetType() const override { return "file"; }
  base::Result<std::int64_t> WriteFile(const base::Context&, const std::string& name, base::Reader& stream,
                                       std::int64_t) override {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    std::string buf(1 << 20, '\0');
    std::int64_t total = 0;
    for (;;) {
      auto n = stream.Read(buf.data(), buf.size());
      if (!n) return base::Err(n.error());
      if (*n == 0) break;
      out.write(buf.data(), static_cast<std::streamsize>(*n));
      total += static_cast<std::int64_t>(*n);
    }
    out.close();
    if (!out) return base::Err("cannot write " + path_ + " for " + name);
    return total;
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || ((std::string(argv[4]) == "s3" || std::string(argv[4]) == "file") && argc < 6)) {
    std::fprintf(stderr, "usage: %s postgres|mysql DATABASE TABLE discard|s3 PREFIX|file PATH\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1], database = argv[2], table = argv[3], to = argv[4];
  std::vector<std::string> tables;
  if (table != "*") {
    std::stringstream list(table);
    for (std::string t; std::getline(list, t, ',');) tables.push_back(t);
  }
  // DB_EXPORT_FORMAT: the source's export format, "csv" when not set.
  const char* format_env = std::getenv("DB_EXPORT_FORMAT");
  const std::string format = format_env != nullptr && *format_env != '\0' ? format_env : "csv";
  std::unique_ptr<sources::DatabaseSource> src;
  if (kind == "postgres") {
    std::string url = "postgres://" + platform::http::PercentEncode(Env("ORVANE_TEST_POSTGRES_USER")) + ":" +
                      platform::http::PercentEncode(Env("ORVANE_TEST_POSTGRES_PASSWORD")) + "@" +
                      Env("ORVANE_TEST_POSTGRES_HOST") + ":" + Env("ORVANE_TEST_POSTGRES_PORT") + "/" + database +
                      "?sslmode=disable";
    src = sources::NewDatabaseSource("postgres", url, format, tables);
  } else if (kind == "mysql") {
    platform::sql::MySQLConfig cfg;
    cfg.user = Env("ORVANE_TEST_MYSQL_USER");
    cfg.password = Env("ORVANE_TEST_MYSQL_PASSWORD");
    cfg.host = Env("ORVANE_TEST_MYSQL_HOST");
    cfg.port = std::atoi(Env("ORVANE_TEST_MYSQL_PORT").c_str());
    cfg.database = database;
    src = sources::NewDatabaseSource("mysql", platform::sql::NewMySQLConnector(cfg), format, tables);
  } else {
    std::fprintf(stderr, "unknown database kind %s\n", kind.c_str());
    return 2;
  }
  std::unique_ptr<core::Destination> dst;
  if (to == "s3") {
    dst = destinations::NewS3Destination(Env("ORVANE_TEST_S3_BUCKET"), argv[5], "", "", "");
  } else if (to == "file") {
    dst = std::make_unique<FileDestination>(argv[5]);
  } else {
    dst = std::make_unique<DiscardDestination>();
  }

  auto logger = observability::NewLoggerWithOutputs(observability::LogConfig{}, {{std::make_shared<NullSink>(), false}});
  executor::FileExecutor engine(logger, 16);
  auto job = models::NewMigrationJob("bench", models::MigrationMode::InitialMigration, "s", "d");
  (void)job->Start();
  auto start = std::chrono::steady_clock::now();
  auto st = engine.ExecuteFileMigration(base::Context::Background(), job, *src, *dst, {});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  auto d = job->Snapshot();
  if (!st || d.State != models::MigrationState::Completed) {
    std::fprintf(stderr, "export failed: %s\n", d.ErrorMessage.value_or(st ? "" : st.error().message()).c_str());
    return 1;
  }
  std::printf("%lld bytes in %.3f s\n", static_cast<long long>(d.BytesTransferred), secs);
  return 0;
}
