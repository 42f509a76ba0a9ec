#include "pkg/sources/parquet/parquet_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace orvane::sources {

void ExportResult::Set(base::Status st, std::uint64_t rows) {
  {
    std::lock_guard lk(mu_);
    if (result_) return;
    if (st) rows_ = rows;
    result_ = std::move(st);
  }
  cv_.notify_all();
}

std::optional<base::Status> ExportResult::TryGet() const {
  std::lock_guard lk(mu_);
  return result_;
}

std::uint64_t ExportResult::Rows() const {
  std::lock_guard lk(mu_);
  return rows_;
}

base::Status ExportResult::Wait() const {
  std::unique_lock lk(mu_);
  ++waiting_;
  cv_.wait(lk, [&] { return result_.has_value(); });
  --waiting_;
  return *result_;
}

bool ExportResult::Awaited() const {
  std::lock_guard lk(mu_);
  return waiting_ > 0;
}

S3ExportReader::S3ExportReader(std::int64_t size, std::shared_ptr<const ExportResult> done,
                               std::chrono::milliseconds chunk_delay, int total_chunks, PauseFunc pause)
    : size_(size > 0 ? static_cast<std::uint64_t>(size) : 0),
      remaining_(size_),
      done_(std::move(done)),
      chunk_delay_(chunk_delay),
      total_chunks_(total_chunks),
      pause_(std::move(pause)) {}

base::Result<std::size_t> S3ExportReader::Read(char*, std::size_t n) {
  if (!result_) result_ = done_->TryGet();
  if (result_) {
    if (!*result_) return base::Err(result_->error());
    std::uint64_t k = std::min<std::uint64_t>(remaining_, n);
    remaining_ -= k;
    return static_cast<std::size_t>(k);  // 0 once nothing is left: the end
  }
  if (remaining_ == 0) {
    result_ = done_->Wait();
    if (!*result_) return base::Err(result_->error());
    return std::size_t{0};
  }
  if (current_chunk_ < total_chunks_) {
    if (pause_) {
      pause_(chunk_delay_);
    } else {
      std::this_thread::sleep_for(chunk_delay_);
    }
  }
  std::uint64_t step = std::max<std::uint64_t>(1, size_ / static_cast<std::uint64_t>(std::max(total_chunks_, 1)));
  std::uint64_t k = std::min<std::uint64_t>({static_cast<std::uint64_t>(n), remaining_, step});
  remaining_ -= k;
  ++current_chunk_;
  if (remaining_ > 0) return static_cast<std::size_t>(k);
  // The last of the estimate: hold it until the export has ended, so that
  // the item is not counted done before its object exists.
  result_ = done_->Wait();
  if (!*result_) return base::Err(result_->error());
  return static_cast<std::size_t>(k);
}

base::Status S3ExportReader::Close() {
  if (!result_) result_ = done_->TryGet();
  if (result_) return *result_;
  return {};
}

CleanupReader::CleanupReader(int fd, std::string dir, std::uint64_t rows)
    : fd_(fd), dir_(std::move(dir)), rows_(rows) {}

CleanupReader::~CleanupReader() { (void)Close(); }

base::Result<std::size_t> CleanupReader::Read(char* buf, std::size_t n) {
  if (closed_) return base::Err("read on closed file");
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return base::Err(base::Errorf("failed to read parquet file: {}", std::strerror(errno)));
  }
}

base::Status CleanupReader::Close() {
  if (closed_) return {};
  closed_ = true;
  ::close(fd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  if (ec) return base::Err(base::Errorf("failed to remove temp directory {}: {}", dir_, ec.message()));
  return {};
}

}  // namespace orvane::sources
