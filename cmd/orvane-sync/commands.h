// The program's commands: one builder per top-level command, each in its own
// cmd_<name>.cpp, and the handlers other parts of the program fill in.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/orvane-sync/command.h"
#include "pkg/base/error.h"

namespace orvane::cli {

// The root command with the fourteen commands in their order.
Command RootCmd();

Command guiCmd();
Command serveCmd();
Command migrateCmd();
Command syncCmd();
Command validateCmd();
Command statusCmd();
Command configCmd();
Command scheduleCmd();
Command migrationsCmd();
Command logsCmd();
Command upgradeCmd();
Command serviceCmd();
Command infoCmd();
Command ingestCmd();

Command serviceInstallCmd();
Command serviceUninstallCmd();
Command serviceStatusCmd();
Command serviceStartCmd();
Command serviceStopCmd();
Command serviceRestartCmd();
Command serviceLogsCmd();

base::Status runServe(bool daemon);
base::Status runUpgrade(bool check, const std::string& channel, bool skip_checksum);
base::Status runIngest(const Invocation& inv);
base::Status runInfo();

base::Status runServiceInstall(bool start, const std::string& user);
base::Status runServiceUninstall();
base::Status runServiceStatus();
base::Status runServiceStart();
base::Status runServiceStop();
base::Status runServiceRestart();
base::Status runServiceLogs(bool follow, std::int64_t lines);
// Shows the last lines of path with tail, following it on request.
base::Status runFileLogs(bool follow, std::int64_t lines, const std::string& path);

struct PlatformPaths {
  std::string config;
  std::string data;
  std::string logs;
};
// The folders under the home folder that `info` reports (relative when the
// home folder cannot be found).
PlatformPaths getPlatformPaths();

// Whether the executable's path, made absolute against the working directory
// at start, lies inside an application bundle.
bool isRunningFromAppBundle();
bool IsAppBundlePath(const std::string& path);

// Whether the window can be shown: on Linux a display (DISPLAY or
// WAYLAND_DISPLAY) or a chosen platform (QT_QPA_PLATFORM); macOS always.
base::Status CheckDisplay();

// The process entry: returns the exit status.
int Main(int argc, char** argv);

}  // namespace orvane::cli
