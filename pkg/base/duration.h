// Durations written the way our texts show them: "30s", "1m30s", "1.5ms",
// "1h0m0s"; and read back from that form ("@every 1h30m", "250ms").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace orvane::base {

// A signed decimal number with a unit per part: "300ms", "-1.5h", "2h45m".
// Units: ns, us (µs, μs), ms, s, m, h. "0" needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// "0s" for zero; below one second the largest fitting unit ("1.5ms", "2µs");
// otherwise hours, minutes and seconds ("1h2m3.5s", "30s").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvane::base
