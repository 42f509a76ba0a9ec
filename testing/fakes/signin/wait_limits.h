// Limits of the sign-in fakes' waits: safety nets that turn a hang into a
// failure, never the thing a test checks. Tests wait for events (a request
// arrived, a call was made) and these only bound the wait.
#pragma once

#include <chrono>

namespace orvane::testing::signin {

// How long the Wait calls of the fakes wait by default.
inline constexpr std::chrono::seconds kWaitLimit{60};
// How long a held reply waits for its release at most.
inline constexpr std::chrono::seconds kHoldLimit{120};

}  // namespace orvane::testing::signin
