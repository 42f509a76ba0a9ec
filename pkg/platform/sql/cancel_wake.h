// A descriptor that becomes readable when a Context is done, for the poll
// loops of the database clients: polled beside the client's socket, it ends
// their waits at once on cancellation.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/error.h"

namespace orvane::platform::sql {

class CancelWake {
 public:
  // None: fd() is -1.
  CancelWake() = default;
  // Fails with "failed to create wake-up descriptor".
  static base::Result<CancelWake> Make();

  CancelWake(CancelWake&& other) noexcept;
  CancelWake& operator=(CancelWake&& other) noexcept;
  ~CancelWake();

  int fd() const { return fd_; }
  // Makes the descriptor readable when ctx is done, for as long as the
  // returned hook lives (which must not outlive this), after clearing what
  // an earlier context left.
  [[nodiscard]] base::CancelHook Arm(const base::Context& ctx) const;
  // Reads what earlier wakes left, so that the descriptor is quiet again.
  void Clear() const;

 private:
  explicit CancelWake(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvane::platform::sql
