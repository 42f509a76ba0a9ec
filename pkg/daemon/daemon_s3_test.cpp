// The daemon with the real executor, uploading into the local S3 server
// through a loopback proxy that holds some uploads: a shutdown while a job's
// other items still upload after its first failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "pkg/base/text.h"
#include "pkg/daemon/daemon.h"
#include "testing/fakes/s3proxy/s3_fault_proxy.h"
#include "testing/support/event.h"
#include "testing/support/service_env.h"

namespace orvane::daemon {
namespace {

using namespace std::chrono_literals;
using orvane::testing::S3FaultProxy;

// The first file's completion is refused once the other two files have
// parts held at the proxy; the held parts are never answered, so those two
// uploads can end only through the shutdown's cancellation and their abort.
// Everything the job logs must come before "all jobs completed".
TEST(DaemonS3, ShutdownAfterAJobsFirstFailureWaitsForItsOtherUploads) {
  ORVANE_REQUIRE_S3_SERVER(s3);
  orvane::testing::TempDir home;
  const std::string big(10 * 1024 * 1024 + 1024 * 1024, 'z');
  for (const char* name : {"f1.bin", "f2.bin", "f3.bin"}) orvane::testing::WriteFile(home / ("data/" + std::string(name)), big);

  // Declared before the proxy, whose handlers use them until it stops.
  orvane::testing::Event release_held;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> holding;  // files with a part held
  S3FaultProxy proxy(s3.endpoint);
  base::ScopeExit unblock([&] { release_held.Set(); });
  proxy.SetHandler([&](const S3FaultProxy::Request& r, const std::function<S3FaultProxy::Answer()>& forward) {
    const std::string file = r.Key().substr(r.Key().rfind('/') + 1);
    if (r.IsPart() && file != "f1.bin") {
      {
        std::lock_guard lk(mu);
        holding.insert(file);
      }
      cv.notify_all();
      release_held.Wait();
      return S3FaultProxy::Answer{503, {}, ""};
    }
    if (r.IsCompletion() && file == "f1.bin") {
      std::unique_lock lk(mu);
      cv.wait_for(lk, orvane::testing::kSafetyLimit, [&] { return holding.size() == 2; });
      return orvane::testing::S3ErrorAnswer(400, "InvalidPart", "One or more of the specified parts could not be found.");
    }
    return forward();
  });

  config::ConfigData doc;
  core::DataSourceConfig src;
  src.ID = "src-1";
  src.Name = "Big files";
  src.SourceType = core::kDataSourceFileSystem;
  src.Path = (home / "data").string();
  core::DestinationConfig dst;
  dst.ID = "dst-1";
  dst.Name = "Bucket";
  dst.DestType = core::kDestinationS3;
  dst.BucketName = s3.bucket;
  dst.Prefix = "daemon-s3-" + std::to_string(::getpid());
  dst.Region = "us-east-1";
  dst.AccessKeyID = s3.access_key;
  dst.SecretAccessKey = s3.secret_key;
  dst.EndpointURL = proxy.Endpoint();
  core::ScheduleConfig sch;
  sch.ID = "sch-1";
  sch.Name = "Big";
  sch.CronExpression = "@every 10s";
  sch.Enabled = true;
  sch.SourceID = "src-1";
  sch.DestinationID = "dst-1";
  doc.Sources = {src};
  doc.Destinations = {dst};
  doc.Schedules = {sch};

  auto sink = std::make_shared<observability::MemorySink>();
  platform::cron::FakeClock clock{base::FromUnixSeconds(1714816800)};
  orvane::testing::Event signals_installed;
  Seams seams;
  seams.load_config = [doc]() -> base::Result<config::ConfigData> { return doc; };
  seams.logs_dir = [&]() -> base::Result<std::string> { return (home / "logs").string(); };
  seams.logger = observability::NewLoggerWithOutputs({}, {{sink, false}});
  seams.clock = &clock;
  seams.on_signals_installed = [&] { signals_installed.Set(); };
  auto d = New(Config{false, 30s}, std::move(seams));
  ASSERT_TRUE(d) << d.error().message();
  auto [ctx, stop] = base::WithCancel(base::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] { return (*d)->Run(ctx); });
  ASSERT_TRUE(signals_installed.Wait());
  clock.Advance(10s);
  // The job has failed with its first error; the other two still upload.
  ASSERT_TRUE(orvane::testing::WaitUntil(
      [&] { return sink->Text().find("Failed to write file: f1.bin") != std::string::npos; }))
      << sink->Text();
  EXPECT_EQ((*d)->RunningJobs(), 1u);
  stop();
  ASSERT_TRUE(run.get());
  EXPECT_FALSE((*d)->JobsOutlivedShutdown()) << sink->Text();

  std::vector<std::string> m;
  for (const auto& line : sink->Lines()) {
    auto parts = base::Split(line, "\t");
    if (parts.size() >= 4) m.push_back(parts[3]);
  }
  auto last = [&](const std::string& text) {
    std::ptrdiff_t at = -1;
    for (std::size_t i = 0; i < m.size(); ++i)
      if (m[i].find(text) != std::string::npos) at = static_cast<std::ptrdiff_t>(i);
    return at;
  };
  auto first = [&](const std::string& text) {
    return std::find_if(m.begin(), m.end(), [&](const std::string& s) { return s == text; }) - m.begin();
  };
  const std::ptrdiff_t job_failed = first("migration failed");
  ASSERT_LT(job_failed, static_cast<std::ptrdiff_t>(m.size())) << sink->Text();
  for (const char* line : {"Failed to write file: f2.bin", "Failed to write file: f3.bin", "File migration failed"}) {
    EXPECT_GE(last(line), 0) << line << "\n" << sink->Text();
    EXPECT_LT(last(line), job_failed) << line << "\n" << sink->Text();
  }
  EXPECT_LT(first("scheduler stopped"), last("Failed to write file: f2.bin"));
  EXPECT_LT(job_failed, first("all jobs completed"));
  EXPECT_EQ(m.back(), "daemon shutdown complete");
  // Each cancelled upload says what became of it: its abort was tried.
  const std::string log = sink->Text();
  EXPECT_NE(log.find("multipart upload cancelled (upload "), std::string::npos) << log;
  std::size_t aborts = 0;
  for (const auto& r : proxy.Requests()) aborts += r.IsAbort();
  EXPECT_EQ(aborts, 3u);
}

}  // namespace
}  // namespace orvane::daemon
