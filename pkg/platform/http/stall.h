// The stall limits of one exchange: it is cut off when no byte moves for the
// limit, or when fewer than a minimum of bytes move in a window of the limit
// while bytes still come (a peer that sends a byte now and then). The caller
// counts the bytes where they pass and asks regularly whether to stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace orvane::platform::http {

class StallWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // A zero limit watches nothing; a zero minimum watches silence only. An
  // empty clock is the steady clock. The exchange starts now.
  StallWatch(std::chrono::milliseconds limit, std::size_t min_bytes, Clock clock = {});

  bool On() const { return limit_.count() > 0; }
  void Moved(std::size_t n);
  // Why the exchange must end now, if it must: the text of the error.
  std::optional<std::string> Check();

 private:
  TimePoint Now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  std::chrono::milliseconds limit_;
  std::size_t min_bytes_;
  Clock clock_;
  std::uint64_t moved_ = 0;
  std::uint64_t window_base_ = 0;  // moved_ when the window began
  TimePoint last_move_;
  TimePoint window_start_;
};

}  // namespace orvane::platform::http
