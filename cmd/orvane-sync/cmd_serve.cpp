#include "cmd/orvane-sync/commands.h"

namespace orvane::cli {

Command serveCmd() {
  Command c;
  c.use = "serve";
  c.short_text = "Start background scheduler for running scheduled migrations";
  c.long_text =
      "Start the scheduler daemon, which runs the scheduled migrations of the\n"
      "configuration file on their cron expressions.\n"
      "\n"
      "The daemon loads its configuration from ~/.config/orvane-sync/config.json,\n"
      "the same file the desktop application uses, and runs every enabled schedule.\n"
      "\n"
      "Daemon mode (--daemon) writes the log to a file instead of the terminal and\n"
      "suits running as a background service under launchd.\n"
      "\n"
      "Examples:\n"
      "  # Run interactively\n"
      "  orvane-sync serve\n"
      "\n"
      "  # Run as a daemon (for the service)\n"
      "  orvane-sync serve --daemon";
  c.flags = {BoolFlag("daemon", 'd', "Run as background daemon (logs to file)")};
  c.run = [](const Invocation& inv) { return runServe(inv.Bool("daemon")); };
  return c;
}

base::Status runServe(bool /*daemon*/) {
  return base::Err("the scheduler daemon is not part of this build yet");
}

}  // namespace orvane::cli
