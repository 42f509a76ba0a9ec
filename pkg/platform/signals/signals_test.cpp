#include "pkg/platform/signals/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

#include "testing/support/event.h"

namespace orvane::platform::signals {
namespace {

using namespace std::chrono_literals;

std::optional<Signal> Receive(base::Channel<Signal>& q, std::chrono::milliseconds limit = orvane::testing::kSafetyLimit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), limit);
  auto v = q.Recv(ctx);
  cancel();
  if (!v) return std::nullopt;
  return *v;
}

TEST(SignalsTest, DeliversToEverySubscriberAndDropsWhenTheQueueIsFull) {
  base::Channel<Signal> stop(1), hup(1), also_hup(1);
  auto a = Notify(stop, {Signal::Interrupt, Signal::Terminate});
  auto b = Notify(hup, {Signal::Hangup});
  auto c = Notify(also_hup, {Signal::Hangup});
  ASSERT_TRUE(a && b && c);

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(Receive(stop), Signal::Terminate);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  EXPECT_EQ(Receive(stop), Signal::Interrupt);

  // Three hang-ups while nobody reads: each queue keeps one. The handler
  // runs before kill returns and the dispatcher hands signals out in order,
  // so once the terminate sent after them has arrived, all three have been
  // handed out.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(Receive(stop), Signal::Terminate);
  EXPECT_EQ(hup.Size(), 1u);
  EXPECT_EQ(also_hup.Size(), 1u);
  EXPECT_EQ(Receive(hup), Signal::Hangup);
  EXPECT_EQ(Receive(also_hup), Signal::Hangup);
  EXPECT_FALSE(Receive(hup, 200ms));
  EXPECT_FALSE(Receive(stop, 10ms));
}

extern "C" void CountingHandler(int) {}

TEST(SignalsTest, TheLastSubscriptionGivesBackThePreviousAction) {
  struct sigaction mine {};
  mine.sa_handler = &CountingHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGHUP, &mine, &before), 0);

  base::Channel<Signal> q1(1), q2(1);
  {
    auto s1 = Notify(q1, {Signal::Hangup});
    ASSERT_TRUE(s1);
    {
      auto s2 = Notify(q2, {Signal::Hangup});
      ASSERT_TRUE(s2);
    }
    // One subscriber left: still ours, and still delivered.
    struct sigaction now {};
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_NE(now.sa_handler, &CountingHandler);
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    EXPECT_EQ(Receive(q1), Signal::Hangup);
    EXPECT_FALSE(Receive(q2, 100ms));
  }
  struct sigaction after {};
  sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, &CountingHandler);
  // A signal now goes to the restored handler and to no queue.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_FALSE(Receive(q1, 100ms));
  sigaction(SIGHUP, &before, nullptr);

  // Subscribing again after the dispatcher was joined works.
  auto again = Notify(q1, {Signal::Hangup});
  ASSERT_TRUE(again);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_EQ(Receive(q1), Signal::Hangup);
}

TEST(SignalsTest, RefusesAnUnbufferedQueueAndNamesSignals) {
  base::Channel<Signal> handover(0);
  auto s = Notify(handover, {Signal::Hangup});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "signal queue must be buffered");
  EXPECT_EQ(Name(Signal::Hangup), "hangup");
  EXPECT_EQ(Name(Signal::Interrupt), "interrupt");
  EXPECT_EQ(Name(Signal::Terminate), "terminated");
}

}  // namespace
}  // namespace orvane::platform::signals
