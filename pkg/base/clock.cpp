/*
 * Supplies the process-wide real clock as one static RealClock whose Now reads
 * std::chrono::system_clock.
 */
#include "pkg/base/clock.h"

namespace orvane::base {

namespace {
class RealClock final : public Clock {
 public:
  SystemTime Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  static const RealClock c;
  return c;
}

}  // namespace orvane::base
