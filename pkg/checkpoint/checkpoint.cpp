/*
 * Tracks a transfer's progress and saves it periodically. FileTransferState guards its fields with
 * a shared_mutex: methods that change state take a unique lock, and methods that only read take a
 * shared lock. GetSnapshot and RestoreFromCheckpoint carry the completed set, current file and
 * session bytes across runs. Manager runs a jthread that, on each interval, calls the caller's
 * snapshot function and passes the result to Service::CreateCheckpoint, logging failures and
 * carrying on. Stop cancels the run context and joins the thread, and the destructor calls Stop.
 */
#include "pkg/checkpoint/checkpoint.h"

#include <mutex>

namespace orvane::checkpoint {

// Marking the same path twice adds its size and count twice, while the set holds the path once.
void FileTransferState::MarkFileComplete(const std::string& path, std::int64_t size) {
  std::unique_lock lk(mu_);
  completed_files_.insert(path);
  ++transferred_files_;
  transferred_bytes_ += size;
}

void FileTransferState::SetCurrentFile(const std::string& path) {
  std::unique_lock lk(mu_);
  current_file_ = path;
}

void FileTransferState::SetTotals(std::int64_t files, std::int64_t bytes) {
  std::unique_lock lk(mu_);
  total_files_ = files;
  total_bytes_ = bytes;
}

bool FileTransferState::IsFileCompleted(const std::string& path) const {
  std::shared_lock lk(mu_);
  return completed_files_.contains(path);
}

CheckpointSnapshot FileTransferState::GetSnapshot() const {
  std::shared_lock lk(mu_);
  CheckpointSnapshot s;
  s.CurrentFile = current_file_;
  s.CompletedFiles.assign(completed_files_.begin(), completed_files_.end());
  s.TransferredBytesThisSession = transferred_bytes_;
  return s;
}

std::tuple<std::int64_t, std::string, float> FileTransferState::GetProgress() const {
  std::shared_lock lk(mu_);
  // For example, 250 of 1000 bytes gives 25.0. A total below 1 gives 0, so the division never runs
  // by zero.
  float pct = total_bytes_ >= 1 ? static_cast<float>(static_cast<double>(transferred_bytes_) /
                                                     static_cast<double>(total_bytes_) * 100)
                                : 0.0f;
  return {transferred_bytes_, current_file_, pct};
}

// The file count is recomputed from the restored set, and the totals are left unchanged.
void FileTransferState::RestoreFromCheckpoint(const CheckpointSnapshot& snapshot) {
  std::unique_lock lk(mu_);
  completed_files_ = std::unordered_set<std::string>(snapshot.CompletedFiles.begin(), snapshot.CompletedFiles.end());
  current_file_ = snapshot.CurrentFile;
  transferred_files_ = static_cast<std::int64_t>(completed_files_.size());
  transferred_bytes_ = snapshot.TransferredBytesThisSession;
}

std::size_t FileTransferState::CompletedCount() const {
  std::shared_lock lk(mu_);
  return completed_files_.size();
}

Manager::Manager(Service& service, std::string job_id, std::chrono::milliseconds every, observability::Logger logger)
    : service_(service), job_id_(std::move(job_id)), every_(every), logger_(std::move(logger)) {}

Manager::~Manager() { Stop(); }

void Manager::Start(const base::Context& ctx, SnapshotFunc snapshot) {
  auto [run_ctx, stop] = base::WithCancel(ctx);
  stop_ = stop;
  task_ = std::jthread([this, run_ctx = run_ctx, snapshot = std::move(snapshot)] {
    // next advances by every_, not from the time the save finished, so slow saves do not shift the
    // schedule. The first checkpoint comes one interval after Start.
    auto next = std::chrono::steady_clock::now() + every_;
    for (;;) {
      // The loop ends only when SleepFor returns false.
      if (!run_ctx.SleepFor(next - std::chrono::steady_clock::now())) return;
      next += every_;
      auto [pct, bytes, item, snap] = snapshot();
      auto r = service_.CreateCheckpoint(run_ctx, job_id_, pct, bytes, item, snap);
      // A failed save is logged and the loop continues with the next tick.
      if (!r) logger_.Error(fmt::format("Failed to create periodic checkpoint: {}", r.error().message()));
    }
  });
}

// After the first join, task_ is no longer joinable, so the destructor's later call only repeats
// the cancel.
void Manager::Stop() {
  if (stop_) stop_();
  if (task_.joinable()) task_.join();
}

}  // namespace orvane::checkpoint
