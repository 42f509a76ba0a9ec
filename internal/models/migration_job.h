// One run of a migration from a configured source to a configured
// destination: its state machine and its progress. The job carries its own
// lock, shared by the thread that controls it and the transfer's workers;
// readers take a Snapshot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"

namespace orvane::models {

enum class MigrationState { Pending, InProgress, Paused, Completed, Failed };
enum class MigrationMode { InitialMigration, IncrementalSync };

bool IsValid(MigrationState s);
bool IsValid(MigrationMode m);
std::string String(MigrationState s);  // "Pending", ... ("" for an invalid value)
std::string String(MigrationMode m);   // "InitialMigration", "IncrementalSync"
std::optional<MigrationState> ParseMigrationState(std::string_view s);
std::optional<MigrationMode> ParseMigrationMode(std::string_view s);

// The job's fields as plain values.
struct MigrationJobData {
  std::string ID;
  std::string Name;
  MigrationMode Mode = MigrationMode::InitialMigration;
  MigrationState State = MigrationState::Pending;
  std::string SourceID;
  std::string DestinationID;
  double ProgressPercent = 0;
  std::int64_t BytesTransferred = 0;
  std::optional<std::int64_t> BytesTotal;
  std::int64_t RowsTransferred = 0;
  std::optional<std::int64_t> RowsTotal;
  std::int64_t FilesTransferred = 0;
  std::optional<std::int64_t> FilesTotal;
  std::optional<std::int64_t> TransferRateBPS;
  std::optional<std::int64_t> ETASeconds;
  std::optional<std::string> ErrorMessage;
  base::SystemTime CreatedAt;
  std::optional<base::SystemTime> StartedAt;
  std::optional<base::SystemTime> CompletedAt;

  bool IsActive() const { return State == MigrationState::InProgress || State == MigrationState::Paused; }
  bool IsFinished() const { return State == MigrationState::Completed || State == MigrationState::Failed; }
};

// Clamps an unsigned count to the signed 64-bit range.
std::int64_t ClampCount(std::uint64_t v);

class MigrationJob {
 public:
  MigrationJob(std::string name, MigrationMode mode, std::string source_id, std::string destination_id,
               const base::Clock& clock);

  base::Status Start();
  base::Status Pause();
  base::Status Resume();
  base::Status Complete();
  base::Status Fail(std::string_view message);
  base::Status UpdateProgress(std::uint64_t bytes_delta, std::uint64_t rows_delta, double percent);
  // What the transfer engine reports for items that finished: like
  // UpdateProgress, but also accepted while the job is paused, since an item
  // under way when the pause came still completes and its bytes belong to
  // the job. Refused only once the job has finished (or not yet started).
  base::Status RecordTransfer(std::uint64_t bytes_delta, std::uint64_t rows_delta, double percent);
  // Takes back bytes counted for an item while it was under way that did
  // not arrive as counted (the item failed, or fewer were stored), with the
  // percentage the bytes left make. Accepted in every state, so that a job
  // that failed on the item shows what it really moved; the count never goes
  // below 0.
  void TakeBackBytes(std::uint64_t bytes, double percent);
  void SetTotals(std::optional<std::uint64_t> bytes, std::optional<std::uint64_t> rows,
                 std::optional<std::uint64_t> files);
  // The transfer engine sets the file counter directly.
  void SetFilesTransferred(std::uint64_t files);

  bool IsActive() const;
  bool IsFinished() const;
  std::optional<std::int64_t> DurationSeconds() const;

  MigrationJobData Snapshot() const;
  MigrationState State() const;
  const std::string& ID() const { return id_; }

 private:
  const std::string id_;
  const base::Clock& clock_;
  base::Status AddProgressLocked(std::uint64_t bytes_delta, std::uint64_t rows_delta, double percent);
  // Seconds the job has been running, its pauses left out.
  double ActiveSecondsLocked() const;

  mutable std::mutex mu_;
  MigrationJobData d_;
  // Time spent paused: the rate and the estimate count running time only.
  base::SystemTime::duration pausedFor_{};
  std::optional<base::SystemTime> pausedAt_;
};

// A new "Pending" job with a random identifier, created now.
std::shared_ptr<MigrationJob> NewMigrationJob(std::string name, MigrationMode mode, std::string source_id,
                                              std::string destination_id,
                                              const base::Clock& clock = base::SystemClock());

}  // namespace orvane::models
