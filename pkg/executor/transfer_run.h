// One run of the transfer engine, shared by its tasks: the steps that the
// plain run (file_executor.cpp) and the resumable run (checkpointed_run.cpp)
// both take. Only the engine includes this.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/executor/file_executor.h"
#include "pkg/executor/progress.h"

namespace orvane::checkpoint {
class FileTransferState;
}

namespace orvane::executor {

// The first error of a run: set once, read by the feeder and the workers.
class FirstError {
 public:
  bool Set(const base::Error& e);
  bool IsSet() const { return set_.load(std::memory_order_acquire); }
  std::optional<base::Error> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<base::Error> err_;
  std::atomic<bool> set_{false};
};

inline void Notify(const UpdateCallback& cb) {
  if (cb) cb();
}

struct FileExecutor::Run {
  Run(const FileExecutor& e, const base::Context& c, const std::shared_ptr<models::MigrationJob>& j, core::Source& s,
      core::Destination& d, const UpdateCallback& cb);

  // Steps 1-2: on failure the job has failed and the caller was told.
  base::Status ConnectSides();

  enum class ListOutcome { Complete, Failed, Cancelled };
  // Step 3: collects the listing. On failure the job has failed and the
  // caller was told; on cancellation the caller finishes the job.
  ListOutcome List(std::optional<base::Error>* err);
  void SetJobTotals();
  // Decides, in listing order, which item keeps a stored name that several
  // items share, so that no item overwrites another and the outcome does not
  // depend on which worker gets there first.
  void RefuseSharedNames();
  void FailCancelled();

  // Steps 5-7: feeder, workers and collection over `work`.
  void Transfer(const std::vector<const core::FileInfo*>& work);
  // Step 8: the last progress report of the transfer.
  void FinalProgress();
  // Steps 9-11: how the job ends.
  base::Status Finish();

  const FileExecutor& engine;
  const base::Context& ctx;
  const std::shared_ptr<models::MigrationJob>& job;
  core::Source& source;
  core::Destination& destination;
  const UpdateCallback& on_update;
  observability::Logger log;  // with "job_id"

  // The listing.
  std::vector<core::FileInfo> items;
  // Resumable runs: the shared state of the items done.
  checkpoint::FileTransferState* state = nullptr;
  RunProgress progress;

 private:
  struct WorkResult {
    std::optional<base::Error> result;
    bool notify = false;
  };
  WorkResult Work(int id, const core::FileInfo& f, std::size_t run_items, std::uint64_t cadence);
  const base::Error* RefusalOf(const core::FileInfo* f) const;

  // Items refused at listing (by index into `items`): a stored name that
  // another item of the run already has, or none at all.
  std::vector<std::optional<base::Error>> refused;
  FirstError first_error;
};

}  // namespace orvane::executor
