/*
 * Implements how the descriptor holder closes, and the loop that writes a whole buffer. After
 * reset or Close, the holder has either the new descriptor or -1, so the old one is closed at most
 * once.
 */
#include "pkg/platform/paths/fd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvane::platform::paths {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::Close() {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

base::Status WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    // EINTR retries the same write. A return of 0 is turned into EIO, so the caller gets an error
    // instead of looping forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      // errno is saved and restored because building the message may change it.
      const int err = errno;
      auto e = path.empty() ? base::Errorf("write: {}", std::strerror(err))
                            : base::Errorf("write {}: {}", path, std::strerror(err));
      errno = err;
      return base::Err(std::move(e));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace orvane::platform::paths
