#include "pkg/platform/s3/part_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace orvane::platform::s3 {

namespace internal {
void FreeBuffer::operator()(char* p) const { std::free(p); }
}  // namespace internal

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Not cleared: a part is read into its buffer before it is sent. Large
// buffers are aligned to, and asked for in, 2 MiB pages where the system
// offers them, so that touching one the first time costs a few page faults
// instead of thousands.
internal::BufferPtr AllocateBuffer(std::size_t size) {
  void* p = nullptr;
  if (size >= kHugePage) {
    if (::posix_memalign(&p, kHugePage, size) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    (void)::madvise(p, size / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
  } else {
    p = std::malloc(size);
    if (p == nullptr) throw std::bad_alloc();
  }
  return internal::BufferPtr(static_cast<char*>(p));
}

}  // namespace

PartBuffer& PartBuffer::operator=(PartBuffer&& o) noexcept {
  if (this != &o) {
    Release();
    pool_ = o.pool_;
    data_ = std::move(o.data_);
    capacity_ = o.capacity_;
    o.pool_ = nullptr;
    o.capacity_ = 0;
  }
  return *this;
}

void PartBuffer::Release() {
  if (pool_ && data_) pool_->Return(std::move(data_), capacity_);
  pool_ = nullptr;
  data_.reset();
  capacity_ = 0;
}

PartBufferPool::PartBufferPool(std::size_t budget) : budget_(budget) {}

std::shared_ptr<PartBufferPool> PartBufferPool::Shared() {
  static const std::shared_ptr<PartBufferPool> pool = std::make_shared<PartBufferPool>(kDefaultPartBufferBudget);
  return pool;
}

base::Result<PartBuffer> PartBufferPool::Acquire(const base::Context& ctx, std::size_t size) {
  size = std::max<std::size_t>(size, 1);
  std::unique_lock lk(mu_);
  ++stats_.waiting;
  cv_.notify_all();  // lets a test see a waiter arrive
  bool ok = ctx.Wait(cv_, lk, [&] { return stats_.out == 0 || stats_.out_bytes + size <= budget_; });
  --stats_.waiting;
  if (!ok) return base::Err(*ctx.Err());

  PartBuffer b;
  b.pool_ = this;
  // The smallest idle buffer that fits.
  auto best = idle_.end();
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->capacity >= size && (best == idle_.end() || it->capacity < best->capacity)) best = it;
  }
  if (best != idle_.end()) {
    b.data_ = std::move(best->data);
    b.capacity_ = best->capacity;
    idle_.erase(best);
  } else {
    // Idle buffers too small for this part make room first, so that what
    // the pool holds stays within the budget.
    while (!idle_.empty() && stats_.kept_bytes + size > budget_) {
      stats_.kept_bytes -= idle_.back().capacity;
      idle_.pop_back();
    }
    b.data_ = AllocateBuffer(size);
    b.capacity_ = size;
    stats_.kept_bytes += size;
    ++stats_.allocated;
  }
  ++stats_.out;
  stats_.out_bytes += b.capacity_;
  stats_.peak_out = std::max(stats_.peak_out, stats_.out);
  return b;
}

void PartBufferPool::Return(internal::BufferPtr data, std::size_t capacity) {
  {
    std::lock_guard lk(mu_);
    --stats_.out;
    stats_.out_bytes -= capacity;
    if (stats_.kept_bytes <= budget_) {
      idle_.push_back(Idle{std::move(data), capacity});
    } else {
      stats_.kept_bytes -= capacity;  // an oversized one-off: not worth keeping
    }
  }
  cv_.notify_all();
}

PartBufferPool::Stats PartBufferPool::GetStats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

}  // namespace orvane::platform::s3
