/*
 * Tests the daemon against a fake executor, an in-memory log sink and a fake cron clock. Each test
 * fills a configuration document, makes a daemon through New with seams that read that document
 * under a mutex, starts Run on its own thread and waits for the signals-installed callback before
 * moving the clock or sending signals. Firings reach FakeExecutor::Func, which records the call
 * and ends the job the way the chosen behaviour says. The tests then check the recorded calls, the
 * job snapshots and the order of the logged messages; Stop cancels Run's context and returns its
 * status.
 */
#include "pkg/daemon/daemon.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "pkg/base/text.h"
#include "pkg/base/timefmt.h"
#include "testing/support/event.h"
#include "testing/support/service_env.h"

namespace orvane::daemon {
namespace {

using namespace std::chrono_literals;

// Tests compare the source the executor received with Source("src-1") by value. So this must build
// exactly what SetUp puts in the document.
core::DataSourceConfig Source(std::string id) {
  core::DataSourceConfig s;
  s.ID = std::move(id);
  s.Name = "Files";
  s.SourceType = "FileSystem";
  s.Path = "/data";
  return s;
}

core::DestinationConfig Destination(std::string id) {
  core::DestinationConfig d;
  d.ID = std::move(id);
  d.Name = "Bucket";
  d.DestType = "S3";
  d.BucketName = "b";
  return d;
}

// The ID is "sch-" plus the name, so two schedules with one name share an ID. The default IDs
// point at the source and destination that SetUp loads. An empty mode is kept empty, and the
// firing test shows it runs as an initial migration.
core::ScheduleConfig Schedule(std::string name, std::string cron, std::string mode = "", bool enabled = true,
                              std::string src = "src-1", std::string dst = "dst-1") {
  core::ScheduleConfig s;
  s.ID = "sch-" + name;
  s.Name = std::move(name);
  s.CronExpression = std::move(cron);
  s.Mode = std::move(mode);
  s.Enabled = enabled;
  s.SourceID = std::move(src);
  s.DestinationID = std::move(dst);
  return s;
}

// Stands in for the executor: records each job and finishes it as told, the
// way the engine does (the update callback comes last, after the final state),
// returning when its run has.
class FakeExecutor {
 public:
  // FailThenDrainOnCancel: the job fails at once, as at an item's first
  // error, while the run goes on (other items still uploading) until it is
  // cancelled; its last line is logged on its way out.
  enum class Behaviour { Complete, Refuse, RunUntilCancelled, IgnoreCancel, FailThenDrainOnCancel };

  // The arguments are copied out of the const references they arrive as, so they stay readable
  // after the run has returned.
  struct Call {
    std::shared_ptr<models::MigrationJob> job;
    core::DataSourceConfig source;
    core::DestinationConfig destination;
  };

  // The lambda captures this, so the FakeExecutor must outlive every run the daemon starts. Each
  // call is recorded under mu_ and then announced on cv_, so WaitForCalls sees it before the
  // behaviour can block.
  RunJobFunc Func() {
    return [this](const base::Context& ctx, const std::shared_ptr<models::MigrationJob>& job,
                  const core::DataSourceConfig& src, const core::DestinationConfig& dst,
                  const executor::UpdateCallback& cb) -> base::Status {
      {
        std::lock_guard lk(mu_);
        calls_.push_back({job, src, dst});
      }
      cv_.notify_all();
      switch (behaviour_.load()) {
        case Behaviour::Refuse:
          return base::Err("unsupported migration type: S3 -> S3");
        // Progress is set to 2048 bytes, 7 rows and 100 percent, and reported before completion.
        // The callback runs after each change, so the daemon logs the progress and then the
        // completion with those counts.
        case Behaviour::Complete:
          (void)job->UpdateProgress(2048, 7, 100);
          cb();
          (void)job->Complete();
          cb();
          return {};
        // Blocks until the daemon cancels the run's context, as shutdown does, and only then fails
        // the job. That is why jobs left in this mode are Failed after Stop.
        case Behaviour::RunUntilCancelled: {
          WaitForCancel(ctx);
          (void)job->Fail("context canceled");
          cb();
          return {};
        }
        // Ignores the context and waits on released_ with the same cv_ that announces calls;
        // notify_all wakes both kinds of waiter. Only Release, from the test or the destructor,
        // ends this run.
        case Behaviour::IgnoreCancel: {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return released_; });
          (void)job->Complete();
          cb();
          return {};
        }
        // The job is failed and reported before the wait, so its state is Failed while the run is
        // still going. The line logged after cancellation stands for a worker's last output, and
        // the test expects it to come before the daemon's "migration failed".
        case Behaviour::FailThenDrainOnCancel:
          (void)job->Fail("failed to write file f1.bin: refused");
          cb();
          WaitForCancel(ctx);
          if (logger) logger->Error("Worker 2: Failed to write file: f2.bin");
          return {};
      }
      // Reached only for a value outside the enum.
      return {};
    };
  }
  void Set(Behaviour b) { behaviour_ = b; }
  // Where a run writes its last line; set before any firing.
  std::optional<observability::Logger> logger;
  // True once at least n calls have been recorded. False when the limit passes first.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds limit = orvane::testing::kSafetyLimit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  void Release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  // Frees any run still held in IgnoreCancel.
  ~FakeExecutor() { Release(); }

 private:
  // Atomic because run threads read it while the test thread sets it.
  std::atomic<Behaviour> behaviour_{Behaviour::Complete};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  // Guarded by mu_. Once set it stays set, so any later IgnoreCancel run completes at once.
  bool released_ = false;

  // The predicate never holds, so the wait relies on ctx.Wait to return when the context ends. The
  // local mutex and condition variable are notified by nothing else.
  static void WaitForCancel(const base::Context& ctx) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    ctx.Wait(cv, lk, [] { return false; });
  }
};

// The daemon's log in memory, with a wait for a line to come.
class WatchedSink final : public observability::Sink {
 public:
  // The entry is stored before the notify, so a waiter that wakes finds it in the text.
  void Write(std::string_view entry) override {
    mem_.Write(entry);
    // Taken so that a waiter between its look and its sleep is not missed.
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }
  std::string Text() const { return mem_.Text(); }
  std::vector<std::string> Lines() const { return mem_.Lines(); }
  // False only when the safety limit passed first.
  bool WaitFor(const std::string& text) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, orvane::testing::kSafetyLimit,
                        [&] { return mem_.Text().find(text) != std::string::npos; });
  }

 private:
  observability::MemorySink mem_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// SetUp gives the document one source and one destination; each test sets only the schedules, or
// clears the document.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Next-run times are computed and printed in UTC. For example, "0 30 2 * * *" from the clock's
    // start gives 2024-05-05T02:30:00Z.
    setenv("TZ", "UTC", 1);
    tzset();
    doc_.Sources = {Source("src-1")};
    doc_.Destinations = {Destination("dst-1")};
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  // load_config reads doc_ and load_error_ under doc_mu_ on every call, so SetDoc and SetLoadError
  // change what a later reload sees. The logs folder lies inside a temporary directory, and the
  // first test checks that New creates it. On failure New's error is reported and nullptr
  // returned.
  std::unique_ptr<Daemon> Make(std::chrono::nanoseconds timeout = 30s) {
    Seams s;
    s.load_config = [this]() -> base::Result<config::ConfigData> {
      std::lock_guard lk(doc_mu_);
      if (load_error_) return base::Err(*load_error_);
      return doc_;
    };
    s.logs_dir = [this]() -> base::Result<std::string> { return (logs_ / "Library/Logs/orvane-sync").string(); };
    s.run_job = exec_.Func();
    s.logger = observability::NewLoggerWithOutputs({}, {{sink_, false}});
    s.clock = &clock_;
    s.on_signals_installed = [this] {
      std::lock_guard lk(ready_mu_);
      ready_ = true;
      ready_cv_.notify_all();
    };
    // With Daemon false, lines go only to the memory sink given in the seams.
    auto d = New(Config{false, timeout}, std::move(s));
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }

  // Runs the daemon on its own thread until Stop.
  void Start(Daemon& d) {
    // The context is copied into the task, but d is taken by reference and must outlive run_.
    // Waiting for ready_ matters: a SIGHUP sent before Run installs its queues would meet the
    // process's default action instead.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_run_ = cancel;
    run_ = std::async(std::launch::async, [&d, ctx] { return d.Run(ctx); });
    std::unique_lock lk(ready_mu_);
    ASSERT_TRUE(ready_cv_.wait_for(lk, orvane::testing::kSafetyLimit, [&] { return ready_; })) << sink_->Text();
  }
  // The future can be read once, so Stop is called at most once per Start.
  base::Status Stop() {
    cancel_run_();
    return run_.get();
  }

  bool WaitForLine(const std::string& text) {
    return sink_->WaitFor(text);
  }
  // The messages of the logged lines, in order (the fourth tab-separated
  // column of the console layout).
  std::vector<std::string> Messages() {
    // Lines with fewer than four columns are skipped.
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      auto parts = base::Split(line, "\t");
      if (parts.size() >= 4) out.push_back(parts[3]);
    }
    return out;
  }
  // RunningJobs falls only when a job's task ends, which is after the executor's run has returned.
  bool WaitForNoJobs(Daemon& d) {
    return orvane::testing::WaitUntil([&] { return d.RunningJobs() == 0; });
  }
  void SetDoc(config::ConfigData doc) {
    std::lock_guard lk(doc_mu_);
    doc_ = std::move(doc);
  }
  void SetLoadError(std::optional<base::Error> e) {
    std::lock_guard lk(doc_mu_);
    load_error_ = std::move(e);
  }

  // Saturday 2024-05-04T10:00:00Z
  platform::cron::FakeClock clock_{base::FromUnixSeconds(1714816800)};
  // Shared because the logger made in Make writes to the same sink the tests read.
  std::shared_ptr<WatchedSink> sink_ = std::make_shared<WatchedSink>();
  FakeExecutor exec_;
  testing::TempDir logs_;
  std::mutex doc_mu_;
  config::ConfigData doc_;
  std::optional<base::Error> load_error_;
  std::mutex ready_mu_;
  std::condition_variable ready_cv_;
  // Guarded by ready_mu_, and set by the daemon's thread.
  bool ready_ = false;
  base::CancelFunc cancel_run_;
  std::future<base::Status> run_;
};

// Clearing the document also drops the source and destination, so the load counts 0, 0, 0. The
// whole message list is compared, so any added line fails the test.
TEST_F(DaemonTest, StartsWithNothingScheduledAndShutsDownInOrder) {
  doc_ = {};
  auto d = Make();
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::filesystem::is_directory(logs_ / "Library/Logs/orvane-sync"));
  Start(*d);
  ASSERT_TRUE(Stop());
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "orvane-sync daemon starting...",
                            "loaded configuration: 0 sources, 0 destinations, 0 schedules",
                            "scheduler started",
                            "no active schedules configured",
                            "context cancelled, initiating shutdown",
                            "shutting down daemon...",
                            "scheduler stopped",
                            "all jobs completed",
                            "daemon shutdown complete",
                        }));
}

// Run fails at once on the first load and wraps its error with "failed to load configuration: ".
// Only the starting line is logged.
TEST_F(DaemonTest, AFailedFirstLoadStartsNothing) {
  load_error_ = base::Error("failed to parse config file: unexpected end");
  auto d = Make();
  ASSERT_TRUE(d);
  auto st = d->Run(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to load configuration: failed to parse config file: unexpected end");
  EXPECT_EQ(Messages(), std::vector<std::string>{"orvane-sync daemon starting..."});
}

// Of eleven schedules, the disabled one is skipped without counting as a failure. Seven fail
// validation and one is refused by the scheduler for having five fields, and the summary counts 8
// = 7 + 1. Hourly's 11:00 is listed before Daily's 02:30 next day, although Daily was registered
// first.
TEST_F(DaemonTest, RegistersOnlyValidEnabledSchedules) {
  doc_.Schedules = {
      Schedule("Off", "@hourly", "", false),
      Schedule("", "@hourly"),
      Schedule("NoCron", ""),
      Schedule("NoSource", "@hourly", "", true, ""),
      Schedule("NoDest", "@hourly", "", true, "src-1", ""),
      Schedule("BadMode", "@hourly", "Incremental"),
      Schedule("GhostSource", "@hourly", "", true, "src-9"),
      Schedule("GhostDest", "@hourly", "", true, "src-1", "dst-9"),
      Schedule("FiveFields", "0 2 * * *"),
      Schedule("Daily", "0 30 2 * * *", "initial"),
      Schedule("Hourly", "@hourly"),
  };
  auto d = Make();
  Start(*d);
  ASSERT_TRUE(Stop());
  std::vector<std::string> m = Messages();
  std::vector<std::string> want = {
      "orvane-sync daemon starting...",
      "loaded configuration: 1 sources, 1 destinations, 11 schedules",
      "schedule 'Off' is disabled, skipping",
      "schedule '' validation failed: schedule name is required",
      "schedule 'NoCron' validation failed: cron expression is required",
      "schedule 'NoSource' validation failed: source ID is required",
      "schedule 'NoDest' validation failed: destination ID is required",
      "schedule 'BadMode' validation failed: invalid mode 'Incremental' (must be 'initial' or 'incremental')",
      "schedule 'GhostSource' validation failed: source 'src-9' not found",
      "schedule 'GhostDest' validation failed: destination 'dst-9' not found",
      "failed to add schedule 'FiveFields' with cron '0 2 * * *': expected exactly 6 fields (seconds minutes hours "
      "day-of-month month day-of-week), found 5",
      "scheduled 'Daily' with cron '0 30 2 * * *'",
      "scheduled 'Hourly' with cron '@hourly'",
      "8 schedule(s) failed validation and were skipped",
      "scheduler started",
      "2 active schedule(s):",
      "  next run: 2024-05-04T11:00:00Z",
      "  next run: 2024-05-05T02:30:00Z",
  };
  ASSERT_GE(m.size(), want.size());
  // Only the leading lines are compared, because the shutdown lines follow them.
  EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
  EXPECT_NE(sink_->Text().find("\terror\t"), std::string::npos);
}

// A duration too long for any clock was once taken, fired at once and then
// overflowed; one that is not whole seconds fired at another pace than it
// said. Both are refused with their reason, and the other schedules run.
TEST_F(DaemonTest, AnEveryDurationTheSchedulerCannotKeepIsRefused) {
  // As the expected lines show, 2562048h fails to parse as a duration. 2562047h parses, but its
  // next run would fall after the latest time that can be scheduled. 1.5s is not whole seconds.
  // 90m from 10:00 gives 11:30, and the three refusals are counted together.
  doc_.Schedules = {
      Schedule("Forever", "@every 2562047h"),
      Schedule("TooLong", "@every 2562048h"),
      Schedule("Halves", "@every 1.5s"),
      Schedule("Often", "@every 90m"),
  };
  auto d = Make();
  Start(*d);
  ASSERT_TRUE(Stop());
  std::vector<std::string> m = Messages();
  std::vector<std::string> want = {
      "orvane-sync daemon starting...",
      "loaded configuration: 1 sources, 1 destinations, 4 schedules",
      "failed to add schedule 'Forever' with cron '@every 2562047h': @every 2562047h: the next run would fall "
      "after 2262-04-11T23:47:16Z, the latest time that can be scheduled",
      "failed to add schedule 'TooLong' with cron '@every 2562048h': failed to parse duration @every 2562048h: "
      "time: invalid duration \"2562048h\"",
      "failed to add schedule 'Halves' with cron '@every 1.5s': @every needs a whole number of seconds, got 1.5s "
      "(schedules run to the second)",
      "scheduled 'Often' with cron '@every 90m'",
      "3 schedule(s) failed validation and were skipped",
      "scheduler started",
      "1 active schedule(s):",
      "  next run: 2024-05-04T11:30:00Z",
  };
  ASSERT_GE(m.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
  // The clock never moves, so no schedule fires, not even the over-long one.
  EXPECT_TRUE(exec_.Calls().empty());
}

TEST_F(DaemonTest, AFiringRunsAJobAndForgetsItWhenItsTaskEnds) {
  // Twenty seconds cover Sync's first firing and one or two of Nightly's, so at least two calls
  // are awaited. The map keeps one snapshot per job name, whichever number of Nightly calls came.
  // An empty mode runs as an initial migration and "incremental" as an incremental sync.
  doc_.Schedules = {Schedule("Nightly", "@every 10s"), Schedule("Sync", "@every 20s", "incremental")};
  auto d = Make();
  Start(*d);
  clock_.Advance(20s);
  ASSERT_TRUE(exec_.WaitForCalls(2));
  ASSERT_TRUE(WaitForNoJobs(*d));
  auto calls = exec_.Calls();
  std::map<std::string, models::MigrationJobData> jobs;
  for (const auto& c : calls) jobs[c.job->Snapshot().Name] = c.job->Snapshot();
  ASSERT_EQ(jobs.count("Nightly (scheduled)"), 1u);
  ASSERT_EQ(jobs.count("Sync (scheduled)"), 1u);
  EXPECT_EQ(jobs["Nightly (scheduled)"].Mode, models::MigrationMode::InitialMigration);
  EXPECT_EQ(jobs["Sync (scheduled)"].Mode, models::MigrationMode::IncrementalSync);
  EXPECT_EQ(jobs["Sync (scheduled)"].State, models::MigrationState::Completed);
  EXPECT_EQ(jobs["Sync (scheduled)"].SourceID, "src-1");
  EXPECT_EQ(calls[0].source, Source("src-1"));
  EXPECT_EQ(calls[0].destination, Destination("dst-1"));
  ASSERT_TRUE(WaitForLine("\"bytes_transferred\":2048,\"rows_transferred\":7}"));
  ASSERT_TRUE(Stop());
  std::string log = sink_->Text();
  EXPECT_NE(log.find("executing scheduled migration: Nightly"), std::string::npos);
  EXPECT_NE(log.find("migration started\t{\"job_id\":\"" + jobs["Nightly (scheduled)"].ID +
                     "\",\"name\":\"Nightly (scheduled)\"}"),
            std::string::npos);
  EXPECT_NE(log.find("migration progress\t{\"job_id\":\"" + jobs["Nightly (scheduled)"].ID +
                     "\",\"progress_percent\":100,\"bytes_transferred\":2048,\"rows_transferred\":7}"),
            std::string::npos);
  EXPECT_NE(log.find("migration completed\t{\"job_id\":\"" + jobs["Nightly (scheduled)"].ID +
                     "\",\"bytes_transferred\":2048,\"rows_transferred\":7}"),
            std::string::npos);
}

// Run's refusal becomes the job's error message and the error of its failed line. WaitForNoJobs
// shows that a refused job is forgotten like any other.
TEST_F(DaemonTest, ARefusedJobIsFailedWithTheRefusal) {
  doc_.Schedules = {Schedule("Nightly", "@every 10s")};
  exec_.Set(FakeExecutor::Behaviour::Refuse);
  auto d = Make();
  Start(*d);
  clock_.Advance(10s);
  ASSERT_TRUE(exec_.WaitForCalls(1));
  ASSERT_TRUE(WaitForNoJobs(*d));
  ASSERT_TRUE(Stop());
  auto job = exec_.Calls()[0].job->Snapshot();
  EXPECT_EQ(job.State, models::MigrationState::Failed);
  EXPECT_EQ(job.ErrorMessage, "unsupported migration type: S3 -> S3");
  EXPECT_NE(sink_->Text().find("migration failed\t{\"job_id\":\"" + job.ID +
                               "\",\"error\":\"unsupported migration type: S3 -> S3\"}"),
            std::string::npos);
}

// The second firing comes while the first run still blocks, so the two jobs run side by side.
// Shutdown cancels both, and each is reported failed after the scheduler stops and before "all
// jobs completed".
TEST_F(DaemonTest, OverlappingFiringsRunSideBySideAndShutdownCancelsThem) {
  doc_.Schedules = {Schedule("Nightly", "@every 10s")};
  exec_.Set(FakeExecutor::Behaviour::RunUntilCancelled);
  auto d = Make();
  Start(*d);
  clock_.Advance(10s);
  ASSERT_TRUE(exec_.WaitForCalls(1));
  clock_.Advance(10s);
  ASSERT_TRUE(exec_.WaitForCalls(2));
  EXPECT_EQ(d->RunningJobs(), 2u);
  ASSERT_TRUE(Stop());
  EXPECT_EQ(d->RunningJobs(), 0u);
  EXPECT_FALSE(d->JobsOutlivedShutdown());
  for (const auto& c : exec_.Calls()) {
    auto s = c.job->Snapshot();
    EXPECT_EQ(s.Name, "Nightly (scheduled)");
    EXPECT_EQ(s.State, models::MigrationState::Failed);
  }
  auto m = Messages();
  auto at = [&](const std::string& s) { return std::find(m.begin(), m.end(), s) - m.begin(); };
  EXPECT_LT(at("scheduler stopped"), at("migration failed"));
  EXPECT_LT(at("migration failed"), at("all jobs completed"));
  EXPECT_LT(at("all jobs completed"), at("daemon shutdown complete"));
}

// A job fails at its first error while its other items still upload: the
// shutdown waits for the run itself, so every line of the job comes before
// "all jobs completed".
TEST_F(DaemonTest, ShutdownWaitsForTheRunNotForTheJobsState) {
  doc_.Schedules = {Schedule("Big files", "@every 10s")};
  exec_.Set(FakeExecutor::Behaviour::FailThenDrainOnCancel);
  auto d = Make();
  // Set before Start, because the field is read on the run's thread once a firing comes.
  exec_.logger = d->logger();
  Start(*d);
  clock_.Advance(10s);
  ASSERT_TRUE(exec_.WaitForCalls(1));
  auto job = exec_.Calls()[0].job;
  ASSERT_TRUE(orvane::testing::WaitUntil([&] { return job->State() == models::MigrationState::Failed; }));
  // The job counts as running until its task ends, not until its state is final.
  EXPECT_EQ(d->RunningJobs(), 1u) << "the job's run is still going";
  ASSERT_TRUE(Stop());
  EXPECT_FALSE(d->JobsOutlivedShutdown());
  auto m = Messages();
  auto at = [&](const std::string& s) { return std::find(m.begin(), m.end(), s) - m.begin(); };
  ASSERT_LT(at("Worker 2: Failed to write file: f2.bin"), static_cast<std::ptrdiff_t>(m.size()));
  EXPECT_LT(at("scheduler stopped"), at("Worker 2: Failed to write file: f2.bin"));
  EXPECT_LT(at("Worker 2: Failed to write file: f2.bin"), at("migration failed"));
  EXPECT_LT(at("migration failed"), at("all jobs completed"));
  EXPECT_EQ(m.back(), "daemon shutdown complete");
  // The job reported Failed through its callback before draining, yet the daemon logs its failure
  // once.
  EXPECT_EQ(std::count(m.begin(), m.end(), "migration failed"), 1);
}

TEST_F(DaemonTest, ShutdownGivesUpOnJobsAfterTheTimeout) {
  doc_.Schedules = {Schedule("Stubborn", "@every 10s")};
  exec_.Set(FakeExecutor::Behaviour::IgnoreCancel);
  // With a 200ms timeout, Stop still returns success while the job is held. The daemon is kept
  // alive after Release so its task can end and report the completion.
  auto d = Make(200ms);
  Start(*d);
  clock_.Advance(10s);
  ASSERT_TRUE(exec_.WaitForCalls(1));
  // The job is held until released below: the shutdown can only end by
  // giving up on it.
  ASSERT_TRUE(Stop());
  EXPECT_TRUE(d->JobsOutlivedShutdown());
  EXPECT_NE(sink_->Text().find("\twarn\t"), std::string::npos);
  auto m = Messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "shutdown timeout after 200ms, some jobs may not have completed"), m.end());
  EXPECT_EQ(m.back(), "daemon shutdown complete");
  // The job finishing later is still reported, and the daemon can then go.
  exec_.Release();
  ASSERT_TRUE(WaitForNoJobs(*d));
  EXPECT_TRUE(WaitForLine("migration completed"));
}

// Real signals go to the test's own process, which is safe only because Start waited for Run to
// install its signal queues. A failed reload has already dropped every registered entry, so
// advancing ten seconds fires nothing.
TEST_F(DaemonTest, HangupsReloadAndTerminateShutsDown) {
  doc_.Schedules = {Schedule("Nightly", "@every 10s")};
  auto d = Make();
  Start(*d);

  // A reload that fails leaves nothing scheduled.
  SetLoadError(base::Error("failed to parse config file: bad"));
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(WaitForLine("failed to reload configuration: failed to parse config file: bad"));
  // The line says what the failure means for the schedules.
  auto failed = Messages();
  EXPECT_NE(std::find(failed.begin(), failed.end(),
                      "failed to reload configuration: failed to parse config file: bad; no schedule runs until the "
                      "file loads"),
            failed.end());
  // The move returns once the scheduler has looked: nothing was due.
  clock_.Advance(10s);
  EXPECT_TRUE(exec_.Calls().empty());

  // A later good one registers the new schedules.
  SetLoadError(std::nullopt);
  config::ConfigData next;
  next.Sources = {Source("src-1")};
  next.Destinations = {Destination("dst-1")};
  // Daily is not due within ten seconds, so only Hourly fires.
  next.Schedules = {Schedule("Hourly", "@every 10s"), Schedule("Daily", "@daily")};
  SetDoc(next);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(WaitForLine("configuration reloaded"));
  clock_.Advance(10s);
  ASSERT_TRUE(exec_.WaitForCalls(1));
  EXPECT_EQ(exec_.Calls()[0].job->Snapshot().Name, "Hourly (scheduled)");

  // SIGTERM ends Run by itself, so the future is read directly instead of through Stop.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  auto st = run_.get();
  ASSERT_TRUE(st) << st.error().message();
  // Every firing has run its job by the end of the shutdown: the one above only.
  EXPECT_EQ(exec_.Calls().size(), 1u);
  auto m = Messages();
  for (const char* line : {"received SIGHUP, reloading configuration...", "reloading configuration...",
                           "loaded configuration: 1 sources, 1 destinations, 2 schedules",
                           "scheduled 'Hourly' with cron '@every 10s'", "2 active schedule(s):",
                           "received signal terminated, initiating shutdown", "daemon shutdown complete"}) {
    EXPECT_NE(std::find(m.begin(), m.end(), line), m.end()) << line;
  }
}

// ReloadConfig is called directly rather than through a signal. The new document drops the
// schedule and its source, but the running job keeps the source it was given. It stays in progress
// until the shutdown cancels it.
TEST_F(DaemonTest, AReloadLeavesRunningJobsAlone) {
  doc_.Schedules = {Schedule("Long", "@every 10s")};
  exec_.Set(FakeExecutor::Behaviour::RunUntilCancelled);
  auto d = Make();
  Start(*d);
  clock_.Advance(10s);
  ASSERT_TRUE(exec_.WaitForCalls(1));
  // The new document drops the schedule and its source.
  config::ConfigData next;
  next.Destinations = {Destination("dst-1")};
  SetDoc(next);
  ASSERT_TRUE(d->ReloadConfig());
  EXPECT_TRUE(WaitForLine("no active schedules configured"));
  EXPECT_EQ(d->RunningJobs(), 1u);
  auto job = exec_.Calls()[0].job;
  EXPECT_EQ(job->State(), models::MigrationState::InProgress);
  // The move returns once the scheduler has looked: nothing was due.
  clock_.Advance(10s);
  EXPECT_EQ(exec_.Calls().size(), 1u);
  ASSERT_TRUE(Stop());
  EXPECT_EQ(job->State(), models::MigrationState::Failed);
  // Every firing has run its job by the end of the shutdown.
  EXPECT_EQ(exec_.Calls().size(), 1u);
}

}  // namespace
}  // namespace orvane::daemon
