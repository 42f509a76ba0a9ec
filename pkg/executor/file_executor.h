// The file transfer engine: one run of a migration job. It connects both
// sides, lists everything the source offers, and copies the items with a pool
// of workers, keeping the job's counters, percentage, rate and estimate
// current and finishing the job "Completed" or "Failed".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "internal/models/migration_job.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/core/transfer.h"
#include "pkg/executor/progress.h"
#include "pkg/observability/logger.h"

namespace orvane::checkpoint {
class Service;
}

namespace orvane::executor {

// Tells the caller that the job changed. Called from worker tasks and from
// the engine's own task, possibly at the same time: it must be quick and safe
// on any thread. May be empty.
using UpdateCallback = std::function<void()>;

// Intervals of the run; tests shorten them.
struct EngineTiming {
  std::chrono::milliseconds pause_poll{1000};       // how often paused workers look again
  std::chrono::milliseconds large_item_report{500}; // progress reports during one large item
  // How often the engine logs a progress line while large items go up (the
  // reports themselves come every large_item_report). None by default: the
  // daemon's update callback logs every report. The window, whose callback
  // logs nothing, asks for one every few seconds.
  std::optional<std::chrono::milliseconds> large_item_log;
  std::chrono::milliseconds checkpoint_every{30'000};
  std::chrono::milliseconds final_checkpoint_timeout{10'000};
  // Called by a worker when it starts holding an item for a paused job, and
  // by the run when, its items done, it starts holding the job's end, so
  // that tests can act once they wait. Must be quick and thread-safe.
  std::function<void()> on_pause_hold;
};

class FileExecutor {
 public:
  FileExecutor(observability::Logger logger, int max_file_workers, EngineTiming timing = {});

  // Runs to the end. The job must be "InProgress".
  base::Status ExecuteFileMigration(const base::Context& ctx, const std::shared_ptr<models::MigrationJob>& job,
                                    core::Source& source, core::Destination& destination,
                                    const UpdateCallback& on_update) const;

  // The resumable run: skips the items an earlier run of the same job
  // completed, and keeps checkpoints in the store.
  base::Status ExecuteFileMigrationWithCheckpoints(const base::Context& ctx,
                                                   const std::shared_ptr<models::MigrationJob>& job,
                                                   core::Source& source, core::Destination& destination,
                                                   checkpoint::Service& store, const UpdateCallback& on_update) const;

  int MaxFileWorkers() const { return max_file_workers_; }
  const observability::Logger& logger() const { return logger_; }

 private:
  struct Run;
  observability::Logger logger_;
  int max_file_workers_;
  EngineTiming timing_;
};

std::shared_ptr<FileExecutor> NewFileExecutor(observability::Logger logger, int max_file_workers);

}  // namespace orvane::executor
