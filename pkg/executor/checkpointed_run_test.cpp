/*
 * Tests FileExecutor's checkpointed run against in-memory fakes: a failed run's last checkpoint
 * lists exactly the files written, and a second job given that checkpoint skips them. Store errors
 * only produce warnings, and checkpoints are saved by the timer and on cancellation. The last test
 * pins the JSON forms of the snapshot and the checkpoint. The fixture gives each test engines
 * whose logs go to one memory sink, which Logged searches, and one MemoryCheckpointStore that
 * every run in the test shares.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "pkg/executor/file_executor.h"
#include "testing/support/event.h"
#include "testing/support/memory_checkpoint_store.h"
#include "testing/support/transfer_fakes.h"

namespace orvane::executor {
namespace {

using namespace std::chrono_literals;
using models::MigrationState;
using orvane::testing::FakeDestination;
using orvane::testing::FakeSource;
using orvane::testing::MakeItems;
using orvane::testing::MemoryCheckpointStore;

class CheckpointedRunTest : public ::testing::Test {
 protected:
  // Start must succeed; every checkpointed run here is handed a job that has already been started.
  std::shared_ptr<models::MigrationJob> StartedJob() {
    auto j = models::NewMigrationJob("job", models::MigrationMode::IncrementalSync, "s", "d");
    EXPECT_TRUE(j->Start());
    return j;
  }
  // A 5 ms pause poll keeps waits short. Tests that need checkpoints from the timer pass a shorter
  // interval than the 30 s default, as the periodic test does with 10 ms.
  FileExecutor Engine(std::chrono::milliseconds every = 30s) {
    EngineTiming t;
    t.pause_poll = 5ms;
    t.checkpoint_every = every;
    return FileExecutor(observability::NewLoggerWithOutputs(observability::LogConfig{"debug"}, {{sink_, false}}), 16, t);
  }
  // Searches the whole sink text, so it matches anything logged since the last Clear, by any
  // engine of the test.
  bool Logged(const std::string& text) { return sink_->Text().find(text) != std::string::npos; }

  std::shared_ptr<observability::MemorySink> sink_ = std::make_shared<observability::MemorySink>();
  MemoryCheckpointStore store_;
};

// Tells when every file but the failing one is written.
class CountingDestination : public FakeDestination {
 public:
  // files_ is the count of written files at which the event fires; with six items and one failing,
  // 5 means every other file is down.
  explicit CountingDestination(std::size_t files) : files_(files) {}
  base::Result<std::int64_t> WriteFile(const base::Context& ctx, const std::string& path, base::Reader& stream,
                                       std::int64_t size) override {
    auto r = FakeDestination::WriteFile(ctx, path, stream, size);
    // Checked after each write, so the event is set by whichever worker writes the files_-th file;
    // later writes set it again.
    if (Written().size() >= files_) written.Set();
    return r;
  }
  orvane::testing::Event written;

 private:
  std::size_t files_;
};

// Fails one file only once the others are written, so that the failed run
// leaves a checkpoint with files in it whatever order the workers take.
class LateFailingSource : public FakeSource {
 public:
  LateFailingSource(std::string failing, const orvane::testing::Event& others_done)
      : failing_(std::move(failing)), others_done_(others_done) {}
  // The failing path blocks until the destination has every other file, then returns the "io"
  // error; the run's failure therefore comes last.
  base::Result<std::unique_ptr<base::ReadCloser>> ReadFile(const base::Context& ctx, const std::string& path) override {
    if (path == failing_) {
      others_done_.Wait();
      return base::Err(base::Error("io"));
    }
    return FakeSource::ReadFile(ctx, path);
  }

 private:
  std::string failing_;
  // Only a reference: the event must outlive the source, and here it is the destination's member.
  const orvane::testing::Event& others_done_;
};

TEST_F(CheckpointedRunTest, FirstRunSavesEveryPathAndSecondRunSkipsThem) {
  CountingDestination dst(5);
  LateFailingSource src("f0004", dst.written);
  // Six items of 10 bytes each; the byte count in the resume log line below relies on that size.
  src.items = MakeItems(6, 10);
  auto first = StartedJob();
  auto st = Engine().ExecuteFileMigrationWithCheckpoints(base::Context::Background(), first, src, dst, store_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(first->State(), MigrationState::Failed);
  // The latest checkpoint saved for the failed job is taken as the one the second run resumes
  // from.
  auto saved = store_.All(first->ID());
  ASSERT_FALSE(saved.empty());
  auto snap = saved.back().GetSnapshot();
  ASSERT_TRUE(snap);
  std::vector<std::string> done = snap->CompletedFiles;
  std::sort(done.begin(), done.end());
  // Every path the checkpoint calls completed was really written, and the failing one is never
  // among them.
  for (const auto& p : done) EXPECT_TRUE(dst.Written().contains(p)) << p;
  EXPECT_FALSE(std::count(done.begin(), done.end(), "f0004"));

  // The same job again: its latest checkpoint says what is done.
  auto second = StartedJob();
  // Copied under the new job's ID so the second run finds it as its own checkpoint.
  auto cp = saved.back();
  cp.JobID = second->ID();
  store_.Put(cp);
  FakeSource again;
  FakeDestination dst2;
  again.items = MakeItems(6, 10);
  // Cleared so the log checks below see only the second run.
  sink_->Clear();
  ASSERT_TRUE(Engine().ExecuteFileMigrationWithCheckpoints(base::Context::Background(), second, again, dst2, store_, {}));
  auto d = second->Snapshot();
  EXPECT_EQ(d.State, MigrationState::Completed);
  // Skipped files still count as transferred: six in all, while dst2 gets only 6 - done.size(),
  // e.g. one write when five were done.
  EXPECT_EQ(d.FilesTransferred, 6);
  EXPECT_EQ(d.ProgressPercent, 100);
  EXPECT_EQ(dst2.Written().size(), 6 - done.size());
  for (const auto& p : done) EXPECT_FALSE(dst2.Written().contains(p));
  // Bytes skipped are done.size() * 10, e.g. five files give "skipping 5 already-transferred files
  // (50 bytes)".
  EXPECT_TRUE(Logged(fmt::format("Resuming: skipping {} already-transferred files ({} bytes)", done.size(), done.size() * 10)));
  EXPECT_TRUE(Logged("Skipping already-transferred file: "));
  EXPECT_TRUE(Logged("Final progress: 6/6 files (100.0%), 60 bytes"));
  auto last = store_.All(second->ID()).back().GetSnapshot();
  // The second run's final checkpoint lists all six files, the skipped ones included.
  EXPECT_EQ(last->CompletedFiles.size(), 6u);
}

// Three store failures, none of which fails the run: a lookup error, a snapshot that does not
// parse, and saves that fail.
TEST_F(CheckpointedRunTest, StoreFailuresOnlyWarn) {
  FakeSource src;
  FakeDestination dst;
  src.items = MakeItems(3, 1);
  // Makes the lookup of an existing checkpoint fail for the first run.
  store_.get_error = base::Error("db down");
  auto job = StartedJob();
  ASSERT_TRUE(Engine().ExecuteFileMigrationWithCheckpoints(base::Context::Background(), job, src, dst, store_, {}));
  EXPECT_TRUE(Logged("Failed to check for checkpoint, starting from beginning"));
  EXPECT_EQ(dst.Written().size(), 3u);

  // A checkpoint whose snapshot cannot be read.
  store_.get_error.reset();
  auto job2 = StartedJob();
  checkpoint::MigrationCheckpoint broken;
  broken.JobID = job2->ID();
  broken.StateSnapshot = "{not json";
  store_.Put(broken);
  FakeSource src2;
  FakeDestination dst2;
  src2.items = MakeItems(3, 1);
  ASSERT_TRUE(Engine().ExecuteFileMigrationWithCheckpoints(base::Context::Background(), job2, src2, dst2, store_, {}));
  EXPECT_TRUE(Logged("Failed to parse checkpoint snapshot, starting from beginning"));
  EXPECT_EQ(dst2.Written().size(), 3u);

  // A store that cannot save: the run still completes, the failure is logged.
  store_.create_error = base::Error("full");
  auto job3 = StartedJob();
  FakeSource src3;
  FakeDestination dst3;
  src3.items = MakeItems(2, 1);
  ASSERT_TRUE(Engine().ExecuteFileMigrationWithCheckpoints(base::Context::Background(), job3, src3, dst3, store_, {}));
  EXPECT_TRUE(Logged("Failed to save final checkpoint"));
  EXPECT_EQ(job3->State(), MigrationState::Completed);
}

TEST_F(CheckpointedRunTest, PeriodicCheckpointsDuringTheRunAndOnCancellation) {
  FakeSource src;
  FakeDestination dst;
  src.items = MakeItems(1, 5);
  // The gated destination holds the write until Release, whatever the context does.
  dst.gated = true;
  dst.gate_ignores_context = true;
  auto job = StartedJob();
  // A 10 ms checkpoint interval; the run goes on its own thread because the write stays held.
  std::jthread run([&] { (void)Engine(10ms).ExecuteFileMigrationWithCheckpoints(base::Context::Background(), job, src, dst, store_, {}); });
  // Returns once one write is held, so the item is in flight.
  dst.WaitForWaiting(1);
  // The item is held, so only the periodic task can add checkpoints; wait
  // for two more however slowly the machine runs. The first may have been
  // taken before the item started; the second cannot.
  auto held_at = store_.All(job->ID()).size();
  (void)orvane::testing::WaitUntil([&] { return store_.All(job->ID()).size() >= held_at + 2; });
  EXPECT_GE(store_.All(job->ID()).size(), held_at + 2);
  // A checkpoint taken while the item is held names it as the last synced item.
  EXPECT_EQ(store_.All(job->ID()).back().LastSyncedItem, "f0000");
  // Lets the held write finish so the run can end and the thread be joined.
  dst.Release();
  run.join();
  EXPECT_EQ(job->State(), MigrationState::Completed);

  // Cancelled while listing: a checkpoint is saved, then the job fails.
  FakeSource blocked;
  // Listing blocks and signals listing_blocked, so the run cannot get past the listing on its own.
  blocked.block_listing = true;
  FakeDestination dst2;
  auto job2 = StartedJob();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only once the listing is blocked, so the cancellation lands during the listing and not
  // before the run starts.
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(blocked.listing_blocked.Wait());
    cancel();
  });
  auto st = Engine().ExecuteFileMigrationWithCheckpoints(ctx, job2, blocked, dst2, store_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(*job2->Snapshot().ErrorMessage, "Migration cancelled");
  // Exactly one checkpoint for job2: the one saved on cancellation.
  EXPECT_EQ(store_.All(job2->ID()).size(), 1u);
}

TEST(CheckpointSnapshotTest, JsonForm) {
  checkpoint::CheckpointSnapshot s;
  // A default snapshot holds only the two numeric fields; the empty file name and list are left
  // out.
  EXPECT_EQ(s.ToJSON(), R"({"current_offset":0,"transferred_bytes_this_session":0})");
  s.CurrentFile = "a<b";
  s.CompletedFiles = {"x", "y"};
  s.TransferredBytesThisSession = 12;
  EXPECT_EQ(s.ToJSON(), R"({"current_offset":0,"current_file":"a\u003cb","completed_files":["x","y"],"transferred_bytes_this_session":12})");
  auto back = checkpoint::CheckpointSnapshot::FromJSON(s.ToJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->CompletedFiles, s.CompletedFiles);
  EXPECT_EQ(back->CurrentFile, "a<b");

  checkpoint::MigrationCheckpoint c;
  c.ID = "i";
  c.JobID = "j";
  // The epoch formats as "1970-01-01T00:00:00Z".
  c.CreatedAt = base::SystemTime(std::chrono::seconds(0));
  c.ProgressPercent = 12.5f;
  ASSERT_TRUE(c.SetSnapshot(s));
  // The checkpoint's JSON shown here has no snapshot field even after SetSnapshot, and keeps the
  // zero counters and the empty last_synced_item.
  EXPECT_EQ(c.ToJSON(), R"({"id":"i","job_id":"j","created_at":"1970-01-01T00:00:00Z","sequence_number":0,"progress_percent":12.5,"bytes_transferred":0,"last_synced_item":""})");
}

}  // namespace
}  // namespace orvane::executor
