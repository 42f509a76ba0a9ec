/*
 * Wraps a Linux eventfd that a Context's cancel callback makes readable. Arm first clears counts
 * left by earlier contexts, then registers a callback that adds 1 to the counter. Clear reads the
 * non-blocking descriptor until it reports empty. Moves hand the descriptor over and leave -1
 * behind.
 */
#include "pkg/platform/sql/cancel_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace orvane::platform::sql {

base::Result<CancelWake> CancelWake::Make() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return base::Err("failed to create wake-up descriptor");
  return CancelWake(fd);
}

CancelWake::CancelWake(CancelWake&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

CancelWake& CancelWake::operator=(CancelWake&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

CancelWake::~CancelWake() {
  if (fd_ >= 0) ::close(fd_);
}

base::CancelHook CancelWake::Arm(const base::Context& ctx) const {
  Clear();
  // The descriptor is captured by value, so the callback does not touch this object.
  return ctx.OnCancel([fd = fd_] {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
}

void CancelWake::Clear() const {
  std::uint64_t v;
  while (::read(fd_, &v, sizeof v) > 0) {
  }
}

}  // namespace orvane::platform::sql
