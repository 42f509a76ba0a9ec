#include "pkg/platform/cron/scheduler.h"

#include <algorithm>

namespace orvane::platform::cron {

namespace {

class SystemClockImpl final : public Clock {
 public:
  base::SystemTime Now() const override { return base::SystemClock().Now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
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

SteadyTime FakeClock::Steady() const {
  std::lock_guard lk(mu_);
  return steady_;
}

void FakeClock::Set(base::SystemTime t) {
  {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  Notify();
}

void FakeClock::AdvanceBy(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<base::SystemTime::duration>(d);
    steady_ += d;
  }
  Notify();
}

void FakeClock::Notify() {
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
  std::unique_lock lk(mu_);
  const std::uint64_t wake = ++wakes_;
  cv_.notify_all();
  // A pass that read wakes_ from here on read the clock after it moved.
  looked_cv_.wait(lk, [&] { return !looping_ || looked_ >= wake; });
}

base::Result<EntryID> Scheduler::AddFunc(std::string_view spec, std::function<void()> fn) {
  auto schedule = Parse(spec);
  if (!schedule) return base::Err(schedule.error());
  return AddSchedule(std::move(*schedule), std::move(fn));
}

void Scheduler::Plan(Item& it, base::SystemTime now, SteadyTime steady) const {
  if (auto every = it.schedule->Interval()) {
    it.next.reset();
    it.next_steady.reset();
    // Refused as the expression refuses it: a run beyond what a time holds.
    if (!it.schedule->Next(now)) return;
    // Counted on the steady clock, so that a step of the wall clock neither
    // holds the interval back nor runs it early; on whole wall seconds while
    // the wall clock keeps time, as the expression's own runs fall.
    auto into_second = now - std::chrono::floor<std::chrono::seconds>(now);
    it.next_steady = steady - std::chrono::duration_cast<std::chrono::nanoseconds>(into_second) + *every;
    return;
  }
  it.next = it.schedule->Next(now);
}

base::Result<EntryID> Scheduler::AddSchedule(std::shared_ptr<const Schedule> schedule, std::function<void()> fn) {
  std::vector<NewEntry> one;
  one.push_back(NewEntry{std::move(schedule), std::move(fn)});
  return std::move(AddSchedules(std::move(one)).front());
}

std::vector<base::Result<EntryID>> Scheduler::AddSchedules(std::vector<NewEntry> entries) {
  const base::SystemTime now = clock_.Now();
  const SteadyTime steady = clock_.Steady();
  std::vector<base::Result<EntryID>> out;
  out.reserve(entries.size());
  {
    std::lock_guard lk(mu_);
    items_.reserve(items_.size() + entries.size());
    for (NewEntry& e : entries) {
      if (!e.schedule->Next(now)) {
        out.push_back(base::Err(e.schedule->NeverReason()));
        continue;
      }
      Item it{next_id_++, std::move(e.schedule), std::move(e.fn), std::nullopt, std::nullopt, std::nullopt};
      Plan(it, now, steady);
      out.push_back(it.id);
      items_.push_back(std::move(it));
    }
    ++wakes_;
  }
  cv_.notify_all();
  return out;
}

void Scheduler::Remove(EntryID id) {
  {
    std::lock_guard lk(mu_);
    std::erase_if(items_, [id](const Item& it) { return it.id == id; });
    ++wakes_;
  }
  cv_.notify_all();
}

void Scheduler::RemoveAll() {
  std::vector<Item> gone;
  {
    std::lock_guard lk(mu_);
    gone.swap(items_);
    ++wakes_;
  }
  cv_.notify_all();
  // The functions (and what they hold) are destroyed outside the lock.
}

std::vector<Entry> Scheduler::Entries() const {
  const base::SystemTime now = clock_.Now();
  const SteadyTime steady = clock_.Steady();
  std::vector<Entry> out;
  {
    std::lock_guard lk(mu_);
    out.reserve(items_.size());
    for (const auto& it : items_) {
      std::optional<base::SystemTime> next = it.next;
      if (it.next_steady)
        next = now + std::chrono::duration_cast<base::SystemTime::duration>(*it.next_steady - steady);
      out.push_back(Entry{it.id, next, it.prev});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    if (a.Next && b.Next) return *a.Next < *b.Next;
    return a.Next.has_value() && !b.Next.has_value();
  });
  return out;
}

void Scheduler::Start() {
  const base::SystemTime now = clock_.Now();
  const SteadyTime steady = clock_.Steady();
  std::lock_guard lk(mu_);
  if (running_) return;
  running_ = true;
  looping_ = true;
  for (auto& it : items_) Plan(it, now, steady);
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
    const base::SystemTime now = clock_.Now();
    const SteadyTime steady = clock_.Steady();
    lk.lock();
    auto sleep = std::chrono::duration_cast<std::chrono::nanoseconds>(kMaxSleep);
    auto until = [&](std::chrono::nanoseconds left) {
      sleep = std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), sleep);
    };
    for (auto& it : items_) {
      if (it.next_steady) {
        if (*it.next_steady <= steady) {
          firings_.Go([fn = it.fn] { fn(); });
          // When it was due, on the wall clock.
          it.prev = now - std::chrono::duration_cast<base::SystemTime::duration>(steady - *it.next_steady);
          Plan(it, now, steady);
        }
        if (it.next_steady) until(*it.next_steady - steady);
        continue;
      }
      if (it.next && *it.next <= now) {
        firings_.Go([fn = it.fn] { fn(); });
        it.prev = it.next;
        it.next = it.schedule->Next(now);
      }
      if (it.next) until(std::chrono::duration_cast<std::chrono::nanoseconds>(*it.next - now));
    }
    looked_ = seen;
    looked_cv_.notify_all();
    cv_.wait_for(lk, stop, sleep, [&] { return wakes_ != seen; });
  }
  looping_ = false;
  looked_cv_.notify_all();
}

}  // namespace orvane::platform::cron
