/*
 * Implements Executor. Prepare checks the job's state and the pair of kinds, then builds both
 * sides; RunPrepared runs the shared FileExecutor over them and destroys them. Run does both on
 * the caller's thread, while ExecuteJob runs on a jthread kept as a Task in tasks_. mu_ guards
 * tasks_, running_ and each Task's done flag, and done_cv_ is notified as each task ends, which
 * Wait relies on. Finished tasks are joined and dropped by ReapLocked on the next ExecuteJob or
 * successful Wait, and the rest by the destructor.
 */
#include "pkg/executor/executor.h"

namespace orvane::executor {

namespace obs = observability;

// done is set by the task's own thread, under mu_, as its last step; only then may ReapLocked join
// and erase it.
struct Executor::Task {
  std::jthread thread;
  bool done = false;  // under mu_
};

Executor::Executor(obs::Logger logger, EngineTiming timing, ComponentFactory factory)
    : logger_(logger),
      fileExecutor_(std::make_shared<FileExecutor>(std::move(logger), kFileWorkers, timing)),
      factory_(std::move(factory)) {}

Executor::~Executor() {
  // The list is taken under the lock but joined outside it: each task thread takes mu_ to set
  // done, so joining with mu_ held would deadlock.
  std::list<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t->thread.joinable()) t->thread.join();
  }
}

std::unique_ptr<Executor> NewExecutor(obs::Logger logger) { return std::make_unique<Executor>(std::move(logger)); }

namespace {

// A FileSystem source runs to any destination kind; the three database kinds run only into S3.
bool Runnable(const std::string& source_kind, const std::string& dest_kind) {
  if (source_kind == core::kDataSourceFileSystem) return true;
  return (source_kind == core::kDataSourceMySQL || source_kind == core::kDataSourcePostgreSQL ||
          source_kind == core::kDataSourceDuckDB) &&
         dest_kind == core::kDestinationS3;
}

}  // namespace

base::Result<Sides> Executor::Prepare(const std::shared_ptr<models::MigrationJob>& job,
                                      const core::DataSourceConfig& source_cfg,
                                      const core::DestinationConfig& dest_cfg) const {
  if (job->State() != models::MigrationState::InProgress) {
    return base::Err("job must be in InProgress state to execute");
  }
  if (!Runnable(source_cfg.SourceType, dest_cfg.DestType)) {
    return base::Err(base::Errorf("unsupported migration type: {} -> {}", source_cfg.SourceType, dest_cfg.DestType));
  }
  return CreateSides(factory_, source_cfg, dest_cfg, logger_, job->ID());
}

void Executor::RunPrepared(const base::Context& ctx, const std::shared_ptr<models::MigrationJob>& job, Sides sides,
                           const UpdateCallback& on_update) const {
  auto st = fileExecutor_->ExecuteFileMigration(ctx, job, *sides.source, *sides.destination, on_update);
  // Engine failures are only logged: the job's state carries the outcome, and Run and the task
  // still count as success.
  if (!st) {
    logger_.Error("File migration failed", {obs::String("job_id", job->ID()), obs::ErrorField(st.error())});
  }
  // Closed by the engine; gone before the run counts as returned.
  sides.destination.reset();
  sides.source.reset();
}

base::Status Executor::Run(const base::Context& ctx, const std::shared_ptr<models::MigrationJob>& job,
                           core::DataSourceConfig source_cfg, core::DestinationConfig dest_cfg,
                           const UpdateCallback& on_update) {
  auto sides = Prepare(job, source_cfg, dest_cfg);
  if (!sides) return base::Err(sides.error());
  RunPrepared(ctx, job, std::move(*sides), on_update);
  return {};
}

base::Status Executor::ExecuteJob(const base::Context& ctx, const std::shared_ptr<models::MigrationJob>& job,
                                  core::DataSourceConfig source_cfg, core::DestinationConfig dest_cfg,
                                  UpdateCallback on_update) {
  auto sides = Prepare(job, source_cfg, dest_cfg);
  if (!sides) return base::Err(sides.error());

  // Held while the task is pushed and its thread started, so the thread cannot mark itself done
  // before it is in tasks_.
  std::lock_guard lock(mu_);
  ReapLocked();
  auto task = std::make_unique<Task>();
  // The raw pointer stays valid in the thread because the Task is erased only after done is set
  // and the thread joined.
  Task* self = task.get();
  ++running_;
  tasks_.push_back(std::move(task));
  // The task owns both sides until the run has returned.
  self->thread = std::jthread([this, self, ctx, job, sides = std::move(*sides), cb = std::move(on_update)]() mutable {
    RunPrepared(ctx, job, std::move(sides), cb);
    std::lock_guard done_lock(mu_);
    self->done = true;
    --running_;
    done_cv_.notify_all();
  });
  return {};
}

// Must be called with mu_ held.
void Executor::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      // Finished: the join only waits for the thread's last instructions.
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Executor::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // Waits on done_cv_ until running_ is zero; false when ctx ends first. Tasks started while
  // waiting count too.
  bool all = ctx.Wait(done_cv_, lock, [this] { return running_ == 0; });
  // Reaped only when every task has ended; on timeout the list is left as it is.
  if (all) ReapLocked();
  return all;
}

std::size_t Executor::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace orvane::executor
