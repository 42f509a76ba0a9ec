/*
 * Defines the upgrade subcommand and the flow behind it. runUpgrade checks the channel, makes a
 * logger and default settings, and hands off to runUpgradeWith, which prints a banner, asks the
 * Upgrader for the latest release and prints its details. Unless --check is given, it prompts on
 * the input stream and then calls PerformUpgrade with a callback that redraws one progress line.
 * Each failing stage wraps its error with its own prefix.
 */
#include "cmd/orvane-sync/cmd_upgrade.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fmt/ranges.h>

#include "cmd/orvane-sync/commands.h"
#include "cmd/orvane-sync/prompt.h"
#include "pkg/base/context.h"
#include "pkg/base/io.h"
#include "pkg/base/text.h"
#include "pkg/observability/logger.h"

namespace orvane::cli {

Command upgradeCmd() {
  Command c;
  c.use = "upgrade";
  c.short_text = "Check for and install upgrades";
  c.long_text =
      "Check for a newer version of orvane-sync and install it.\n"
      "\n"
      "The upgrade:\n"
      "  1. Checks orvane's release server for the latest version\n"
      "  2. Falls back to GitHub releases when the release server is unavailable\n"
      "  3. Downloads and installs the newer version\n"
      "\n"
      "Use --check to only check for an update without installing it.\n"
      "Use --channel to choose the release channel (stable or beta).";
  // --channel accepts only names listed in upgrade::kChannels; both bool flags default to false.
  c.flags = {BoolFlag("check", 0, "Only check for updates, don't install"),
             StringFlag("channel", 0, "stable", "Release channel (stable or beta)")
                 .Values({std::begin(upgrade::kChannels), std::end(upgrade::kChannels)}),
             BoolFlag("skip-checksum", 0, "Skip checksum verification (not recommended)")};
  c.run = [](const Invocation& inv) {
    return runUpgrade(inv.Bool("check"), inv.String("channel"), inv.Bool("skip-checksum"));
  };
  return c;
}

// The leading carriage return moves the cursor back to the start of the line, so each call
// overwrites the last. {:3.0f} rounds to a whole number padded to three columns: 45.63 becomes "[
// 46%]" and 0 becomes "[  0%]". A newline is added only at 100% or more, which leaves the final
// line in place.
std::string UpgradeProgressLine(std::string_view message, double percent) {
  std::string line = fmt::format("\r[{:3.0f}%] {}", percent, message);
  if (percent >= 100) line += "\n";
  return line;
}

base::Status runUpgradeWith(upgrade::Settings settings, bool check, const std::string& channel, bool skip_checksum,
                            std::FILE* in) {
  fmt::print("orvane Sync Upgrade\n");
  fmt::print("==================\n");
  fmt::print("Current version: {}\n", settings.current_version);
  fmt::print("Channel: {}\n", channel);
  fmt::print("\n");
  // The flag is only reported here; its value still reaches PerformUpgrade unchanged.
  if (skip_checksum) {
    fmt::print("Warning: --skip-checksum has no effect: the SHA-256 digest of every download is always verified.\n\n");
  }
  std::fflush(stdout);

  // One deadline for the check, the prompt and the upgrade together.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  // ScopeExit calls cancel on every return path, releasing the 30-second context.
  base::ScopeExit release([&cancel] { cancel(); });
  // The logger and the current version are copied out first because settings is moved into the
  // Upgrader two lines below and must not be read after that.
  std::optional<observability::Logger> logger = settings.logger;
  const std::string current = settings.current_version;
  upgrade::Upgrader up(std::move(settings));

  if (logger) logger->Info("Checking for updates...");
  auto info = up.CheckForUpdates(ctx);
  if (!info) return base::Err(base::Wrapf(info.error(), "failed to check for updates"));

  if (!info->IsNewer) {
    fmt::print("✓ You are running the latest version ({})\n", current);
    return {};
  }
  // The release's texts come from a server.
  fmt::print("✓ Update available: {}\n", base::Printable(info->Version));
  fmt::print("  Release date: {}\n", info->ReleaseDay());
  if (!info->Changelog.empty()) fmt::print("\nChangelog:\n{}\n", base::PrintableLines(info->Changelog));
  fmt::print("\nSource: {}\n", info->Source == upgrade::UpdateSource::GitHub ? "GitHub" : up.ReleaseHost());

  // --check stops before the prompt, so nothing is downloaded and the result is success.
  if (check) {
    fmt::print("\nRun 'orvane-sync upgrade' without --check to install the update.\n");
    return {};
  }
  std::string answer = Ask("\nDo you want to upgrade now? [y/N] ", in);
  // Only an answer that Ask returns as exactly y or Y proceeds; an empty line, ended input or
  // anything else cancels, and cancelling still returns success.
  if (answer != "y" && answer != "Y") {
    fmt::print("Upgrade cancelled.\n");
    return {};
  }

  fmt::print("\n");
  std::fflush(stdout);
  if (logger) logger->Info("Starting upgrade...");
  // Flushing after each line shows every carriage-return update at once instead of when the buffer
  // fills.
  auto progress = [](std::string_view message, double percent) {
    fmt::print("{}", UpgradeProgressLine(message, percent));
    std::fflush(stdout);
  };
  if (auto st = up.PerformUpgrade(ctx, *info, progress, skip_checksum); !st)
    return base::Err(base::Wrapf(st.error(), "upgrade failed"));

  fmt::print("\n✓ Successfully upgraded to version {}\n", base::Printable(info->Version));
  fmt::print("Please restart orvane-sync to use the new version.\n");
  return {};
}

base::Status runUpgrade(bool check, const std::string& channel, bool skip_checksum) {
  // A channel the upgrader does not know would be printed and then ignored.
  if (std::find(std::begin(upgrade::kChannels), std::end(upgrade::kChannels), channel) == std::end(upgrade::kChannels))
    return base::Err(base::Errorf("unknown release channel {:?} (accepted: {})", channel,
                                  fmt::join(upgrade::kChannels, ", ")));
  auto logger = observability::NewLogger(observability::LogConfig{});
  if (!logger) return base::Err(base::Wrapf(logger.error(), "failed to initialize logger"));
  return runUpgradeWith(upgrade::DefaultSettings(*logger), check, channel, skip_checksum);
}

}  // namespace orvane::cli
