/*
 * Derives the assistant's application-state summary from a WindowSnapshot. Counts are copied
 * straight from the snapshot; three analysers then append issues, actions for the screen in view,
 * and next-step suggestions. FormatForChat renders the result as text. The analysers only append,
 * so calling one twice on the same state duplicates entries. They read CurrentScreen and the
 * counts, which BuildAppState sets first.
 */
#include "pkg/gui/assistant/assistant_state.h"

#include <fmt/format.h>

namespace orvane::gui {

AppState BuildAppState(const WindowSnapshot& w) {
  AppState s;
  s.SourceCount = static_cast<std::int64_t>(w.sources.size());
  s.DestinationCount = static_cast<std::int64_t>(w.destinations.size());
  s.MigrationCount = static_cast<std::int64_t>(w.jobs.size());
  s.ScheduleCount = w.schedules;
  s.ActiveJobs = w.ActiveJobs();
  s.FailedJobs = w.FailedJobs();
  // Clamps any screen value outside the tab range to the Dashboard, so analyzeAvailableActions
  // always finds a case.
  s.CurrentScreen = ScreenFromTabIndex(static_cast<int>(w.screen));
  analyzeIssues(s);
  analyzeAvailableActions(s);
  analyzeSuggestions(s);
  return s;
}

void analyzeIssues(AppState& s) {
  const auto S = s.SourceCount, D = s.DestinationCount, M = s.MigrationCount, Sch = s.ScheduleCount,
             F = s.FailedJobs;
  // The priority is stored with each issue but nothing here sorts by it; issues stay in the order
  // the checks run.
  auto add = [&](std::string type, std::string screen, std::string message, std::string fix, std::int64_t prio) {
    s.Issues.push_back({std::move(type), std::move(screen), std::move(message), std::move(fix), prio});
  };
  // The checks overlap. With nothing configured (S = D = M = 0) four issues arise: the Sources and
  // Destinations infos, the Migrations blocker and the Schedule blocker.
  if (S == 0) {
    add("info", "Sources", "No data sources configured yet",
        "Click 'Add Source' to connect a database (PostgreSQL, MySQL, SQLite) or storage (S3)", 50);
  }
  if (D == 0) {
    add("info", "Destinations", "No destinations configured yet",
        "Click 'Add Destination' to set up where data will be migrated to", 50);
  }
  if (S == 0 || D == 0) {
    // For example, S = 0 and D = 2 gives "Need to configure sources first (Sources: 0,
    // Destinations: 2)".
    std::string missing = S == 0 && D == 0 ? "sources and destinations" : S == 0 ? "sources" : "destinations";
    add("blocker", "Migrations", "Cannot create migrations yet",
        fmt::format("Need to configure {} first (Sources: {}, Destinations: {})", missing, S, D), 80);
  }
  if (M == 0 && S > 0 && D > 0) {
    add("info", "Migrations", "No migrations created yet",
        "Go to Migrations tab and click 'New Migration' to create one", 70);
  }
  // This fires whenever there are no migrations, whatever the source and destination counts.
  if (M == 0) {
    add("blocker", "Schedule", "Cannot create schedules without migrations",
        "Create a migration first, then you can schedule it to run automatically", 60);
  }
  if (F > 0) {
    add("warning", "Dashboard", fmt::format("{} failed job(s) need attention", F),
        "Check the Logs tab for error details, then retry or fix the configuration", 95);
  }
  if (Sch == 0 && M > 0) {
    add("info", "Schedule", "No automated schedules configured",
        "Set up a schedule to run migrations automatically on a recurring basis", 30);
  }
}

void analyzeAvailableActions(AppState& s) {
  auto& a = s.AvailableActions;
  // Each screen adds a fixed list, extended only when the counts make the extra entries
  // meaningful.
  switch (s.CurrentScreen) {
    case ScreenDashboard:
      a.insert(a.end(), {"View migration statistics", "Click 'New Migration' to start a data transfer",
                         "Click 'Refresh' to update stats"});
      break;
    case ScreenSources:
      a.emplace_back("Click 'Add Source' to connect a new database or storage");
      if (s.SourceCount >= 1) {
        a.insert(a.end(), {"Click on a source to edit or test connection", "Delete sources you no longer need"});
      }
      break;
    case ScreenDestinations:
      a.emplace_back("Click 'Add Destination' to set up a new target");
      if (s.DestinationCount >= 1) {
        a.insert(a.end(),
                 {"Click on a destination to edit or test connection", "Delete destinations you no longer need"});
      }
      break;
    case ScreenMigrations:
      // Creating a migration is offered only when both sides exist, matching the Migrations
      // blocker in analyzeIssues.
      if (s.SourceCount > 0 && s.DestinationCount > 0) a.emplace_back("Click 'New Migration' to create a data transfer job");
      if (s.MigrationCount >= 1) {
        a.insert(a.end(), {"Click on a migration to view details or run it", "Monitor active migrations in real-time"});
      }
      break;
    case ScreenSchedule:
      if (s.MigrationCount > 0) {
        a.insert(a.end(), {"Click 'Add Schedule' to automate a migration", "Use cron expressions for flexible timing"});
      }
      if (s.ScheduleCount >= 1) a.insert(a.end(), {"Enable/disable schedules", "Edit schedule timing"});
      break;
    case ScreenLogs:
      a.insert(a.end(), {"View recent activity logs", "Filter logs by type or date", "Search for specific errors"});
      break;
    case ScreenSettings:
      a.insert(a.end(),
               {"Configure application preferences", "Set up notifications", "Manage API keys and connections"});
      break;
  }
}

void analyzeSuggestions(AppState& s) {
  const auto S = s.SourceCount, D = s.DestinationCount, M = s.MigrationCount;
  auto& out = s.Suggestions;
  // Each setup stage returns early, so later hints are held back. For example, S = D = 0 with 3
  // failed jobs gives only the two starting hints. With S = 0 and D > 0 none of the three stages
  // match, and control falls through to the schedule and failed-job checks.
  if (S == 0 && D == 0) {
    out.insert(out.end(),
               {"Start by adding a data source (Sources tab)", "Supported sources: PostgreSQL, MySQL, SQLite, S3"});
    return;
  }
  if (S > 0 && D == 0) {
    out.emplace_back("Next: Add a destination for your data (Destinations tab)");
    return;
  }
  if (S > 0 && D > 0 && M == 0) {
    out.emplace_back("Ready to create your first migration! Go to Migrations tab");
    return;
  }
  if (M > 0 && s.ScheduleCount == 0) out.emplace_back("Consider scheduling migrations for automatic execution");
  if (s.FailedJobs >= 1) out.emplace_back("Review failed jobs in the Logs tab");
}

std::string FormatForChat(const AppState& s) {
  // Issues are compared against this screen text to decide which are shown.
  const std::string screen = String(s.CurrentScreen);
  std::string out = fmt::format("Current Screen: {}\n", screen);
  out += fmt::format("App State: {} sources, {} destinations, {} migrations, {} schedules\n", s.SourceCount,
                     s.DestinationCount, s.MigrationCount, s.ScheduleCount);
  if (s.ActiveJobs >= 1) out += fmt::format("Active Jobs: {} running\n", s.ActiveJobs);
  if (s.FailedJobs > 0) out += fmt::format("Failed Jobs: {} need attention\n", s.FailedJobs);
  bool header = false;
  for (const auto& issue : s.Issues) {
    // Shown are the issues of the current screen plus every warning, whatever its screen. For
    // example, on Sources with no sources and 2 failed jobs, the Sources info is listed, then the
    // Dashboard warning, in detection order.
    if (issue.Screen != screen && issue.Type != "warning") continue;
    // The heading is written once, and only when at least one issue qualifies.
    if (!header) {
      out += "\nCurrent Issues:\n";
      header = true;
    }
    out += fmt::format("- [{}] {}\n  Fix: {}\n", issue.Type, issue.Message, issue.Fix);
  }
  // An empty list leaves out its heading altogether.
  if (!s.AvailableActions.empty()) {
    out += "\nAvailable Actions:\n";
    for (const auto& a : s.AvailableActions) out += fmt::format("- {}\n", a);
  }
  if (!s.Suggestions.empty()) {
    out += "\nSuggested Next Steps:\n";
    for (const auto& a : s.Suggestions) out += fmt::format("- {}\n", a);
  }
  return out;
}

}  // namespace orvane::gui
