/*
 * Builds a ProfilingManager from the environment: profiling is on only when ORVANE_PROFILE is
 * exactly "1", and output goes to ORVANE_PROFILE_DIR.
 */
#include "pkg/gui/profiling.h"

#include <cstdlib>

namespace orvane::gui {

struct ProfilingManager::Trace {};

ProfilingManager::ProfilingManager(bool enabled, std::string outputDir)
    : enabled_(enabled), outputDir_(std::move(outputDir)) {}

ProfilingManager::~ProfilingManager() = default;

std::unique_ptr<ProfilingManager> NewProfilingManager() {
  const char* on = std::getenv("ORVANE_PROFILE");
  const char* dir = std::getenv("ORVANE_PROFILE_DIR");
  // Values such as "true" or "01" leave profiling off; an unset or empty directory falls back to
  // ".".
  return std::make_unique<ProfilingManager>(on && std::string_view(on) == "1", dir && *dir ? dir : ".");
}

base::Status ProfilingManager::Start() { return {}; }

base::Status ProfilingManager::Stop() { return {}; }

std::string ProfileTimestamp() { return {}; }

}  // namespace orvane::gui
