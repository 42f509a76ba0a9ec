// An open file descriptor and the loop that writes to one, for every layer
// that works on descriptors itself.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace orvane::platform::paths {

// An open file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the descriptor held, if any, and holds fd.
  void reset(int fd = -1);
  // Closes now, for callers that must know whether the close failed (a
  // file's last write can fail there): close(2)'s result, 0 when nothing was
  // open, errno as close left it.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of data, through short writes and interruptions. A failure reads
// "write PATH: <errno text>" ("write: <errno text>" without a path), with
// errno as the failed write left it; a write that takes nothing counts as an
// I/O error, so that no caller spins on it.
base::Status WriteAll(int fd, std::string_view data, std::string_view path = {});

}  // namespace orvane::platform::paths
