// Waiting on events in tests: a one-shot event that a fake or the code under
// test signals, and a wait for a condition that only polling can see. The
// limits are safety nets for a hung test, never what a test checks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace orvane::testing {

// How long a test waits for an event that should come before it gives up.
inline constexpr std::chrono::seconds kSafetyLimit{120};

class Event {
 public:
  void Set() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool IsSet() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  // True once set; false only when the safety limit ran out first.
  bool Wait(std::chrono::milliseconds limit = kSafetyLimit) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

// Polls until pred holds; false only when the safety limit ran out first.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kSafetyLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace orvane::testing
