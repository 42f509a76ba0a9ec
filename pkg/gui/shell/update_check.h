// The texts of the Settings tab's update check and of the upgrade dialogs,
// apart from their widgets and tasks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/clock.h"
#include "pkg/base/error.h"
#include "pkg/observability/logger.h"
#include "pkg/upgrade/upgrader.h"

namespace orvane::gui {

// The upgrader's settings every window check and upgrade uses: the shared
// defaults with the window's logger, then the embedder's adjustments.
upgrade::Settings WindowUpgradeSettings(const observability::Logger& logger,
                                        const std::function<void(upgrade::Settings&)>& adjust);

// What a finished check hands to the UI thread.
struct UpdateCheckOutcome {
  std::string info;       // the new updateInfo
  std::string lastCheck;  // the new lastUpdateCheck
  std::optional<upgrade::VersionInfo> newer;  // set: open the update dialog
};

UpdateCheckOutcome DescribeUpdateCheck(const base::Result<upgrade::VersionInfo>& result, std::string_view running,
                                       base::SystemTime ended);

// The first line of a failed check's outcome: what went wrong in the words
// of a user (the servers cannot be reached, or gave no usable answer).
std::string UpdateFailureSummary(const base::Error& err);

// Local time as "2006-01-02 15:04:05".
std::string FormatCheckTime(base::SystemTime t);

// The update-checker card's two labels from the kept state.
std::string UpdateStatusText(const std::string& updateInfo);
std::string LastCheckText(const std::string& lastUpdateCheck);

// The changelog as the update dialog shows it: its first 500 bytes and
// "..." when it is longer.
inline constexpr std::size_t kChangelogShownBytes = 500;
std::string ChangelogExcerpt(std::string_view changelog);

std::string UpgradeSuccessText(std::string_view version);

}  // namespace orvane::gui
