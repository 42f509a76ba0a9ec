/*
 * Defines the `info` command, which prints four sections in a fixed order: build constants with
 * the compiler, platform constants with a processor count, the executable, configuration, data,
 * log and service-file paths, and the service state. Path strings pass through base::Printable.
 * The run never fails, because a service query that errors becomes a status line.
 */
#include <unistd.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <fmt/format.h>

#include "cmd/orvane-sync/commands.h"
#include "pkg/base/text.h"
#include "pkg/base/version.h"
#include "pkg/platform/paths/paths.h"
#include "pkg/service/service.h"

namespace orvane::cli {

namespace {

// The compiler name and version are fixed when this file is compiled; clang is tested first
// because it also defines __GNUC__.
std::string Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

// The logical processors this process may run on.
int CpuCount() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process may use, e.g. 2 when pinned to CPUs
  // 0–1 of eight. If the call fails, or off Linux, the online count is used, and a count of zero
  // or less becomes 1.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
#endif
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace

// Paths are built under the home directory; when HomeDir yields nothing the prefix is empty and
// they come out relative, such as ".config/orvane-sync".
PlatformPaths getPlatformPaths() {
  auto home = platform::paths::HomeDir();
  std::string prefix = home ? *home + "/" : std::string();
  return PlatformPaths{prefix + ".config/orvane-sync", prefix + ".local/share/orvane-sync",
                       prefix + "Library/Logs/orvane-sync"};
}

base::Status runInfo() {
  fmt::print("orvane Sync Information\n======================\n\n");
  fmt::print("Build\n-----\n");
  fmt::print("  Version:    {}\n", base::kVersion);
  fmt::print("  Commit:     {}\n", base::kCommit);
  fmt::print("  Compiler:   {}\n\n", Toolchain());

  fmt::print("Platform\n--------\n");
  fmt::print("  OS:           {}\n", base::kBuildOS);
  fmt::print("  Architecture: {}\n", base::kBuildArch);
  fmt::print("  CPUs:         {}\n\n", CpuCount());

  fmt::print("Paths\n-----\n");
  // Shown only for a known non-empty path; if resolving it then fails, the line prints an empty
  // value.
  if (auto exe = platform::paths::ExecutablePath(); exe && !exe->empty()) {
    auto resolved = platform::paths::ResolvedExecutablePath();
    fmt::print("  Executable: {}\n", resolved ? base::Printable(*resolved) : std::string());
  }
  PlatformPaths p = getPlatformPaths();
  fmt::print("  Config:     {}\n", base::Printable(p.config));
  fmt::print("  Data:       {}\n", base::Printable(p.data));
  fmt::print("  Logs:       {}\n", base::Printable(p.logs));
  fmt::print("  Service:    {}\n\n", base::Printable(service::GetServiceFilePath()));

  fmt::print("Service\n-------\n");
  auto st = service::NewServiceManager()->Status();
  if (!st) {
    fmt::print("  Status: Unable to check ({})\n", base::Printable(st.error().message()));
  } else if (!st->Installed) {
    fmt::print("  Status: Not installed\n");
  } else if (st->Running) {
    fmt::print("  Status: Running");
    if (st->PID > 0) fmt::print(" (PID {})", st->PID);
    fmt::print("\n");
  } else {
    fmt::print("  Status: Stopped\n");
  }
  return {};
}

Command infoCmd() {
  Command c;
  c.use = "info";
  c.short_text = "Display build information, platform details, and configuration paths";
  c.long_text =
      "Display diagnostic information about orvane-sync including:\n  - Version and build information\n"
      "  - Platform and architecture\n  - Configuration file locations\n  - Data directory paths\n"
      "  - Service status";
  c.run = [](const Invocation&) { return runInfo(); };
  return c;
}

}  // namespace orvane::cli
