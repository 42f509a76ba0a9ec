// A cron scheduler: entries with a schedule and a function, a task that
// sleeps until the soonest entry is due, and one task of its own per firing.
// Firings of one entry are never serialised: an entry that comes due while
// its previous firing still runs fires again beside it. Firings missed while
// the scheduler was busy or asleep (a clock jump) collapse into one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/base/task_group.h"
#include "pkg/base/timefmt.h"
#include "pkg/platform/cron/schedule.h"

namespace orvane::platform::cron {

using SteadyTime = std::chrono::steady_clock::time_point;

// The scheduler's time source: the wall clock, which cron expressions read
// and which may step (a correction of the machine's time), and a clock that
// never steps, on which "@every" intervals are counted. A clock that is
// moved by hand tells the scheduler so, which then looks at its entries
// again at once; the move returns once it has looked.
class Clock : public base::Clock {
 public:
  using WatchID = std::uint64_t;
  virtual SteadyTime Steady() const = 0;
  // fn runs after every change made by hand, and may wait for what the
  // change sets off; the system clock never calls it.
  virtual WatchID Watch(std::function<void()> fn) = 0;
  virtual void Unwatch(WatchID id) = 0;
};

// The wall clock of the machine.
Clock& SystemClock();

// A clock for tests: stands still until Set or Advance. Advance lets time
// pass (both clocks move); Set steps the wall clock alone, as a correction
// of the machine's time does. Either returns once every running scheduler
// on the clock has looked at the new time: what came due has started, and
// nothing else will until the clock moves again.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(base::SystemTime start) : now_(start) {}
  base::SystemTime Now() const override;
  SteadyTime Steady() const override;
  void Set(base::SystemTime t);
  template <class D>
  void Advance(D d) {
    AdvanceBy(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
  WatchID Watch(std::function<void()> fn) override;
  void Unwatch(WatchID id) override;

 private:
  void AdvanceBy(std::chrono::nanoseconds d);
  void Notify();
  mutable std::mutex mu_;
  base::SystemTime now_;
  SteadyTime steady_{std::chrono::hours(1)};
  std::mutex watch_mu_;  // separate, so that watchers may read the time
  std::map<WatchID, std::function<void()>> watchers_;
  WatchID next_id_ = 1;
};

using EntryID = int;

struct Entry {
  EntryID ID = 0;
  std::optional<base::SystemTime> Next;  // none when the schedule never fires again
  std::optional<base::SystemTime> Prev;  // the last firing
};

class Scheduler {
 public:
  explicit Scheduler(Clock& clock = SystemClock());
  // Stops and waits, as Stop does.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Parses spec (see schedule.h) and registers fn under a new identifier.
  // Refused when the expression does not parse or never fires. May be called
  // while the scheduler runs.
  base::Result<EntryID> AddFunc(std::string_view spec, std::function<void()> fn);
  base::Result<EntryID> AddSchedule(std::shared_ptr<const Schedule> schedule, std::function<void()> fn);
  // Many entries at once, in one pass (a reload of thousands of schedules):
  // one result per entry, in order, as AddSchedule gives it.
  struct NewEntry {
    std::shared_ptr<const Schedule> schedule;
    std::function<void()> fn;
  };
  std::vector<base::Result<EntryID>> AddSchedules(std::vector<NewEntry> entries);
  // Unknown identifiers are ignored. A firing already running goes on.
  void Remove(EntryID id);
  // Removes every entry at once; firings already running go on.
  void RemoveAll();
  // The entries, soonest next run first (those that never fire again last).
  std::vector<Entry> Entries() const;

  // Starts the scheduler's task; next run times are counted from now.
  // Starting a running scheduler does nothing.
  void Start();
  // Stops the task and waits, without a limit, for every firing in progress
  // to return. Must not be called from inside a firing.
  void Stop();
  // Whether Stop is waiting for firings in progress at this moment, so that
  // a test releases the firings it holds only then.
  bool WaitingForFirings() const { return firings_.Waiting(); }

 private:
  struct Item {
    EntryID id;
    std::shared_ptr<const Schedule> schedule;
    std::function<void()> fn;
    std::optional<base::SystemTime> next;  // expressions: on the wall clock
    std::optional<SteadyTime> next_steady;  // intervals: on the steady clock
    std::optional<base::SystemTime> prev;
  };
  // Sets the item's next run after now (both clocks read at one moment).
  void Plan(Item& it, base::SystemTime now, SteadyTime steady) const;
  void Loop(std::stop_token stop);
  // The clock was moved by hand: waits until the task has looked at it.
  void Wake();

  Clock& clock_;
  Clock::WatchID watch_id_ = 0;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t wakes_ = 0;  // bumped by every change the loop must see
  std::uint64_t looked_ = 0;  // wakes_ as the task's last finished pass read it
  bool looping_ = false;      // the task runs and will look again
  std::condition_variable looked_cv_;
  std::vector<Item> items_;
  EntryID next_id_ = 1;
  bool running_ = false;
  std::jthread loop_;
  base::TaskGroup firings_;
};

}  // namespace orvane::platform::cron
