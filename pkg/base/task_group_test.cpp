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
  TaskGroup g;
  for (int i = 0; i < 8; ++i) {
    g.Go([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
