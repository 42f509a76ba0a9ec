/*
 * Implements contexts as shared State records: a stop_source whose stop request is what waiters
 * and hooks react to, an atomic reason saying why, an optional deadline, and a hook tying a child
 * to its parent's stop token. Cancel is the single path to done, whether reached from a
 * CancelFunc, a parent's propagation, Done noticing a passed deadline, or the shared timer thread.
 * WithDeadline and WithTimeout build on WithCancel and register the context with that timer, which
 * holds it only weakly.
 */
#include "pkg/base/context.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace orvane::base {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

struct Context::State {
  enum Reason : int { kNone = 0, kCanceled = 1, kDeadline = 2 };

  std::stop_source source;
  std::atomic<int> reason{kNone};
  std::optional<Clock::time_point> deadline;
  // Keeps the parent's context alive and propagates its cancellation.
  std::shared_ptr<State> parent;
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_hook;
  bool never_done = false;

  // The compare-exchange lets only the first reason stick and requests stop once; later calls,
  // such as a deadline after a cancel, change nothing.
  void Cancel(int why) {
    int expected = kNone;
    if (reason.compare_exchange_strong(expected, why)) source.request_stop();
  }
};

namespace {

// One thread for every deadline of the process: it cancels contexts when their
// deadline passes, so that deadline waits wake like cancellations do.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }

  void Add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      // The thread is started lazily, under the lock, by the first deadline added.
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { Run(st); });
      entries_.emplace(at, std::move(s));
    }
    // Wakes Run so that a deadline earlier than the one it sleeps towards is honoured.
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
  }

 private:
  void Run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lk, st, [&] { return !entries_.empty(); });
        continue;
      }
      auto first = entries_.begin();
      auto now = Context::Clock::now();
      if (first->first <= now) {
        // Entries are weak: a context dropped before its deadline is simply erased.
        auto s = first->second.lock();
        entries_.erase(first);
        if (s) {
          // Cancel runs stop callbacks, such as OnCancel hooks and children's parent hooks; they
          // run without mu_ held, so one that adds a deadline does not deadlock.
          lk.unlock();
          s->Cancel(Context::State::kDeadline);
          lk.lock();
        }
        continue;
      }
      auto at = first->first;
      // Wakes at the deadline, on stop, or when an earlier entry is added; the loop then re-reads
      // the first entry.
      cv_.wait_until(lk, st, at, [&] { return !entries_.empty() && entries_.begin()->first < at; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> entries_;
  std::jthread thread_;
};

std::shared_ptr<Context::State> BackgroundState() {
  static auto s = [] {
    auto st = std::make_shared<Context::State>();
    // A source with no stop state never stops, and never_done lets Done, StopToken and OnCancel
    // skip it.
    st->source = std::stop_source(std::nostopstate);
    st->never_done = true;
    return st;
  }();
  return s;
}

}  // namespace

Context Context::Background() { return Context(BackgroundState()); }

bool Context::Done() const {
  if (state_->never_done) return false;
  if (state_->reason.load(std::memory_order_acquire) != State::kNone) return true;
  // The timer thread may lag a little; a passed deadline counts at once.
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->Cancel(State::kDeadline);
    return true;
  }
  return false;
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return state_->reason.load(std::memory_order_acquire) == State::kDeadline ? ErrDeadlineExceeded() : ErrCanceled();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::stop_token Context::StopToken() const {
  // A default stop_token never has stop requested, so waits on Background end only by their
  // predicate or timeout.
  if (state_->never_done) return std::stop_token();
  return state_->source.get_token();
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is never true, so the wait ends only on timeout or a stop request.
  cv.wait_for(lk, StopToken(), d, [] { return false; });
  return !Done();
}

CancelHook Context::OnCancel(std::function<void()> fn) const {
  if (state_->never_done) return CancelHook();
  // A deadline already passed but not yet seen by the timer becomes a stop here, so the
  // stop_callback below runs fn at once.
  Done();  // settle a passed deadline first
  return CancelHook(std::make_unique<CancelHook::Callback>(state_->source.get_token(), std::move(fn)));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent.state_->deadline;
  s->parent = parent.state_;
  if (!parent.state_->never_done) {
    Context::State* raw = s.get();
    std::weak_ptr<Context::State> parent_weak = parent.state_;
    // If the parent is already done, stop_callback runs this during construction, so the child is
    // done on return. The child copies the parent's reason, so a parent deadline shows as
    // ErrDeadlineExceeded in the child; kNone or a parent already gone falls back to kCanceled.
    s->parent_hook = std::make_unique<std::stop_callback<std::function<void()>>>(
        parent.state_->source.get_token(), std::function<void()>([raw, parent_weak] {
          auto p = parent_weak.lock();
          int why = p ? p->reason.load() : Context::State::kCanceled;
          raw->Cancel(why == Context::State::kNone ? Context::State::kCanceled : why);
        }));
  }
  std::weak_ptr<Context::State> weak = s;
  // Holds the state weakly: the cancel function does not keep the context alive and does nothing
  // once it is gone.
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->Cancel(Context::State::kCanceled);
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& st = *ctx.state_;
  // A deadline later than the inherited one is not registered, since the parent's own cancellation
  // reaches the child through its hook.
  if (!st.deadline || deadline < *st.deadline) {
    st.deadline = deadline;
    DeadlineTimer::Get().Add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace orvane::base
