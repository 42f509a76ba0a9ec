/*
 * Keeps a run's byte and file counts and passes them to the job. The listing fills the totals, and
 * workers add each stored or failed item. A periodic reporter folds in the bytes that large items
 * under way have sent beyond what the job has counted. Transferred bytes are atomics capped at the
 * int64 maximum. A large item is registered with StartItem and removed with EndItem, whose
 * returned count goes to ItemStored or ItemFailed, so its bytes are neither lost nor counted
 * twice.
 */
#include "pkg/executor/progress.h"

#include <algorithm>
#include <limits>

namespace orvane::executor {

namespace {

constexpr std::uint64_t kSignedMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t SaturatingAdd(std::atomic<std::uint64_t>& a, std::uint64_t v) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    // Caps the sum at kSignedMax: with cur = kSignedMax - 5 and v = 10 the result is kSignedMax.
    // The min keeps the subtraction from wrapping when v itself is larger. A failed exchange
    // reloads cur, and the loop retries.
    next = cur > kSignedMax - std::min(v, kSignedMax) ? kSignedMax : cur + v;
  } while (!a.compare_exchange_weak(cur, next, std::memory_order_relaxed));
  return next;
}

// Takes n from a, never below zero.
void SaturatingSub(std::atomic<std::uint64_t>& a, std::uint64_t n) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
  }
}

double Percent(std::uint64_t bytes, std::uint64_t total_bytes, std::uint64_t files, std::uint64_t total_files) {
  // With no listed bytes, only the file count decides, giving 0 or 100 and nothing between. With
  // no files listed either, the result is 100.
  if (total_bytes == 0) return files >= total_files ? 100.0 : 0.0;
  // Clamped because stored bytes may pass the listed estimate: 12 of 10 bytes gives 100, not 120.
  return std::min(100.0, static_cast<double>(bytes) / static_cast<double>(total_bytes) * 100.0);
}

std::uint64_t NonNegative(std::int64_t size) { return size > 0 ? static_cast<std::uint64_t>(size) : 0; }

}  // namespace

// The step grows with the run: 50 files gives 1, 500 gives 10, 5000 gives 100.
std::uint64_t ProgressCadence(std::uint64_t total_files) {
  if (total_files < 100) return 1;
  if (total_files < 1000) return 10;
  return 100;
}

CountingReader::CountingReader(base::Reader& reader, std::function<void(std::uint64_t)> on_progress,
                               std::chrono::milliseconds report_every)
    : reader_(reader),
      on_progress_(std::move(on_progress)),
      last_report_(std::chrono::steady_clock::now()),
      report_every_(report_every) {}

base::Result<std::size_t> CountingReader::Read(char* buf, std::size_t n) {
  auto r = reader_.Read(buf, n);
  if (r) bytes_read_ += *r;
  auto now = std::chrono::steady_clock::now();
  // The first report comes no earlier than one interval after construction. The bytes of a failed
  // read are not added, and the result is returned as it came.
  if (now - last_report_ > report_every_) {
    if (on_progress_) on_progress_(bytes_read_);
    last_report_ = now;
  }
  return r;
}

RunProgress::RunProgress(std::shared_ptr<models::MigrationJob> job, observability::Logger log,
                         std::chrono::milliseconds large_item_report,
                         std::optional<std::chrono::milliseconds> large_item_log)
    : job_(std::move(job)),
      log_(std::move(log)),
      large_item_report_(large_item_report),
      large_item_log_(large_item_log) {}

void RunProgress::Listed(std::int64_t size) {
  total_bytes_ += NonNegative(size);
  ++total_files_;
}

void RunProgress::Skipped(std::int64_t size) {
  ++skipped_files_;
  skipped_bytes_ += NonNegative(size);
}

double RunProgress::PercentNow() const {
  return Percent(BytesDone(), total_bytes_, FilesDone(), total_files_);
}

void RunProgress::UnderWay::Saw(std::int64_t n) {
  const std::uint64_t v = NonNegative(n);
  std::uint64_t cur = seen.load(std::memory_order_relaxed);
  // Only raises seen. An equal or smaller value is ignored, so late reports never move it back.
  while (v > cur && !seen.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void RunProgress::StartItem(UnderWay* item) {
  std::lock_guard lk(under_way_mu_);
  under_way_.push_back(item);
}

std::uint64_t RunProgress::EndItem(UnderWay* item) {
  std::lock_guard lk(under_way_mu_);
  std::erase(under_way_, item);
  return item->counted;
}

bool RunProgress::ReportUnderWay() {
  std::lock_guard lk(under_way_mu_);
  if (under_way_.empty()) return false;
  ++under_way_ticks_;
  std::vector<std::uint64_t> seen(under_way_.size());
  std::uint64_t delta = 0;
  for (std::size_t i = 0; i < under_way_.size(); ++i) {
    // The max with counted keeps the subtraction below from wrapping when seen lags counted.
    seen[i] = std::max(under_way_[i]->seen.load(std::memory_order_relaxed), under_way_[i]->counted);
    delta += seen[i] - under_way_[i]->counted;
  }
  if (delta == 0) return false;
  const double pct = Percent(BytesDone() + delta, total_bytes_, FilesDone(), total_files_);
  // Refused only once the job has finished: nothing is then counted.
  if (!job_->RecordTransfer(delta, 0, pct)) return false;
  // Counted advances only after the job accepted the bytes, so after a refusal the same bytes are
  // still pending.
  for (std::size_t i = 0; i < under_way_.size(); ++i) under_way_[i]->counted = seen[i];
  SaturatingAdd(transferred_bytes_, delta);
  // The log shows the upload moving too where asked: the first time it
  // moved once that interval has passed since the last line, so that an
  // upload of hours does not fill the log and a slow one still shows.
  const auto every = std::max(large_item_report_, std::chrono::milliseconds(1));
  // For example, a 500 ms report and a 60000 ms log give one line every 120 ticks. A log interval
  // shorter than the report gives 1, and no log interval gives 0, meaning no lines.
  const auto lines_every =
      large_item_log_ ? static_cast<std::uint64_t>(std::max<std::int64_t>(1, *large_item_log_ / every)) : 0;
  if (lines_every != 0 && under_way_ticks_ - last_line_tick_ >= lines_every) {
    last_line_tick_ = under_way_ticks_;
    auto snap = job_->Snapshot();
    log_.LogProgress(job_->ID(), pct, snap.BytesTransferred, snap.RowsTransferred);
  }
  return true;
}

void RunProgress::ItemFailed(std::uint64_t counted) {
  SaturatingSub(transferred_bytes_, counted);
  job_->TakeBackBytes(counted, PercentNow());
}

RunProgress::Stored RunProgress::ItemStored(std::uint64_t bytes, std::uint64_t counted, std::uint64_t rows) {
  std::uint64_t more = 0;
  // When fewer bytes were stored than were counted under way, the surplus is taken back from both
  // the counter and the job.
  if (bytes >= counted) {
    more = bytes - counted;
    SaturatingAdd(transferred_bytes_, more);
  } else {
    SaturatingSub(transferred_bytes_, counted - bytes);
    job_->TakeBackBytes(counted - bytes, PercentNow());
  }
  // The item's 1-based ordinal in this run. The job is told the skipped files plus it.
  std::uint64_t m = transferred_files_.fetch_add(1) + 1;
  job_->SetFilesTransferred(skipped_files_ + m);
  double pct = PercentNow();
  // The item may have been under way when the job was paused: it still
  // counts, and the report is no error. Only a finished job refuses it.
  bool recorded = static_cast<bool>(job_->RecordTransfer(more, rows, pct));
  return {m, pct, recorded};
}

bool RunProgress::Final() {
  job_->SetFilesTransferred(FilesDone());
  return static_cast<bool>(job_->RecordTransfer(0, 0, PercentNow()));
}

}  // namespace orvane::executor
