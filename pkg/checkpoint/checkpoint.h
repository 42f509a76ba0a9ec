// Keeping checkpoints of a resumable transfer: the store interface, the
// periodic checkpoint manager and the shared transfer state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "pkg/base/context.h"
#include "pkg/base/error.h"
#include "pkg/core/entities/checkpoint.h"
#include "pkg/observability/logger.h"

namespace orvane::checkpoint {

using core::entities::CheckpointSnapshot;
using core::entities::MigrationCheckpoint;

// Where checkpoints are kept. The system ships no store: callers of the
// resumable run supply one.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<MigrationCheckpoint> CreateCheckpoint(const base::Context& ctx, const std::string& job_id,
                                                             float progress_percent, std::int64_t bytes_transferred,
                                                             const std::string& last_synced_item,
                                                             const CheckpointSnapshot& snapshot) = 0;
  // The job's newest checkpoint, or nothing.
  virtual base::Result<std::optional<MigrationCheckpoint>> GetLatestCheckpoint(const base::Context& ctx,
                                                                               const std::string& job_id) = 0;
};

// Which items of a run are done; every access holds the lock.
class FileTransferState {
 public:
  void MarkFileComplete(const std::string& path, std::int64_t size);
  void SetCurrentFile(const std::string& path);
  void SetTotals(std::int64_t files, std::int64_t bytes);
  bool IsFileCompleted(const std::string& path) const;
  CheckpointSnapshot GetSnapshot() const;
  // (transferred bytes, current file, percent)
  std::tuple<std::int64_t, std::string, float> GetProgress() const;
  void RestoreFromCheckpoint(const CheckpointSnapshot& snapshot);
  std::size_t CompletedCount() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<std::string> completed_files_;
  std::string current_file_;
  std::int64_t total_files_ = 0;
  std::int64_t total_bytes_ = 0;
  std::int64_t transferred_bytes_ = 0;
  std::int64_t transferred_files_ = 0;
};

// What a periodic checkpoint records: (percent, bytes, current item, snapshot).
using SnapshotFunc = std::function<std::tuple<float, std::int64_t, std::string, CheckpointSnapshot>()>;

// Saves a checkpoint on every tick until stopped or cancelled.
class Manager {
 public:
  Manager(Service& service, std::string job_id, std::chrono::milliseconds every, observability::Logger logger);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void Start(const base::Context& ctx, SnapshotFunc snapshot);
  // Gives the stop signal and waits for the task to end.
  void Stop();

 private:
  Service& service_;
  std::string job_id_;
  std::chrono::milliseconds every_;
  observability::Logger logger_;
  base::CancelFunc stop_;
  std::jthread task_;
};

}  // namespace orvane::checkpoint
