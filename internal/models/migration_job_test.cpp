/*
 * Tests MigrationJob's state machine, its progress arithmetic, the clamping of its counters and
 * its locking, against a fake clock so that rates and estimates come out as exact numbers. Each
 * test makes jobs through the fixture, drives them with the transition and progress calls, and
 * reads the result back through Snapshot. Every transition sequence begins with Start. A refused
 * call must leave both the state and the byte count as they were. The last test checks the text
 * forms of the two enums.
 */
#include "internal/models/migration_job.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

namespace orvane::models {
namespace {

using namespace std::chrono;

class MigrationJobTest : public ::testing::Test {
 protected:
  // Every job made here reads the same clock_, so advancing it moves time for all jobs a test has
  // made.
  std::shared_ptr<MigrationJob> Job() { return NewMigrationJob("nightly", MigrationMode::InitialMigration, "src-1", "dst-1", clock_); }
  base::FakeClock clock_;
};

TEST_F(MigrationJobTest, NewJobIsPending) {
  auto d = Job()->Snapshot();
  EXPECT_EQ(d.State, MigrationState::Pending);
  // The identifier has a fixed length of 36 characters; the last check below makes two jobs and
  // expects their identifiers to differ.
  EXPECT_EQ(d.ID.size(), 36u);
  EXPECT_EQ(d.ProgressPercent, 0);
  EXPECT_EQ(d.BytesTransferred + d.RowsTransferred + d.FilesTransferred, 0);
  EXPECT_FALSE(d.StartedAt || d.CompletedAt || d.BytesTotal || d.ErrorMessage || d.TransferRateBPS || d.ETASeconds);
  // CreatedAt is taken from the clock passed in, and the fake clock has not moved, so it equals
  // Now exactly.
  EXPECT_EQ(d.CreatedAt, clock_.Now());
  EXPECT_NE(Job()->ID(), Job()->ID());
}

// Each case gets a fresh job, runs its setup steps (each must succeed), then one operation, and
// checks the exact error text and the state afterwards.
TEST_F(MigrationJobTest, TransitionTable) {
  using Op = std::function<base::Status(MigrationJob&)>;
  auto start = [](MigrationJob& j) { return j.Start(); };
  auto pause = [](MigrationJob& j) { return j.Pause(); };
  auto resume = [](MigrationJob& j) { return j.Resume(); };
  auto complete = [](MigrationJob& j) { return j.Complete(); };
  // Adds one byte, so a refused progress call would show up as a changed byte count in the check
  // below.
  auto progress = [](MigrationJob& j) { return j.UpdateProgress(1, 0, 1); };
  struct Case {
    std::string name;
    std::vector<Op> setup;
    Op op;
    std::string error;  // empty: accepted
    MigrationState after;
  } cases[] = {
      {"start pending", {}, start, "", MigrationState::InProgress},
      {"start running", {start}, start, "cannot start migration in InProgress state (expected Pending)", MigrationState::InProgress},
      {"pause pending", {}, pause, "cannot pause migration in Pending state (expected InProgress)", MigrationState::Pending},
      {"resume running", {start}, resume, "cannot resume migration in InProgress state (expected Paused)", MigrationState::InProgress},
      {"resume paused", {start, pause}, resume, "", MigrationState::InProgress},
      {"complete paused", {start, pause}, complete, "cannot complete migration in Paused state (expected InProgress)", MigrationState::Paused},
      {"progress paused", {start, pause}, progress, "cannot update progress on migration in Paused state (expected InProgress)", MigrationState::Paused},
      {"progress completed", {start, complete}, progress, "cannot update progress on migration in Completed state (expected InProgress)", MigrationState::Completed},
  };
  for (auto& c : cases) {
    auto j = Job();
    for (auto& s : c.setup) ASSERT_TRUE(s(*j)) << c.name;
    auto before = j->Snapshot();
    auto r = c.op(*j);
    EXPECT_EQ(base::ErrorText(r), c.error) << c.name;
    EXPECT_EQ(j->State(), c.after) << c.name;
    // Only refused calls are checked for unchanged bytes, because an accepted progress call
    // legitimately adds one.
    if (!c.error.empty()) {
      EXPECT_EQ(j->Snapshot().BytesTransferred, before.BytesTransferred) << c.name;
    }
  }
}

TEST_F(MigrationJobTest, CompleteAndFail) {
  auto j = Job();
  ASSERT_TRUE(j->Start());
  // 90.7 seconds of fake time, reported by DurationSeconds as 90: the fraction is dropped.
  clock_.Advance(milliseconds(90'700));
  ASSERT_TRUE(j->Complete());
  auto d = j->Snapshot();
  EXPECT_EQ(d.ProgressPercent, 100);
  EXPECT_EQ(*j->DurationSeconds(), 90);
  // Fail is accepted in every state, also after completion.
  ASSERT_TRUE(j->Fail("late failure"));
  EXPECT_EQ(j->State(), MigrationState::Failed);
  EXPECT_EQ(*j->Snapshot().ErrorMessage, "late failure");

  // Never started: there is no duration, and Fail still sets CompletedAt but not StartedAt.
  auto never = Job();
  EXPECT_FALSE(never->DurationSeconds());
  ASSERT_TRUE(never->Fail("refused"));
  EXPECT_TRUE(never->Snapshot().CompletedAt);
  EXPECT_FALSE(never->Snapshot().StartedAt);
  EXPECT_TRUE(never->IsFinished());
  EXPECT_FALSE(never->IsActive());
}

TEST_F(MigrationJobTest, ProgressPercentRateAndEstimate) {
  auto j = Job();
  ASSERT_TRUE(j->Start());
  // 150 is stored as 100, but -5 below is kept as it is: the test expects an upper cap and no
  // lower one.
  ASSERT_TRUE(j->UpdateProgress(0, 0, 150));
  EXPECT_EQ(j->Snapshot().ProgressPercent, 100);
  ASSERT_TRUE(j->UpdateProgress(0, 0, -5));
  EXPECT_EQ(j->Snapshot().ProgressPercent, -5);

  // Half a second in, the divisor is raised to one second.
  clock_.Advance(milliseconds(500));
  // 1000 bytes over half a second would be 2000 B/s; with the raised divisor it is 1000.
  ASSERT_TRUE(j->UpdateProgress(1000, 0, 10));
  EXPECT_EQ(*j->Snapshot().TransferRateBPS, 1000);
  EXPECT_FALSE(j->Snapshot().ETASeconds);  // no total yet

  auto k = Job();
  ASSERT_TRUE(k->Start());
  // The rows total is left unset and stays unset (checked at the end); the bytes and files totals
  // are stored.
  k->SetTotals(1000, std::nullopt, 3);
  clock_.Advance(seconds(4));
  ASSERT_TRUE(k->UpdateProgress(400, 0, 40));  // rate 100 B/s
  EXPECT_EQ(*k->Snapshot().TransferRateBPS, 100);
  // 600 bytes remain of the 1000 total, and at 100 B/s that is 6 seconds.
  EXPECT_EQ(*k->Snapshot().ETASeconds, 6);
  ASSERT_TRUE(k->UpdateProgress(600, 0, 100));  // reached the total: estimate keeps its value
  EXPECT_EQ(*k->Snapshot().ETASeconds, 6);
  EXPECT_FALSE(k->Snapshot().RowsTotal);
  EXPECT_EQ(*k->Snapshot().FilesTotal, 3);
}

// An item under way when the job is paused still finishes; its bytes are
// recorded, and the time spent paused does not lower the rate.
TEST_F(MigrationJobTest, TransfersRecordedWhilePausedAndPausesLeftOutOfTheRate) {
  auto j = Job();
  // Refused because the job has not been started.
  EXPECT_FALSE(j->RecordTransfer(1, 0, 1));  // not started
  ASSERT_TRUE(j->Start());
  j->SetTotals(10'000, std::nullopt, 2);
  clock_.Advance(seconds(10));
  // 1000 bytes over 10 running seconds gives 100 B/s.
  ASSERT_TRUE(j->RecordTransfer(1000, 0, 10));
  EXPECT_EQ(*j->Snapshot().TransferRateBPS, 100);
  ASSERT_TRUE(j->Pause());
  clock_.Advance(seconds(3600));
  EXPECT_FALSE(j->UpdateProgress(1000, 0, 20));  // the ordinary report is still refused
  ASSERT_TRUE(j->RecordTransfer(1000, 0, 20));
  auto d = j->Snapshot();
  EXPECT_EQ(d.State, models::MigrationState::Paused);
  EXPECT_EQ(d.BytesTransferred, 2000);
  EXPECT_EQ(d.ProgressPercent, 20);
  EXPECT_EQ(*d.TransferRateBPS, 200);  // 2000 B over the 10 running seconds
  // 8000 bytes remain of 10000, and at 200 B/s that is 40 seconds.
  EXPECT_EQ(*d.ETASeconds, 40);
  ASSERT_TRUE(j->Resume());
  clock_.Advance(seconds(10));
  ASSERT_TRUE(j->UpdateProgress(2000, 0, 40));
  EXPECT_EQ(*j->Snapshot().TransferRateBPS, 200);  // 4000 B over 20 s, not over an hour
  // 6000 bytes remain, and at 200 B/s that is 30 seconds.
  EXPECT_EQ(*j->Snapshot().ETASeconds, 30);
  ASSERT_TRUE(j->Complete());
  // Refused once completed; the byte count stays at 4000.
  EXPECT_FALSE(j->RecordTransfer(1, 0, 100));
  EXPECT_EQ(j->Snapshot().BytesTransferred, 4000);
}

TEST_F(MigrationJobTest, CountersClampAndSaturate) {
  auto j = Job();
  ASSERT_TRUE(j->Start());
  // 1<<63 is one past INT64_MAX, so both counters are clamped to INT64_MAX.
  ASSERT_TRUE(j->UpdateProgress(1ull << 63, 1ull << 63, 0));
  EXPECT_EQ(j->Snapshot().BytesTransferred, INT64_MAX);
  ASSERT_TRUE(j->UpdateProgress(5, 0, 0));
  EXPECT_EQ(j->Snapshot().BytesTransferred, INT64_MAX);  // saturates, never wraps
  // UINT64_MAX totals are clamped the same way as the deltas.
  j->SetTotals(UINT64_MAX, UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(*j->Snapshot().BytesTotal, INT64_MAX);
  j->SetFilesTransferred(UINT64_MAX);
  EXPECT_EQ(j->Snapshot().FilesTransferred, INT64_MAX);
}

// Bytes of an item counted while it went up are taken back when it does not
// arrive as counted, also once the job has failed, and the percentage follows
// them; never below zero.
TEST_F(MigrationJobTest, TakeBackBytesInEveryStateNeverBelowZero) {
  auto j = Job();
  ASSERT_TRUE(j->Start());
  ASSERT_TRUE(j->RecordTransfer(1000, 0, 10));
  // 1000 - 300 leaves 700, and the percentage is set to the value given, not derived from the
  // bytes.
  j->TakeBackBytes(300, 7);
  EXPECT_EQ(j->Snapshot().BytesTransferred, 700);
  EXPECT_EQ(j->Snapshot().ProgressPercent, 7);
  ASSERT_TRUE(j->Fail("boom"));
  j->TakeBackBytes(200, 5);
  EXPECT_EQ(j->Snapshot().BytesTransferred, 500);
  EXPECT_EQ(j->Snapshot().ProgressPercent, 5);
  // Taking back more than was counted stops at 0, and the percentage -1 is stored as 0; neither
  // changes the Failed state.
  j->TakeBackBytes(UINT64_MAX, -1);
  EXPECT_EQ(j->Snapshot().BytesTransferred, 0);
  EXPECT_EQ(j->Snapshot().ProgressPercent, 0);
  EXPECT_EQ(j->Snapshot().State, MigrationState::Failed);
}

TEST_F(MigrationJobTest, ConcurrentUpdatesLoseNothing) {
  // Uses the real system clock, the default argument.
  auto j = NewMigrationJob("n", MigrationMode::IncrementalSync, "s", "d");
  ASSERT_TRUE(j->Start());
  {
    // The threads are jthreads, so they all join when this block ends, and the totals are read
    // only after every writer has finished.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 16; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(j->UpdateProgress(3, 1, 50));
      });
    }
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) (void)j->Snapshot();
    });
  }
  // 16 threads × 1000 calls × 3 bytes = 48000 bytes; rows are 16 × 1000 × 1 = 16000.
  EXPECT_EQ(j->Snapshot().BytesTransferred, 48000);
  EXPECT_EQ(j->Snapshot().RowsTransferred, 16000);
}

TEST(MigrationValuesTest, TextForms) {
  EXPECT_EQ(String(MigrationState::InProgress), "InProgress");
  EXPECT_EQ(String(MigrationMode::IncrementalSync), "IncrementalSync");
  EXPECT_EQ(ParseMigrationState("Paused"), MigrationState::Paused);
  // Parsing is case-sensitive: "paused" gives nothing.
  EXPECT_EQ(ParseMigrationState("paused"), std::nullopt);
  EXPECT_EQ(ParseMigrationMode("InitialMigration"), MigrationMode::InitialMigration);
  EXPECT_FALSE(IsValid(static_cast<MigrationState>(9)));
  EXPECT_TRUE(IsValid(MigrationMode::IncrementalSync));
}

}  // namespace
}  // namespace orvane::models
