// Installing and controlling the scheduler daemon as a per-user launchd agent.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace orvane::service {

// The settings of one agent installation.
struct ServiceConfig {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string ExecutablePath;  // absolute, links resolved
  std::vector<std::string> Arguments;
  std::string WorkingDirectory;  // the folder holding the executable
  std::string Username;          // shown by `service install`; the agent does not use it
  bool AutoStart = false;
};

struct ServiceStatus {
  bool Installed = false;
  bool Running = false;
  int PID = 0;
  std::string StartTime;  // launchd does not tell it
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual base::Status Install(const ServiceConfig& cfg) = 0;
  virtual base::Status Uninstall() = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
  // Never fails: a launchctl failure reads as installed and stopped.
  virtual base::Result<ServiceStatus> Status() = 0;
};

inline constexpr std::string_view kLabel = "team.orvane.sync";

// The settings for the running executable.
base::Result<ServiceConfig> DefaultConfig();

// "~/Library/LaunchAgents/team.orvane.sync.plist" (relative when the home
// folder cannot be found).
std::string GetServiceFilePath();

// The agent's log folder, "~/Library/Logs/orvane-sync".
std::string AgentLogDir();

std::unique_ptr<ServiceManager> NewServiceManager();

// The launchctl program the manager runs.
std::string LaunchctlPath();
// Whether this machine has launchd to run the agent: its launchctl program
// is there to be run. Elsewhere the agent cannot be installed.
bool HasLaunchd();

// Whether the process runs as root.
bool IsAdmin();

// The launchd agent manager: the definition's path, the label, the folder of
// the agent's logs and the launchctl program.
class MacOSServiceManager final : public ServiceManager {
 public:
  MacOSServiceManager(std::string plist_path, std::string label, std::string log_dir, std::string launchctl);

  base::Status Install(const ServiceConfig& cfg) override;
  base::Status Uninstall() override;
  base::Status Start() override;
  base::Status Stop() override;
  base::Result<ServiceStatus> Status() override;

  const std::string& plistPath() const { return plist_path_; }
  const std::string& label() const { return label_; }

 private:
  std::string plist_path_;
  std::string label_;
  std::string log_dir_;
  std::string launchctl_;
};

std::unique_ptr<MacOSServiceManager> newMacOSServiceManager();

// The agent definition as an XML property list.
std::string RenderPlist(std::string_view label, const ServiceConfig& cfg, std::string_view log_dir);
// Why a text cannot stand in the agent definition (a byte that is not UTF-8,
// a control byte XML has no form for), naming the byte; empty when it can.
std::string PlistTextProblem(std::string_view s);

// The process number in the output of `launchctl list <label>`: the last
// "PID" = N; line with N above 0, else 0.
int PidFromLabelListing(std::string_view output);
// The process number of label in the output of `launchctl list` (columns
// PID, status, label): taken from the first line whose label field is label;
// 0 when that line's PID is "-" or no line names it.
int PidFromFullListing(std::string_view output, std::string_view label);

}  // namespace orvane::service
