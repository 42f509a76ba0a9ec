#include "pkg/gui/jobs/job_figures.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace orvane::gui {

using models::MigrationState;

std::string formatBytes(std::int64_t bytes) {
  if (bytes == 0) return "0 B";
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  int k = 0;
  double value = static_cast<double>(bytes);
  while (k < 4 && bytes >= (std::int64_t{1} << (10 * (k + 1)))) ++k;
  value /= std::pow(1024.0, k);
  return fmt::format("{:.1f} {}", value, kUnits[k]);
}

std::string formatDuration(std::int64_t seconds) {
  if (seconds < 0) return "Unknown";
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
  return fmt::format("{}h {}m", seconds / 3600, (seconds % 3600) / 60);
}

double shownPercent(const models::MigrationJobData& d) {
  // The engine's own figure also counts what its readers have taken of items
  // still under way (an uploader reads ahead of what it has sent), which
  // can sit far above the bytes beside it. A completed job is whole.
  if (d.State == MigrationState::Completed || !d.BytesTotal || *d.BytesTotal <= 0) return d.ProgressPercent;
  const double pct = static_cast<double>(d.BytesTransferred) / static_cast<double>(*d.BytesTotal) * 100.0;
  return std::clamp(pct, 0.0, 100.0);
}

}  // namespace orvane::gui
