// The application-state summary the assistant gets before each question:
// what is configured, which jobs run or failed, what blocks the next step,
// what can be done on the screen in view and what to do next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/gui/assistant/assistant_context.h"

namespace orvane::gui {

struct AppIssue {
  std::string Type;    // "info", "warning" or "blocker"
  std::string Screen;  // the screen the issue belongs to, as its text
  std::string Message;
  std::string Fix;
  std::int64_t Priority = 0;  // carried, never used for ordering
};

struct AppState {
  std::int64_t SourceCount = 0;
  std::int64_t DestinationCount = 0;
  std::int64_t MigrationCount = 0;
  std::int64_t ScheduleCount = 0;
  std::int64_t ActiveJobs = 0;
  std::int64_t FailedJobs = 0;
  gui::Screen CurrentScreen = ScreenDashboard;
  std::vector<AppIssue> Issues;  // in detection order
  std::vector<std::string> AvailableActions;
  std::vector<std::string> Suggestions;
};

// The counts and screen of the snapshot, analysed.
AppState BuildAppState(const WindowSnapshot& w);

// Each appends to its list in the state.
void analyzeIssues(AppState& s);
void analyzeAvailableActions(AppState& s);
void analyzeSuggestions(AppState& s);

// The summary text; every line ends with a line feed.
std::string FormatForChat(const AppState& s);

}  // namespace orvane::gui
