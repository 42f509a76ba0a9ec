#include "pkg/base/context.h"

#include "testing/support/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.SleepFor(1ms));
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled()));

  auto [late, cancel_late] = WithCancel(child);  // child of a done context is done at once
  EXPECT_TRUE(late.Done());
  cancel_parent();
  cancel_parent();  // twice is harmless
}

TEST(ContextTest, DeadlineWakesWaitersAndHooks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  orvane::testing::Event hooked;
  auto hook = ctx.OnCancel([&] { hooked.Set(); });
  // Far longer than the test may run: only the deadline can end the sleep.
  EXPECT_FALSE(ctx.SleepFor(24h));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  // The hook runs on the timer thread, perhaps after the sleeper woke.
  EXPECT_TRUE(hooked.Wait());

  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, CancelWakesConditionWait) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::mutex m;
  std::condition_variable_any cv;
  orvane::testing::Event looked;
  std::jthread t([&, cancel = cancel] {
    // Once the wait has looked at its condition, the mutex comes free only
    // when the waiter is asleep (or gone): the cancel finds it waiting.
    ASSERT_TRUE(looked.Wait());
    { std::lock_guard parked(m); }
    cancel();
  });
  std::unique_lock lk(m);
  EXPECT_FALSE(ctx.Wait(cv, lk, [&] {
    looked.Set();
    return false;
  }));
}

TEST(ContextTest, HookOnDoneContextRunsAtOnceAndRemovedHookNever) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0;
  { auto h = ctx.OnCancel([&] { ++runs; }); }
  cancel();
  EXPECT_EQ(runs, 0);
  auto h2 = ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace orvane::base
