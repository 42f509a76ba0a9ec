// A checkpoint store in memory, for tests of the resumable run.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "pkg/base/uuid.h"
#include "pkg/checkpoint/checkpoint.h"

namespace orvane::testing {

// Keeps checkpoints per job id in a map guarded by mu_; setting get_error or create_error makes
// the matching call fail without touching the map.
class MemoryCheckpointStore : public checkpoint::Service {
 public:
  std::optional<base::Error> get_error;
  std::optional<base::Error> create_error;

  base::Result<checkpoint::MigrationCheckpoint> CreateCheckpoint(const base::Context& ctx, const std::string& job_id,
                                                                 float pct, std::int64_t bytes,
                                                                 const std::string& item,
                                                                 const checkpoint::CheckpointSnapshot& snap) override {
    // A cancelled or expired context fails the call before create_error is checked.
    if (auto e = ctx.Err()) return base::Err(*e);
    if (create_error) return base::Err(*create_error);
    std::lock_guard lk(mu_);
    checkpoint::MigrationCheckpoint c;
    c.ID = base::NewUUID();
    c.JobID = job_id;
    c.CreatedAt = std::chrono::system_clock::now();
    // Sequence numbers count from 1 over all records of the job, those added by Put included: a
    // job holding two records gets 3 next.
    c.SequenceNumber = static_cast<std::int32_t>(by_job_[job_id].size() + 1);
    c.ProgressPercent = pct;
    c.BytesTransferred = bytes;
    c.LastSyncedItem = item;
    (void)c.SetSnapshot(snap);
    by_job_[job_id].push_back(c);
    return c;
  }
  base::Result<std::optional<checkpoint::MigrationCheckpoint>> GetLatestCheckpoint(const base::Context&,
                                                                                   const std::string& job_id) override {
    if (get_error) return base::Err(*get_error);
    std::lock_guard lk(mu_);
    auto it = by_job_.find(job_id);
    // The latest is the one appended last, not the one with the highest sequence number or newest
    // time.
    if (it == by_job_.end() || it->second.empty()) return std::optional<checkpoint::MigrationCheckpoint>();
    return std::optional<checkpoint::MigrationCheckpoint>(it->second.back());
  }

  // Stored exactly as given: no ID, time or sequence number is assigned.
  void Put(const checkpoint::MigrationCheckpoint& c) {
    std::lock_guard lk(mu_);
    by_job_[c.JobID].push_back(c);
  }
  std::vector<checkpoint::MigrationCheckpoint> All(const std::string& job_id) {
    std::lock_guard lk(mu_);
    // Returns a copy; asking for an unknown job inserts an empty entry for it.
    return by_job_[job_id];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<checkpoint::MigrationCheckpoint>> by_job_;
};

}  // namespace orvane::testing
