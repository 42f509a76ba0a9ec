#include "pkg/base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, HandOverReturnsOnlyWhenTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ASSERT_TRUE(ch.Send(1));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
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
  Channel<int> ch(0);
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

TEST(SelectTest, TakesWhicheverIsReadyAndSeesClose) {
  Channel<int> a(1), b(1);
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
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
