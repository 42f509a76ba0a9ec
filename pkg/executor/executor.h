// What the daemon and the window call to run a migration job: check the job
// and the pair of kinds, build both sides through the factory, and run the
// transfer engine. The daemon runs a job where it calls, on a task of its
// own; the window starts one on a task the executor owns. One executor serves
// every job of its owner, several at once; it keeps no per-job state beyond
// the tasks it owns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/models/migration_job.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/core/records.h"
#include "pkg/executor/factory.h"
#include "pkg/executor/file_executor.h"
#include "pkg/observability/logger.h"

namespace orvane::executor {

class Executor {
 public:
  // The engine gets the same logger and 16 workers.
  explicit Executor(observability::Logger logger, EngineTiming timing = {}, ComponentFactory factory = {});
  // Waits for the tasks still running (a process that must end before they
  // do flushes its logs and leaves with _exit).
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs the job where it is called: checks that it is "InProgress" and
  // that the kinds can be run, builds the source and the destination from
  // the copies given, runs the transfer and returns once the run has
  // returned and both sides are closed (the job turns "Failed" at its first
  // error while other items may still be uploading). An error means nothing
  // was started or connected; the caller fails the job with its message.
  // Otherwise the outcome is the job's final state.
  base::Status Run(const base::Context& ctx, const std::shared_ptr<models::MigrationJob>& job,
                   core::DataSourceConfig source, core::DestinationConfig destination,
                   const UpdateCallback& on_update);

  // Run on a task of the executor's own: the checks and the building are
  // done here, the run on the task, and it returns at once. Errors as Run's.
  base::Status ExecuteJob(const base::Context& ctx, const std::shared_ptr<models::MigrationJob>& job,
                          core::DataSourceConfig source, core::DestinationConfig destination,
                          UpdateCallback on_update);

  // Waits until every task started so far has ended; false when ctx ends
  // first (the tasks go on).
  bool Wait(const base::Context& ctx);
  // Tasks started and not yet ended.
  std::size_t Running() const;

  const observability::Logger& logger() const { return logger_; }
  const FileExecutor& fileExecutor() const { return *fileExecutor_; }

 private:
  struct Task;
  // The checks and the two sides of an accepted job.
  base::Result<Sides> Prepare(const std::shared_ptr<models::MigrationJob>& job, const core::DataSourceConfig& source,
                              const core::DestinationConfig& destination) const;
  // Runs the engine over both sides, then closes and destroys them.
  void RunPrepared(const base::Context& ctx, const std::shared_ptr<models::MigrationJob>& job, Sides sides,
                   const UpdateCallback& on_update) const;
  void ReapLocked();

  observability::Logger logger_;
  std::shared_ptr<FileExecutor> fileExecutor_;
  ComponentFactory factory_;

  mutable std::mutex mu_;
  std::condition_variable_any done_cv_;
  std::list<std::unique_ptr<Task>> tasks_;
  std::size_t running_ = 0;
};

std::unique_ptr<Executor> NewExecutor(observability::Logger logger);

// The number of transfer workers every executor gives its engine.
inline constexpr int kFileWorkers = 16;

}  // namespace orvane::executor
