// The resumable run: the plain run's steps, skipping the items that an
// earlier run of the same job completed and keeping checkpoints in a store.
#include <tuple>

#include "pkg/checkpoint/checkpoint.h"
#include "pkg/executor/file_executor.h"
#include "pkg/executor/transfer_run.h"

namespace orvane::executor {

base::Status FileExecutor::ExecuteFileMigrationWithCheckpoints(const base::Context& ctx,
                                                               const std::shared_ptr<models::MigrationJob>& job,
                                                               core::Source& source, core::Destination& destination,
                                                               checkpoint::Service& store,
                                                               const UpdateCallback& on_update) const {
  // run.state points at the local state, which has to outlive run; both live until this function
  // returns.
  Run run(*this, ctx, job, source, destination, on_update);
  checkpoint::FileTransferState state;
  run.state = &state;

  // A failed lookup and an unreadable snapshot both fall back to a fresh state with a warning, and
  // the job goes on. When there is no checkpoint at all, the run starts from the beginning without
  // logging.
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
  // Reorders GetProgress's bytes, current item and percentage into CreateCheckpoint's order:
  // percentage, bytes, current item, then snapshot.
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

  // Connecting happens after the periodic task has started.
  if (auto st = run.ConnectSides(); !st) return st;
  // The close errors are ignored, so only the run's own status is returned.
  base::ScopeExit close_sides([&] {
    manager.Stop();
    (void)destination.Close();
    (void)source.Close();
  });

  std::optional<base::Error> err;
  // A failed listing returns without a checkpoint; a cancelled one saves a checkpoint before the
  // job is marked cancelled.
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
  state.SetTotals(models::ClampCount(run.progress.TotalFiles()), models::ClampCount(run.progress.TotalBytes()));

  std::vector<const core::FileInfo*> work;
  // Completed items are counted as skipped, so progress totals still cover the whole listing. work
  // holds pointers into run.items, which must stay unchanged until the transfer ends.
  for (const auto& f : run.items) {
    if (state.IsFileCompleted(f.Path)) {
      run.progress.Skipped(f.Size);
      run.log.Debug(fmt::format("Skipping already-transferred file: {}", f.Path));
    } else {
      work.push_back(&f);
    }
  }
  if (run.progress.SkippedFiles() > 0)
    run.log.Info(fmt::format("Resuming: skipping {} already-transferred files ({} bytes)",
                             run.progress.SkippedFiles(), run.progress.SkippedBytes()));
  Notify(on_update);

  run.Transfer(work);
  // The final save comes after the transfer and before the final progress and the finish, and it
  // uses a fresh background context, so a cancelled run still records what completed.
  save_now("Failed to save final checkpoint");
  run.FinalProgress();
  return run.Finish();
}

}  // namespace orvane::executor
