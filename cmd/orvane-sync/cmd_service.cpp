/*
 * Implements the "service" command group: six subcommands that install, remove, query, start, stop
 * and restart a launchd agent, and one that shows the daemon log through tail. Each control
 * command first checks for launchd, creates a service manager, reads its status once, and then
 * uses the Installed and Running flags to act, print a notice, or fail. Manager errors are wrapped
 * with context and returned as base::Status. The log command checks and opens the file before
 * running tail in the foreground, while a watcher thread turns a termination signal into
 * cancellation. The Command builders at the end bind the flag values to these functions.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <optional>
#include <thread>

#include "cmd/orvane-sync/commands.h"
#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/base/text.h"
#include "pkg/base/version.h"
#include "pkg/config/config.h"
#include "pkg/platform/paths/files.h"
#include "pkg/platform/process/process.h"
#include "pkg/platform/signals/signals.h"
#include "pkg/service/service.h"

namespace orvane::cli {

namespace {

void PrintPlatform() { fmt::print("Platform: {}/{}\n", base::kBuildOS, base::kBuildArch); }

// Reads the status once and prefixes any error with `what`, so the message shows which step
// failed; a success passes through unchanged.
base::Result<service::ServiceStatus> ReadStatus(service::ServiceManager& mgr, std::string_view what) {
  auto st = mgr.Status();
  if (!st) return base::Err(base::Wrapf(st.error(), "{}", what));
  return st;
}

// Used by start and restart when nothing is installed; stop returns a shorter message instead.
constexpr const char* kNotInstalledHint = "service is not installed - run 'orvane-sync service install' first";

// The agent is a launchd agent: elsewhere there is nothing to install or
// control, and the way to keep the scheduler running is the system's own.
base::Status NeedLaunchd() {
  // An empty Status means success; each of the six control commands calls this before creating a
  // manager, so nothing is touched on systems without launchctl.
  if (service::HasLaunchd()) return {};
  return base::Err(base::Errorf(
      "the service commands need macOS: they manage a launchd agent, and this system has no launchd ({} not found); "
      "run 'orvane-sync serve --daemon' under the system's own service manager instead (a systemd user unit, for "
      "example)",
      base::Printable(service::LaunchctlPath())));
}

}  // namespace

// Installing over an existing agent is refused with an error rather than treated as a no-op, so a
// script sees a failure; the user has to uninstall first.
base::Status runServiceInstall(bool start, const std::string& user) {
  if (auto st = NeedLaunchd(); !st) return st;
  fmt::print("orvane Sync Service Installation\n================================\n");
  PrintPlatform();
  fmt::print("\n");
  auto mgr = service::NewServiceManager();
  auto status = ReadStatus(*mgr, "failed to check service status");
  if (!status) return base::Err(status.error());
  if (status->Installed) {
    fmt::print("Warning: Service is already installed.\nUse 'orvane-sync service uninstall' first to reinstall.\n");
    return base::Err("service already installed");
  }
  auto cfg = service::DefaultConfig();
  if (!cfg) return base::Err(base::Wrapf(cfg.error(), "failed to get default configuration"));
  // An empty `user`, the flag's default, keeps whatever user DefaultConfig chose.
  if (!user.empty()) cfg->Username = user;

  fmt::print("Installing service...\n");
  fmt::print("  Name: {}\n", cfg->Name);
  fmt::print("  Executable: {}\n", base::Printable(cfg->ExecutablePath));
  fmt::print("  Arguments: [{}]\n", base::Join(cfg->Arguments, " "));
  fmt::print("  Auto-start: {}\n", cfg->AutoStart);
  if (!cfg->Username.empty()) fmt::print("  Run as user: {}\n", base::Printable(cfg->Username));
  fmt::print("\n");

  if (auto st = mgr->Install(*cfg); !st) return base::Err(base::Wrapf(st.error(), "failed to install service"));
  fmt::print("Service installed successfully!\n");
  fmt::print("\nLaunchAgent plist: {}\n", base::Printable(service::GetServiceFilePath()));
  fmt::print("Logs: ~/Library/Logs/orvane-sync/\n");

  if (start) {
    fmt::print("\nStarting service...\n");
    // Install has already succeeded at this point, so a start failure leaves the agent installed,
    // and the wrapped message says so.
    if (auto st = mgr->Start(); !st) return base::Err(base::Wrapf(st.error(), "service installed but failed to start"));
    fmt::print("Service started successfully!\n");
  } else {
    fmt::print("\nTo start the service, run: orvane-sync service start\n");
  }
  return {};
}

// Removing a service that is not installed counts as success, so running uninstall twice does not
// fail.
base::Status runServiceUninstall() {
  if (auto st = NeedLaunchd(); !st) return st;
  fmt::print("orvane Sync Service Uninstallation\n==================================\n\n");
  auto mgr = service::NewServiceManager();
  auto status = ReadStatus(*mgr, "failed to check service status");
  if (!status) return base::Err(status.error());
  if (!status->Installed) {
    fmt::print("Service is not installed.\n");
    return {};
  }
  fmt::print("Removing service...\n");
  if (auto st = mgr->Uninstall(); !st) return base::Err(base::Wrapf(st.error(), "failed to uninstall service"));
  fmt::print("Service uninstalled successfully!\n");
  return {};
}

base::Status runServiceStatus() {
  if (auto st = NeedLaunchd(); !st) return st;
  fmt::print("orvane Sync Service Status\n=========================\n\n");
  auto mgr = service::NewServiceManager();
  auto status = ReadStatus(*mgr, "failed to get service status");
  if (!status) return base::Err(status.error());
  // The platform line is printed before the installed check, so it appears in both outcomes.
  PrintPlatform();
  if (!status->Installed) {
    fmt::print("Status: Not installed\n\nTo install, run: orvane-sync service install\n");
    return {};
  }
  fmt::print("Status: Installed\n");
  if (status->Running) {
    fmt::print("State: Running\n");
    // The PID is printed only when it is positive; a running status with PID 0 shows just the
    // state.
    if (status->PID > 0) fmt::print("PID: {}\n", status->PID);
  } else {
    fmt::print("State: Stopped\n");
  }
  fmt::print("\nService config: {}\n", base::Printable(service::GetServiceFilePath()));
  fmt::print("\nLogs\n----\n");
  // If the logs directory cannot be resolved, the "Logs" heading still prints with nothing under
  // it and the command still succeeds; the lookup error is dropped.
  if (auto dir = config::GetLogsDir()) {
    std::string log = *dir + "/daemon.log";
    fmt::print("Log file: {}\n\nView logs:\n  tail -f {}\n", base::Printable(log), base::Printable(log));
  }
  return {};
}

// An uninstalled service is an error carrying the install hint, while an already running one is a
// success with a notice.
base::Status runServiceStart() {
  if (auto st = NeedLaunchd(); !st) return st;
  auto mgr = service::NewServiceManager();
  auto status = ReadStatus(*mgr, "failed to check service status");
  if (!status) return base::Err(status.error());
  if (!status->Installed) return base::Err(kNotInstalledHint);
  if (status->Running) {
    fmt::print("Service is already running.\n");
    return {};
  }
  fmt::print("Starting service...\n");
  if (auto st = mgr->Start(); !st) return base::Err(base::Wrapf(st.error(), "failed to start service"));
  fmt::print("Service started successfully!\n");
  return {};
}

// This mirrors start: stopping a stopped service succeeds and only prints a notice.
base::Status runServiceStop() {
  if (auto st = NeedLaunchd(); !st) return st;
  auto mgr = service::NewServiceManager();
  auto status = ReadStatus(*mgr, "failed to check service status");
  if (!status) return base::Err(status.error());
  if (!status->Installed) return base::Err("service is not installed");
  if (!status->Running) {
    fmt::print("Service is already stopped.\n");
    return {};
  }
  fmt::print("Stopping service...\n");
  if (auto st = mgr->Stop(); !st) return base::Err(base::Wrapf(st.error(), "failed to stop service"));
  fmt::print("Service stopped successfully!\n");
  return {};
}

// Stop runs only if the service is running, and Start always follows, so restarting a stopped
// service simply starts it; if Stop fails, Start is not attempted.
base::Status runServiceRestart() {
  if (auto st = NeedLaunchd(); !st) return st;
  auto mgr = service::NewServiceManager();
  auto status = ReadStatus(*mgr, "failed to check service status");
  if (!status) return base::Err(status.error());
  if (!status->Installed) return base::Err(kNotInstalledHint);
  if (status->Running) {
    fmt::print("Stopping service...\n");
    if (auto st = mgr->Stop(); !st) return base::Err(base::Wrapf(st.error(), "failed to stop service"));
  }
  fmt::print("Starting service...\n");
  if (auto st = mgr->Start(); !st) return base::Err(base::Wrapf(st.error(), "failed to start service"));
  fmt::print("Service restarted successfully!\n");
  return {};
}

base::Status runFileLogs(bool follow, std::int64_t lines, const std::string& path) {
  struct stat st{};
  // Any lstat failure, not only a missing file, is reported as "not found" and returns success.
  // The hint shown depends on whether launchd is present.
  if (::lstat(path.c_str(), &st) != 0) {
    fmt::print("Log file not found: {}\n", base::Printable(path));
    if (service::HasLaunchd()) {
      fmt::print("\nThe service may not have run yet.\nTry starting the service first: orvane-sync service start\n");
    } else {
      fmt::print("\nThe daemon writes it when it runs as 'orvane-sync serve --daemon'.\n");
    }
    return {};
  }
  // The log is read as the daemon writes it: a link planted there is not
  // followed and a pipe is never waited on.
  auto opened = platform::paths::OpenRegularFile(path, O_RDONLY);
  if (!opened) return base::Err(base::Wrapf(opened.error(), "failed to read the log file"));
  ::close(*opened);
  fmt::print("Log file: {}\n\n", base::Printable(path));
  platform::process::Spec tail;
  tail.path = platform::process::ToolPath("/usr/bin/tail", "ORVANE_TEST_TAIL");
  // `lines` is never negative when it comes from runServiceLogs. For example, the defaults give
  // "-n 50 <path>", and with follow on they give "-n 50 -f <path>". The path is always pushed
  // last, after the options.
  tail.args = {"-n", std::to_string(lines)};
  if (follow) {
    fmt::print("Press Ctrl+C to stop following logs...\n\n");
    tail.args.push_back("-f");
  }
  tail.args.push_back(path);
  // Tail's stdin is null, so it never reads the terminal, and its output goes straight to ours
  // without passing through this process.
  tail.stdin_mode = platform::process::Input::kNull;
  tail.stdout_mode = platform::process::Output::kInherit;
  tail.stderr_mode = platform::process::Output::kInherit;

  // Whatever signal ends the command (Ctrl+C reaches tail too, a hang-up or
  // TERM sent to us alone does not), tail ends with it: the signal stops the
  // wait, which kills the child and reaps it, and then the command ends by
  // that same signal, as it would have without the wait.
  namespace sig = platform::signals;
  // Capacity 1 is enough because the watcher takes a single signal and then cancels; later signals
  // do not change the outcome.
  base::Channel<sig::Signal> signals(1);
  auto subscription =
      sig::Notify(signals, {sig::Signal::Hangup, sig::Signal::Interrupt, sig::Signal::Terminate, sig::Signal::Quit});
  if (!subscription) return base::Err(base::Wrapf(subscription.error(), "failed to watch for signals"));
  // One context ties both waits together: cancelling it ends Run when a signal arrives, and it
  // also wakes the watcher when tail exits on its own.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<sig::Signal> ended_by;
  // The context and cancel function are captured by value so the thread holds its own copies.
  // `ended_by` is captured by reference and is read only after the join below.
  std::jthread watcher([&signals, &ended_by, ctx = ctx, cancel = cancel] {
    auto got = signals.Recv(ctx);
    if (!got || !*got) return;  // tail ended first
    ended_by = **got;
    cancel();
  });
  // Run blocks until tail exits or the context is cancelled.
  auto result = platform::process::Run(ctx, tail);
  // This cancel releases the watcher when tail ended by itself; joining before `ended_by` is read
  // means the thread's write has finished.
  cancel();
  watcher.join();
  // The subscription is dropped and the handler reset to default before raising, so the signal is
  // not captured again. The fflush pushes buffered output out before the process ends.
  subscription->reset();
  if (ended_by) {
    std::fflush(nullptr);
    const int number = sig::Number(*ended_by);
    std::signal(number, SIG_DFL);
    std::raise(number);
  }
  // This line is reached only when no watched signal ended the wait, because all four signals
  // terminate by default once raised.
  return result.status;
}

base::Status runServiceLogs(bool follow, std::int64_t lines) {
  // Zero is allowed; tail then prints no old lines, and with -f it shows only new entries.
  if (lines < 0) return base::Err(base::Errorf("invalid line count {} (0 or more)", lines));
  auto dir = config::GetLogsDir();
  if (!dir) return base::Err(base::Wrapf(dir.error(), "failed to get logs directory"));
  // This is the same daemon.log path that the status command prints.
  return runFileLogs(follow, lines, *dir + "/daemon.log");
}

Command serviceInstallCmd() {
  Command c = Leaf("install", "Install orvane-sync as a system service",
                   [](const Invocation& inv) { return runServiceInstall(inv.Bool("start"), inv.String("user")); });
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
  // Without --start, install only prints how to start the service afterwards.
  c.flags = {BoolFlag("start", 0, "Start the service immediately after installation"),
             StringFlag("user", 0, "", "User to run the service as (Linux only)")};
  return c;
}

Command serviceUninstallCmd() {
  // The uninstall action ignores the invocation; it takes no flags.
  Command c = Leaf("uninstall", "Remove the orvane-sync system service", [](const Invocation&) { return runServiceUninstall(); });
  c.long_text =
      "Remove the orvane-sync service from the system.\n\nThis will:\n  - Stop the service if running\n"
      "  - Remove the service configuration\n  - Disable automatic startup";
  return c;
}

Command serviceStatusCmd() {
  // Status, start, stop and restart take no flags, so each leaf only forwards to its run function.
  return Leaf("status", "Show the status of the orvane-sync service", [](const Invocation&) { return runServiceStatus(); });
}

Command serviceStartCmd() {
  return Leaf("start", "Start the orvane-sync service", [](const Invocation&) { return runServiceStart(); });
}

Command serviceStopCmd() {
  return Leaf("stop", "Stop the orvane-sync service", [](const Invocation&) { return runServiceStop(); });
}

Command serviceRestartCmd() {
  return Leaf("restart", "Restart the orvane-sync service", [](const Invocation&) { return runServiceRestart(); });
}

Command serviceLogsCmd() {
  Command c = Leaf("logs", "View orvane-sync service logs",
                   [](const Invocation& inv) { return runServiceLogs(inv.Bool("follow"), inv.Int("lines")); });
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

// No action is set on this command; it only groups the seven leaves, in the order listed in
// subcommands.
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
