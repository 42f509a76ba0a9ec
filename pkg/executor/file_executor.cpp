#include "pkg/executor/file_executor.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pkg/base/channel.h"
#include "pkg/checkpoint/checkpoint.h"

namespace orvane::executor {

namespace obs = observability;
using models::MigrationState;

namespace {

constexpr std::uint64_t kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t SaturatingAdd(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = cur > kSignedMax - std::min(v, kSignedMax) ? kSignedMax : cur + v;
  } while (!a.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return next;
}

// Takes n from a, never below zero.
void SaturatingSub(std::atomic<std::uint64_t>& a, std::uint64_t n) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

// Bytes over total bytes; with nothing to measure by (0 bytes listed) the
// run counts as done once every item is done. The total is what the listing
// gave, an estimate for exported tables: the bytes that really went up may
// pass it, the percentage never passes 100.
double Percent(std::uint64_t bytes, std::uint64_t total_bytes, std::uint64_t files, std::uint64_t total_files) {
  if (total_bytes == 0) return files >= total_files ? 100.0 : 0.0;
  return std::min(100.0, static_cast<double>(bytes) / static_cast<double>(total_bytes) * 100.0);
}

void Notify(const UpdateCallback& cb) {
  if (cb) cb();
}

// The first error of a run: set once, read by the feeder and the workers.
class FirstError {
 public:
  bool Set(const base::Error& e) {
    std::lock_guard lk(mu_);
    if (err_) return false;
    err_ = e;
    set_.store(true, std::memory_order_release);
    return true;
  }
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  std::optional<base::Error> Get() const {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<base::Error> err_;
  std::atomic<bool> set_{false};
};

// Passes a stream on and keeps its first failure, to tell the source's own
// (core::ReadFailure) from the destination's.
class FailureTap final : public base::Reader {
 public:
  explicit FailureTap(base::Reader& r) : r_(r) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = r_.Read(buf, n);
    if (!got && !failure_) failure_ = got.error();
    return got;
  }
  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  base::Reader& r_;
  std::optional<base::Error> failure_;
};

struct WorkItem {
  const core::FileInfo* file;
};

// What comes back to the collector: one result per handed-out item (no error
// means success or skip), then the feeder's count of items handed out.
struct ItemResult {
  std::optional<base::Error> error;
  bool first = false;  // this error took the run's first-error slot
};
struct FeederDone {
  std::uint64_t handed_out;
};
using ResultMsg = std::variant<ItemResult, FeederDone>;

}  // namespace

std::uint64_t ProgressCadence(std::uint64_t total_files) {
  if (total_files < 100) return 1;
  if (total_files < 1000) return 10;
  return 100;
}

CountingReader::CountingReader(base::Reader& reader, std::function<void(std::uint64_t)> on_progress,
                               std::chrono::milliseconds report_every)
    : reader_(reader),
      on_progress_(std::move(on_progress)),
      last_report_(std::chrono::steady_clock::now()),
      report_every_(report_every) {}

base::Result<std::size_t> CountingReader::Read(char* buf, std::size_t n) {
  auto r = reader_.Read(buf, n);
  if (r) bytes_read_ += *r;
  auto now = std::chrono::steady_clock::now();
  if (now - last_report_ > report_every_) {
    if (on_progress_) on_progress_(bytes_read_);
    last_report_ = now;
  }
  return r;
}

FileExecutor::FileExecutor(obs::Logger logger, int max_file_workers, EngineTiming timing)
    : logger_(std::move(logger)), max_file_workers_(max_file_workers), timing_(timing) {}

std::shared_ptr<FileExecutor> NewFileExecutor(obs::Logger logger, int max_file_workers) {
  return std::make_shared<FileExecutor>(std::move(logger), max_file_workers);
}

// One run, shared by its tasks. The plain and the resumable run differ only
// in the hooks set on it.
struct FileExecutor::Run {
  const FileExecutor& engine;
  const base::Context& ctx;
  const std::shared_ptr<models::MigrationJob>& job;
  core::Source& source;
  core::Destination& destination;
  const UpdateCallback& on_update;
  obs::Logger log;  // with "job_id"

  // Listing.
  std::vector<core::FileInfo> items;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;

  // Resumable runs: items an earlier run completed, and the shared state.
  checkpoint::FileTransferState* state = nullptr;
  std::uint64_t skipped_files = 0;
  std::uint64_t skipped_bytes = 0;

  // Items refused at listing (by index into `items`): a stored name that
  // another item of the run already has, or none at all.
  std::vector<std::optional<base::Error>> refused;

  // Transfer. The bytes include those of large items still under way.
  std::atomic<std::uint64_t> transferred_bytes{0};
  std::atomic<std::uint64_t> transferred_files{0};
  FirstError first_error;

  // A large item under way: the bytes the destination has sent of it so far
  // (or read, for a destination that cannot tell), and how many of them are
  // counted in the job already. `counted` and the job's share of these bytes
  // change only under `under_way_mu`, so that the item's worker can settle
  // them exactly when the item ends.
  struct UnderWay {
    std::atomic<std::uint64_t> seen{0};
    std::uint64_t counted = 0;
    void Saw(std::int64_t n) {
      const std::uint64_t v = n > 0 ? static_cast<std::uint64_t>(n) : 0;
      std::uint64_t cur = seen.load(std::memory_order_relaxed);
      while (v > cur && !seen.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
      }
    }
  };
  std::mutex under_way_mu;
  std::vector<UnderWay*> under_way;
  // Reporter wake-ups while items were under way, and the one of the last
  // progress line; guarded by under_way_mu.
  std::uint64_t under_way_ticks = 0;
  std::uint64_t last_line_tick = 0;

  Run(const FileExecutor& e, const base::Context& c, const std::shared_ptr<models::MigrationJob>& j, core::Source& s,
      core::Destination& d, const UpdateCallback& cb)
      : engine(e), ctx(c), job(j), source(s), destination(d), on_update(cb), log(e.logger_.WithJobID(j->ID())) {}

  // Steps 1-2: on failure the job has failed and the caller was told.
  base::Status ConnectSides() {
    log.Info("Connecting to source...");
    if (auto st = source.Connect(ctx); !st) {
      auto e = base::Wrapf(st.error(), "failed to connect to source");
      (void)job->Fail(e.message());
      Notify(on_update);
      return base::Err(e);
    }
    log.Info("Connecting to destination...");
    if (auto st = destination.Connect(ctx); !st) {
      (void)source.Close();
      auto e = base::Wrapf(st.error(), "failed to connect to destination");
      (void)job->Fail(e.message());
      Notify(on_update);
      return base::Err(e);
    }
    return {};
  }

  enum class ListOutcome { Complete, Failed, Cancelled };

  // Step 3: collects the listing. On failure the job has failed and the
  // caller was told; on cancellation the caller finishes the job.
  ListOutcome List(std::optional<base::Error>* err) {
    log.Info("Starting file discovery and migration");
    std::unique_ptr<core::Listing> listing = source.ListFiles(ctx);
    bool errors_open = true;
    auto fail_listing = [&](const base::Error& e) {
      log.WithError(e).Error("Error listing files");
      (void)job->Fail(fmt::format("Failed to list files: {}", e.message()));
      Notify(on_update);
      *err = e;
      return ListOutcome::Failed;
    };
    for (;;) {
      std::optional<base::Error> listing_error;
      bool files_closed = false;
      std::vector<base::RecvCase> cases;
      cases.push_back(base::OnRecv(listing->Files(), [&](std::optional<core::FileInfo> f) {
        if (!f) {
          files_closed = true;
          return;
        }
        if (f->IsDir) return;
        total_bytes += f->Size > 0 ? static_cast<std::uint64_t>(f->Size) : 0;
        ++total_files;
        items.push_back(std::move(*f));
      }));
      if (errors_open) {
        cases.push_back(base::OnRecv(listing->Errors(), [&](std::optional<base::Error> e) {
          if (e) listing_error = std::move(e); else errors_open = false;
        }));
      }
      auto picked = base::Select(ctx, std::move(cases));
      if (!picked) {
        *err = picked.error();
        return ListOutcome::Cancelled;
      }
      if (listing_error) return fail_listing(*listing_error);
      if (files_closed) {
        // An error sent just before the queues closed still counts.
        if (auto e = listing->Errors().TryRecv()) return fail_listing(*e);
        return ListOutcome::Complete;
      }
    }
  }

  // Decides, in listing order, which item keeps a stored name that several
  // items share, so that no item overwrites another and the outcome does not
  // depend on which worker gets there first.
  void RefuseSharedNames() {
    refused.assign(items.size(), std::nullopt);
    if (source.WritesToDestination()) return;
    std::unordered_map<std::string, std::size_t> owner;
    owner.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto name = destination.StoredName(items[i].Path);
      if (!name) {
        refused[i] = name.error();
        continue;
      }
      auto [it, fresh] = owner.emplace(std::move(*name), i);
      if (!fresh)
        refused[i] = base::Errorf("object key {} is also the key of {}", it->first, items[it->second].Path);
    }
  }

  const base::Error* RefusalOf(const core::FileInfo* f) const {
    auto i = static_cast<std::size_t>(f - items.data());
    return i < refused.size() && refused[i] ? &*refused[i] : nullptr;
  }

  void FailCancelled() {
    (void)job->Fail("Migration cancelled");
    Notify(on_update);
  }

  double PercentNow() const {
    return Percent(transferred_bytes.load() + skipped_bytes, total_bytes, transferred_files.load() + skipped_files,
                   total_files);
  }

  void StartItem(UnderWay* item) {
    std::lock_guard lk(under_way_mu);
    under_way.push_back(item);
  }
  // The bytes of the item counted in the job; it is no longer reported.
  std::uint64_t EndItem(UnderWay* item) {
    std::lock_guard lk(under_way_mu);
    std::erase(under_way, item);
    return item->counted;
  }

  // Counts what the large items under way have sent since the last report,
  // so that the job's bytes, percentage, rate and time left move while they
  // go up. Nothing moved, nothing to report (a completion that the server
  // takes long over would otherwise repeat one line every interval).
  void ReportUnderWay() {
    {
      std::lock_guard lk(under_way_mu);
      if (under_way.empty()) return;
      ++under_way_ticks;
      std::vector<std::uint64_t> seen(under_way.size());
      std::uint64_t delta = 0;
      for (std::size_t i = 0; i < under_way.size(); ++i) {
        seen[i] = std::max(under_way[i]->seen.load(std::memory_order_relaxed), under_way[i]->counted);
        delta += seen[i] - under_way[i]->counted;
      }
      if (delta == 0) return;
      const double pct = Percent(transferred_bytes.load() + skipped_bytes + delta, total_bytes,
                                 transferred_files.load() + skipped_files, total_files);
      // Refused only once the job has finished: nothing is then counted.
      if (!job->RecordTransfer(delta, 0, pct)) return;
      for (std::size_t i = 0; i < under_way.size(); ++i) under_way[i]->counted = seen[i];
      SaturatingAdd(transferred_bytes, delta);
      // The log shows the upload moving too where asked: the first time it
      // moved once that interval has passed since the last line, so that an
      // upload of hours does not fill the log and a slow one still shows.
      const auto every = std::max(engine.timing_.large_item_report, std::chrono::milliseconds(1));
      const auto& log_every = engine.timing_.large_item_log;
      const auto lines_every =
          log_every ? static_cast<std::uint64_t>(std::max<std::int64_t>(1, *log_every / every)) : 0;
      if (lines_every != 0 && under_way_ticks - last_line_tick >= lines_every) {
        last_line_tick = under_way_ticks;
        auto snap = job->Snapshot();
        engine.logger_.LogProgress(job->ID(), pct, snap.BytesTransferred, snap.RowsTransferred);
      }
    }
    Notify(on_update);
  }

  // Steps 5-7: feeder, workers and collection over `work`.
  void Transfer(const std::vector<const core::FileInfo*>& work) {
    const int workers = engine.max_file_workers_;
    log.Info(fmt::format("Starting {} worker threads for file migration", workers));
    base::Channel<WorkItem> queue(0);
    base::Channel<ResultMsg> results(work.size() + 1);
    auto [done_ctx, done] = base::WithCancel(base::Context::Background());
    const std::uint64_t cadence = ProgressCadence(work.size());

    std::vector<std::jthread> tasks;
    tasks.reserve(static_cast<std::size_t>(workers) + 2);
    if (!state && std::any_of(work.begin(), work.end(), [](const core::FileInfo* f) { return f->Size > kLargeItemBytes; })) {
      // Reports large items under way, every interval while there are any.
      const auto every = std::max(engine.timing_.large_item_report, std::chrono::milliseconds(1));
      tasks.emplace_back([&, every, done_ctx = done_ctx] {
        while (done_ctx.SleepFor(every)) ReportUnderWay();
      });
    }
    for (int id = 0; id < workers; ++id) {
      tasks.emplace_back([&, id, done_ctx = done_ctx] {
        for (;;) {
          auto got = queue.Recv(done_ctx);
          if (!got || !*got) return;
          auto r = Work(id, *(*got)->file, work.size(), cadence);
          // The slot is taken here rather than by the collector, so that no
          // further item starts while the collector catches up.
          bool first = r.result && first_error.Set(*r.result);
          (void)results.Send(ResultMsg(ItemResult{std::move(r.result), first}));
          if (r.notify) Notify(on_update);
        }
      });
    }
    tasks.emplace_back([&] {
      std::uint64_t handed = 0;
      for (const core::FileInfo* f : work) {
        if (first_error.IsSet()) break;
        if (const base::Error* refusal = RefusalOf(f)) {
          // Answered here, in listing order, rather than by a worker: the
          // first refused item is the run's failure whatever the timing.
          auto e = base::Wrapf(*refusal, "failed to write file {}", f->Path);
          log.WithError(*refusal).Error(fmt::format("Failed to write file: {}", f->Path));
          bool first = first_error.Set(e);
          (void)results.Send(ResultMsg(ItemResult{std::move(e), first}));
          ++handed;
          break;
        }
        if (!queue.Send(ctx, WorkItem{f})) break;
        ++handed;
      }
      queue.Close();
      (void)results.Send(ResultMsg(FeederDone{handed}));
    });

    std::optional<std::uint64_t> expected;
    std::uint64_t received = 0;
    while (!expected || received < *expected) {
      auto msg = results.Recv();
      if (!msg) break;
      if (auto* fd = std::get_if<FeederDone>(&*msg)) {
        expected = fd->handed_out;
        continue;
      }
      ++received;
      auto& r = std::get<ItemResult>(*msg);
      if (r.first) (void)job->Fail(r.error->message());
    }
    done();
    // Every worker has answered; join them so the final report really is last.
    for (auto& t : tasks) t.join();
  }

  struct WorkResult {
    std::optional<base::Error> result;
    bool notify = false;
  };

  WorkResult Work(int id, const core::FileInfo& f, std::size_t run_items, std::uint64_t cadence) {
    if (auto e = ctx.Err()) return {*e};
    if (job->State() == MigrationState::Paused && engine.timing_.on_pause_hold) engine.timing_.on_pause_hold();
    while (job->State() == MigrationState::Paused) {
      if (auto e = ctx.Err()) return {*e};
      ctx.SleepFor(engine.timing_.pause_poll);
    }
    if (first_error.IsSet()) return {};
    if (state) state->SetCurrentFile(f.Path);

    auto stream = source.ReadFile(ctx, f.Path);
    if (!stream) {
      log.WithError(stream.error()).Error(fmt::format("Worker {}: Failed to read file: {}", id, f.Path));
      return {base::Wrapf(stream.error(), "failed to read file {}", f.Path)};
    }
    FailureTap tap(**stream);
    base::Reader* reader = &tap;
    std::optional<CountingReader> counting;
    // A large item's bytes count into the job while it goes up (see
    // ReportUnderWay): those the destination says it has sent, or, when it
    // cannot tell, those it has read.
    UnderWay item;
    const bool large = !state && f.Size > kLargeItemBytes;
    const bool destination_tells = large && !source.WritesToDestination() && destination.ReportsSent();
    if (large) {
      log.Info(fmt::format("Worker {}: Transferring large file: {} ({:.2f} MB)", id, f.Path,
                           static_cast<double>(f.Size) / 1048576.0));
      StartItem(&item);
      if (!destination_tells) {
        counting.emplace(
            *reader, [&item](std::uint64_t read) { item.Saw(models::ClampCount(read)); },
            std::chrono::milliseconds(0));
        reader = &*counting;
      }
    }

    base::Result<std::int64_t> written = 0;
    if (source.WritesToDestination()) {
      // The source stores the item itself; its stream only reports progress.
      std::int64_t n = 0;
      char buf[64 * 1024];
      for (;;) {
        auto got = reader->Read(buf, sizeof buf);
        if (!got) {
          written = base::Err(got.error());
          break;
        }
        if (*got == 0) break;
        n += static_cast<std::int64_t>(*got);
      }
      if (written) written = n;
    } else if (destination_tells) {
      written = destination.WriteFileReporting(ctx, f.Path, *reader, f.Size,
                                               [&item](std::int64_t sent) { item.Saw(sent); });
    } else {
      written = destination.WriteFile(ctx, f.Path, *reader, f.Size);
    }
    (void)(*stream)->Close();
    // The bytes of this item already in the job; from here on only this
    // worker changes them.
    const std::uint64_t counted = large ? EndItem(&item) : 0;
    if (!written) {
      // Nothing of the item was stored.
      SaturatingSub(transferred_bytes, counted);
      job->TakeBackBytes(counted, PercentNow());
      if (const auto& read_failure = tap.failure(); read_failure && base::As<core::ReadFailure>(*read_failure)) {
        // The destination's error says what became of the upload.
        log.WithError(written.error()).Error(fmt::format("Worker {}: Failed to read file: {}", id, f.Path));
        return {base::Wrapf(*read_failure, "failed to read file {}", f.Path)};
      }
      log.WithError(written.error()).Error(fmt::format("Worker {}: Failed to write file: {}", id, f.Path));
      return {base::Wrapf(written.error(), "failed to write file {}", f.Path)};
    }

    // The item counts what the destination stored, whatever was listed.
    std::uint64_t bytes = *written > 0 ? static_cast<std::uint64_t>(*written) : 0;
    if (state) state->MarkFileComplete(f.Path, static_cast<std::int64_t>(bytes));
    std::uint64_t more = 0;
    if (bytes >= counted) {
      more = bytes - counted;
      SaturatingAdd(transferred_bytes, more);
    } else {
      SaturatingSub(transferred_bytes, counted - bytes);
      job->TakeBackBytes(counted - bytes, PercentNow());
    }
    std::uint64_t m = transferred_files.fetch_add(1) + 1;
    job->SetFilesTransferred(skipped_files + m);
    double pct = PercentNow();
    // An exported table counts its rows into the job.
    const auto* rows = dynamic_cast<const core::RowCount*>(stream->get());
    // The item may have been under way when the job was paused: it still
    // counts, and the report is no error. Only a finished job refuses it.
    if (!job->RecordTransfer(more, rows != nullptr ? rows->RowsRead() : 0, pct)) {
      log.Error("Failed to update progress");
    }
    if (m % cadence == 0 || m == run_items) {
      auto snap = job->Snapshot();
      engine.logger_.LogProgress(job->ID(), pct, snap.BytesTransferred, snap.RowsTransferred);
      log.Info(fmt::format("Progress: {}/{} files ({:.1f}%)", skipped_files + m, total_files, pct));
    }
    return {std::nullopt, true};
  }

  // Step 8: the last progress report of the transfer.
  void FinalProgress() {
    std::uint64_t files = skipped_files + transferred_files.load();
    job->SetFilesTransferred(files);
    double pct = PercentNow();
    if (!job->RecordTransfer(0, 0, pct)) log.Error("Failed to update final progress");
    log.Info(fmt::format("Final progress: {}/{} files ({:.1f}%), {} bytes", files, total_files, pct,
                         transferred_bytes.load() + skipped_bytes));
    Notify(on_update);
  }

  // Steps 9-11: how the job ends.
  base::Status Finish() {
    if (auto e = first_error.Get()) return base::Err(*e);
    // A job paused when its last item finished is held until it is resumed
    // (or cancelled), then completed: a pause is not a failure.
    while (job->State() == MigrationState::Paused && !ctx.Done()) ctx.SleepFor(engine.timing_.pause_poll);
    if (auto e = ctx.Err()) {
      log.Info("Migration cancelled");
      FailCancelled();
      return base::Err(*e);
    }
    if (auto st = job->Complete(); !st) {
      log.WithError(st.error()).Error("Failed to complete job");
      (void)job->Fail(fmt::format("Completion failed: {}", st.error().message()));
    } else {
      auto snap = job->Snapshot();
      engine.logger_.LogMigrationComplete(job->ID(), snap.BytesTransferred, snap.RowsTransferred);
      log.Info(fmt::format("Migration completed: {} files, {} bytes", skipped_files + transferred_files.load(),
                           transferred_bytes.load() + skipped_bytes));
    }
    Notify(on_update);
    return {};
  }

  void SetJobTotals() {
    log.Info(fmt::format("Discovered {} files ({} bytes total)", total_files, total_bytes));
    job->SetTotals(total_bytes, std::nullopt, total_files);
  }
};

base::Status FileExecutor::ExecuteFileMigration(const base::Context& ctx,
                                                const std::shared_ptr<models::MigrationJob>& job,
                                                core::Source& source, core::Destination& destination,
                                                const UpdateCallback& on_update) const {
  Run run(*this, ctx, job, source, destination, on_update);
  if (auto st = run.ConnectSides(); !st) return st;
  base::ScopeExit close_sides([&] {
    (void)destination.Close();
    (void)source.Close();
  });

  std::optional<base::Error> err;
  switch (run.List(&err)) {
    case Run::ListOutcome::Failed:
      return base::Err(*err);
    case Run::ListOutcome::Cancelled:
      run.FailCancelled();
      return base::Err(*err);
    case Run::ListOutcome::Complete:
      break;
  }
  run.SetJobTotals();
  run.RefuseSharedNames();
  Notify(on_update);

  std::vector<const core::FileInfo*> work;
  work.reserve(run.items.size());
  for (const auto& f : run.items) work.push_back(&f);
  run.Transfer(work);
  run.FinalProgress();
  return run.Finish();
}

base::Status FileExecutor::ExecuteFileMigrationWithCheckpoints(const base::Context& ctx,
                                                               const std::shared_ptr<models::MigrationJob>& job,
                                                               core::Source& source, core::Destination& destination,
                                                               checkpoint::Service& store,
                                                               const UpdateCallback& on_update) const {
  Run run(*this, ctx, job, source, destination, on_update);
  checkpoint::FileTransferState state;
  run.state = &state;

  if (auto latest = store.GetLatestCheckpoint(ctx, job->ID()); !latest) {
    run.log.WithError(latest.error()).Warn("Failed to check for checkpoint, starting from beginning");
  } else if (*latest) {
    auto snap = (*latest)->GetSnapshot();
    if (!snap) {
      run.log.WithError(snap.error()).Warn("Failed to parse checkpoint snapshot, starting from beginning");
    } else {
      state.RestoreFromCheckpoint(*snap);
      run.log.Info(fmt::format("Resuming from checkpoint: {} files already transferred, {:.1f}% complete",
                               state.CompletedCount(), (*latest)->ProgressPercent));
    }
  }

  checkpoint::Manager manager(store, job->ID(), timing_.checkpoint_every, logger_);
  auto snapshot_of_state = [&state] {
    auto [bytes, current, pct] = state.GetProgress();
    return std::make_tuple(pct, bytes, current, state.GetSnapshot());
  };
  manager.Start(ctx, snapshot_of_state);
  // Checkpoints taken after the run's own context may be gone get a fresh,
  // time-limited one, and only once the periodic task has stopped.
  auto save_now = [&](const char* failure_message) {
    manager.Stop();
    auto [save_ctx, cancel] = base::WithTimeout(base::Context::Background(), timing_.final_checkpoint_timeout);
    auto [pct, bytes, current, snap] = snapshot_of_state();
    if (auto r = store.CreateCheckpoint(save_ctx, job->ID(), pct, bytes, current, snap); !r)
      run.log.WithError(r.error()).Error(failure_message);
    cancel();
  };

  if (auto st = run.ConnectSides(); !st) return st;
  base::ScopeExit close_sides([&] {
    manager.Stop();
    (void)destination.Close();
    (void)source.Close();
  });

  std::optional<base::Error> err;
  switch (run.List(&err)) {
    case Run::ListOutcome::Failed:
      return base::Err(*err);
    case Run::ListOutcome::Cancelled:
      save_now("Failed to save checkpoint on cancellation");
      run.FailCancelled();
      return base::Err(*err);
    case Run::ListOutcome::Complete:
      break;
  }
  run.SetJobTotals();
  run.RefuseSharedNames();
  state.SetTotals(models::ClampCount(run.total_files), models::ClampCount(run.total_bytes));

  std::vector<const core::FileInfo*> work;
  for (const auto& f : run.items) {
    if (state.IsFileCompleted(f.Path)) {
      ++run.skipped_files;
      run.skipped_bytes += f.Size > 0 ? static_cast<std::uint64_t>(f.Size) : 0;
      run.log.Debug(fmt::format("Skipping already-transferred file: {}", f.Path));
    } else {
      work.push_back(&f);
    }
  }
  if (run.skipped_files > 0)
    run.log.Info(fmt::format("Resuming: skipping {} already-transferred files ({} bytes)", run.skipped_files,
                             run.skipped_bytes));
  Notify(on_update);

  run.Transfer(work);
  save_now("Failed to save final checkpoint");
  run.FinalProgress();
  return run.Finish();
}

}  // namespace orvane::executor
