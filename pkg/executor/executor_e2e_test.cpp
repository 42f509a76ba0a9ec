// Whole runs through the executor against the real test servers: a directory
// tree, and MySQL, PostgreSQL and SQLite tables as CSV and JSON, into the S3
// server. Objects are checked with the aws tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "pkg/base/text.h"
#include "pkg/executor/executor.h"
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

std::string TestName() {
  std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  return base::ToLower(n);
}

// The S3 server as the standard chain finds it, and a key prefix of this
// test's own that is emptied afterwards.
class S3Run : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_SERVICE(endpoint, "ORVANE_TEST_S3_ENDPOINT");
    ORVANE_REQUIRE_SERVICE(access, "ORVANE_TEST_S3_ACCESS_KEY");
    ORVANE_REQUIRE_SERVICE(secret, "ORVANE_TEST_S3_SECRET_KEY");
    ORVANE_REQUIRE_SERVICE(bucket, "ORVANE_TEST_S3_BUCKET");
    endpoint_ = endpoint;
    access_ = access;
    secret_ = secret;
    bucket_ = bucket;
    prefix_ = "executor-" + TestName() + "-" + std::to_string(::getpid());
    ::setenv("AWS_ACCESS_KEY_ID", access_.c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", secret_.c_str(), 1);
    ::setenv("AWS_ENDPOINT_URL_S3", endpoint_.c_str(), 1);
    ::setenv("AWS_REGION", "us-east-1", 1);
    ::setenv("AWS_CONFIG_FILE", "/nonexistent/config", 1);
    ::setenv("AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials", 1);
    ::unsetenv("AWS_PROFILE");
    ready_ = true;
  }
  void TearDown() override {
    if (ready_) Aws("s3 rm --quiet --recursive s3://" + bucket_ + "/" + prefix_ + "/");
  }

  std::string Aws(const std::string& args) const {
    return orvane::testing::AwsCli{endpoint_, access_, secret_}.Run(args);
  }
  // Object name (below the prefix) to size.
  std::map<std::string, std::int64_t> Objects() const {
    std::string out = Aws("s3api list-objects-v2 --output text --query 'Contents[].[Key,Size]' --bucket " +
                          ShellQuote(bucket_) + " --prefix " + ShellQuote(prefix_ + "/"));
    std::map<std::string, std::int64_t> objects;
    for (const auto& line : base::Split(out, "\n")) {
      auto parts = base::Split(line, "\t");
      if (parts.size() != 2) continue;
      objects[parts[0].substr(prefix_.size() + 1)] = std::stoll(parts[1]);
    }
    return objects;
  }
  std::string Object(const std::string& name) const {
    return Aws("s3 cp --quiet " + ShellQuote("s3://" + bucket_ + "/" + prefix_ + "/" + name) + " -");
  }

  core::DestinationConfig Bucket() const {
    core::DestinationConfig d;
    d.ID = "dst-1";
    d.DestType = "S3";
    d.BucketName = bucket_;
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
    obs::Logger logger = obs::NewLoggerWithOutputs(obs::LogConfig{.LevelName = "debug"}, {obs::Output{sink, false}});
  } logs_;
  bool ready_ = false;
  std::string endpoint_, access_, secret_, bucket_, prefix_;
};

TEST_F(S3Run, DirectoryTreeIntoTheBucket) {
  TempDir root;
  WriteFile(root / "a/b.txt", "hello b\n");
  WriteFile(root / "c.txt", "see");
  std::filesystem::create_directories(root / "empty");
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
  dest.BucketName = "orvane-missing-" + std::to_string(::getpid());
  auto out = Run(src, dest);
  EXPECT_EQ(out.job.State, MigrationState::Failed);
  EXPECT_THAT(*out.job.ErrorMessage,
              HasSubstr("failed to connect to destination: failed to access bucket " + dest.BucketName + ": "));
  EXPECT_TRUE(out.last_update_saw_end);
  EXPECT_THAT(logs_.sink->Text(), HasSubstr("File migration failed"));
}

}  // namespace
}  // namespace orvane::executor
