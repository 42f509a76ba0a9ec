// Part buffers for multipart uploads, shared by every upload of the process.
// Buffers are kept and handed out again, so a run of large files does not
// allocate (and fault in) fresh memory for each part, and they are never
// cleared: a part is always read into before it is sent. The pool also caps
// the bytes out at once, so memory stays bounded however many large files go
// up together; an upload waits for a buffer rather than allocate past it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace orvane::platform::s3 {

// Room for 16 parts of the default 10 MiB: one per transfer worker.
inline constexpr std::size_t kDefaultPartBufferBudget = std::size_t{160} << 20;

class PartBufferPool;

namespace internal {
struct FreeBuffer {
  void operator()(char* p) const;
};
using BufferPtr = std::unique_ptr<char, FreeBuffer>;
}  // namespace internal

// A buffer out of the pool; goes back to it when destroyed.
class PartBuffer {
 public:
  PartBuffer() = default;
  PartBuffer(PartBuffer&& o) noexcept { *this = std::move(o); }
  PartBuffer& operator=(PartBuffer&& o) noexcept;
  ~PartBuffer() { Release(); }

  char* data() const { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  explicit operator bool() const { return data_ != nullptr; }
  void Release();

 private:
  friend class PartBufferPool;
  PartBufferPool* pool_ = nullptr;
  internal::BufferPtr data_;
  std::size_t capacity_ = 0;
};

class PartBufferPool {
 public:
  // At most `budget` bytes out at once; a single buffer larger than the
  // budget is still handed out when nothing else is out.
  explicit PartBufferPool(std::size_t budget);
  PartBufferPool(const PartBufferPool&) = delete;
  PartBufferPool& operator=(const PartBufferPool&) = delete;

  // The process's pool, with kDefaultPartBufferBudget.
  static std::shared_ptr<PartBufferPool> Shared();

  // A buffer of at least `size` bytes, waiting while the budget is used up.
  // Fails with the context's error when it is done first.
  base::Result<PartBuffer> Acquire(const base::Context& ctx, std::size_t size);

  struct Stats {
    std::size_t out = 0;          // buffers handed out now
    std::size_t out_bytes = 0;
    std::size_t peak_out = 0;     // most buffers out at once
    std::size_t allocated = 0;    // buffers ever allocated
    std::size_t kept_bytes = 0;   // out or idle, held by the pool
    std::size_t waiting = 0;      // callers of Acquire waiting now
  };
  Stats GetStats() const;
  std::size_t budget() const { return budget_; }

 private:
  friend class PartBuffer;
  void Return(internal::BufferPtr data, std::size_t capacity);

  const std::size_t budget_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  struct Idle {
    internal::BufferPtr data;
    std::size_t capacity;
  };
  std::vector<Idle> idle_;
  Stats stats_;
};

}  // namespace orvane::platform::s3
