// The window's seven tabs, by their position in the tab set.
#pragma once

#include <string>

namespace orvane::gui {

enum Screen : int {
  ScreenDashboard = 0,
  ScreenSources = 1,
  ScreenDestinations = 2,
  ScreenMigrations = 3,
  ScreenSchedule = 4,
  ScreenLogs = 5,
  ScreenSettings = 6,
};

inline constexpr int kScreenCount = 7;

// "Dashboard", "Sources", ...; "Unknown" for any other value.
std::string String(Screen s);

}  // namespace orvane::gui
