// Queues between tasks. Capacity 0 is a hand-over: Send returns only once a
// receiver has taken the value. Receives can wait on several channels at once
// (Select). Closing wakes every waiter; buffered values stay receivable.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace orvane::base {

const Error& ErrClosedChannel();  // "send on closed channel"

namespace internal {
// One step of a short busy wait: pauses first, then a few yields, which on
// a machine with few cores hand the CPU to the thread that will take the
// value. The spin is bounded (kSpins) so that an idle thread soon sleeps.
inline void SpinPause(int i) {
  if (i < 50) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  } else {
    std::this_thread::yield();
  }
}

// Something waiting on several channels; a channel marks it on any change.
struct SelectWaiter {
  std::mutex mu;
  std::condition_variable_any cv;
  bool signaled = false;
  void Signal() {
    {
      std::lock_guard lk(mu);
      signaled = true;
    }
    cv.notify_all();
  }
};

class Selectable {
 public:
  virtual ~Selectable() = default;
  virtual void AddWaiter(SelectWaiter* w) = 0;
  virtual void RemoveWaiter(SelectWaiter* w) = 0;
};
}  // namespace internal

template <class T>
class Channel : public internal::Selectable {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is delivered (capacity 0) or buffered. Fails with
  // the context's error, or ErrClosedChannel once the channel is closed.
  Status Send(const Context& ctx, T value) {
    std::unique_lock lk(mu_);
    if (closed_) return Err(ErrClosedChannel());
    if (capacity_ > 0) {
      if (!ctx.Wait(space_cv_, lk, [&] { return closed_ || queue_.size() < capacity_; })) {
        if (queue_.size() < capacity_) space_cv_.notify_one();  // pass on a wake-up we may have taken
        return Err(*ctx.Err());
      }
      if (closed_) return Err(ErrClosedChannel());
      queue_.push_back(Slot{std::move(value), nullptr, nullptr});
      Pushed();
      return {};
    }
    std::atomic<bool> taken{false};
    std::condition_variable_any taken_cv;
    queue_.push_back(Slot{std::move(value), &taken, &taken_cv});
    Pushed();
    // A receiver is usually about to take it: spin briefly before sleeping,
    // which saves two thread wake-ups per hand-over.
    lk.unlock();
    for (int i = 0; i < kSpins && !taken.load(std::memory_order_acquire); ++i) internal::SpinPause(i);
    lk.lock();
    if (ctx.Wait(taken_cv, lk, [&] { return taken.load(std::memory_order_relaxed); })) return {};
    // Cancelled before anyone took it: withdraw the value.
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Slot& s) { return s.taken == &taken; });
    if (it != queue_.end()) queue_.erase(it);
    size_hint_.store(queue_.size(), std::memory_order_relaxed);
    if (taken.load()) return {};
    return Err(*ctx.Err());
  }
  Status Send(T value) { return Send(Context::Background(), std::move(value)); }

  // The next value, or nothing once the channel is closed and drained.
  std::optional<T> Recv() {
    SpinUntilReady();
    std::unique_lock lk(mu_);
    value_cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
    return TakeLocked(lk);
  }
  // As Recv, failing with the context's error when it is done first.
  Result<std::optional<T>> Recv(const Context& ctx) {
    SpinUntilReady();
    std::unique_lock lk(mu_);
    if (!ctx.Wait(value_cv_, lk, [&] { return !queue_.empty() || closed_; })) {
      if (!queue_.empty()) value_cv_.notify_one();  // pass on a wake-up we may have taken
      return Err(*ctx.Err());
    }
    return TakeLocked(lk);
  }
  // A value if one is ready; *closed tells a closed, drained channel apart.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::unique_lock lk(mu_);
    if (closed) *closed = queue_.empty() && closed_;
    if (queue_.empty()) return std::nullopt;
    return TakeLocked(lk);
  }

  void Close() {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    closed_hint_.store(true, std::memory_order_release);
    value_cv_.notify_all();
    space_cv_.notify_all();
    SignalWaiters();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return queue_.size();
  }
  std::size_t Capacity() const { return capacity_; }

  void AddWaiter(internal::SelectWaiter* w) override {
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(internal::SelectWaiter* w) override {
    std::lock_guard lk(mu_);
    std::erase(waiters_, w);
  }

 private:
  struct Slot {
    T value;
    std::atomic<bool>* taken;  // the waiting sender's flag for hand-overs
    std::condition_variable_any* taken_cv;
  };

  std::optional<T> TakeLocked(std::unique_lock<std::mutex>&) {
    if (queue_.empty()) return std::nullopt;
    Slot s = std::move(queue_.front());
    queue_.pop_front();
    size_hint_.store(queue_.size(), std::memory_order_relaxed);
    if (s.taken) {
      s.taken->store(true, std::memory_order_release);
      s.taken_cv->notify_one();
    } else {
      space_cv_.notify_one();
    }
    return std::move(s.value);
  }

  static constexpr int kSpins = 64;
  static constexpr int kMaxSpinners = 2;

  // Only a couple of receivers spin at a time; the rest sleep at once, so
  // that spinning never crowds out the sender on a machine with few cores.
  void SpinUntilReady() {
    if (spinners_.fetch_add(1, std::memory_order_relaxed) < kMaxSpinners) {
      for (int i = 0; i < kSpins; ++i) {
        if (size_hint_.load(std::memory_order_relaxed) > 0 || closed_hint_.load(std::memory_order_relaxed)) break;
        internal::SpinPause(i);
      }
    }
    spinners_.fetch_sub(1, std::memory_order_relaxed);
  }

  void Pushed() {
    size_hint_.store(queue_.size(), std::memory_order_relaxed);
    // A receiver that is spinning looks at the queue under our lock before it
    // sleeps, so it will take the value; waking a sleeper too only thrashes.
    if (spinners_.load(std::memory_order_relaxed) == 0) value_cv_.notify_one();
    SignalWaiters();
  }
  // Select waiters are signalled under our lock so that none can be
  // unregistered and destroyed half-way.
  void SignalWaiters() {
    for (auto* w : waiters_) w->Signal();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any value_cv_;  // receivers waiting for a value
  std::condition_variable_any space_cv_;  // buffered senders waiting for room
  std::deque<Slot> queue_;
  bool closed_ = false;
  // Read without the lock, only to decide whether spinning is worth it.
  std::atomic<std::size_t> size_hint_{0};
  std::atomic<bool> closed_hint_{false};
  std::atomic<int> spinners_{0};
  std::vector<internal::SelectWaiter*> waiters_;
};

// One receive case of Select: try() takes a value (or sees the channel
// closed) and returns true when the case is ready.
struct RecvCase {
  internal::Selectable* channel;
  std::function<bool()> try_recv;
};

template <class T, class F>
RecvCase OnRecv(Channel<T>& ch, F on_value_or_closed) {
  return RecvCase{&ch, [&ch, f = std::move(on_value_or_closed)]() mutable {
                    bool closed = false;
                    std::optional<T> v = ch.TryRecv(&closed);
                    if (!v && !closed) return false;
                    f(std::move(v));
                    return true;
                  }};
}

// Waits until one of the cases is ready and runs it (the first ready one in
// order). Returns its index, or the context's error when it is done first.
Result<std::size_t> Select(const Context& ctx, std::vector<RecvCase> cases);

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait();
  // False when the context is done before the count reaches zero.
  bool Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int count_ = 0;
};

}  // namespace orvane::base
