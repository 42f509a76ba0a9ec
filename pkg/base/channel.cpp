/*
 * Implements Select over several channels and the WaitGroup counter. Select registers one waiter
 * with every channel, tries the cases again each time it is woken, and unregisters from every
 * channel on each way out.
 */
#include "pkg/base/channel.h"

namespace orvane::base {

const Error& ErrClosedChannel() {
  static const Error e("send on closed channel");
  return e;
}

Result<std::size_t> Select(const Context& ctx, std::vector<RecvCase> cases) {
  internal::SelectWaiter waiter;
  // Registering before the first try means that a value arriving between the try and the wait
  // still sets signaled.
  for (auto& c : cases) c.channel->AddWaiter(&waiter);
  struct Unregister {
    std::vector<RecvCase>& cs;
    internal::SelectWaiter& w;
    ~Unregister() {
      for (auto& c : cs) c.channel->RemoveWaiter(&w);
    }
  } unregister{cases, waiter};
  for (;;) {
    {
      std::lock_guard lk(waiter.mu);
      // The flag is cleared before the tries, so a signal coming after this point makes the wait
      // return at once.
      waiter.signaled = false;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (cases[i].try_recv()) return i;
    }
    std::unique_lock lk(waiter.mu);
    if (!ctx.Wait(waiter.cv, lk, [&] { return waiter.signaled; })) return Err(*ctx.Err());
  }
}

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  // Waiters are woken only when the count lands exactly on zero, while Wait accepts any count at
  // or below zero.
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

bool WaitGroup::Wait(const Context& ctx) {
  std::unique_lock lk(mu_);
  return ctx.Wait(cv_, lk, [&] { return count_ <= 0; });
}

}  // namespace orvane::base
