#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "cmd/orvane-sync/commands.h"
#include "pkg/base/version.h"
#include "pkg/daemon/daemon.h"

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
      "Daemon mode (--daemon) writes the log to\n"
      "~/Library/Logs/orvane-sync/daemon.log as well as to the terminal (standard\n"
      "output) and suits running as a background service under launchd.\n"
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

base::Status runServe(bool daemon_mode) {
  if (!daemon_mode) {
    fmt::print("orvane Sync Scheduler\n");
    fmt::print("====================\n");
    fmt::print("Version: {}\n", base::kVersion);
    fmt::print("Mode: interactive\n");
    fmt::print("\n");
    fmt::print("Loading configuration and starting scheduler...\n");
    fmt::print("Press Ctrl+C to stop...\n");
    fmt::print("\n");
    std::fflush(stdout);  // before the daemon's first log line
  }
  auto d = daemon::New(daemon::Config{daemon_mode, std::chrono::seconds(30)});
  if (!d) return base::Err(base::Wrapf(d.error(), "failed to create daemon"));
  auto st = (*d)->Run(base::Context::Background());
  if (!st) return st;
  if ((*d)->JobsOutlivedShutdown()) {
    // Job tasks that did not end in time still use the daemon and the
    // executor: end the process here instead of tearing those down under
    // them. Nothing else is pending but the logs.
    (*d)->logger().Sync();
    std::fflush(nullptr);
    ::_exit(0);
  }
  return {};
}

}  // namespace orvane::cli
