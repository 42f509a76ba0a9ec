#include "pkg/platform/http/stall.h"

#include <fmt/format.h>

namespace orvane::platform::http {

StallWatch::StallWatch(std::chrono::milliseconds limit, std::size_t min_bytes, Clock clock)
    : limit_(limit), min_bytes_(min_bytes), clock_(std::move(clock)) {
  last_move_ = window_start_ = Now();
}

void StallWatch::Moved(std::size_t n) {
  if (n == 0 || !On()) return;
  moved_ += n;
  last_move_ = Now();
}

std::optional<std::string> StallWatch::Check() {
  if (!On()) return std::nullopt;
  const TimePoint now = Now();
  if (now - last_move_ >= limit_) return fmt::format("connection stalled: no data moved for {}ms", limit_.count());
  if (min_bytes_ == 0 || now - window_start_ < limit_) return std::nullopt;
  const std::uint64_t in_window = moved_ - window_base_;
  if (in_window >= min_bytes_) {
    window_start_ = now;
    window_base_ = moved_;
    return std::nullopt;
  }
  // A peer that went quiet after a few bytes (a short request, then
  // nothing) is left to the silence limit, so that the message says so.
  if (now - last_move_ >= limit_ / 2) return std::nullopt;
  return fmt::format("connection too slow: only {} bytes moved in {}ms, fewer than the {} required", in_window,
                     limit_.count(), min_bytes_);
}

}  // namespace orvane::platform::http
