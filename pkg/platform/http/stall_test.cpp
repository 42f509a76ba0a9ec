#include "pkg/platform/http/stall.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::platform::http {
namespace {

using namespace std::chrono_literals;

// Each case: steps of (time passed, bytes moved then), checked after each
// step; the step at which the watch first says stop, and what it says.
TEST(StallWatch, StopsOnSilenceOrTrickleAndSaysWhich) {
  struct Step {
    std::chrono::milliseconds after;
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;
    std::size_t min_bytes;
    std::vector<Step> steps;
    int stops_at;  // -1: never
    std::string says;
  };
  const std::string silent = "connection stalled: no data moved for 1000ms";
  const std::vector<Case> cases = {
      {"nothing at all", 1000ms, 0, {{999ms, 0}, {1ms, 0}}, 1, silent},
      {"silence after data", 1000ms, 0, {{500ms, 10}, {999ms, 0}, {1ms, 0}}, 2, silent},
      {"a byte a second is no silence", 1000ms, 0, {{900ms, 1}, {900ms, 1}, {900ms, 1}, {900ms, 1}}, -1, ""},
      {"a byte a second is too little", 1000ms, 100, {{400ms, 1}, {400ms, 1}, {400ms, 1}}, 2,
       "connection too slow: only 3 bytes moved in 1000ms, fewer than the 100 required"},
      {"enough in every window", 1000ms, 100, {{600ms, 60}, {600ms, 60}, {600ms, 60}, {600ms, 60}, {600ms, 60}}, -1,
       ""},
      {"each window counts on its own", 1000ms, 100, {{1000ms, 150}, {500ms, 10}, {400ms, 10}, {100ms, 10}}, 3,
       "connection too slow: only 30 bytes moved in 1000ms, fewer than the 100 required"},
      // A short request and then nothing: the silence limit speaks for it.
      {"quiet after a few bytes", 1000ms, 100, {{1ms, 50}, {999ms, 0}, {1ms, 0}}, 2, silent},
      {"no limit", 0ms, 100, {{3600s, 0}}, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point(1h);
    StallWatch w(c.limit, c.min_bytes, [&] { return now; });
    int stopped = -1;
    std::string said;
    for (std::size_t i = 0; i < c.steps.size() && stopped < 0; ++i) {
      now += c.steps[i].after;
      w.Moved(c.steps[i].bytes);
      if (auto why = w.Check()) {
        stopped = static_cast<int>(i);
        said = *why;
      }
    }
    EXPECT_EQ(stopped, c.stops_at);
    EXPECT_EQ(said, c.says);
  }
}

}  // namespace
}  // namespace orvane::platform::http
