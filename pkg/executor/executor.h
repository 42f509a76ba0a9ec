// What the daemon and the window call to run a migration job: check the job
// and the pair of kinds, build both sides, and run the transfer engine on a
// task of its own. One executor serves every job of its owner, several at
// once; it keeps no per-job state beyond the task it owns.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/models/migration_job.h"
#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/core/records.h"
#include "pkg/executor/file_executor.h"
#include "pkg/observability/logger.h"

namespace orvane::executor {

// How the executor builds the two sides; empty members mean CreateSource and
// CreateDestination (tests put seams in between).
struct ComponentFactory {
  std::function<base::Result<std::unique_ptr<core::Source>>(const core::DataSourceConfig&)> source;
  std::function<base::Result<std::unique_ptr<core::Destination>>(const core::DestinationConfig&)> destination;
};

class Executor {
 public:
  // The engine gets the same logger and 16 workers.
  explicit Executor(observability::Logger logger, EngineTiming timing = {}, ComponentFactory factory = {});
  // Waits for the tasks still running (a process that must end before they
  // do flushes its logs and leaves with _exit).
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Checks that the job is "InProgress" and the kinds can be run, builds the
  // source and the destination from the copies given, starts the task and
  // returns at once. An error means nothing was started or connected; the
  // caller fails the job with its message. Once started, the outcome is the
  // job's final state. `on_returned`, when given, is called on the task once
  // the run has returned and both sides are closed: the job turns "Failed"
  // at its first error while other items may still be uploading.
  base::Status ExecuteJob(const base::Context& ctx, const std::shared_ptr<models::MigrationJob>& job,
                          core::DataSourceConfig source, core::DestinationConfig destination,
                          UpdateCallback on_update, std::function<void()> on_returned = {});

  // Waits until every task started so far has ended; false when ctx ends
  // first (the tasks go on).
  bool Wait(const base::Context& ctx);
  // Tasks started and not yet ended.
  std::size_t Running() const;

  const observability::Logger& logger() const { return logger_; }
  const FileExecutor& fileExecutor() const { return *fileExecutor_; }

 private:
  struct Task;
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
