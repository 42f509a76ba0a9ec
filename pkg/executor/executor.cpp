#include "pkg/executor/executor.h"

#include "pkg/destinations/s3_destination.h"
#include "pkg/executor/factory.h"
#include "pkg/sources/filesystem_source.h"
#include "pkg/sources/parquet/parquet_source.h"

namespace orvane::executor {

namespace obs = observability;

struct Executor::Task {
  std::jthread thread;
  bool done = false;  // under mu_
};

Executor::Executor(obs::Logger logger, EngineTiming timing, ComponentFactory factory)
    : logger_(logger),
      fileExecutor_(std::make_shared<FileExecutor>(std::move(logger), kFileWorkers, timing)),
      factory_(std::move(factory)) {
  if (!factory_.source) factory_.source = CreateSource;
  if (!factory_.destination) factory_.destination = CreateDestination;
}

Executor::~Executor() {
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

bool Runnable(const std::string& source_kind, const std::string& dest_kind) {
  if (source_kind == core::kDataSourceFileSystem) return true;
  return (source_kind == core::kDataSourceMySQL || source_kind == core::kDataSourcePostgreSQL ||
          source_kind == core::kDataSourceDuckDB) &&
         dest_kind == core::kDestinationS3;
}

}  // namespace

base::Status Executor::ExecuteJob(const base::Context& ctx, const std::shared_ptr<models::MigrationJob>& job,
                                  core::DataSourceConfig source_cfg, core::DestinationConfig dest_cfg,
                                  UpdateCallback on_update, std::function<void()> on_returned) {
  if (job->State() != models::MigrationState::InProgress) {
    return base::Err("job must be in InProgress state to execute");
  }
  if (!Runnable(source_cfg.SourceType, dest_cfg.DestType)) {
    return base::Err(base::Errorf("unsupported migration type: {} -> {}", source_cfg.SourceType, dest_cfg.DestType));
  }
  auto source = factory_.source(source_cfg);
  if (!source) return base::Err(base::Wrapf(source.error(), "failed to create source"));
  auto destination = factory_.destination(dest_cfg);
  if (!destination) return base::Err(base::Wrapf(destination.error(), "failed to create destination"));

  if (auto* tree = dynamic_cast<sources::FileSystemSource*>(source->get())) tree->SetLogger(logger_);
  if (auto* parquet = dynamic_cast<sources::ParquetDatabaseSource*>(source->get());
      parquet != nullptr && dest_cfg.DestType == core::kDestinationS3) {
    // The engine writes each table into the bucket itself; the source then
    // tells the transfer (WritesToDestination) not to upload it again.
    parquet->SetS3Config(sources::S3Config{
        .AWSProfile = dest_cfg.AWSProfile,
        .Bucket = dest_cfg.BucketName,
        .Region = dest_cfg.Region,
        // Keys as the destination builds them ("/backups" is "backups").
        .Prefix = destinations::CleanS3Prefix(dest_cfg.Prefix).value_or(dest_cfg.Prefix),
        .AccessKey = dest_cfg.AccessKeyID,
        .SecretKey = dest_cfg.SecretAccessKey,
        .Endpoint = dest_cfg.EndpointURL,
    });
    logger_.Info("Configured direct S3 export for Parquet database source", {obs::String("job_id", job->ID())});
  }

  std::lock_guard lock(mu_);
  ReapLocked();
  auto task = std::make_unique<Task>();
  Task* self = task.get();
  ++running_;
  tasks_.push_back(std::move(task));
  // The task owns both sides; they are closed by the engine and destroyed
  // here, before the task counts as ended.
  self->thread = std::jthread([this, self, ctx, job, src = std::move(*source), dst = std::move(*destination),
                               cb = std::move(on_update), returned = std::move(on_returned)]() mutable {
    auto st = fileExecutor_->ExecuteFileMigration(ctx, job, *src, *dst, cb);
    if (!st) {
      logger_.Error("File migration failed", {obs::String("job_id", job->ID()), obs::ErrorField(st.error())});
    }
    dst.reset();
    src.reset();
    if (returned) returned();
    std::lock_guard done_lock(mu_);
    self->done = true;
    --running_;
    done_cv_.notify_all();
  });
  return {};
}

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
  bool all = ctx.Wait(done_cv_, lock, [this] { return running_ == 0; });
  if (all) ReapLocked();
  return all;
}

std::size_t Executor::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace orvane::executor
