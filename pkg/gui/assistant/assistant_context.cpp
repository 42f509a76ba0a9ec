/*
 * Turns a WindowSnapshot copied on the UI thread into the two inputs the assistant gets. The
 * intelligence context carries per-screen metadata, an action and an entity kind. The chat UI
 * context carries the screen name and the formatted application-state summary from
 * assistant_state.cpp. Both read the screen through ScreenFromTabIndex, so an unset or
 * out-of-range tab is described as the Dashboard.
 */
#include "pkg/gui/assistant/assistant_context.h"

#include <algorithm>
#include <string>

#include "pkg/gui/assistant/assistant_state.h"

namespace orvane::gui {

// navigateToScreen compares these texts with the target of a "navigate" action to find the tab
// index, so renaming a case here changes which targets reach which tab. A value outside the enum
// gives "Unknown".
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

Screen ScreenFromTabIndex(int index) {
  // Index 0 is already the Dashboard, so only 1 up to kScreenCount - 1 are cast. A negative index
  // such as -1 (no selection), or kScreenCount and above, falls back to the Dashboard.
  if (index >= 1 && index < kScreenCount) return static_cast<Screen>(index);
  return ScreenDashboard;
}

std::int64_t WindowSnapshot::ActiveJobs() const {
  // A paused job counts as active here, so it appears under "Active Jobs" in the summary.
  return std::ranges::count_if(jobs, [](models::MigrationState st) {
    return st == models::MigrationState::InProgress || st == models::MigrationState::Paused;
  });
}

std::int64_t WindowSnapshot::FailedJobs() const {
  return std::ranges::count(jobs, models::MigrationState::Failed);
}

namespace {

// Copies every entry as a name/type map, not only chosen ones. The callers skip it for an empty
// list, so SelectedItems is then left untouched.
std::vector<intelligence::ValueMap> Selected(const std::vector<WindowSnapshot::Entry>& entries) {
  std::vector<intelligence::ValueMap> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back({{"name", e.name}, {"type", e.kind}});
  return out;
}

}  // namespace

intelligence::IntelligenceContext BuildIntelligenceContext(const WindowSnapshot& w) {
  // Passing the stored screen back through ScreenFromTabIndex clamps any value outside the tab
  // range to the Dashboard, so one of the switch's cases always runs.
  const Screen screen = ScreenFromTabIndex(static_cast<int>(w.screen));
  intelligence::ScreenContext sc;
  sc.PageType = String(screen);
  sc.CurrentPage = sc.PageType;
  auto& md = sc.Metadata;
  intelligence::IntelligenceContext ic;
  switch (screen) {
    case ScreenDashboard:
      // These are the counter texts as last shown on the dashboard, not recounted from the job
      // states. They can therefore differ from ActiveJobs() and FailedJobs().
      md["total_jobs"] = w.total_jobs;
      md["active_jobs"] = w.active_jobs;
      md["completed_jobs"] = w.completed_jobs;
      md["failed_jobs"] = w.failed_jobs;
      ic.Action = "migration_help";
      break;
    case ScreenSources:
      md["source_count"] = std::to_string(w.sources.size());
      if (!w.sources.empty()) sc.SelectedItems = Selected(w.sources);
      ic.Action = "source_config";
      ic.EntityType = "source";
      break;
    case ScreenDestinations:
      md["destination_count"] = std::to_string(w.destinations.size());
      if (!w.destinations.empty()) sc.SelectedItems = Selected(w.destinations);
      ic.Action = "destination_config";
      ic.EntityType = "destination";
      break;
    case ScreenMigrations:
      md["migration_count"] = std::to_string(w.jobs.size());
      md["active_migrations"] = std::to_string(w.ActiveJobs());
      md["source_count"] = std::to_string(w.sources.size());
      md["destination_count"] = std::to_string(w.destinations.size());
      // Only one blocker is recorded. With neither sources nor destinations it reads "no_sources".
      if (w.sources.empty()) {
        md["blocker"] = "no_sources";
      } else if (w.destinations.empty()) {
        md["blocker"] = "no_destinations";
      }
      ic.Action = "migration_help";
      ic.EntityType = "migration";
      break;
    case ScreenSchedule:
      md["schedule_count"] = std::to_string(w.schedules);
      md["enabled_schedules"] = std::to_string(w.enabled_schedules);
      ic.Action = "schedule_help";
      ic.EntityType = "schedule";
      break;
    case ScreenLogs:
      md["purpose"] = "viewing logs";
      ic.Action = "migration_help";
      break;
    case ScreenSettings:
      md["purpose"] = "configuring settings";
      ic.Action = "migration_help";
      break;
  }
  ic.Screen = std::move(sc);
  return ic;
}

chat::UIContext BuildUIContext(const WindowSnapshot& w) {
  chat::UIContext ui;
  ui.CurrentScreen = String(ScreenFromTabIndex(static_cast<int>(w.screen)));
  // The summary is rebuilt from the snapshot on each call, through BuildAppState and then
  // FormatForChat.
  ui.AppStateInfo = FormatForChat(BuildAppState(w));
  return ui;
}

}  // namespace orvane::gui
