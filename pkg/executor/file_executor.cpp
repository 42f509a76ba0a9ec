#include "pkg/executor/file_executor.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <variant>

#include "pkg/base/channel.h"
#include "pkg/checkpoint/checkpoint.h"
#include "pkg/executor/transfer_run.h"

namespace orvane::executor {

namespace obs = observability;
using models::MigrationState;

namespace {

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

bool FirstError::Set(const base::Error& e) {
  std::lock_guard lk(mu_);
  if (err_) return false;
  err_ = e;
  set_.store(true, std::memory_order_release);
  return true;
}

std::optional<base::Error> FirstError::Get() const {
  std::lock_guard lk(mu_);
  return err_;
}

FileExecutor::FileExecutor(obs::Logger logger, int max_file_workers, EngineTiming timing)
    : logger_(std::move(logger)), max_file_workers_(max_file_workers), timing_(timing) {}

std::shared_ptr<FileExecutor> NewFileExecutor(obs::Logger logger, int max_file_workers) {
  return std::make_shared<FileExecutor>(std::move(logger), max_file_workers);
}

FileExecutor::Run::Run(const FileExecutor& e, const base::Context& c, const std::shared_ptr<models::MigrationJob>& j,
                       core::Source& s, core::Destination& d, const UpdateCallback& cb)
    : engine(e),
      ctx(c),
      job(j),
      source(s),
      destination(d),
      on_update(cb),
      log(e.logger_.WithJobID(j->ID())),
      progress(j, e.logger_, e.timing_.large_item_report, e.timing_.large_item_log) {}

base::Status FileExecutor::Run::ConnectSides() {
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

FileExecutor::Run::ListOutcome FileExecutor::Run::List(std::optional<base::Error>* err) {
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
      progress.Listed(f->Size);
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

void FileExecutor::Run::SetJobTotals() {
  log.Info(fmt::format("Discovered {} files ({} bytes total)", progress.TotalFiles(), progress.TotalBytes()));
  job->SetTotals(progress.TotalBytes(), std::nullopt, progress.TotalFiles());
}

void FileExecutor::Run::RefuseSharedNames() {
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

const base::Error* FileExecutor::Run::RefusalOf(const core::FileInfo* f) const {
  auto i = static_cast<std::size_t>(f - items.data());
  return i < refused.size() && refused[i] ? &*refused[i] : nullptr;
}

void FileExecutor::Run::FailCancelled() {
  (void)job->Fail("Migration cancelled");
  Notify(on_update);
}

void FileExecutor::Run::Transfer(const std::vector<const core::FileInfo*>& work) {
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
      while (done_ctx.SleepFor(every)) {
        if (progress.ReportUnderWay()) Notify(on_update);
      }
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

FileExecutor::Run::WorkResult FileExecutor::Run::Work(int id, const core::FileInfo& f, std::size_t run_items, std::uint64_t cadence) {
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
  RunProgress::UnderWay item;
  const bool large = !state && f.Size > kLargeItemBytes;
  const bool destination_tells = large && !source.WritesToDestination() && destination.ReportsSent();
  if (large) {
    log.Info(fmt::format("Worker {}: Transferring large file: {} ({:.2f} MB)", id, f.Path,
                         static_cast<double>(f.Size) / 1048576.0));
    progress.StartItem(&item);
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
  const std::uint64_t counted = large ? progress.EndItem(&item) : 0;
  if (!written) {
    // Nothing of the item was stored.
    progress.ItemFailed(counted);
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
  // An exported table counts its rows into the job.
  const auto* rows = dynamic_cast<const core::RowCount*>(stream->get());
  const auto [m, pct, recorded] = progress.ItemStored(bytes, counted, rows != nullptr ? rows->RowsRead() : 0);
  if (!recorded) log.Error("Failed to update progress");
  if (m % cadence == 0 || m == run_items) {
    auto snap = job->Snapshot();
    engine.logger_.LogProgress(job->ID(), pct, snap.BytesTransferred, snap.RowsTransferred);
    log.Info(fmt::format("Progress: {}/{} files ({:.1f}%)", progress.SkippedFiles() + m, progress.TotalFiles(), pct));
  }
  return {std::nullopt, true};
}

void FileExecutor::Run::FinalProgress() {
  if (!progress.Final()) log.Error("Failed to update final progress");
  log.Info(fmt::format("Final progress: {}/{} files ({:.1f}%), {} bytes", progress.FilesDone(), progress.TotalFiles(),
                       progress.PercentNow(), progress.BytesDone()));
  Notify(on_update);
}

base::Status FileExecutor::Run::Finish() {
  if (auto e = first_error.Get()) return base::Err(*e);
  // A job paused when its last item finished is held until it is resumed
  // (or cancelled), then completed: a pause is not a failure.
  if (job->State() == MigrationState::Paused && !ctx.Done() && engine.timing_.on_pause_hold)
    engine.timing_.on_pause_hold();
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
    log.Info(fmt::format("Migration completed: {} files, {} bytes", progress.FilesDone(), progress.BytesDone()));
  }
  Notify(on_update);
  return {};
}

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

}  // namespace orvane::executor
