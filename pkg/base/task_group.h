// Tasks started one by one and owned by one object: each runs on its own
// thread, finished ones are joined as new ones start, and Wait joins the rest.
// Nothing is ever detached.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread. An exception leaving fn is swallowed, so that
  // it never ends the process; callers catch and report their own.
  void Go(std::function<void()> fn);
  // Joins every task, also those started while waiting. Must not be called
  // from one of the group's own tasks.
  void Wait();
  // Tasks started and not yet finished.
  std::size_t Running() const;
  // Whether a Wait is joining tasks at this moment.
  bool Waiting() const { return waiting_.load(std::memory_order_acquire) > 0; }

 private:
  struct Task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  void ReapLocked();

  mutable std::mutex mu_;
  std::list<std::unique_ptr<Task>> tasks_;
  std::atomic<int> waiting_{0};
};

}  // namespace orvane::base
