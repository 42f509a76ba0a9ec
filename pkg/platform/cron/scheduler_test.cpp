#include "pkg/platform/cron/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <stdexcept>

#include "pkg/base/timefmt.h"
#include "testing/support/event.h"

namespace orvane::platform::cron {
namespace {

using namespace std::chrono_literals;

// Counts firings and lets a test wait for them in real time.
class Counter {
 public:
  void Hit() {
    {
      std::lock_guard lk(mu_);
      ++n_;
    }
    cv_.notify_all();
  }
  bool WaitFor(int n, std::chrono::milliseconds limit = orvane::testing::kSafetyLimit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A gate that firings wait at until the test opens it.
class Gate {
 public:
  void Pass() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // 2024-05-01T10:00:00Z
  FakeClock clock_{base::FromUnixSeconds(1714557600)};
};

TEST_F(SchedulerTest, FiresWhenTheClockReachesTheNextRun) {
  Counter hits;  // outlives the scheduler, whose firings use it
  Scheduler s(clock_);
  auto id = s.AddFunc("@every 10s", [&] { hits.Hit(); });
  ASSERT_TRUE(id) << id.error().message();
  s.Start();
  // The move returns once the scheduler has looked at the new time: a firing
  // it started would show as the entry's last run.
  clock_.Advance(9s);
  EXPECT_FALSE(s.Entries().at(0).Prev);
  EXPECT_EQ(hits.Count(), 0);
  clock_.Advance(1s);
  ASSERT_TRUE(hits.WaitFor(1));
  // Firings missed while the clock leapt collapse into one.
  clock_.Advance(1h);
  ASSERT_TRUE(hits.WaitFor(2));
  auto entries = s.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ID, *id);
  EXPECT_EQ(entries[0].Next, clock_.Now() + 10s);
  EXPECT_EQ(entries[0].Prev, base::FromUnixSeconds(1714557600) + 20s);  // the run the leap collapsed
  // Stop waits for every firing it started.
  s.Stop();
  EXPECT_EQ(hits.Count(), 2);
}

TEST_F(SchedulerTest, EntriesListSoonestFirstAndRefuseBadExpressions) {
  Scheduler s(clock_);
  auto hourly = s.AddFunc("@hourly", [] {});
  auto minute = s.AddFunc("0 * * * * *", [] {});
  auto daily = s.AddFunc("@daily", [] {});
  ASSERT_TRUE(hourly && minute && daily);
  auto bad = s.AddFunc("0 0 * * *", [] {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("expected exactly 6 fields"), std::string::npos);
  auto never = s.AddFunc("0 0 0 31 2 *", [] {});
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "the expression never matches a date");

  auto e = s.Entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].ID, *minute);
  EXPECT_EQ(e[1].ID, *hourly);
  EXPECT_EQ(e[2].ID, *daily);
  EXPECT_EQ(e[0].Next, clock_.Now() + 1min);
  EXPECT_FALSE(e[0].Prev);
  s.Remove(*hourly);
  s.Remove(12345);  // unknown: ignored
  EXPECT_EQ(s.Entries().size(), 2u);
}

// At the far end of what a time point holds, an entry whose next run would
// fall beyond it is refused with the reason, whatever the expression.
TEST(SchedulerEndOfTimeTest, AnEntryThatCannotRunAgainIsRefused) {
  const base::SystemTime last(std::chrono::floor<std::chrono::seconds>(base::SystemTime::max().time_since_epoch()));
  FakeClock clock(last - 30min);
  Scheduler s(clock);
  auto every = s.AddFunc("@every 1h", [] {});
  ASSERT_FALSE(every);
  EXPECT_EQ(every.error().message(),
            "@every 1h: the next run would fall after 2262-04-11T23:47:16Z, the latest time that can be scheduled");
  EXPECT_FALSE(s.AddFunc("0 0 * * * *", [] {}));
  auto soon = s.AddFunc("@every 10m", [] {});
  ASSERT_TRUE(soon) << soon.error().message();
  EXPECT_EQ(s.Entries().at(0).Next, last - 20min);
}

TEST_F(SchedulerTest, AddAndRemoveWhileRunning) {
  Counter a, b;
  Scheduler s(clock_);
  s.Start();
  auto ida = s.AddFunc("@every 5s", [&] { a.Hit(); });
  auto idb = s.AddFunc("@every 5s", [&] { b.Hit(); });
  ASSERT_TRUE(ida && idb);
  clock_.Advance(5s);
  ASSERT_TRUE(a.WaitFor(1));
  ASSERT_TRUE(b.WaitFor(1));
  s.Remove(*ida);
  clock_.Advance(5s);
  ASSERT_TRUE(b.WaitFor(2));
  // Stop waits for every firing the scheduler started.
  s.Stop();
  EXPECT_EQ(a.Count(), 1);
}

TEST_F(SchedulerTest, FiringsOfOneEntryRunSideBySideAndStopWaitsForThem) {
  Gate gate;
  Counter started;
  std::atomic<int> finished{0};
  Scheduler s(clock_);
  ASSERT_TRUE(s.AddFunc("@every 1s", [&] {
    started.Hit();
    gate.Pass();
    finished.fetch_add(1);
  }));
  s.Start();
  clock_.Advance(1s);
  ASSERT_TRUE(started.WaitFor(1));
  // The first firing is still blocked; the next one starts regardless.
  clock_.Advance(1s);
  ASSERT_TRUE(started.WaitFor(2));

  // What had finished when Stop returned. The gate opens once Stop waits
  // for the firings held at it; a Stop that does not wait returns first.
  orvane::testing::Event returned;
  auto stopped = std::async(std::launch::async, [&] {
    s.Stop();
    const int n = finished.load();
    returned.Set();
    return n;
  });
  EXPECT_TRUE(orvane::testing::WaitUntil([&] { return s.WaitingForFirings() || returned.IsSet(); }));
  EXPECT_FALSE(returned.IsSet()) << "Stop returned before its firings";
  gate.Open();
  EXPECT_EQ(stopped.get(), 2) << "Stop returned before its firings";
  EXPECT_EQ(finished.load(), 2);

  // Stopped: the clock moving on fires nothing (no task is left to start one).
  clock_.Advance(10s);
  EXPECT_EQ(started.Count(), 2);
}

TEST_F(SchedulerTest, StartCountsNextRunsFromNowAndAFailingFiringHarmsNothing) {
  Counter hits;  // outlives the scheduler, whose firings use it
  Scheduler s(clock_);
  ASSERT_TRUE(s.AddFunc("@every 10s", [&] {
    hits.Hit();
    throw std::runtime_error("boom");
  }));
  // Time passes before the start: nothing is owed for it.
  clock_.Advance(1h);
  s.Start();
  EXPECT_EQ(s.Entries()[0].Next, clock_.Now() + 10s);
  clock_.Advance(10s);
  ASSERT_TRUE(hits.WaitFor(1));
  clock_.Advance(10s);
  ASSERT_TRUE(hits.WaitFor(2));
  s.Stop();
  // Starting again works.
  s.Start();
  clock_.Advance(10s);
  ASSERT_TRUE(hits.WaitFor(3));
}

// The machine's clock put back or forward (a correction) moves the wall
// clock alone: an interval still counts the time that passed, while an
// expression of the wall clock follows the step.
TEST_F(SchedulerTest, EveryCountsTimeThatPassesNotStepsOfTheWallClock) {
  Counter every, minute;
  Scheduler s(clock_);
  auto id = s.AddFunc("@every 10s", [&] { every.Hit(); });
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(s.AddFunc("0 * * * * *", [&] { minute.Hit(); }));
  s.Start();
  auto entry = [&] {
    for (const auto& e : s.Entries()) {
      if (e.ID == *id) return e;
    }
    ADD_FAILURE() << "no entry";
    return Entry{};
  };

  clock_.Advance(4s);
  clock_.Set(clock_.Now() - 2min);
  EXPECT_EQ(entry().Next, clock_.Now() + 6s);
  clock_.Advance(6s);
  ASSERT_TRUE(every.WaitFor(1));
  const base::SystemTime fired = clock_.Now();
  EXPECT_EQ(entry().Prev, fired);
  EXPECT_EQ(entry().Next, fired + 10s);

  // Forward past the minute: the expression fires, the interval does not.
  clock_.Set(clock_.Now() + 3min);
  ASSERT_TRUE(minute.WaitFor(1));
  EXPECT_EQ(entry().Prev, fired);
  EXPECT_EQ(entry().Next, clock_.Now() + 10s);
  clock_.Advance(10s);
  ASSERT_TRUE(every.WaitFor(2));
  s.Stop();
}

// A batch takes every entry in one pass, with one result each in order;
// RemoveAll empties the scheduler at once.
TEST_F(SchedulerTest, ABatchOfEntriesAndRemovingAll) {
  Counter hits;
  Scheduler s(clock_);
  std::vector<Scheduler::NewEntry> batch;
  for (const char* spec : {"@every 5s", "0 0 0 31 2 *", "@hourly"}) {
    auto parsed = Parse(spec);
    ASSERT_TRUE(parsed) << spec;
    batch.push_back({std::move(*parsed), [&] { hits.Hit(); }});
  }
  auto added = s.AddSchedules(std::move(batch));
  ASSERT_EQ(added.size(), 3u);
  ASSERT_TRUE(added[0] && added[2]);
  ASSERT_FALSE(added[1]);
  EXPECT_EQ(added[1].error().message(), "the expression never matches a date");
  auto e = s.Entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].ID, *added[0]);
  EXPECT_EQ(e[0].Next, clock_.Now() + 5s);
  EXPECT_EQ(e[1].Next, clock_.Now() + 1h);

  s.Start();
  s.RemoveAll();
  EXPECT_TRUE(s.Entries().empty());
  auto again = s.AddFunc("@every 7s", [&] { hits.Hit(); });
  ASSERT_TRUE(again);
  EXPECT_GT(*again, *added[2]);  // identifiers are never reused
  clock_.Advance(7s);
  ASSERT_TRUE(hits.WaitFor(1));
  s.Stop();
}

TEST(SchedulerRealClockTest, FiresOnTheSystemClock) {
  Counter hits;
  Scheduler s;
  ASSERT_TRUE(s.AddFunc("* * * * * *", [&] { hits.Hit(); }));
  s.Start();
  EXPECT_TRUE(hits.WaitFor(2));
  s.Stop();
}

}  // namespace
}  // namespace orvane::platform::cron
