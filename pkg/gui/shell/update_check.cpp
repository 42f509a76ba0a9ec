/*
 * Turns an update check's result into the texts the window shows: a status line, the time of the
 * check and, when a newer release exists, its version info. For a failure, a short user-facing
 * cause chosen from the error's transport kind comes first, followed by the full error message.
 * The remaining helpers give fallback texts for an empty status or check time, shorten long
 * changelogs and word the upgrade success message.
 */
#include "pkg/gui/shell/update_check.h"

#include <fmt/format.h>

#include "pkg/base/timefmt.h"
#include "pkg/platform/http/client.h"

namespace orvane::gui {

upgrade::Settings WindowUpgradeSettings(const observability::Logger& logger,
                                        const std::function<void(upgrade::Settings&)>& adjust) {
  // Starts from the defaults and lets the caller change any field; an empty adjust leaves the
  // defaults as they are.
  upgrade::Settings s = upgrade::DefaultSettings(logger);
  if (adjust) adjust(s);
  return s;
}

UpdateCheckOutcome DescribeUpdateCheck(const base::Result<upgrade::VersionInfo>& result, std::string_view running,
                                       base::SystemTime ended) {
  UpdateCheckOutcome out;
  // This is set on every path, failed checks included, so the time shown is that of the last
  // attempt.
  out.lastCheck = FormatCheckTime(ended);
  if (!result) {
    // A first line for the user, the error chain below it for whoever
    // looks into it.
    out.info = fmt::format("{}\nError checking for updates: {}", UpdateFailureSummary(result.error()),
                           result.error().message());
  } else if (result->IsNewer) {
    out.info = fmt::format("New version available: {} (current: {})", result->Version, running);
    // newer stays empty unless the release is newer, so its presence tells the caller an upgrade
    // can be offered.
    out.newer = *result;
  } else {
    out.info = fmt::format("You are running the latest version ({})", running);
  }
  return out;
}

std::string UpdateFailureSummary(const base::Error& err) {
  // The last server asked decides: the chain ends with the fallback's cause.
  if (const auto* t = err.As<platform::http::TransportError>()) {
    switch (t->kind) {
      case platform::http::TransportErrorKind::ConnectionRefused:
      case platform::http::TransportErrorKind::NoSuchHost:
      case platform::http::TransportErrorKind::ConnectTimeout:
      case platform::http::TransportErrorKind::Timeout:
      case platform::http::TransportErrorKind::TLS:
        return "Could not reach the update servers; check the network connection";
      default: break;
    }
  }
  return "The update servers did not say which version is the latest; try again later";
}

// Local time as year-month-day hour:minute:second, the form that lastCheck holds.
std::string FormatCheckTime(base::SystemTime t) { return base::Strftime(base::ToLocal(t), "%Y-%m-%d %H:%M:%S"); }

std::string UpdateStatusText(const std::string& updateInfo) {
  // An empty text means no check has run yet.
  return updateInfo.empty() ? "No updates checked yet" : updateInfo;
}

std::string LastCheckText(const std::string& lastUpdateCheck) {
  return lastUpdateCheck.empty() ? "Last checked: Never" : "Last checked: " + lastUpdateCheck;
}

std::string ChangelogExcerpt(std::string_view changelog) {
  // The cut is by byte count. A changelog of exactly kChangelogShownBytes comes back whole; one
  // byte longer keeps the first kChangelogShownBytes bytes and gains "...".
  if (changelog.size() <= kChangelogShownBytes) return std::string(changelog);
  return std::string(changelog.substr(0, kChangelogShownBytes)) + "...";
}

std::string UpgradeSuccessText(std::string_view version) {
  return fmt::format(
      "Successfully upgraded to version {}!\n\nPlease restart the application to use the new version.\n\n"
      "A backup of the previous version has been saved.",
      version);
}

}  // namespace orvane::gui
