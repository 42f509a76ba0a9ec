#include "pkg/base/task_group.h"

#include "pkg/base/io.h"

namespace orvane::base {

void TaskGroup::Go(std::function<void()> fn) {
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  std::lock_guard lk(mu_);
  ReapLocked();
  // The thread starts under the lock so that it is stored before Wait can
  // look for it.
  raw->thread = std::jthread([raw, fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
    }
    raw->done.store(true, std::memory_order_release);
  });
  tasks_.push_back(std::move(task));
}

void TaskGroup::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      (*it)->thread.join();  // it has left fn: the join is immediate
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Wait() {
  waiting_.fetch_add(1, std::memory_order_acq_rel);
  ScopeExit done([this] { waiting_.fetch_sub(1, std::memory_order_acq_rel); });
  for (;;) {
    std::list<std::unique_ptr<Task>> batch;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      batch.swap(tasks_);
    }
    for (auto& t : batch) t->thread.join();
  }
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) {
    if (!t->done.load(std::memory_order_acquire)) ++n;
  }
  return n;
}

}  // namespace orvane::base
