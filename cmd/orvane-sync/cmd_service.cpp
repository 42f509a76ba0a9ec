#include "cmd/orvane-sync/commands.h"

namespace orvane::cli {

namespace {
base::Status NotYet(const Invocation&) { return base::Err("the service commands are not part of this build yet"); }

Command Leaf(std::string use, std::string short_text) {
  Command c;
  c.use = std::move(use);
  c.short_text = std::move(short_text);
  c.run = NotYet;
  return c;
}
}  // namespace

Command serviceInstallCmd() {
  Command c = Leaf("install", "Install orvane-sync as a system service");
  c.long_text =
      "Install orvane-sync as a system service that runs the scheduler in the background.\n"
      "\n"
      "The service:\n"
      "  - Starts automatically\n"
      "  - Is restarted whenever it stops\n"
      "  - Runs the 'orvane-sync serve --daemon' command\n"
      "\n"
      "macOS: installed as a user LaunchAgent; no special privileges are needed.\n"
      "Linux: a systemd service would need root privileges (not supported by this program).\n"
      "Windows: a Windows service would need administrator privileges (not supported by this program).";
  c.flags = {BoolFlag("start", 0, "Start the service immediately after installation"),
             StringFlag("user", 0, "", "User to run the service as (Linux only)")};
  return c;
}

Command serviceUninstallCmd() {
  Command c = Leaf("uninstall", "Remove the orvane-sync system service");
  c.long_text =
      "Remove the orvane-sync service from the system.\n\nThis will:\n  - Stop the service if running\n"
      "  - Remove the service configuration\n  - Disable automatic startup";
  return c;
}

Command serviceStatusCmd() { return Leaf("status", "Show the status of the orvane-sync service"); }
Command serviceStartCmd() { return Leaf("start", "Start the orvane-sync service"); }
Command serviceStopCmd() { return Leaf("stop", "Stop the orvane-sync service"); }
Command serviceRestartCmd() { return Leaf("restart", "Restart the orvane-sync service"); }

Command serviceLogsCmd() {
  Command c = Leaf("logs", "View orvane-sync service logs");
  c.long_text =
      "View the log of the orvane-sync service.\n"
      "\n"
      "By default the last 50 lines of the log file are shown. Use -f/--follow to\n"
      "stream new entries as they are written, and -n/--lines to set the number of lines.\n"
      "\n"
      "On macOS the log is read from ~/Library/Logs/orvane-sync/.\n"
      "\n"
      "Examples:\n"
      "  orvane-sync service logs            # Show the last 50 lines\n"
      "  orvane-sync service logs -n 100     # Show the last 100 lines\n"
      "  orvane-sync service logs -f         # Follow new entries\n"
      "  orvane-sync service logs -f -n 20   # Show the last 20 lines, then follow";
  c.flags = {BoolFlag("follow", 'f', "Follow log output (like tail -f)"),
             IntFlag("lines", 'n', 50, "Number of lines to show")};
  return c;
}

Command serviceCmd() {
  Command c;
  c.use = "service";
  c.short_text = "Install, manage, and control orvane-sync as a system service";
  c.long_text =
      "Install, manage, and control orvane-sync as a background service.\n"
      "\n"
      "On macOS the service is a per-user launchd LaunchAgent. Linux (systemd) and\n"
      "Windows (Windows Service) services are not supported by this program.\n"
      "\n"
      "Examples:\n"
      "  orvane-sync service install           # Install the service\n"
      "  orvane-sync service install --start   # Install and start the service\n"
      "  orvane-sync service uninstall         # Remove the service\n"
      "  orvane-sync service status            # Show whether the service runs\n"
      "  orvane-sync service start             # Start the service\n"
      "  orvane-sync service stop              # Stop the service\n"
      "  orvane-sync service restart           # Restart the service\n"
      "  orvane-sync service logs -f           # Follow the service log";
  c.subcommands = {serviceInstallCmd(), serviceUninstallCmd(), serviceStatusCmd(), serviceStartCmd(),
                   serviceStopCmd(),    serviceRestartCmd(),   serviceLogsCmd()};
  return c;
}

}  // namespace orvane::cli
