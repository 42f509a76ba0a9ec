#include "pkg/base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "testing/support/event.h"

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

// Waits until `n` threads sleep on the channel, or `gone` holds (what
// would show the wait can never come); false when the safety limit passed.
template <class T>
bool AwaitSleepers(const Channel<T>& ch, std::size_t n, const std::function<bool()>& gone = [] { return false; }) {
  const auto until = std::chrono::steady_clock::now() + orvane::testing::kSafetyLimit;
  while (ch.Sleepers() < n && !gone()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ChannelTest, HandOverReturnsOnlyWhenTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ASSERT_TRUE(ch.Send(1));
    sent = true;
  });
  // Asleep until its value is taken.
  ASSERT_TRUE(AwaitSleepers(ch, 1, [&] { return sent.load(); }));
  EXPECT_FALSE(sent);  // nobody took it yet
  EXPECT_EQ(ch.Recv(), 1);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChannelTest, CancelledHandOverWithdrawsTheValue) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = ch.Send(ctx, 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded()));
  EXPECT_EQ(ch.Size(), 0u);
}

TEST(ChannelTest, BufferedKeepsValuesAfterClose) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_TRUE(Is(ch.Send(3).error(), ErrClosedChannel()));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  bool closed = false;
  EXPECT_EQ(ch.TryRecv(&closed), std::nullopt);
  EXPECT_TRUE(closed);
}

TEST(ChannelTest, RecvWithContextFailsOnCancel) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

TEST(ChannelTest, ManySendersManyReceiversLoseNothing) {
  // A hand-over, and buffers small enough that senders wait for room.
  for (std::size_t capacity : {0u, 1u, 3u}) {
    SCOPED_TRACE(capacity);
    Channel<int> ch(capacity);
    constexpr int kSenders = 8, kEach = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> got{0};
    {
      std::vector<std::jthread> receivers;
      for (int i = 0; i < 8; ++i) {
        receivers.emplace_back([&] {
          while (auto v = ch.Recv()) {
            sum += *v;
            ++got;
          }
        });
      }
      {
        std::vector<std::jthread> senders;
        for (int s = 0; s < kSenders; ++s) {
          senders.emplace_back([&] {
            for (int i = 1; i <= kEach; ++i) ASSERT_TRUE(ch.Send(i));
          });
        }
      }
      ch.Close();
    }
    EXPECT_EQ(got, kSenders * kEach);
    EXPECT_EQ(sum, long(kSenders) * kEach * (kEach + 1) / 2);
  }
}

// Only sleepers are woken, one per value or slot: one whose context ends at
// the moment it is woken must pass the wake-up on, or the other sleeper
// waits for ever (and the test with it).
TEST(ChannelTest, ASleeperWhoseContextEndsPassesItsWakeUpOn) {
  for (int round = 0; round < 100; ++round) {
    {
      // Receivers: one leaves, the value still reaches the other.
      Channel<int> ch(1);
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::optional<int> a_got, b_got;
      std::jthread a([&, ctx = ctx] {
        if (auto r = ch.Recv(ctx); r) a_got = **r;
      });
      std::jthread b([&] { b_got = ch.Recv(); });
      ASSERT_TRUE(AwaitSleepers(ch, 2));
      std::jthread canceller([&, cancel = cancel] { cancel(); });
      ASSERT_TRUE(ch.Send(round));
      a.join();
      if (a_got) ch.Close();  // a took it: let b go
      b.join();
      EXPECT_EQ(a_got.has_value() ? *a_got : b_got.value_or(-1), round);
    }
    {
      // Senders waiting for room: one leaves, the other gets the slot.
      Channel<int> ch(1);
      ASSERT_TRUE(ch.Send(0));
      auto [ctx, cancel] = WithCancel(Context::Background());
      std::atomic<bool> a_sent{false};
      std::jthread a([&, ctx = ctx] { a_sent = ch.Send(ctx, 1).has_value(); });
      std::jthread b([&] { EXPECT_TRUE(ch.Send(2)); });
      ASSERT_TRUE(AwaitSleepers(ch, 2));
      std::jthread canceller([&, cancel = cancel] { cancel(); });
      EXPECT_EQ(ch.Recv(), 0);
      a.join();
      if (a_sent) {
        EXPECT_EQ(ch.Recv(), 1);  // b waits for this slot
      }
      b.join();
      EXPECT_EQ(ch.Recv(), 2);
    }
  }
}

// A hand-over's sender sleeps until its value is taken, and Close wakes
// every sleeper, whichever side it waits on.
TEST(ChannelTest, CloseWakesEverySleeper) {
  Channel<int> handover(0), full(1), empty(1);
  ASSERT_TRUE(full.Send(1));
  std::jthread sender([&] { EXPECT_TRUE(handover.Send(7)); });
  ASSERT_TRUE(AwaitSleepers(handover, 1));
  EXPECT_EQ(handover.Recv(), 7);
  sender.join();
  EXPECT_EQ(handover.Sleepers(), 0u);

  std::jthread blocked_send([&] { EXPECT_TRUE(Is(full.Send(2).error(), ErrClosedChannel())); });
  std::jthread blocked_recv([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  ASSERT_TRUE(AwaitSleepers(full, 1));
  ASSERT_TRUE(AwaitSleepers(empty, 1));
  full.Close();
  empty.Close();
}

TEST(SelectTest, TakesWhicheverIsReadyAndSeesClose) {
  Channel<int> a(1), b(1);
  std::jthread t([&] {
    ASSERT_TRUE(AwaitSleepers(b, 1));  // the Select below waits on it
    ASSERT_TRUE(b.Send(9));
  });
  int got = 0;
  auto idx = Select(Context::Background(), {OnRecv(a, [&](std::optional<int> v) { got = v.value_or(-1); }),
                                            OnRecv(b, [&](std::optional<int> v) { got = v.value_or(-1); })});
  ASSERT_TRUE(idx);
  EXPECT_EQ(*idx, 1u);
  EXPECT_EQ(got, 9);

  a.Close();
  bool closed_seen = false;
  idx = Select(Context::Background(), {OnRecv(a, [&](std::optional<int> v) { closed_seen = !v; })});
  ASSERT_TRUE(idx);
  EXPECT_TRUE(closed_seen);
}

TEST(SelectTest, ContextEndsTheWait) {
  Channel<int> a(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto idx = Select(ctx, {OnRecv(a, [](std::optional<int>) {})});
  ASSERT_FALSE(idx);
  EXPECT_TRUE(Is(idx.error(), ErrDeadlineExceeded()));
}

TEST(WaitGroupTest, WaitsForAllAndHonoursContext) {
  WaitGroup wg;
  wg.Add(3);
  std::vector<std::jthread> ts;
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { wg.Done(); });
  wg.Wait();

  WaitGroup never;
  never.Add(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_FALSE(never.Wait(ctx));
}

}  // namespace
}  // namespace orvane::base
