// Queues between tasks. Capacity 0 is a hand-over: Send returns only once a
// receiver has taken the value (a receiver asleep in Recv takes it at once).
// Receives can wait on several channels at once (Select). Closing wakes every
// waiter; buffered values stay receivable.
// A side that finds the other not ready spins a few microseconds of pause
// instructions and then sleeps until it is woken, on its own, outside the
// channel's lock: it never yields, which on a busy machine would keep it
// runnable and take CPU from others, and on a quiet one burns a core in and
// out of the scheduler.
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
#include <stop_token>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace orvane::base {

const Error& ErrClosedChannel();  // "send on closed channel"

namespace internal {
// One step of the short busy wait before sleeping.
inline void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");  // the core's hint, not the scheduler's
#endif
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
  // A value meets a receiver that is already asleep directly: it is that
  // receiver's from then on, and the sender goes on at once.
  Status Send(const Context& ctx, T value) {
    std::unique_lock lk(mu_);
    if (closed_) return Err(ErrClosedChannel());
    if (!receivers_.empty()) {
      Waiter* r = receivers_.front();
      receivers_.pop_front();
      r->value.emplace(std::move(value));
      r->ready = true;
      lk.unlock();
      r->cv.notify_one();
      return {};
    }
    if (capacity_ > 0) {
      if (queue_.size() >= capacity_) {
        ++space_waiters_;
        const bool room = WaitLocked(ctx, lk, space_cv_, [&] { return closed_ || queue_.size() < capacity_; });
        --space_waiters_;
        if (!room) {
          // Pass on a wake-up we may have taken.
          const bool pass = queue_.size() < capacity_ && space_waiters_ > 0;
          lk.unlock();
          if (pass) space_cv_.notify_one();
          return Err(*ctx.Err());
        }
        if (closed_) return Err(ErrClosedChannel());
        if (!receivers_.empty()) {
          // A receiver came to sleep while we waited for room: the value
          // goes to it, and the room to the next sender waiting for it.
          const bool pass = space_waiters_ > 0;
          Waiter* r = receivers_.front();
          receivers_.pop_front();
          r->value.emplace(std::move(value));
          r->ready = true;
          lk.unlock();
          r->cv.notify_one();
          if (pass) space_cv_.notify_one();
          return {};
        }
      }
      queue_.push_back(Slot{std::move(value), nullptr});
      Pushed();
      return {};
    }
    // Nobody is waiting: leave the value for the next receiver and wait
    // until one takes it, after a short spin.
    Waiter* me = TakeWaiter();
    queue_.push_back(Slot{std::move(value), me});
    Pushed();
    lk.unlock();
    for (int i = 0; i < kSpins && !me->taken.load(std::memory_order_acquire); ++i) internal::SpinPause();
    lk.lock();
    ++taken_waiters_;
    const bool delivered = WaitLocked(ctx, lk, me->cv, [&] { return me->ready; });
    --taken_waiters_;
    if (!delivered) {
      // Cancelled before anyone took it: withdraw the value.
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Slot& s) { return s.sender == me; });
      if (it != queue_.end()) queue_.erase(it);
      size_hint_.store(queue_.size(), std::memory_order_relaxed);
    }
    GiveBack(me);
    if (delivered) return {};
    return Err(*ctx.Err());
  }
  Status Send(T value) { return Send(Context::Background(), std::move(value)); }

  // The next value, or nothing once the channel is closed and drained.
  std::optional<T> Recv() { return *Recv(Context::Background()); }
  // As Recv, failing with the context's error when it is done first.
  Result<std::optional<T>> Recv(const Context& ctx) {
    SpinUntilReady();
    std::unique_lock lk(mu_);
    if (!queue_.empty() || closed_) return TakeAndUnlock(lk);
    // Asleep, a sender hands the value to us directly.
    Waiter* me = TakeWaiter();
    receivers_.push_back(me);
    const bool ready = WaitLocked(ctx, lk, me->cv, [&] { return me->ready || closed_; });
    std::optional<T> value;
    if (me->ready) {
      value = std::move(me->value);  // ours, even if the context ended meanwhile
    } else {
      std::erase(receivers_, me);
    }
    GiveBack(me);
    if (value) return value;
    if (!ready) return Err(*ctx.Err());
    return TakeAndUnlock(lk);  // closed: what is left, if anything
  }
  // A value if one is ready; *closed tells a closed, drained channel apart.
  std::optional<T> TryRecv(bool* closed = nullptr) {
    std::unique_lock lk(mu_);
    if (closed) *closed = queue_.empty() && closed_;
    if (queue_.empty()) return std::nullopt;
    return TakeAndUnlock(lk);
  }

  void Close() {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    closed_hint_.store(true, std::memory_order_release);
    SignalWaiters();
    std::vector<Waiter*> receivers(receivers_.begin(), receivers_.end());
    lk.unlock();
    // Late wake-ups of a waiter that has moved on are harmless: waiters
    // belong to the channel, and every wait looks again at its condition.
    for (Waiter* w : receivers) w->cv.notify_all();
    space_cv_.notify_all();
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
  // Receivers asleep waiting for a value, senders asleep waiting for room
  // or for their value to be taken, and Selects waiting on this channel among
  // others: what a test waits for before it acts.
  std::size_t Sleepers() const {
    std::lock_guard lk(mu_);
    return receivers_.size() + space_waiters_ + taken_waiters_ + waiters_.size();
  }

  void AddWaiter(internal::SelectWaiter* w) override {
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(internal::SelectWaiter* w) override {
    std::lock_guard lk(mu_);
    std::erase(waiters_, w);
  }

 private:
  // One thread asleep on the channel, woken on its own: a receiver waiting
  // for its value, or a hand-over sender waiting for its value to be taken.
  // Waiters are kept by the channel and reused, so that a wake-up may come
  // after the lock is released, and so after its waiter has moved on.
  struct Waiter {
    std::condition_variable cv;
    bool ready = false;               // the value came (receiver), was taken (sender)
    std::atomic<bool> taken{false};   // as ready, for a sender's spin
    std::optional<T> value;           // a receiver's
  };
  struct Slot {
    T value;
    Waiter* sender;  // a hand-over's waiting sender
  };

  Waiter* TakeWaiter() {
    if (free_.empty()) return &all_.emplace_back();
    Waiter* w = free_.back();
    free_.pop_back();
    return w;
  }
  void GiveBack(Waiter* w) {
    w->ready = false;
    w->taken.store(false, std::memory_order_relaxed);
    w->value.reset();
    free_.push_back(w);
  }

  // Waits on cv until pred holds (true) or the context is done (false, pred
  // not holding). A wait that a cancellation can end registers a hook that
  // wakes it; the hook takes our lock, so it is made and removed with the
  // lock released, and pred is looked at again after.
  template <class Pred>
  bool WaitLocked(const Context& ctx, std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Pred pred) {
    if (pred()) return true;
    std::stop_token stop = ctx.StopToken();
    if (!stop.stop_possible()) {
      cv.wait(lk, pred);
      return true;
    }
    for (;;) {
      if (stop.stop_requested()) return false;
      lk.unlock();
      {
        std::stop_callback wake(stop, [this, &cv] {
          std::lock_guard g(mu_);
          cv.notify_all();
        });
        lk.lock();
        while (!pred() && !stop.stop_requested()) cv.wait(lk);
        lk.unlock();
      }
      lk.lock();
      if (pred()) return true;
    }
  }

  // Takes the front value, unlocks, then wakes whom the value's going
  // freed: outside the lock, so that the woken thread does not find it held.
  std::optional<T> TakeAndUnlock(std::unique_lock<std::mutex>& lk) {
    if (queue_.empty()) return std::nullopt;
    Slot s = std::move(queue_.front());
    queue_.pop_front();
    size_hint_.store(queue_.size(), std::memory_order_relaxed);
    const bool wake_space = !s.sender && space_waiters_ > 0;
    if (s.sender) {
      s.sender->ready = true;
      s.sender->taken.store(true, std::memory_order_release);
    }
    lk.unlock();
    if (s.sender) s.sender->cv.notify_one();
    if (wake_space) space_cv_.notify_one();
    return std::move(s.value);
  }

  // A few microseconds of pause instructions: long enough to catch
  // a value that is on its way, short enough that a thread with nothing to
  // do is soon asleep.
  static constexpr int kSpins = 100;

  void SpinUntilReady() {
    for (int i = 0; i < kSpins; ++i) {
      if (size_hint_.load(std::memory_order_relaxed) > 0 || closed_hint_.load(std::memory_order_relaxed)) break;
      internal::SpinPause();
    }
  }

  // After a push into the queue, under the lock. No receiver sleeps then
  // (a sleeping one would have had the value directly).
  void Pushed() {
    size_hint_.store(queue_.size(), std::memory_order_relaxed);
    SignalWaiters();
  }
  // Select waiters are signalled under our lock so that none can be
  // unregistered and destroyed half-way.
  void SignalWaiters() {
    for (auto* w : waiters_) w->Signal();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable space_cv_;  // buffered senders waiting for room
  std::deque<Slot> queue_;
  bool closed_ = false;
  // Read without the lock, only to decide whether spinning is worth it.
  std::atomic<std::size_t> size_hint_{0};
  std::atomic<bool> closed_hint_{false};
  std::deque<Waiter> all_;            // every waiter made, at fixed addresses
  std::vector<Waiter*> free_;
  std::deque<Waiter*> receivers_;     // asleep, first come first served
  std::size_t space_waiters_ = 0;
  std::size_t taken_waiters_ = 0;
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
