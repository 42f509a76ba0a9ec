#include "pkg/executor/file_executor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <regex>
#include <set>
#include <thread>

#include "pkg/base/text.h"
#include "testing/support/event.h"
#include "testing/support/transfer_fakes.h"

namespace orvane::executor {
namespace {

using namespace std::chrono_literals;
using models::MigrationState;
using orvane::testing::FakeDestination;
using orvane::testing::FakeSource;
using orvane::testing::MakeItems;

EngineTiming Fast() {
  EngineTiming t;
  t.pause_poll = 5ms;
  t.large_item_report = 0ms;
  return t;
}

class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<models::MigrationJob> StartedJob() {
    auto j = models::NewMigrationJob("job", models::MigrationMode::InitialMigration, "s", "d");
    EXPECT_TRUE(j->Start());
    return j;
  }
  FileExecutor Engine(int workers = 16, EngineTiming timing = Fast()) {
    return FileExecutor(observability::NewLoggerWithOutputs(observability::LogConfig{}, {{sink_, false}}), workers, timing);
  }
  // The messages of the log, in order.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& line : sink_->Lines()) {
      auto parts = base::Split(line, "\t");
      if (parts.size() >= 4) out.push_back(parts[3]);
    }
    return out;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& m : Messages()) n += m.rfind(prefix, 0) == 0;
    return n;
  }
  bool Has(const std::string& message) {
    for (const auto& m : Messages()) if (m == message) return true;
    return false;
  }

  std::shared_ptr<observability::MemorySink> sink_ = std::make_shared<observability::MemorySink>();
  FakeSource src_;
  FakeDestination dst_;
  orvane::testing::CloseLog closes_;
};

TEST_F(EngineTest, CopiesEveryItemAndCompletes) {
  src_.items = MakeItems(40, 1000);
  src_.items.push_back(core::FileInfo{"dir", 4096, true, 0});  // listed, never counted or copied
  src_.close_log = dst_.close_log = &closes_;
  auto job = StartedJob();
  std::atomic<int> calls{0};
  auto st = Engine().ExecuteFileMigration(base::Context::Background(), job, src_, dst_, [&] { ++calls; });
  ASSERT_TRUE(st) << st.error().message();
  auto d = job->Snapshot();
  EXPECT_EQ(d.State, MigrationState::Completed);
  EXPECT_EQ(d.FilesTransferred, 40);
  EXPECT_EQ(d.BytesTransferred, 40000);
  EXPECT_EQ(*d.FilesTotal, 40);
  EXPECT_EQ(*d.BytesTotal, 40000);
  EXPECT_FALSE(d.RowsTotal);
  EXPECT_EQ(d.ProgressPercent, 100);
  EXPECT_EQ(dst_.Written().size(), 40u);
  EXPECT_FALSE(dst_.Written().contains("dir"));
  // totals + one per item + final progress + completion
  EXPECT_EQ(calls, 1 + 40 + 2);
  EXPECT_EQ(closes_.closed, (std::vector<std::string>{"destination", "source"}));
  EXPECT_TRUE(Has("Discovered 40 files (40000 bytes total)"));
  EXPECT_TRUE(Has("Starting 16 worker threads for file migration"));
  EXPECT_TRUE(Has("Final progress: 40/40 files (100.0%), 40000 bytes"));
  EXPECT_TRUE(Has("Migration completed: 40 files, 40000 bytes"));
  EXPECT_TRUE(Has("migration completed"));
}

TEST_F(EngineTest, EmptySourceCompletesAtHundredPercent) {
  auto job = StartedJob();
  ASSERT_TRUE(Engine().ExecuteFileMigration(base::Context::Background(), job, src_, dst_, {}));
  auto d = job->Snapshot();
  EXPECT_EQ(d.State, MigrationState::Completed);
  EXPECT_EQ(*d.FilesTotal, 0);
  EXPECT_EQ(*d.BytesTotal, 0);
  EXPECT_EQ(d.ProgressPercent, 100);
  EXPECT_EQ(src_.reads, 0);
}

TEST_F(EngineTest, ZeroByteItemsNeverGiveNaN) {
  src_.items = MakeItems(5, 0);
  auto job = StartedJob();
  std::vector<double> seen;
  std::mutex mu;
  ASSERT_TRUE(Engine(1).ExecuteFileMigration(base::Context::Background(), job, src_, dst_, [&] {
    std::lock_guard lk(mu);
    seen.push_back(job->Snapshot().ProgressPercent);
  }));
  for (double p : seen) EXPECT_FALSE(std::isnan(p));
  EXPECT_EQ(seen.front(), 0);    // after the listing
  EXPECT_EQ(seen.back(), 100);
  EXPECT_TRUE(Has("Final progress: 5/5 files (100.0%), 0 bytes"));
}

TEST_F(EngineTest, ConnectAndListingFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeSource&, FakeDestination&)> setup;
    std::string job_error, returned;
    std::vector<std::string> closed;
  } cases[] = {
      {"source", [](FakeSource& s, FakeDestination&) { s.connect_error = base::Error("refused"); },
       "failed to connect to source: refused", "failed to connect to source: refused", {}},
      {"destination", [](FakeSource&, FakeDestination& d) { d.connect_error = base::Error("no bucket"); },
       "failed to connect to destination: no bucket", "failed to connect to destination: no bucket", {"source"}},
      {"listing", [](FakeSource& s, FakeDestination&) {
         s.items = MakeItems(3, 10);
         s.list_error = base::Error("permission denied");  // sent right before the queues close
       },
       "Failed to list files: permission denied", "permission denied", {"destination", "source"}},
  };
  for (auto& c : cases) {
    FakeSource src;
    FakeDestination dst;
    orvane::testing::CloseLog closes;
    src.close_log = dst.close_log = &closes;
    c.setup(src, dst);
    auto job = StartedJob();
    int calls = 0;
    auto st = Engine().ExecuteFileMigration(base::Context::Background(), job, src, dst, [&] { ++calls; });
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.returned) << c.name;
    EXPECT_EQ(job->State(), MigrationState::Failed) << c.name;
    EXPECT_EQ(*job->Snapshot().ErrorMessage, c.job_error) << c.name;
    EXPECT_EQ(calls, 1) << c.name;
    EXPECT_EQ(closes.closed, c.closed) << c.name;
    EXPECT_TRUE(dst.Written().empty()) << c.name;
  }
}

TEST_F(EngineTest, CancelWhileListing) {
  src_.block_listing = true;
  auto job = StartedJob();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(src_.listing_blocked.Wait());
    cancel();
  });
  auto st = Engine().ExecuteFileMigration(ctx, job, src_, dst_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(*job->Snapshot().ErrorMessage, "Migration cancelled");
}

TEST_F(EngineTest, FirstReadFailureStopsHandingOut) {
  src_.items = MakeItems(50, 100);
  src_.read_errors.emplace("f0003", base::Error("disk error"));
  src_.close_log = dst_.close_log = &closes_;
  auto job = StartedJob();
  auto st = Engine(1).ExecuteFileMigration(base::Context::Background(), job, src_, dst_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to read file f0003: disk error");
  EXPECT_EQ(*job->Snapshot().ErrorMessage, "failed to read file f0003: disk error");
  EXPECT_EQ(job->State(), MigrationState::Failed);
  EXPECT_TRUE(Has("Worker 0: Failed to read file: f0003"));
  // At most the item already handed over when the failure was seen is copied.
  EXPECT_LE(dst_.Written().size(), 4u);
  EXPECT_LE(src_.reads, 5);
  EXPECT_EQ(Count("Final progress: "), 1);
  EXPECT_TRUE(Has("Failed to update final progress"));
  EXPECT_EQ(closes_.closed, (std::vector<std::string>{"destination", "source"}));
}

TEST_F(EngineTest, WriteFailureNamesTheItem) {
  src_.items = MakeItems(1, 10);
  dst_.write_errors.emplace("f0000", base::Error("AccessDenied"));
  auto job = StartedJob();
  auto st = Engine(1).ExecuteFileMigration(base::Context::Background(), job, src_, dst_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(*job->Snapshot().ErrorMessage, "failed to write file f0000: AccessDenied");
  EXPECT_TRUE(Has("Worker 0: Failed to write file: f0000"));
}

// Stores items under their lower-cased path, so that "A" and "a" share one
// name, and has no name for "bad".
class FoldingDestination final : public FakeDestination {
 public:
  base::Result<std::string> StoredName(const std::string& path) const override {
    if (path == "bad") return base::Err("no name for this item");
    return base::ToLower(path);
  }
};

TEST_F(EngineTest, SharedStoredNameFailsTheLaterItemInListingOrder) {
  struct Case {
    std::vector<std::string> paths;
    std::string want;
    std::set<std::string> never_written;
  };
  const Case cases[] = {
      {{"A", "B", "a", "b", "c"}, "failed to write file a: object key a is also the key of A", {"a", "b", "c"}},
      {{"x", "bad", "X"}, "failed to write file bad: no name for this item", {"bad", "X"}},
  };
  for (const auto& c : cases) {
    // Sixteen workers, several runs: the item refused never depends on
    // which worker gets where first.
    for (int round = 0; round < 5; ++round) {
      FakeSource src;
      for (const auto& p : c.paths) src.items.push_back(core::FileInfo{p, 10, false, 0});
      FoldingDestination dst;
      auto job = StartedJob();
      auto st = Engine(16).ExecuteFileMigration(base::Context::Background(), job, src, dst, {});
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
      EXPECT_EQ(job->State(), MigrationState::Failed);
      EXPECT_EQ(*job->Snapshot().ErrorMessage, c.want);
      for (const auto& [path, n] : dst.Written()) {
        EXPECT_FALSE(c.never_written.contains(path)) << path;
        EXPECT_EQ(n, 1) << path;
      }
    }
  }
  EXPECT_TRUE(Has("Failed to write file: a"));

  // Names that differ are all copied.
  src_.items = {core::FileInfo{"A", 10, false, 0}, core::FileInfo{"b", 10, false, 0}};
  FoldingDestination dst;
  auto job = StartedJob();
  ASSERT_TRUE(Engine().ExecuteFileMigration(base::Context::Background(), job, src_, dst, {}));
  EXPECT_EQ(dst.Written(), (std::map<std::string, int>{{"A", 1}, {"b", 1}}));
}

// Reads its stream in steps, telling the engine after each (when it tells at
// all), and holds the item once `hold_at` bytes are in until Release().
class SteppedDestination final : public core::Destination {
 public:
  bool tells = true;
  std::int64_t hold_at = -1;                // -1: never held
  std::optional<base::Error> fail;          // after the whole stream was read
  std::optional<std::int64_t> stored;       // what it answers; default: bytes read
  orvane::testing::Event holding;           // set while the item is held

  base::Status Close() override { return {}; }
  base::Status Connect(const base::Context&) override { return {}; }
  std::string GetType() const override { return "stepped"; }
  base::Result<std::int64_t> WriteFile(const base::Context& ctx, const std::string& path, base::Reader& stream,
                                       std::int64_t size) override {
    return WriteFileReporting(ctx, path, stream, size, {});
  }
  bool ReportsSent() const override { return tells; }
  base::Result<std::int64_t> WriteFileReporting(const base::Context&, const std::string&, base::Reader& stream,
                                                std::int64_t, const SentFunc& on_sent) override {
    std::int64_t n = 0;
    std::vector<char> buf(1 << 20);
    for (;;) {
      auto got = stream.Read(buf.data(), buf.size());
      if (!got) return base::Err(got.error());
      if (*got == 0) break;
      n += static_cast<std::int64_t>(*got);
      if (on_sent) on_sent(n);
      if (hold_at >= 0 && n >= hold_at && !holding.IsSet()) {
        holding.Set();
        EXPECT_TRUE(release_.Wait()) << "never released";
      }
    }
    if (fail) return base::Err(*fail);
    return stored.value_or(n);
  }
  void Release() { release_.Set(); }

 private:
  orvane::testing::Event release_;
};

// The job's bytes, percentage, rate and time left move while a large item
// goes up (from what the destination says it sent, or from what it read when
// it cannot tell), the log shows it moving where asked, and the item adds exactly what
// the destination stored.
TEST_F(EngineTest, LargeItemProgressMovesWhileItGoesUp) {
  const std::int64_t size = 40 * 1024 * 1024;
  const std::int64_t held = 15 * 1024 * 1024;
  for (bool tells : {true, false}) {
    SCOPED_TRACE(tells ? "destination tells" : "bytes read");
    sink_->Clear();
    FakeSource src;
    src.items = {core::FileInfo{"big.bin", size, false, 0}, core::FileInfo{"small.txt", 10, false, 0}};
    SteppedDestination dst;
    dst.tells = tells;
    dst.hold_at = held;
    auto job = StartedJob();
    std::mutex mu;
    std::vector<models::MigrationJobData> seen;
    orvane::testing::Event moved;
    auto on_update = [&] {
      auto d = job->Snapshot();
      std::lock_guard lk(mu);
      seen.push_back(d);
      if (d.State == MigrationState::InProgress && d.BytesTransferred >= held) moved.Set();
    };
    std::jthread releaser([&] {
      // Released once a report showed the held item's bytes: the run cannot
      // end before that, so what is seen is seen while the item is held.
      ASSERT_TRUE(dst.holding.Wait());
      ASSERT_TRUE(moved.Wait()) << "no report while the large item was under way";
      dst.Release();
    });
    EngineTiming timing = Fast();
    // A progress line at every report where asked (as the window does),
    // none otherwise (the daemon's callback writes its own).
    if (tells) timing.large_item_log = 0ms;
    ASSERT_TRUE(Engine(1, timing).ExecuteFileMigration(base::Context::Background(), job, src, dst, on_update));
    releaser.join();
    EXPECT_EQ(Count("Worker 0: Transferring large file: big.bin (40.00 MB)"), 1);
    // Where asked, the report that let the item go on was logged before it
    // was seen.
    bool logged_under_way = false;
    for (const auto& line : sink_->Lines()) {
      auto parts = base::Split(line, "\t");
      if (parts.size() < 5 || parts[3] != "migration progress") continue;
      auto fields = nlohmann::json::parse(parts[4]);
      const auto bytes = fields.at("bytes_transferred").get<std::int64_t>();
      logged_under_way = logged_under_way || (bytes >= held && bytes < size);
    }
    EXPECT_EQ(logged_under_way, tells) << sink_->Text();

    std::lock_guard lk(mu);
    auto during = std::find_if(seen.begin(), seen.end(), [&](const auto& d) { return d.BytesTransferred >= held; });
    ASSERT_NE(during, seen.end());
    EXPECT_EQ(during->FilesTransferred, 0);  // the item is still under way
    EXPECT_LT(during->BytesTransferred, size + 10);
    EXPECT_GT(during->ProgressPercent, 0);
    EXPECT_LT(during->ProgressPercent, 100);
    EXPECT_GT(during->TransferRateBPS.value_or(0), 0);
    EXPECT_TRUE(during->ETASeconds.has_value());
    std::int64_t last = 0;
    for (const auto& d : seen) {
      EXPECT_GE(d.BytesTransferred, last) << "the bytes went back";
      EXPECT_LE(d.ProgressPercent, 100);
      last = d.BytesTransferred;
    }
    auto end = job->Snapshot();
    EXPECT_EQ(end.State, MigrationState::Completed);
    EXPECT_EQ(end.BytesTransferred, size + 10);  // nothing counted twice
    EXPECT_TRUE(Has(fmt::format("Migration completed: 2 files, {} bytes", size + 10)));
  }
}

// A large item counts what the destination stored even when that is less
// than it said it had sent, and nothing when it failed; the small items
// count what they stored.
TEST_F(EngineTest, LargeItemSettlesToWhatTheDestinationStored) {
  const std::int64_t size = 30 * 1024 * 1024;
  struct Case {
    const char* what;
    std::optional<std::int64_t> stored;
    bool fails;
    std::int64_t want;
  } cases[] = {
      {"stored fewer", 1000, false, 1000},
      {"stored more", size + 5, false, size + 5},
      {"failed", std::nullopt, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSource src;
    src.items = {core::FileInfo{"big.bin", size, false, 0}};
    SteppedDestination dst;
    dst.hold_at = size;  // held once all of it was said to be sent
    dst.stored = c.stored;
    if (c.fails) dst.fail = base::Error("the server went away");
    auto job = StartedJob();
    orvane::testing::Event counted;
    auto on_update = [&] {
      if (job->Snapshot().BytesTransferred == size) counted.Set();
    };
    std::jthread releaser([&] {
      ASSERT_TRUE(counted.Wait()) << "the sent bytes were never counted";
      dst.Release();
    });
    auto st = Engine(1).ExecuteFileMigration(base::Context::Background(), job, src, dst, on_update);
    releaser.join();
    EXPECT_EQ(st.has_value(), !c.fails);
    auto end = job->Snapshot();
    EXPECT_EQ(end.BytesTransferred, c.want);
    EXPECT_EQ(end.State, c.fails ? MigrationState::Failed : MigrationState::Completed);
    // A job that failed on the item shows the percentage of what it kept,
    // not the one reported while the item was under way.
    if (c.fails) {
      EXPECT_EQ(end.ProgressPercent, 0);
    }
    EXPECT_TRUE(Has(fmt::format("Final progress: {0}/1 files ({1:.1f}%), {2} bytes", c.fails ? 0 : 1,
                                c.fails ? 0.0 : std::min(100.0, 100.0 * static_cast<double>(c.want) / size), c.want)))
        << sink_->Text();
  }
}

TEST_F(EngineTest, ProgressLinesFollowTheCadence) {
  struct Case {
    int items;
    int lines;
    int step;
  } cases[] = {{99, 99, 1}, {150, 15, 10}, {1000, 10, 100}};
  for (auto c : cases) {
    sink_->Clear();
    FakeSource src;
    FakeDestination dst;
    src.items = MakeItems(c.items, 1);
    auto job = StartedJob();
    ASSERT_TRUE(Engine().ExecuteFileMigration(base::Context::Background(), job, src, dst, {}));
    EXPECT_EQ(Count("Progress: "), c.lines) << c.items;
    EXPECT_EQ(Count("migration progress"), c.lines) << c.items;
    for (int m = c.step; m <= c.items; m += c.step) {
      EXPECT_EQ(Count(fmt::format("Progress: {}/{} files", m, c.items)), 1) << m;
    }
  }
}

// What the destination stored counts, not the listed sizes; past the listed
// total the percentage stays at 100, in the job and in the log.
TEST_F(EngineTest, DestinationCountDecides) {
  src_.items = MakeItems(2, 10);
  dst_.report_bytes = 25;
  auto job = StartedJob();
  std::mutex mu;
  double most = 0;
  ASSERT_TRUE(Engine(1).ExecuteFileMigration(base::Context::Background(), job, src_, dst_, [&] {
    std::lock_guard lk(mu);
    most = std::max(most, job->Snapshot().ProgressPercent);
  }));
  EXPECT_EQ(job->Snapshot().BytesTransferred, 50);
  EXPECT_LE(most, 100);
  EXPECT_TRUE(Has("Progress: 1/2 files (100.0%)")) << sink_->Text();
  EXPECT_TRUE(Has("Final progress: 2/2 files (100.0%), 50 bytes")) << sink_->Text();
  EXPECT_NE(sink_->Text().find("\"progress_percent\":100,"), std::string::npos) << sink_->Text();
  EXPECT_EQ(sink_->Text().find("\"progress_percent\":250"), std::string::npos) << sink_->Text();
}

TEST_F(EngineTest, SelfWritingSourceIsOnlyDrained) {
  src_.items = MakeItems(3, 7);
  src_.writes_to_destination = true;
  auto job = StartedJob();
  ASSERT_TRUE(Engine().ExecuteFileMigration(base::Context::Background(), job, src_, dst_, {}));
  EXPECT_TRUE(dst_.Written().empty());
  EXPECT_EQ(job->Snapshot().BytesTransferred, 21);
  EXPECT_EQ(job->State(), MigrationState::Completed);
}

TEST_F(EngineTest, PauseHoldsWorkersUntilResumed) {
  src_.items = MakeItems(10, 5);
  auto job = StartedJob();
  ASSERT_TRUE(job->Pause());
  // Every item is handed to a worker, which holds it.
  std::atomic<int> holding{0};
  orvane::testing::Event all_held;
  EngineTiming timing = Fast();
  timing.on_pause_hold = [&] {
    if (++holding == 10) all_held.Set();
  };
  std::jthread run([&] {
    ASSERT_TRUE(Engine(16, timing).ExecuteFileMigration(base::Context::Background(), job, src_, dst_, {}));
  });
  ASSERT_TRUE(all_held.Wait());
  EXPECT_EQ(src_.reads, 0);  // nothing starts during the pause
  EXPECT_EQ(job->State(), MigrationState::Paused);
  ASSERT_TRUE(job->Resume());
  run.join();
  EXPECT_EQ(job->State(), MigrationState::Completed);
  EXPECT_EQ(dst_.Written().size(), 10u);
}

TEST_F(EngineTest, CancelWhilePausedFailsWithTheCancellation) {
  src_.items = MakeItems(5, 5);
  auto job = StartedJob();
  ASSERT_TRUE(job->Pause());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancel once every item is held by a paused worker (a cancel before any
  // hand-over ends the run with "Migration cancelled" instead, which is
  // another test's case).
  std::atomic<int> holding{0};
  EngineTiming timing = Fast();
  timing.on_pause_hold = [&, cancel = cancel] {
    if (++holding == 5) cancel();
  };
  auto st = Engine(16, timing).ExecuteFileMigration(ctx, job, src_, dst_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(holding, 5);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(*job->Snapshot().ErrorMessage, "context canceled");
  EXPECT_EQ(src_.reads, 0);
}

TEST_F(EngineTest, PausedAtTheEndWaitsThenCompletes) {
  src_.items = MakeItems(1, 5);
  dst_.gated = true;
  auto job = StartedJob();
  // The one item is under way when the job is paused: what holds is the end.
  orvane::testing::Event end_held;
  EngineTiming timing = Fast();
  timing.on_pause_hold = [&] { end_held.Set(); };
  std::jthread run([&] {
    ASSERT_TRUE(Engine(16, timing).ExecuteFileMigration(base::Context::Background(), job, src_, dst_, {}));
  });
  dst_.WaitForWaiting(1);
  ASSERT_TRUE(job->Pause());
  dst_.Release();
  ASSERT_TRUE(end_held.Wait());
  EXPECT_EQ(job->State(), MigrationState::Paused);  // held, not failed
  ASSERT_TRUE(job->Resume());
  run.join();
  EXPECT_EQ(job->State(), MigrationState::Completed);
}

// Items under way when the job is paused finish and are counted: the
// completed job's counters equal what was written, and no report of a paused
// job is logged as an error.
TEST_F(EngineTest, ItemsInFlightWhenPausedAreCounted) {
  for (std::int64_t held_size : {std::int64_t{700}, kLargeItemBytes + 1}) {
    SCOPED_TRACE(held_size);
    FakeSource src;
    FakeDestination dst;
    sink_ = std::make_shared<observability::MemorySink>();
    src.items = MakeItems(3, 100);
    src.items[0].Size = held_size;
    dst.gated = true;
    auto job = StartedJob();
    std::mutex mu;
    std::condition_variable cv;
    int reports = 0;
    auto on_update = [&] {
      std::lock_guard lk(mu);
      ++reports;
      cv.notify_all();
    };
    std::jthread run([&] { EXPECT_TRUE(Engine().ExecuteFileMigration(base::Context::Background(), job, src, dst, on_update)); });
    dst.WaitForWaiting(3);  // every item is being written
    ASSERT_TRUE(job->Pause());
    int before;
    {
      std::lock_guard lk(mu);
      before = reports;
    }
    dst.Release();
    {
      // Wait for the three items' reports (events, not time).
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return job->Snapshot().FilesTransferred == 3 && reports >= before + 3; });
    }
    auto paused = job->Snapshot();
    EXPECT_EQ(paused.State, MigrationState::Paused);
    EXPECT_EQ(paused.BytesTransferred, held_size + 200);
    ASSERT_TRUE(job->Resume());
    run.join();
    auto d = job->Snapshot();
    EXPECT_EQ(d.State, MigrationState::Completed);
    EXPECT_EQ(d.FilesTransferred, 3);
    EXPECT_EQ(d.BytesTransferred, held_size + 200);
    EXPECT_EQ(d.BytesTransferred, *d.BytesTotal);
    EXPECT_EQ(d.BytesTransferred, dst.Bytes());
    EXPECT_EQ(Count("Failed to update"), 0);
  }
}

TEST_F(EngineTest, CancellationDuringAWriteOrAfterTheTransfer) {
  for (bool ignores : {false, true}) {
    FakeSource src;
    FakeDestination dst;
    src.items = MakeItems(1, 5);
    dst.gated = true;
    dst.gate_ignores_context = ignores;
    auto job = StartedJob();
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread helper([&, cancel = cancel] {
      dst.WaitForWaiting(1);
      cancel();
      if (ignores) dst.Release();
    });
    auto st = Engine().ExecuteFileMigration(ctx, job, src, dst, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(job->State(), MigrationState::Failed);
    if (ignores) {
      // The item in flight finished; the run itself notices the cancellation.
      EXPECT_EQ(st.error().message(), "context canceled");
      EXPECT_EQ(*job->Snapshot().ErrorMessage, "Migration cancelled");
      EXPECT_EQ(job->Snapshot().FilesTransferred, 1);
    } else {
      EXPECT_EQ(*job->Snapshot().ErrorMessage, "failed to write file f0000: context canceled");
    }
  }
}

TEST_F(EngineTest, TheLastCallbackSeesTheFinishedJob) {
  src_.items = MakeItems(200, 3);
  auto job = StartedJob();
  std::mutex mu;
  std::vector<bool> finished;
  ASSERT_TRUE(Engine().ExecuteFileMigration(base::Context::Background(), job, src_, dst_, [&] {
    bool f = job->IsFinished();
    std::lock_guard lk(mu);
    finished.push_back(f);
  }));
  // The run has joined every task that calls back.
  std::lock_guard lk(mu);
  ASSERT_FALSE(finished.empty());
  EXPECT_TRUE(finished.back());
  EXPECT_EQ(std::count(finished.begin(), finished.end(), true), 1);  // nothing after the end
}

TEST(CountingReaderTest, ReportsAtMostOncePerInterval) {
  orvane::testing::PatternReader inner(1000);
  std::vector<std::uint64_t> reports;
  CountingReader r(inner, [&](std::uint64_t n) { reports.push_back(n); }, std::chrono::hours(1));
  char buf[100];
  while (*r.Read(buf, sizeof buf) > 0) {
  }
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(r.BytesRead(), 1000u);
  EXPECT_EQ(ProgressCadence(99), 1u);
  EXPECT_EQ(ProgressCadence(100), 10u);
  EXPECT_EQ(ProgressCadence(999), 10u);
  EXPECT_EQ(ProgressCadence(1000), 100u);
}

}  // namespace
}  // namespace orvane::executor
