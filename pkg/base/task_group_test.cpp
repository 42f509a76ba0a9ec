#include "pkg/base/task_group.h"

#include "testing/support/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>

namespace orvane::base {
namespace {

TEST(TaskGroupTest, WaitJoinsEveryTaskAlsoThoseStartedByTasks) {
  std::atomic<int> done{0};
  std::atomic<bool> waiting{false};
  TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    g.Go([&] {
      // Wait has taken the running tasks off the group's list to join them
      // once the group counts none running while this one still is: the
      // task started next comes while Wait waits.
      EXPECT_TRUE(orvane::testing::WaitUntil([&] { return waiting || g.Running() == 0; }));
      waiting = true;
      g.Go([&] { done.fetch_add(1); });
      done.fetch_add(1);
    });
  }
  g.Wait();
  EXPECT_EQ(done.load(), 16);
  EXPECT_EQ(g.Running(), 0u);
}

TEST(TaskGroupTest, AnExceptionEndsOnlyItsTaskAndFinishedTasksAreReaped) {
  TaskGroup g;
  g.Go([] { throw std::runtime_error("boom"); });
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  g.Go([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  });
  // The throwing task is reaped once it ended; the waiting one runs on.
  EXPECT_TRUE(orvane::testing::WaitUntil([&] { return g.Running() == 1; }));
  EXPECT_EQ(g.Running(), 1u);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  g.Wait();
  EXPECT_EQ(g.Running(), 0u);
}

}  // namespace
}  // namespace orvane::base
