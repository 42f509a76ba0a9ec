#include "cmd/orvane-sync/commands.h"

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
  c.flags = {BoolFlag("check", 0, "Only check for updates, don't install"),
             StringFlag("channel", 0, "stable", "Release channel (stable or beta)"),
             BoolFlag("skip-checksum", 0, "Skip checksum verification (not recommended)")};
  c.run = [](const Invocation& inv) {
    return runUpgrade(inv.Bool("check"), inv.String("channel"), inv.Bool("skip-checksum"));
  };
  return c;
}

base::Status runUpgrade(bool /*check*/, const std::string& /*channel*/, bool /*skip_checksum*/) {
  return base::Err("self-upgrade is not part of this build yet");
}

}  // namespace orvane::cli
