#include "pkg/platform/cron/scheduler.h"

#include <algorithm>

namespace orvane::platform::cron {

namespace {

class SystemClockImpl final : public Clock {
 public:
  base::SystemTime Now() const override { return base::SystemClock().Now(); }
  WatchID Watch(std::function<void()>) override { return 0; }
  void Unwatch(WatchID) override {}
};

// The longest the loop sleeps without looking at the clock, so that a change
// of the machine's wall clock is noticed.
constexpr auto kMaxSleep = std::chrono::seconds(30);

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl c;
  return c;
}

base::SystemTime FakeClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void FakeClock::Set(base::SystemTime t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  std::lock_guard lk(watch_mu_);
  for (auto& [id, fn] : watchers_) fn();
}

Clock::WatchID FakeClock::Watch(std::function<void()> fn) {
  std::lock_guard lk(watch_mu_);
  WatchID id = next_id_++;
  watchers_.emplace(id, std::move(fn));
  return id;
}

void FakeClock::Unwatch(WatchID id) {
  std::lock_guard lk(watch_mu_);
  watchers_.erase(id);
}

Scheduler::Scheduler(Clock& clock) : clock_(clock) {
  watch_id_ = clock_.Watch([this] { Wake(); });
}

Scheduler::~Scheduler() {
  Stop();
  clock_.Unwatch(watch_id_);
}

void Scheduler::Wake() {
  {
    std::lock_guard lk(mu_);
    ++wakes_;
  }
  cv_.notify_all();
}

base::Result<EntryID> Scheduler::AddFunc(std::string_view spec, std::function<void()> fn) {
  auto schedule = Parse(spec);
  if (!schedule) return base::Err(schedule.error());
  return AddSchedule(std::move(*schedule), std::move(fn));
}

base::Result<EntryID> Scheduler::AddSchedule(std::shared_ptr<const Schedule> schedule, std::function<void()> fn) {
  auto next = schedule->Next(clock_.Now());
  if (!next) return base::Err(schedule->NeverReason());
  EntryID id = 0;
  {
    std::lock_guard lk(mu_);
    id = next_id_++;
    items_.push_back(Item{id, std::move(schedule), std::move(fn), next, std::nullopt});
    ++wakes_;
  }
  cv_.notify_all();
  return id;
}

void Scheduler::Remove(EntryID id) {
  {
    std::lock_guard lk(mu_);
    std::erase_if(items_, [id](const Item& it) { return it.id == id; });
    ++wakes_;
  }
  cv_.notify_all();
}

std::vector<Entry> Scheduler::Entries() const {
  std::vector<Entry> out;
  {
    std::lock_guard lk(mu_);
    for (const auto& it : items_) out.push_back(Entry{it.id, it.next, it.prev});
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.Next && b.Next) return *a.Next < *b.Next;
    return a.Next.has_value() && !b.Next.has_value();
  });
  return out;
}

void Scheduler::Start() {
  base::SystemTime now = clock_.Now();
  std::lock_guard lk(mu_);
  if (running_) return;
  running_ = true;
  for (auto& it : items_) it.next = it.schedule->Next(now);
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Scheduler::Stop() {
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
  }
  loop_.request_stop();
  cv_.notify_all();
  loop_.join();
  {
    std::lock_guard lk(mu_);
    running_ = false;
  }
  firings_.Wait();
}

void Scheduler::Loop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!stop.stop_requested()) {
    // Taken before the clock is read, so that a change made while we look
    // wakes the wait below at once.
    std::uint64_t seen = wakes_;
    // Unlocked while reading the clock: a fake clock calls Wake under its own
    // lock.
    lk.unlock();
    base::SystemTime now = clock_.Now();
    lk.lock();
    std::optional<base::SystemTime> soonest;
    for (auto& it : items_) {
      if (it.next && *it.next <= now) {
        firings_.Go([fn = it.fn] { fn(); });
        it.prev = it.next;
        it.next = it.schedule->Next(now);
      }
      if (it.next && (!soonest || *it.next < *soonest)) soonest = it.next;
    }
    auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxSleep);
    if (soonest) sleep = std::clamp<std::chrono::nanoseconds>(*soonest - now, std::chrono::nanoseconds(0), sleep);
    cv_.wait_for(lk, stop, sleep, [&] { return wakes_ != seen; });
  }
}

}  // namespace orvane::platform::cron
