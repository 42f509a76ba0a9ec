// The two streams a Parquet export item is read through: the progress-only
// stream of an export the engine writes into the bucket itself, and the
// stream over a local export file that removes its folder when closed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/base/error.h"
#include "pkg/base/io.h"
#include "pkg/core/transfer.h"

namespace orvane::sources {

// The outcome of one export, handed over once from its task to its stream,
// with the rows the export wrote.
class ExportResult {
 public:
  void Set(base::Status st, std::uint64_t rows = 0);
  // The outcome if it has arrived; never waits.
  std::optional<base::Status> TryGet() const;
  base::Status Wait() const;
  // The rows written, once the export has succeeded; 0 until then.
  std::uint64_t Rows() const;
  // Whether a reader waits in Wait now, so that tests can act once it does.
  bool Awaited() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<base::Status> result_;
  std::uint64_t rows_ = 0;
  mutable int waiting_ = 0;
};

// Carries no data: its reads count down the export's size estimate so that
// the transfer's progress moves while the engine works, paced over the
// first `total_chunks` reads, and it ends once the export has; then it
// tells the rows that the export wrote.
class S3ExportReader final : public base::ReadCloser, public core::RowCount {
 public:
  // How a paced read waits; empty: it sleeps. Tests count the pauses.
  using PauseFunc = std::function<void(std::chrono::milliseconds)>;

  S3ExportReader(std::int64_t size, std::shared_ptr<const ExportResult> done,
                 std::chrono::milliseconds chunk_delay = std::chrono::milliseconds(10), int total_chunks = 20,
                 PauseFunc pause = {});

  // Reports n bytes without writing into buf.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  // The export's outcome when it is known by now; success otherwise. It
  // never waits and never stops the export.
  base::Status Close() override;
  std::uint64_t RowsRead() const override { return done_->Rows(); }

 private:
  std::uint64_t size_;
  std::uint64_t remaining_;
  std::shared_ptr<const ExportResult> done_;
  std::optional<base::Status> result_;
  std::chrono::milliseconds chunk_delay_;
  int total_chunks_;
  PauseFunc pause_;
  int current_chunk_ = 0;
};

// Reads a local file of an export that wrote `rows` rows; closing it closes
// the file and removes its folder with everything inside.
class CleanupReader final : public base::ReadCloser, public core::RowCount {
 public:
  CleanupReader(int fd, std::string dir, std::uint64_t rows = 0);
  ~CleanupReader() override;
  base::Result<std::size_t> Read(char* buf, std::size_t n) override;
  base::Status Close() override;
  std::uint64_t RowsRead() const override { return rows_; }

 private:
  int fd_;
  std::string dir_;
  std::uint64_t rows_;
  bool closed_ = false;
};

}  // namespace orvane::sources
