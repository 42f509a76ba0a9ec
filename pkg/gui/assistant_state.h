// The application state summary given to the assistant.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/gui/screen.h"

namespace orvane::gui {

// One problem found in the application, with the screen it concerns, a suggested fix and a
// priority that defaults to 0.
struct AppIssue {
  std::string Type;
  std::string Screen;
  std::string Message;
  std::string Fix;
  std::int64_t Priority = 0;
};

// Every count defaults to zero and the screen to the dashboard, so a default-constructed AppState
// reads as an empty application on the dashboard.
struct AppState {
  std::int64_t SourceCount = 0;
  std::int64_t DestinationCount = 0;
  std::int64_t MigrationCount = 0;
  std::int64_t ScheduleCount = 0;
  std::int64_t ActiveJobs = 0;
  std::int64_t FailedJobs = 0;
  gui::Screen CurrentScreen = ScreenDashboard;
  std::vector<AppIssue> Issues;
  std::vector<std::string> AvailableActions;
  std::vector<std::string> Suggestions;
};

}  // namespace orvane::gui
