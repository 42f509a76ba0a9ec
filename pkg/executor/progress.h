// The progress accounting of a transfer run: the bytes and files done, the
// share of large items still under way, and what the job and the log are
// told of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/models/migration_job.h"
#include "pkg/base/io.h"
#include "pkg/observability/logger.h"

namespace orvane::executor {

// Items above this size are read through a CountingReader.
inline constexpr std::int64_t kLargeItemBytes = 10 * 1024 * 1024;

// Wraps a stream and reports the bytes read so far, at most once per
// interval.
class CountingReader final : public base::Reader {
 public:
  CountingReader(base::Reader& reader, std::function<void(std::uint64_t)> on_progress,
                 std::chrono::milliseconds report_every = std::chrono::milliseconds(500));
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  std::uint64_t BytesRead() const { return bytes_read_; }

 private:
  base::Reader& reader_;
  std::uint64_t bytes_read_ = 0;
  std::function<void(std::uint64_t)> on_progress_;
  std::chrono::steady_clock::time_point last_report_;
  std::chrono::milliseconds report_every_;
};

// The progress-log divisor for a run of `total_files` items.
std::uint64_t ProgressCadence(std::uint64_t total_files);

// The counters of one run. The listing's totals and the skipped items are
// set by the run's own task before the workers start; the rest is safe on
// any thread.
class RunProgress {
 public:
  // `log` is the engine's logger, for the progress lines of large items;
  // `large_item_report` and `large_item_log` as in EngineTiming.
  RunProgress(std::shared_ptr<models::MigrationJob> job, observability::Logger log,
              std::chrono::milliseconds large_item_report, std::optional<std::chrono::milliseconds> large_item_log);

  // A listed item (folders are not counted).
  void Listed(std::int64_t size);
  // A listed item that an earlier run completed.
  void Skipped(std::int64_t size);
  std::uint64_t TotalFiles() const { return total_files_; }
  std::uint64_t TotalBytes() const { return total_bytes_; }
  std::uint64_t SkippedFiles() const { return skipped_files_; }
  std::uint64_t SkippedBytes() const { return skipped_bytes_; }
  // This run's files, and the bytes of earlier and this run's items (those
  // of large items under way included).
  std::uint64_t FilesDone() const { return skipped_files_ + transferred_files_.load(); }
  std::uint64_t BytesDone() const { return transferred_bytes_.load() + skipped_bytes_; }

  // Bytes over total bytes; with nothing to measure by (0 bytes listed) the
  // run counts as done once every item is done. The total is what the
  // listing gave, an estimate for exported tables: the bytes that really went
  // up may pass it, the percentage never passes 100.
  double PercentNow() const;

  // A large item under way: the bytes the destination has sent of it so far
  // (or read, for a destination that cannot tell), and how many of them are
  // counted in the job already. `counted` and the job's share of these bytes
  // change only under the progress lock, so that the item's worker can
  // settle them exactly when the item ends.
  struct UnderWay {
    std::atomic<std::uint64_t> seen{0};
    std::uint64_t counted = 0;
    void Saw(std::int64_t n);
  };
  void StartItem(UnderWay* item);
  // The bytes of the item counted in the job; it is no longer reported.
  std::uint64_t EndItem(UnderWay* item);
  // Counts what the large items under way have sent since the last report,
  // so that the job's bytes, percentage, rate and time left move while they
  // go up. False when nothing moved, so there is nothing to report (a
  // completion that the server takes long over would otherwise repeat one
  // line every interval).
  bool ReportUnderWay();

  // An item of which nothing was stored: the bytes of it counted already
  // are taken back.
  void ItemFailed(std::uint64_t counted);
  // An item stored with `bytes` (what the destination stored, whatever was
  // listed), `counted` of them in the job already, and the rows it read.
  // Returns this run's count of stored items and the new percentage; false
  // in `recorded` when the job refused the report (it has finished).
  struct Stored {
    std::uint64_t ordinal;
    double percent;
    bool recorded;
  };
  Stored ItemStored(std::uint64_t bytes, std::uint64_t counted, std::uint64_t rows);

  // The files and percentage at the end, in the job; false when it refused.
  bool Final();

 private:
  const std::shared_ptr<models::MigrationJob> job_;
  const observability::Logger log_;
  const std::chrono::milliseconds large_item_report_;
  const std::optional<std::chrono::milliseconds> large_item_log_;

  std::uint64_t total_bytes_ = 0;
  std::uint64_t total_files_ = 0;
  std::uint64_t skipped_files_ = 0;
  std::uint64_t skipped_bytes_ = 0;

  std::atomic<std::uint64_t> transferred_bytes_{0};
  std::atomic<std::uint64_t> transferred_files_{0};

  std::mutex under_way_mu_;
  std::vector<UnderWay*> under_way_;
  // Reporter wake-ups while items were under way, and the one of the last
  // progress line; guarded by under_way_mu_.
  std::uint64_t under_way_ticks_ = 0;
  std::uint64_t last_line_tick_ = 0;
};

}  // namespace orvane::executor
