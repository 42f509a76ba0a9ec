// Development profiling of the desktop process, switched on by
// ORVANE_PROFILE=1: a CPU profile (gperftools) and an execution trace (a
// per-thread CPU timeline in the trace-event JSON format) over the whole run,
// then, when the main window closes, a heap profile (the allocator's
// statistics) and the stacks of all threads. Files go to ORVANE_PROFILE_DIR
// (default "."), which is not created.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "pkg/base/error.h"

namespace orvane::gui {

class ProfilingManager {
 public:
  ProfilingManager(bool enabled, std::string outputDir);
  ~ProfilingManager();
  ProfilingManager(const ProfilingManager&) = delete;
  ProfilingManager& operator=(const ProfilingManager&) = delete;

  // Both do nothing and succeed when profiling is off.
  base::Status Start();
  base::Status Stop();

  bool enabled() const { return enabled_; }
  const std::string& outputDir() const { return outputDir_; }
  // The files of the current run (empty when none is open).
  const std::string& cpuPath() const { return cpuPath_; }
  const std::string& tracePath() const { return tracePath_; }

 private:
  struct Trace;
  bool cpuFile_ = false;  // the CPU profiler writes its file by name
  std::unique_ptr<Trace> traceFile_;
  bool enabled_;
  std::string outputDir_;
  std::string cpuPath_, tracePath_;
};

// Reads ORVANE_PROFILE and ORVANE_PROFILE_DIR.
std::unique_ptr<ProfilingManager> NewProfilingManager();

// The local time as "YYYYMMDD-HHMMSS".
std::string ProfileTimestamp();

}  // namespace orvane::gui
