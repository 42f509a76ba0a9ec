// Cancellation and deadlines. A Context is a cheap, copyable handle; a child
// is cancelled with its parent. Blocking calls take one and wake when it is
// done: through its stop token (condition_variable_any waits), through
// OnCancel hooks (for sockets and foreign libraries), or by polling Done().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "pkg/base/error.h"

namespace orvane::base {

// The errors a done context reports; compare with Is.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class CancelHook;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context Background();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else nothing.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Stop is requested when the context is done (cancel or deadline).
  std::stop_token StopToken() const;

  // Sleeps for d or until the context is done; false when it is done.
  bool SleepFor(std::chrono::nanoseconds d) const;

  // Waits on cv until pred holds or the context is done; returns pred().
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, StopToken(), std::move(pred));
  }
  // As Wait, giving up after d.
  template <class Lock, class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable_any& cv, Lock& lock, std::chrono::duration<Rep, Period> d, Pred pred) const {
    return cv.wait_for(lock, StopToken(), d, std::move(pred));
  }

  // Runs fn once when the context becomes done (at once, on this thread, when
  // it already is). The hook is removed when the returned handle is destroyed;
  // fn may run on any thread and must be quick.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A child context and the function that cancels it. Calling the function more
// than once is harmless.
using CancelFunc = std::function<void()>;
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

class CancelHook {
 public:
  CancelHook() = default;
  CancelHook(CancelHook&&) noexcept = default;
  CancelHook& operator=(CancelHook&&) noexcept = default;

 private:
  friend class Context;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelHook(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
  std::unique_ptr<Callback> cb_;
};

}  // namespace orvane::base
