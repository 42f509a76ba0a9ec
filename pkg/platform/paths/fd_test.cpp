/*
 * Tests the descriptor owner Fd and WriteAll. The first test checks that an Fd closes its
 * descriptor when its scope ends, and that it gives the descriptor up on move and on release. The
 * second pushes 4 MiB through a 4096-byte pipe while SIGUSR1 keeps interrupting the writer, and
 * checks that every byte arrives in order. The third checks that WriteAll reports failures as
 * "write PATH: cause".
 */
#include "pkg/platform/paths/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace orvane::platform::paths {
namespace {

// fcntl F_GETFD fails on a descriptor number that is not open, so this checks openness without
// changing anything.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, ClosesWhatItHoldsOnceAndNothingItGaveUp) {
  int raw = -1;
  {
    Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(a);
    raw = a.get();
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  Fd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  raw = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(IsOpen(raw));
  Fd again(raw);
  EXPECT_EQ(again.Close(), 0);
  EXPECT_FALSE(IsOpen(raw));
  EXPECT_EQ(again.Close(), 0);  // nothing left to close
}

// Installed with sa_flags zero, so without SA_RESTART: each SIGUSR1 interrupts a blocked write
// instead of letting it restart.
void Nothing(int) {}

// The writer is interrupted over and over by a signal without SA_RESTART
// while the reader drains a small pipe, so its writes end short or with
// EINTR; every byte must still arrive, in order.
TEST(FdTest, WriteAllWritesEveryByteThroughShortAndInterruptedWrites) {
  struct sigaction sa{}, old{};
  sa.sa_handler = Nothing;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd r(p[0]), w(p[1]);
  (void)::fcntl(w.get(), F_SETPIPE_SZ, 4096);
  std::string data(4 << 20, '\0');
  // Each byte depends on its position and on its 4096-byte block, so a lost, repeated or reordered
  // chunk changes the content compared at the end.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);

  const pthread_t writer = ::pthread_self();
  std::string got;
  std::jthread reader([&] {
    char buf[4096];
    for (;;) {
      ::pthread_kill(writer, SIGUSR1);
      ssize_t n = ::read(r.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file comes only after w.reset() below, once WriteAll has returned; any other read
      // error also stops the reader.
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  auto st = WriteAll(w.get(), data, "pipe");
  // Closing the write end gives the reader its end of file; without it, join would wait forever.
  w.reset();
  reader.join();
  ::sigaction(SIGUSR1, &old, nullptr);

  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(FdTest, WriteAllNamesThePathAndTheCause) {
  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  Fd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(read_only);
  struct Case {
    int fd;
    const char* path;
    const char* want;
  } cases[] = {
      {full.get(), "/dev/full", "write /dev/full: No space left on device"},
      {read_only.get(), "/tmp/x y", "write /tmp/x y: Bad file descriptor"},
      {read_only.get(), "", "write: Bad file descriptor"},
  };
  // The empty path in the third case drops the path from the message: "write: ..." instead of
  // "write PATH: ...".
  for (const auto& c : cases) {
    auto st = WriteAll(c.fd, "some bytes", c.path);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_TRUE(WriteAll(read_only.get(), ""));  // nothing to write, nothing written
}

}  // namespace
}  // namespace orvane::platform::paths
