// Wall-clock time behind an interface, so tests can fix "now".
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace orvane::base {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime Now() const = 0;
};

// The process's real clock.
const Clock& SystemClock();

// A clock that moves only when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime(std::chrono::seconds(1'700'000'000))) : now_(start) {}
  SystemTime Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Set(SystemTime t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  template <class D>
  void Advance(D d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  SystemTime now_;
};

}  // namespace orvane::base
