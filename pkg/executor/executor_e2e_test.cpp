// Whole runs through the executor against the real test servers: a directory
// tree, and MySQL, PostgreSQL and SQLite tables as CSV and JSON, into the S3
// server. Objects are checked with the aws tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "pkg/base/text.h"
#include "pkg/executor/executor.h"
#include "pkg/executor/factory.h"
#include "pkg/platform/sql/db.h"
#include "pkg/platform/sql/mysql_driver.h"
#include "testing/support/aws_cli.h"
#include "testing/support/service_env.h"

namespace orvane::executor {
namespace {

namespace obs = observability;
using ::testing::HasSubstr;
using models::MigrationState;
using orvane::testing::ShellQuote;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;

// Lower case of the running test's name, used in the S3 prefix and in the table and user names.
std::string TestName() {
  std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return base::ToLower(n);
}

// The S3 server as the standard chain finds it, and a key prefix of this
// test's own that is emptied afterwards.
class S3Run : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_S3_SERVER(s3);
    s3_ = s3;
    // The process ID keeps runs of the same test in separate processes from sharing a prefix.
    prefix_ = "executor-" + TestName() + "-" + std::to_string(::getpid());
    orvane::testing::UseS3ServerThroughTheChain(s3_);
    // ready_ is set only when setup reached its end, so TearDown empties no prefix for a test that
    // stopped early.
    ready_ = true;
  }
  void TearDown() override {
    if (ready_) Aws("s3 rm --quiet --recursive s3://" + s3_.bucket + "/" + prefix_ + "/");
  }

  std::string Aws(const std::string& args) const {
    return orvane::testing::AwsCli{s3_.endpoint, s3_.access_key, s3_.secret_key}.Run(args);
  }
  // Object name (below the prefix) to size.
  std::map<std::string, std::int64_t> Objects() const {
    // Text output gives one "key<TAB>size" line per object under the prefix.
    std::string out = Aws("s3api list-objects-v2 --output text --query 'Contents[].[Key,Size]' --bucket " +
                          ShellQuote(s3_.bucket) + " --prefix " + ShellQuote(prefix_ + "/"));
    std::map<std::string, std::int64_t> objects;
    for (const auto& line : base::Split(out, "\n")) {
      auto parts = base::Split(line, "\t");
      // Lines not of two fields, such as empty ones, are skipped.
      if (parts.size() != 2) continue;
      // Strips the prefix and its slash, e.g. "executor-x-12/a/b.txt" becomes "a/b.txt".
      objects[parts[0].substr(prefix_.size() + 1)] = std::stoll(parts[1]);
    }
    return objects;
  }
  std::string Object(const std::string& name) const {
    // The "-" target writes the object to standard output, which Run returns.
    return Aws("s3 cp --quiet " + ShellQuote("s3://" + s3_.bucket + "/" + prefix_ + "/" + name) + " -");
  }

  core::DestinationConfig Bucket() const {
    core::DestinationConfig d;
    d.ID = "dst-1";
    d.DestType = "S3";
    d.BucketName = s3_.bucket;
    // Ends in a slash, so object keys read as prefix_ + "/" + name.
    d.Prefix = prefix_ + "/";
    return d;
  }

  struct Outcome {
    models::MigrationJobData job;
    int updates = 0;
    bool last_update_saw_end = false;
  };
  // Runs one job to its end through a fresh executor.
  Outcome Run(const core::DataSourceConfig& source, const core::DestinationConfig& dest) {
    Executor ex(logs_.logger);
    auto job = models::NewMigrationJob("e2e", models::MigrationMode::InitialMigration, source.ID, dest.ID);
    EXPECT_TRUE(job->Start());
    std::atomic<int> updates{0};
    std::atomic<bool> saw_end{false};
    auto st = ex.ExecuteJob(base::Context::Background(), job, source, dest, [&, job] {
      ++updates;
      saw_end = job->IsFinished();
    });
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(ex.Wait(base::Context::Background()));
    return Outcome{job->Snapshot(), updates.load(), saw_end.load()};
  }

  struct Logs {
    std::shared_ptr<obs::MemorySink> sink = std::make_shared<obs::MemorySink>();
    // Debug level, so lines such as "Worker " reach the sink.
    obs::Logger logger = obs::NewLoggerWithOutputs(obs::LogConfig{.LevelName = "debug"}, {obs::Output{sink, false}});
  } logs_;
  bool ready_ = false;
  orvane::testing::S3TestServer s3_;
  std::string prefix_;
};

TEST_F(S3Run, DirectoryTreeIntoTheBucket) {
  TempDir root;
  WriteFile(root / "a/b.txt", "hello b\n");
  WriteFile(root / "c.txt", "see");
  // The empty directory yields no object; only the three files are counted and uploaded.
  std::filesystem::create_directories(root / "empty");
  // One byte over 10 MiB, filled from its index so the bytes vary.
  std::string big(10 * 1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  WriteFile(root / "big.bin", big);

  core::DataSourceConfig src;
  src.ID = "src-1";
  src.SourceType = "FileSystem";
  src.Path = root.str();
  auto out = Run(src, Bucket());
  ASSERT_EQ(out.job.State, MigrationState::Completed) << out.job.ErrorMessage.value_or("");
  EXPECT_EQ(out.job.FilesTransferred, 3);
  // 8 bytes of "hello b\n", 3 of "see", and the whole big file.
  EXPECT_EQ(out.job.BytesTransferred, static_cast<std::int64_t>(8 + 3 + big.size()));
  EXPECT_EQ(out.job.ProgressPercent, 100);
  EXPECT_TRUE(out.last_update_saw_end);

  EXPECT_EQ(Objects(), (std::map<std::string, std::int64_t>{
                           {"a/b.txt", 8}, {"big.bin", static_cast<std::int64_t>(big.size())}, {"c.txt", 3}}));
  EXPECT_EQ(Object("a/b.txt"), "hello b\n");
  EXPECT_TRUE(Object("big.bin") == big);
  EXPECT_THAT(logs_.sink->Text(), HasSubstr("Worker "));
}

TEST_F(S3Run, MissingBucketFailsTheJob) {
  TempDir root;
  WriteFile(root / "x.txt", "x");
  core::DataSourceConfig src;
  src.SourceType = "FileSystem";
  src.Path = root.str();
  core::DestinationConfig dest = Bucket();
  // The process ID in the name makes a bucket of that name unlikely to exist.
  dest.BucketName = "orvane-missing-" + std::to_string(::getpid());
  auto out = Run(src, dest);
  EXPECT_EQ(out.job.State, MigrationState::Failed);
  // The bucket error is wrapped by the destination's connect step.
  EXPECT_THAT(*out.job.ErrorMessage,
              HasSubstr("failed to connect to destination: failed to access bucket " + dest.BucketName + ": "));
  EXPECT_TRUE(out.last_update_saw_end);
  EXPECT_THAT(logs_.sink->Text(), HasSubstr("File migration failed"));
}

// Every AWS_ variable of this process removed: a program started from the
// desktop has none.
void ClearAWSEnvironment() {
  // Names are gathered first and unset afterwards, because unsetenv changes environ while it is
  // walked.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("AWS_")) names.emplace_back(kv.substr(0, kv.find('=')));
  }
  for (const auto& n : names) ::unsetenv(n.c_str());
}

// Keys and endpoint come from the destination record alone, with no AWS_ variables set.
TEST_F(S3Run, RecordKeysAndEndpointSignWithoutTheEnvironment) {
  ClearAWSEnvironment();
  TempDir root;
  WriteFile(root / "x.txt", "x");
  core::DataSourceConfig src;
  src.SourceType = "FileSystem";
  src.Path = root.str();
  core::DestinationConfig dest = Bucket();
  dest.AccessKeyID = s3_.access_key;
  dest.SecretAccessKey = s3_.secret_key;
  dest.EndpointURL = s3_.endpoint;

  auto out = Run(src, dest);
  ASSERT_EQ(out.job.State, MigrationState::Completed) << out.job.ErrorMessage.value_or("");
  EXPECT_EQ(Object("x.txt"), "x");

  // Other keys and a missing profile in the environment change nothing.
  ::setenv("AWS_ACCESS_KEY_ID", "AKIAOTHERIDENTITY", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "other-secret", 1);
  ::setenv("AWS_PROFILE", "no-such-profile", 1);
  // A new file, so its object shows the second run uploaded it.
  WriteFile(root / "y.txt", "y");
  out = Run(src, dest);
  ASSERT_EQ(out.job.State, MigrationState::Completed) << out.job.ErrorMessage.value_or("");
  EXPECT_EQ(Object("y.txt"), "y");
  // Cleared so nothing set here reaches the rest of this test or later ones.
  ClearAWSEnvironment();

  // A distinct value whose absence from the message and the log can be checked.
  const std::string wrong = "wrong-secret-5f3a9c";
  dest.SecretAccessKey = wrong;
  logs_.sink->Clear();
  out = Run(src, dest);
  ASSERT_EQ(out.job.State, MigrationState::Failed);
  // The full chain: connect, bucket access, head bucket, then the access-denied text with its HTTP
  // status.
  EXPECT_THAT(*out.job.ErrorMessage, HasSubstr("failed to connect to destination: failed to access bucket " +
                                               s3_.bucket + ": head bucket " + s3_.bucket +
                                               ": access denied: the credentials were refused or lack permission "
                                               "for bucket " + s3_.bucket + " (403 Forbidden)"));
  EXPECT_THAT(*out.job.ErrorMessage, ::testing::Not(HasSubstr(wrong)));
  EXPECT_THAT(logs_.sink->Text(), HasSubstr("403 Forbidden"));
  EXPECT_THAT(logs_.sink->Text(), ::testing::Not(HasSubstr(wrong)));
}

// Tables: one per test, exported through the executor as CSV and JSON.
namespace sql = platform::sql;

// Holds @ : / % ? #, which carry meaning in connection strings and URLs; the field tests pass it
// unescaped.
const char kSpecialPassword[] = "p@ss:w/rd%20?#";

// The rows every database holds, and how the export must read them.
const char kExpectedCSV[] =
    "id,name,score,note\n"
    "1,\"Ann, \"\"the\"\" first\",1.500000,\n"
    "2,Zo\u00eb <&>,-2.250000,x\n";
const char kExpectedJSON[] =
    "[\n"
    "{\n"
    "  \"id\": 1,\n"
    "  \"name\": \"Ann, \\\"the\\\" first\",\n"
    "  \"note\": null,\n"
    "  \"score\": 1.5\n"
    "}\n"
    ",\n"
    "{\n"
    "  \"id\": 2,\n"
    "  \"name\": \"Zo\u00eb \\u003c\\u0026\\u003e\",\n"
    "  \"note\": \"x\",\n"
    "  \"score\": -2.25\n"
    "}\n"
    "]\n";

// Stops at the first failing statement and wraps its error with that statement's text.
base::Status ExecAll(const sql::DB& db, const std::vector<std::string>& statements) {
  for (const auto& s : statements) {
    if (auto r = db.Exec(base::Context::Background(), s); !r) return base::Err(base::Wrapf(r.error(), "{}", s));
  }
  return {};
}

class DatabaseRun : public S3Run {
 protected:
  void SetUp() override {
    S3Run::SetUp();
    // S3Run::SetUp may have skipped or failed; nothing more is set up then.
    if (IsSkipped() || HasFatalFailure()) return;
    table_ = "exe_" + TestName() + "_" + std::to_string(::getpid());
    // The user name is built from the process ID and the length of the test name.
    user_ = "exe_u" + std::to_string(::getpid()) + "_" + std::to_string(TestName().size());
  }
  void TearDown() override {
    // admin_ is set only by a derived SetUp that opened it; cleanup errors are ignored.
    if (admin_) {
      for (const auto& s : cleanup_) (void)admin_->Exec(base::Context::Background(), s);
      (void)admin_->Close();
    }
    S3Run::TearDown();
  }

  // The export of the test's table as the bucket holds it.
  void ExpectExported(const core::DataSourceConfig& src, const std::string& expected) {
    auto out = Run(src, Bucket());
    ASSERT_EQ(out.job.State, MigrationState::Completed) << out.job.ErrorMessage.value_or("");
    const std::string item = table_ + "." + src.ExportFormat;
    EXPECT_EQ(out.job.FilesTransferred, 1);
    EXPECT_EQ(out.job.FilesTotal, 1);
    // The job counts what went up, not the listing's estimate of 500 bytes
    // a row (which stays the total).
    EXPECT_EQ(out.job.BytesTransferred, static_cast<std::int64_t>(expected.size()));
    // Two rows at the 500-byte estimate.
    EXPECT_EQ(out.job.BytesTotal, 2 * 500);
    // Its rows are those exported; the completion's line says so.
    EXPECT_EQ(out.job.RowsTransferred, 2);
    // The completion line in the log reports the two rows as well.
    EXPECT_THAT(logs_.sink->Text(), HasSubstr("\"rows_transferred\":2}"));
    EXPECT_LE(out.job.ProgressPercent, 100);
    EXPECT_TRUE(out.last_update_saw_end);
    EXPECT_EQ(Objects(), (std::map<std::string, std::int64_t>{{item, static_cast<std::int64_t>(expected.size())}}));
    EXPECT_EQ(Object(item), expected);
    // No password reaches the log.
    EXPECT_THAT(logs_.sink->Text(), ::testing::Not(HasSubstr("p@ss")));
  }

  // A source of the given kind that exports the test's table only (the
  // databases are shared).
  core::DataSourceConfig TableSource(const char* kind, std::string format) const {
    core::DataSourceConfig c;
    c.ID = std::string("src-") + kind;
    c.SourceType = kind;
    c.ExportFormat = std::move(format);
    // Limits the export to this test's table.
    c.IncludeTables = std::vector<std::string>{table_};
    return c;
  }

  // Whole runs of the test's table remade as three rows (id, v) whose middle
  // value is one text of 1 to 40 MB: smaller and larger than the export's
  // pieces of memory and than an upload part, in a table whose size estimate
  // (500 bytes a row) is far too small. `fill(n)` remakes the table with row
  // 2's value made by the server from n repeats of "abcdefghij"; each object
  // must come back whole.
  void ExpectLargeValuesExported(const std::function<core::DataSourceConfig(std::string format)>& source,
                                 const std::function<void(std::size_t n)>& fill) {
    const std::size_t sizes_mb[] = {1, 4, 5, 11, 40};
    for (std::size_t mb : sizes_mb) {
      SCOPED_TRACE(std::to_string(mb) + " MB");
      // n repeats of ten letters give mb * 1,000,000 bytes, e.g. 11 MB means 1,100,000 repeats.
      const std::size_t n = mb * 100'000;
      fill(n);
      // A fatal assertion in fill returns only from the lambda; this check stops the loop.
      if (HasFatalFailure()) return;
      std::string big;
      big.reserve(n * 10);
      for (std::size_t i = 0; i < n; ++i) big.append("abcdefghij");
      const std::string csv = "id,v\n1,first\n2," + big + "\n3,last\n";
      const std::string json = "[\n{\n  \"id\": 1,\n  \"v\": \"first\"\n}\n,\n{\n  \"id\": 2,\n  \"v\": \"" + big +
                               "\"\n}\n,\n{\n  \"id\": 3,\n  \"v\": \"last\"\n}\n]\n";
      for (const auto& [format, want] : {std::pair<std::string, const std::string*>{"csv", &csv}, {"json", &json}}) {
        SCOPED_TRACE(format);
        auto out = Run(source(format), Bucket());
        ASSERT_EQ(out.job.State, MigrationState::Completed) << out.job.ErrorMessage.value_or("");
        const std::string item = table_ + "." + format;
        EXPECT_EQ(Objects(), (std::map<std::string, std::int64_t>{{item, static_cast<std::int64_t>(want->size())}}));
        std::string got = Object(item);
        EXPECT_EQ(got.size(), want->size());
        EXPECT_TRUE(got == *want) << "the object differs from the table";
        // Removed after each format so the next run's Objects() sees one object only.
        Aws("s3 rm --quiet s3://" + s3_.bucket + "/" + prefix_ + "/" + item);
      }
    }
  }

  // Set by the derived SetUp; used for setup and for cleanup_ in TearDown.
  std::optional<sql::DB> admin_;
  std::vector<std::string> cleanup_;
  std::string table_, user_;
};

class MySQLRun : public DatabaseRun {
 protected:
  void SetUp() override {
    DatabaseRun::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ORVANE_REQUIRE_DB_SERVER(my, MYSQL);
    cfg_.host = my.host;
    cfg_.port = std::stoi(my.port);
    cfg_.user = my.user;
    cfg_.password = my.password;
    cfg_.database = my.database;
    auto db = sql::DB::Open(base::Context::Background(), sql::NewMySQLConnector(cfg_));
    ASSERT_TRUE(db) << db.error().message();
    admin_ = std::move(*db);
    // Set before the statements run, so a setup that fails partway still drops what it made.
    cleanup_ = {"DROP TABLE IF EXISTS `" + table_ + "`", "DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'"};
    auto st = ExecAll(*admin_, {
        "CREATE TABLE `" + table_ + "` (id INT PRIMARY KEY, name VARCHAR(64), score DOUBLE, note TEXT NULL) "
        "CHARACTER SET utf8mb4",
        "INSERT INTO `" + table_ + "` VALUES (1, 'Ann, \"the\" first', 1.5, NULL), (2, 'Zo\u00eb <&>', -2.25, 'x')",
        "CREATE USER '" + user_ + "'@'127.0.0.1' IDENTIFIED BY '" + kSpecialPassword + "'",
        "GRANT SELECT ON `" + cfg_.database + "`.`" + table_ + "` TO '" + user_ + "'@'127.0.0.1'",
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  core::DataSourceConfig Source(std::string format) const { return TableSource("MySQL", std::move(format)); }
  sql::MySQLConfig cfg_;
};

TEST_F(MySQLRun, CsvFromTheFieldsWithAPasswordOfSeparators) {
  core::DataSourceConfig src = Source("csv");
  src.Host = cfg_.host;
  src.Port = cfg_.port;
  src.Username = user_;
  src.Password = kSpecialPassword;
  src.Database = cfg_.database;
  ExpectExported(src, kExpectedCSV);
}

TEST_F(MySQLRun, JsonFromAConnectionString) {
  core::DataSourceConfig src = Source("json");
  // The user, password, tcp host and port, database and options, all in one string.
  src.ConnectionString = cfg_.user + ":" + cfg_.password + "@tcp(" + cfg_.host + ":" + std::to_string(cfg_.port) +
                         ")/" + cfg_.database + "?parseTime=true&loc=Local";
  ExpectExported(src, kExpectedJSON);
}

TEST_F(MySQLRun, BadConnectionTextFailsWithoutShowingThePassword) {
  core::DataSourceConfig src = Source("csv");
  // The port is not followed by ')', and tls has the value "maybe".
  src.ConnectionString = "etl:Sup3rSecretPw@tcp(" + cfg_.host + ":" + std::to_string(cfg_.port) + "/db?tls=maybe";
  auto out = Run(src, Bucket());
  ASSERT_EQ(out.job.State, MigrationState::Failed);
  EXPECT_THAT(*out.job.ErrorMessage, HasSubstr("failed to connect to source: "));
  EXPECT_THAT(*out.job.ErrorMessage, ::testing::Not(HasSubstr("Sup3rSecretPw")));
  EXPECT_THAT(logs_.sink->Text(), ::testing::Not(HasSubstr("Sup3rSecretPw")));
  // A source that fails to connect uploads nothing.
  EXPECT_TRUE(Objects().empty());
}

TEST_F(MySQLRun, ValuesOfManyMegabytesExportWhole) {
  // A 40 MB row is more than the server sends by default.
  std::int64_t packet = 0;
  ASSERT_TRUE(admin_->QueryRow(base::Context::Background(), "SELECT @@global.max_allowed_packet").Scan(packet));
  // 64 << 20 is 67,108,864 bytes, room for the 40 MB row.
  if (packet < (64 << 20)) {
    ASSERT_TRUE(admin_->Exec(base::Context::Background(), "SET GLOBAL max_allowed_packet = " + std::to_string(64 << 20)));
  }
  ExpectLargeValuesExported(
      [&](std::string format) {
        core::DataSourceConfig src = Source(std::move(format));
        src.Host = cfg_.host;
        src.Port = cfg_.port;
        src.Username = cfg_.user;
        src.Password = cfg_.password;
        src.Database = cfg_.database;
        return src;
      },
      [&](std::size_t n) {
        // A connection of its own, made after the packet limit was raised.
        auto db = sql::DB::Open(base::Context::Background(), sql::NewMySQLConnector(cfg_));
        ASSERT_TRUE(db) << db.error().message();
        // DROP without IF EXISTS: the table exists from SetUp or from the previous size.
        auto st = ExecAll(*db, {"DROP TABLE `" + table_ + "`",
                                "CREATE TABLE `" + table_ + "` (id INT PRIMARY KEY, v LONGTEXT)",
                                "INSERT INTO `" + table_ + "` VALUES (1, 'first'), (2, REPEAT('abcdefghij', " +
                                    std::to_string(n) + ")), (3, 'last')"});
        (void)db->Close();
        // Checked after Close, so the connection closes even when a statement failed.
        ASSERT_TRUE(st) << st.error().message();
      });
}

class PostgresRun : public DatabaseRun {
 protected:
  void SetUp() override {
    DatabaseRun::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ORVANE_REQUIRE_DB_SERVER(pg, POSTGRES);
    host_ = pg.host;
    port_ = std::stoi(pg.port);
    user_admin_ = pg.user;
    password_ = pg.password;
    database_ = pg.database;
    core::DataSourceConfig admin;
    admin.Host = host_;
    admin.Port = port_;
    admin.Username = user_admin_;
    admin.Password = password_;
    admin.Database = database_;
    // Built from the admin fields; the JSON and large-value tests also read through it, as the
    // admin user.
    admin_address_ = PostgresConnectionString(admin);
    auto db = sql::DB::Open(base::Context::Background(), "postgres", admin_address_);
    ASSERT_TRUE(db) << db.error().message();
    admin_ = std::move(*db);
    // Set before the statements run, so a partial setup is still dropped.
    cleanup_ = {"DROP TABLE IF EXISTS public.\"" + table_ + "\"", "DROP ROLE IF EXISTS \"" + user_ + "\""};
    auto st = ExecAll(*admin_, {
        "CREATE TABLE public.\"" + table_ + "\" (id integer PRIMARY KEY, name text, score double precision, note text)",
        "INSERT INTO public.\"" + table_ + "\" VALUES (1, 'Ann, \"the\" first', 1.5, NULL), (2, 'Zo\u00eb <&>', -2.25, 'x')",
        "CREATE ROLE \"" + user_ + "\" LOGIN PASSWORD '" + kSpecialPassword + "'",
        "GRANT SELECT ON public.\"" + table_ + "\" TO \"" + user_ + "\"",
    });
    ASSERT_TRUE(st) << st.error().message();
  }
  core::DataSourceConfig Source(std::string format) const { return TableSource("PostgreSQL", std::move(format)); }
  std::string host_, user_admin_, password_, database_, admin_address_;
  int port_ = 0;
};

TEST_F(PostgresRun, CsvFromTheFieldsWithAPasswordOfSeparators) {
  core::DataSourceConfig src = Source("csv");
  src.Host = host_;
  src.Port = port_;
  src.Username = user_;
  src.Password = kSpecialPassword;
  src.Database = database_;
  ExpectExported(src, kExpectedCSV);
}

TEST_F(PostgresRun, JsonFromAConnectionString) {
  core::DataSourceConfig src = Source("json");
  src.ConnectionString = admin_address_;
  ExpectExported(src, kExpectedJSON);
}

TEST_F(PostgresRun, ValuesOfManyMegabytesExportWhole) {
  ExpectLargeValuesExported(
      [&](std::string format) {
        core::DataSourceConfig src = Source(std::move(format));
        src.ConnectionString = admin_address_;
        return src;
      },
      [&](std::size_t n) {
        // Reuses the admin connection; the table exists from SetUp or the previous size.
        auto st = ExecAll(*admin_, {"DROP TABLE public.\"" + table_ + "\"",
                                    "CREATE TABLE public.\"" + table_ + "\" (id integer PRIMARY KEY, v text)",
                                    "INSERT INTO public.\"" + table_ + "\" VALUES (1, 'first'), (2, repeat('abcdefghij', " +
                                        std::to_string(n) + ")), (3, 'last')"});
        ASSERT_TRUE(st) << st.error().message();
      });
}

TEST_F(PostgresRun, WrongPasswordFailsTheJob) {
  core::DataSourceConfig src = Source("csv");
  src.Host = host_;
  src.Port = port_;
  src.Username = user_;
  src.Password = "p@ss:w/rd-wrong";
  src.Database = database_;
  auto out = Run(src, Bucket());
  ASSERT_EQ(out.job.State, MigrationState::Failed);
  EXPECT_THAT(*out.job.ErrorMessage, HasSubstr("failed to connect to source: "));
  // Neither the real nor the wrong password appears in the message.
  EXPECT_THAT(*out.job.ErrorMessage, ::testing::Not(HasSubstr("p@ss")));
}

class SQLiteRun : public DatabaseRun {
 protected:
  void SetUp() override {
    DatabaseRun::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A fresh file inside the test's own temporary directory.
    file_ = (dir_ / "data.db").string();
    auto db = sql::DB::Open(base::Context::Background(), "sqlite3", file_);
    ASSERT_TRUE(db) << db.error().message();
    auto st = ExecAll(*db, {
        "CREATE TABLE \"" + table_ + "\" (id INTEGER PRIMARY KEY, name TEXT, score REAL, note TEXT)",
        "INSERT INTO \"" + table_ + "\" VALUES (1, 'Ann, \"the\" first', 1.5, NULL), (2, 'Zo\u00eb <&>', -2.25, 'x')",
        "CREATE TABLE other (x INTEGER)",
    });
    ASSERT_TRUE(st) << st.error().message();
    (void)db->Close();
  }
  // A source of kind "DuckDB" reads the file made above.
  core::DataSourceConfig Source(std::string format) const { return TableSource("DuckDB", std::move(format)); }
  TempDir dir_;
  std::string file_;
};

TEST_F(SQLiteRun, CsvFromTheFilePath) {
  core::DataSourceConfig src = Source("csv");
  src.FilePath = file_;
  ExpectExported(src, kExpectedCSV);
}

TEST_F(SQLiteRun, JsonFromTheConnectionString) {
  core::DataSourceConfig src = Source("json");
  src.ConnectionString = file_;
  src.FilePath = "/nonexistent/other.db";  // the connection string comes first
  ExpectExported(src, kExpectedJSON);
}

}  // namespace
}  // namespace orvane::executor
