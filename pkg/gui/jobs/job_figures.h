// The texts of a job's figures, the same on the Dashboard's cards and in the
// Migrations tab.
#pragma once

#include <cstdint>
#include <string>

#include "internal/models/migration_job.h"

namespace orvane::gui {

// "0 B", "1023 B", then one decimal in KB, MB, GB or TB (TB at most).
std::string formatBytes(std::int64_t bytes);
// "Unknown" below 0, then "59s", "59m 59s", "25h 1m".
std::string formatDuration(std::int64_t seconds);
// The percentage a job's views show: the bytes transferred over the byte
// total while one is known, so that it never runs ahead of the bytes.
double shownPercent(const models::MigrationJobData& d);

}  // namespace orvane::gui
