// Placeholder until the screen context is built: the Dashboard always.
#include <QTabWidget>

#include "pkg/chat/provider.h"
#include "pkg/gui/gui.h"
#include "pkg/intelligence/context.h"

namespace orvane::gui {

// Gives the title of each listed screen; a value outside the cases leaves the switch and reads as
// "Unknown".
std::string String(Screen s) {
  switch (s) {
    case ScreenDashboard: return "Dashboard";
    case ScreenSources: return "Sources";
    case ScreenDestinations: return "Destinations";
    case ScreenMigrations: return "Migrations";
    case ScreenSchedule: return "Schedule";
    case ScreenLogs: return "Logs";
    case ScreenSettings: return "Settings";
  }
  return "Unknown";
}

Screen GUI::GetCurrentScreen() { return ScreenDashboard; }

// Both contexts are default-constructed, so they carry nothing from the window's state.
chat::UIContext GUI::GetUIContext() { return chat::UIContext{}; }

intelligence::IntelligenceContext GUI::GetIntelligenceContext() { return intelligence::IntelligenceContext{}; }

// A null binding reads as "0", so a counter that is not bound yet shows zero instead of being
// dereferenced.
std::string GUI::getStatValue(const std::shared_ptr<StringBinding>& counter) {
  return counter ? counter->Get() : "0";
}

}  // namespace orvane::gui
