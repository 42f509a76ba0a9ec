/*
 * Tracks one migration run: a mutex-guarded record moves from Pending through InProgress, Paused,
 * Completed or Failed, with each transition checking the state it starts from. Progress updates
 * add byte and row counts that saturate at the signed 64-bit maximum, then derive a transfer rate
 * over the time the job was not paused and an estimated time left. Paused time is kept as a
 * running total plus the start of the current pause, so rates stay correct across several pause
 * and resume cycles. Readers get the whole record by copy through Snapshot rather than holding the
 * lock.
 */
#include "internal/models/migration_job.h"
#include "pkg/base/uuid.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace orvane::models {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// b is never negative here, as it comes from ClampCount, so kMax - b cannot overflow; for a = kMax
// - 5 and b = 10 the result is kMax.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }
}  // namespace

bool IsValid(MigrationState s) {
  switch (s) {
    case MigrationState::Pending:
    case MigrationState::InProgress:
    case MigrationState::Paused:
    case MigrationState::Completed:
    case MigrationState::Failed:
      return true;
  }
  // Reached for a value cast from outside the five enumerators.
  return false;
}

bool IsValid(MigrationMode m) { return m == MigrationMode::InitialMigration || m == MigrationMode::IncrementalSync; }

std::string String(MigrationState s) {
  switch (s) {
    case MigrationState::Pending: return "Pending";
    case MigrationState::InProgress: return "InProgress";
    case MigrationState::Paused: return "Paused";
    case MigrationState::Completed: return "Completed";
    case MigrationState::Failed: return "Failed";
  }
  // Values outside the enumerators turn into an empty string.
  return "";
}

std::string String(MigrationMode m) {
  switch (m) {
    case MigrationMode::InitialMigration: return "InitialMigration";
    case MigrationMode::IncrementalSync: return "IncrementalSync";
  }
  return "";
}

std::optional<MigrationState> ParseMigrationState(std::string_view s) {
  for (auto st : {MigrationState::Pending, MigrationState::InProgress, MigrationState::Paused,
                  MigrationState::Completed, MigrationState::Failed}) {
    // Matching goes through String, so parsing accepts exactly the names String produces, case
    // included.
    if (String(st) == s) return st;
  }
  return std::nullopt;
}

std::optional<MigrationMode> ParseMigrationMode(std::string_view s) {
  if (s == "InitialMigration") return MigrationMode::InitialMigration;
  if (s == "IncrementalSync") return MigrationMode::IncrementalSync;
  return std::nullopt;
}

// Counts above the signed maximum become the maximum rather than turning negative.
std::int64_t ClampCount(std::uint64_t v) { return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v); }

MigrationJob::MigrationJob(std::string name, MigrationMode mode, std::string source_id, std::string destination_id,
                           const base::Clock& clock)
    : id_(base::NewUUID()), clock_(clock) {
  d_.ID = id_;
  d_.Name = std::move(name);
  d_.Mode = mode;
  d_.SourceID = std::move(source_id);
  d_.DestinationID = std::move(destination_id);
  // Creation time comes from the injected clock, so tests can drive every timestamp.
  d_.CreatedAt = clock_.Now();
}

std::shared_ptr<MigrationJob> NewMigrationJob(std::string name, MigrationMode mode, std::string source_id,
                                              std::string destination_id, const base::Clock& clock) {
  return std::make_shared<MigrationJob>(std::move(name), mode, std::move(source_id), std::move(destination_id), clock);
}

// Start is accepted only once, from Pending; StartedAt set here is what rate, active time and
// duration are measured from.
base::Status MigrationJob::Start() {
  std::lock_guard lk(mu_);
  if (d_.State != MigrationState::Pending)
    return base::Err(base::Errorf("cannot start migration in {} state (expected Pending)", String(d_.State)));
  d_.State = MigrationState::InProgress;
  d_.StartedAt = clock_.Now();
  return {};
}

base::Status MigrationJob::Pause() {
  std::lock_guard lk(mu_);
  if (d_.State != MigrationState::InProgress)
    return base::Err(base::Errorf("cannot pause migration in {} state (expected InProgress)", String(d_.State)));
  d_.State = MigrationState::Paused;
  // The start of this pause; Resume adds its length to the paused total.
  pausedAt_ = clock_.Now();
  return {};
}

base::Status MigrationJob::Resume() {
  std::lock_guard lk(mu_);
  if (d_.State != MigrationState::Paused)
    return base::Err(base::Errorf("cannot resume migration in {} state (expected Paused)", String(d_.State)));
  d_.State = MigrationState::InProgress;
  if (pausedAt_) {
    auto now = clock_.Now();
    // A clock that stepped backwards adds nothing, so the paused total never shrinks.
    if (now > *pausedAt_) pausedFor_ += now - *pausedAt_;
    pausedAt_.reset();
  }
  return {};
}

base::Status MigrationJob::Complete() {
  std::lock_guard lk(mu_);
  if (d_.State != MigrationState::InProgress)
    return base::Err(base::Errorf("cannot complete migration in {} state (expected InProgress)", String(d_.State)));
  d_.State = MigrationState::Completed;
  d_.ProgressPercent = 100;
  d_.CompletedAt = clock_.Now();
  return {};
}

// Fail is accepted from any state, and CompletedAt records when the job failed.
base::Status MigrationJob::Fail(std::string_view message) {
  std::lock_guard lk(mu_);
  d_.State = MigrationState::Failed;
  d_.ErrorMessage = std::string(message);
  d_.CompletedAt = clock_.Now();
  return {};
}

base::Status MigrationJob::UpdateProgress(std::uint64_t bytes_delta, std::uint64_t rows_delta, double percent) {
  std::lock_guard lk(mu_);
  if (d_.State != MigrationState::InProgress)
    return base::Err(
        base::Errorf("cannot update progress on migration in {} state (expected InProgress)", String(d_.State)));
  return AddProgressLocked(bytes_delta, rows_delta, percent);
}

base::Status MigrationJob::RecordTransfer(std::uint64_t bytes_delta, std::uint64_t rows_delta, double percent) {
  std::lock_guard lk(mu_);
  // Unlike UpdateProgress, this also accepts a Paused job, so transfers still in flight when a
  // pause begins are counted.
  if (d_.State != MigrationState::InProgress && d_.State != MigrationState::Paused)
    return base::Err(base::Errorf("cannot record progress on migration in {} state (expected InProgress or Paused)",
                                  String(d_.State)));
  return AddProgressLocked(bytes_delta, rows_delta, percent);
}

// Requires StartedAt to be set; time spent paused, including a pause still running, is subtracted
// from the time since start.
double MigrationJob::ActiveSecondsLocked() const {
  auto now = clock_.Now();
  auto paused = pausedFor_;
  if (pausedAt_ && now > *pausedAt_) paused += now - *pausedAt_;
  return std::chrono::duration<double>(now - *d_.StartedAt - paused).count();
}

base::Status MigrationJob::AddProgressLocked(std::uint64_t bytes_delta, std::uint64_t rows_delta, double percent) {
  // Sums saturate at the signed maximum rather than wrapping.
  d_.BytesTransferred = SaturatingAdd(d_.BytesTransferred, ClampCount(bytes_delta));
  d_.RowsTransferred = SaturatingAdd(d_.RowsTransferred, ClampCount(rows_delta));
  // Percent above 100 is capped at 100; the caller's value replaces the previous one rather than
  // adding to it.
  d_.ProgressPercent = percent > 100 ? 100 : percent;
  if (d_.StartedAt) {
    double elapsed = ActiveSecondsLocked();
    // Elapsed time is floored at one second; with 1000 bytes after 0.4 s, the rate is 1000 B/s.
    if (elapsed < 1) elapsed = 1;
    auto rate = static_cast<std::int64_t>(static_cast<double>(d_.BytesTransferred) / elapsed);
    d_.TransferRateBPS = rate;
    // With BytesTotal 5000, 1000 bytes sent and a rate of 1000 B/s, the ETA is 4 s; once the total
    // is reached or the rate is 0 the previous ETA is kept.
    if (d_.BytesTotal && d_.BytesTransferred > 0 && d_.BytesTransferred < *d_.BytesTotal && rate > 0) {
      d_.ETASeconds = (*d_.BytesTotal - d_.BytesTransferred) / rate;
    }
  }
  return {};
}

// Subtracts bytes taken back, stopping at zero rather than going negative, and sets percent
// clamped to 0–100; no state check is made.
void MigrationJob::TakeBackBytes(std::uint64_t bytes, double percent) {
  std::lock_guard lk(mu_);
  const std::int64_t n = ClampCount(bytes);
  d_.BytesTransferred = d_.BytesTransferred > n ? d_.BytesTransferred - n : 0;
  d_.ProgressPercent = std::clamp(percent, 0.0, 100.0);
}

// Totals left empty keep their previous values.
void MigrationJob::SetTotals(std::optional<std::uint64_t> bytes, std::optional<std::uint64_t> rows,
                             std::optional<std::uint64_t> files) {
  std::lock_guard lk(mu_);
  if (bytes) d_.BytesTotal = ClampCount(*bytes);
  if (rows) d_.RowsTotal = ClampCount(*rows);
  if (files) d_.FilesTotal = ClampCount(*files);
}

void MigrationJob::SetFilesTransferred(std::uint64_t files) {
  std::lock_guard lk(mu_);
  d_.FilesTransferred = ClampCount(files);
}

bool MigrationJob::IsActive() const {
  std::lock_guard lk(mu_);
  return d_.IsActive();
}

bool MigrationJob::IsFinished() const {
  std::lock_guard lk(mu_);
  return d_.IsFinished();
}

std::optional<std::int64_t> MigrationJob::DurationSeconds() const {
  std::lock_guard lk(mu_);
  if (!d_.StartedAt) return std::nullopt;
  // Duration runs to completion, or to now while unfinished, and includes paused time, unlike the
  // rate's active time.
  auto end = d_.CompletedAt ? *d_.CompletedAt : clock_.Now();
  return std::chrono::duration_cast<std::chrono::seconds>(end - *d_.StartedAt).count();
}

// Returns a copy made under the lock, so callers read a consistent record without holding the
// mutex.
MigrationJobData MigrationJob::Snapshot() const {
  std::lock_guard lk(mu_);
  return d_;
}

MigrationState MigrationJob::State() const {
  std::lock_guard lk(mu_);
  return d_.State;
}

}  // namespace orvane::models
