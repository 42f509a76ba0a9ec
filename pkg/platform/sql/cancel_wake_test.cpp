#include "pkg/platform/sql/cancel_wake.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <utility>

namespace orvane::platform::sql {
namespace {

// Whether fd is readable now, without waiting.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(CancelWakeTest, ReadableOnceTheContextIsDoneUntilCleared) {
  auto wake = CancelWake::Make();
  ASSERT_TRUE(wake) << wake.error().message();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    base::CancelHook hook = wake->Arm(ctx);
    EXPECT_FALSE(Readable(wake->fd()));
    cancel();
    EXPECT_TRUE(Readable(wake->fd()));
  }
  wake->Clear();
  EXPECT_FALSE(Readable(wake->fd()));

  // A context that is done already wakes at once; arming again for another
  // clears what the earlier one left.
  base::CancelHook again = wake->Arm(ctx);
  EXPECT_TRUE(Readable(wake->fd()));
  base::CancelHook fresh = wake->Arm(base::Context::Background());
  EXPECT_FALSE(Readable(wake->fd()));
}

TEST(CancelWakeTest, MovedFromHoldsNoDescriptor) {
  auto wake = CancelWake::Make();
  ASSERT_TRUE(wake);
  const int fd = wake->fd();
  ASSERT_GE(fd, 0);
  CancelWake moved = std::move(*wake);
  EXPECT_EQ(moved.fd(), fd);
  EXPECT_EQ(wake->fd(), -1);
  moved = CancelWake();
  EXPECT_EQ(moved.fd(), -1);
}

}  // namespace
}  // namespace orvane::platform::sql
