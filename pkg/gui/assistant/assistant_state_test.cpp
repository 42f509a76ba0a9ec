/*
 * Tests the assistant's context builders on window snapshots made by the With helper.
 * BuildIntelligenceContext turns a snapshot into an action, an entity type and screen metadata.
 * BuildAppState turns the same snapshot into counts, issues, suggestions and actions, and
 * FormatForChat renders that state as chat text. BuildUIContext carries that text together with
 * the screen name. Most expectations are whole strings or exact maps, so any wording or key change
 * in the builders shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/gui/assistant/assistant_context.h"
#include "pkg/gui/assistant/assistant_state.h"

namespace orvane::gui {
namespace {

using models::MigrationState;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Source i gets type FileSystem when i is even and MySQL when odd, so two sources give
// src0/FileSystem and src1/MySQL. Every destination is S3. Jobs, schedules and enabled schedules
// are taken as given, with no check against each other.
WindowSnapshot With(Screen screen, int sources, int destinations, std::vector<MigrationState> jobs = {},
                    int schedules = 0, int enabled = 0) {
  WindowSnapshot w;
  w.screen = screen;
  for (int i = 0; i < sources; ++i) w.sources.push_back({"src" + std::to_string(i), i % 2 ? "MySQL" : "FileSystem"});
  for (int i = 0; i < destinations; ++i) w.destinations.push_back({"dst" + std::to_string(i), "S3"});
  w.jobs = std::move(jobs);
  w.schedules = schedules;
  w.enabled_schedules = enabled;
  return w;
}

// Indexes 0 to 6 name the seven screens in tab order. Names outside that range come out as
// "Unknown", while tab indexes outside it fall back to the Dashboard.
TEST(ScreenTest, NamesAndTabIndexes) {
  const char* names[] = {"Dashboard", "Sources", "Destinations", "Migrations", "Schedule", "Logs", "Settings"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(String(static_cast<Screen>(i)), names[i]);
    EXPECT_EQ(ScreenFromTabIndex(i), static_cast<Screen>(i));
  }
  EXPECT_EQ(String(static_cast<Screen>(7)), "Unknown");
  EXPECT_EQ(String(static_cast<Screen>(-1)), "Unknown");
  EXPECT_EQ(ScreenFromTabIndex(-1), ScreenDashboard);  // no tab set, no selection
  EXPECT_EQ(ScreenFromTabIndex(7), ScreenDashboard);
}

// Here one job has failed yet failed_jobs is "0". The dashboard metadata is copied from the four
// string counters and is never counted from the job table.
TEST(IntelligenceContextTest, DashboardTellsTheCountersAsLastSet) {
  // The counters may lag behind the job table until they are refreshed.
  WindowSnapshot w = With(ScreenDashboard, 1, 1, {MigrationState::Failed});
  w.total_jobs = "3";
  w.active_jobs = "1";
  w.completed_jobs = "2";
  w.failed_jobs = "0";
  auto ic = BuildIntelligenceContext(w);
  EXPECT_EQ(ic.Action, "migration_help");
  EXPECT_EQ(ic.EntityType, "");
  EXPECT_FALSE(ic.Entity.has_value());
  ASSERT_TRUE(ic.Screen.has_value());
  EXPECT_EQ(ic.Screen->PageType, "Dashboard");
  EXPECT_EQ(ic.Screen->CurrentPage, "Dashboard");
  EXPECT_THAT(ic.Screen->Filters, IsEmpty());
  EXPECT_THAT(ic.Screen->SelectedItems, IsEmpty());
  EXPECT_EQ(ic.Screen->Metadata, (std::map<std::string, std::string>{
                                     {"total_jobs", "3"}, {"active_jobs", "1"}, {"completed_jobs", "2"},
                                     {"failed_jobs", "0"}}));
}

// Three destinations still give source_count "0": each screen counts only its own kind.
// SelectedItems lists every item in order, each as a map with "name" and "type".
TEST(IntelligenceContextTest, SourcesAndDestinationsListTheirItems) {
  auto ic = BuildIntelligenceContext(With(ScreenSources, 0, 3));
  EXPECT_EQ(ic.Action, "source_config");
  EXPECT_EQ(ic.EntityType, "source");
  EXPECT_EQ(ic.Screen->Metadata, (std::map<std::string, std::string>{{"source_count", "0"}}));
  EXPECT_THAT(ic.Screen->SelectedItems, IsEmpty());

  ic = BuildIntelligenceContext(With(ScreenSources, 2, 0));
  EXPECT_EQ(ic.Screen->Metadata.at("source_count"), "2");
  ASSERT_EQ(ic.Screen->SelectedItems.size(), 2u);
  EXPECT_EQ(ic.Screen->SelectedItems[0].at("name"), "src0");
  EXPECT_EQ(ic.Screen->SelectedItems[0].at("type"), "FileSystem");
  EXPECT_EQ(ic.Screen->SelectedItems[1].at("name"), "src1");
  EXPECT_EQ(ic.Screen->SelectedItems[1].at("type"), "MySQL");

  ic = BuildIntelligenceContext(With(ScreenDestinations, 0, 1));
  EXPECT_EQ(ic.Action, "destination_config");
  EXPECT_EQ(ic.EntityType, "destination");
  EXPECT_EQ(ic.Screen->Metadata, (std::map<std::string, std::string>{{"destination_count", "1"}}));
  ASSERT_EQ(ic.Screen->SelectedItems.size(), 1u);
  EXPECT_EQ(ic.Screen->SelectedItems[0].at("type"), "S3");
}

// No sources outranks no destinations, so 0/0 reports "no_sources". With at least one of each, the
// key is left out entirely rather than set to an empty string.
TEST(IntelligenceContextTest, MigrationsNameWhatBlocksAndCountActiveJobs) {
  struct Case {
    int sources, destinations;
    const char* blocker;  // nullptr: no entry
  } cases[] = {{0, 0, "no_sources"}, {0, 2, "no_sources"}, {1, 0, "no_destinations"}, {1, 1, nullptr}};
  for (const auto& c : cases) {
    auto md = BuildIntelligenceContext(With(ScreenMigrations, c.sources, c.destinations)).Screen->Metadata;
    if (c.blocker) {
      EXPECT_EQ(md["blocker"], c.blocker) << c.sources << "/" << c.destinations;
    } else {
      EXPECT_FALSE(md.contains("blocker"));
    }
  }
  // Only Paused and InProgress count toward active_migrations, giving 2 of these 5 jobs. Failed,
  // Completed and Pending are left out of that count.
  auto ic = BuildIntelligenceContext(With(ScreenMigrations, 2, 1,
                                          {MigrationState::Paused, MigrationState::InProgress,
                                           MigrationState::Failed, MigrationState::Completed,
                                           MigrationState::Pending}));
  EXPECT_EQ(ic.Action, "migration_help");
  EXPECT_EQ(ic.EntityType, "migration");
  EXPECT_EQ(ic.Screen->Metadata, (std::map<std::string, std::string>{{"migration_count", "5"},
                                                                     {"active_migrations", "2"},
                                                                     {"source_count", "2"},
                                                                     {"destination_count", "1"}}));
}

// Logs and Settings carry only a "purpose" entry. Logs still maps to the migration_help action,
// while Settings has no entity type.
TEST(IntelligenceContextTest, ScheduleLogsAndSettings) {
  auto ic = BuildIntelligenceContext(With(ScreenSchedule, 0, 0, {}, 3, 2));
  EXPECT_EQ(ic.Action, "schedule_help");
  EXPECT_EQ(ic.EntityType, "schedule");
  EXPECT_EQ(ic.Screen->Metadata,
            (std::map<std::string, std::string>{{"schedule_count", "3"}, {"enabled_schedules", "2"}}));
  ic = BuildIntelligenceContext(With(ScreenLogs, 0, 0));
  EXPECT_EQ(ic.Action, "migration_help");
  EXPECT_EQ(ic.Screen->Metadata, (std::map<std::string, std::string>{{"purpose", "viewing logs"}}));
  ic = BuildIntelligenceContext(With(ScreenSettings, 0, 0));
  EXPECT_EQ(ic.Screen->Metadata, (std::map<std::string, std::string>{{"purpose", "configuring settings"}}));
  EXPECT_EQ(ic.EntityType, "");
}

// The expected text shows the layout: a header, then sections each opened by a title line and
// separated by one blank line, with every line ending in a newline.
TEST(AppStateTest, FreshInstallationOnTheSourcesScreen) {
  AppState s = BuildAppState(With(ScreenSources, 0, 0));
  EXPECT_EQ(FormatForChat(s),
            "Current Screen: Sources\n"
            "App State: 0 sources, 0 destinations, 0 migrations, 0 schedules\n"
            "\n"
            "Current Issues:\n"
            "- [info] No data sources configured yet\n"
            "  Fix: Click 'Add Source' to connect a database (PostgreSQL, MySQL, SQLite) or storage (S3)\n"
            "\n"
            "Available Actions:\n"
            "- Click 'Add Source' to connect a new database or storage\n"
            "\n"
            "Suggested Next Steps:\n"
            "- Start by adding a data source (Sources tab)\n"
            "- Supported sources: PostgreSQL, MySQL, SQLite, S3\n");
}

// The dashboard with nothing configured still detects four issues: sources, destinations, a
// priority-80 migration blocker and one for schedules. Yet its chat text has no "Current Issues:"
// section at all.
TEST(AppStateTest, DashboardWithNothingConfiguredListsNoIssue) {
  AppState s = BuildAppState(With(ScreenDashboard, 0, 0));
  ASSERT_EQ(s.Issues.size(), 4u);
  EXPECT_EQ(s.Issues[0].Screen, "Sources");
  EXPECT_EQ(s.Issues[1].Screen, "Destinations");
  EXPECT_EQ(s.Issues[2].Type, "blocker");
  EXPECT_EQ(s.Issues[2].Fix, "Need to configure sources and destinations first (Sources: 0, Destinations: 0)");
  EXPECT_EQ(s.Issues[2].Priority, 80);
  EXPECT_EQ(s.Issues[3].Message, "Cannot create schedules without migrations");
  EXPECT_EQ(FormatForChat(s).find("Current Issues:"), std::string::npos);
}

// All seven screens are looped over. Two failed jobs must add both the "Failed Jobs" header line
// and the warning issue on every one of them.
TEST(AppStateTest, FailedJobWarnsOnEveryScreen) {
  for (int i = 0; i < 7; ++i) {
    AppState s = BuildAppState(With(static_cast<Screen>(i), 1, 1, {MigrationState::Failed, MigrationState::Failed}));
    std::string text = FormatForChat(s);
    EXPECT_NE(text.find("Failed Jobs: 2 need attention\n"), std::string::npos) << i;
    EXPECT_NE(text.find("- [warning] 2 failed job(s) need attention\n"
                        "  Fix: Check the Logs tab for error details, then retry or fix the configuration\n"),
              std::string::npos)
        << i;
  }
}

// With no sources but two destinations there are three issues. The blocker's fix names only what
// is missing and quotes both counts; the 2/0 case checks the mirrored wording.
TEST(AppStateTest, OnlyDestinationsConfigured) {
  AppState s = BuildAppState(With(ScreenMigrations, 0, 2));
  ASSERT_EQ(s.Issues.size(), 3u);
  EXPECT_EQ(s.Issues[1].Fix, "Need to configure sources first (Sources: 0, Destinations: 2)");
  EXPECT_THAT(s.Suggestions, IsEmpty());
  EXPECT_THAT(s.AvailableActions, IsEmpty());  // nothing to do on Migrations without sources
  EXPECT_EQ(BuildAppState(With(ScreenMigrations, 2, 0)).Issues[1].Fix,
            "Need to configure destinations first (Sources: 2, Destinations: 0)");
}

// A Paused job is counted as active and not as failed. The substring keeps the header up to the
// first blank line, including its last newline.
TEST(AppStateTest, PausedJobCountsAsActive) {
  AppState s = BuildAppState(With(ScreenLogs, 1, 1, {MigrationState::Paused, MigrationState::Completed}, 1));
  EXPECT_EQ(s.ActiveJobs, 1);
  EXPECT_EQ(s.FailedJobs, 0);
  std::string text = FormatForChat(s);
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 1),
            "Current Screen: Logs\n"
            "App State: 1 sources, 1 destinations, 2 migrations, 1 schedules\n"
            "Active Jobs: 1 running\n");
}

// The info issue must come before the failed-job warning in the text. Issues are written in the
// order they were found, not sorted.
TEST(AppStateTest, IssuesKeepDetectionOrderNotPriority) {
  AppState s = BuildAppState(With(ScreenSources, 0, 1, {MigrationState::Failed}, 1));
  std::string text = FormatForChat(s);
  auto info = text.find("- [info] No data sources configured yet");
  auto warning = text.find("- [warning] 1 failed job(s) need attention");
  ASSERT_NE(info, std::string::npos);
  ASSERT_NE(warning, std::string::npos);
  EXPECT_LT(info, warning);
}

// Suggestions follow the setup stage. With a source but no destination, the next step is a
// destination; with both and no jobs, a first migration. With jobs but no schedules, scheduling is
// suggested, plus a review when a job failed. With a schedule and no failures nothing is
// suggested, and with no sources the first stage wins even when jobs exist.
TEST(AppStateTest, SuggestionsByStage) {
  EXPECT_THAT(BuildAppState(With(ScreenDashboard, 1, 0)).Suggestions,
              ElementsAre("Next: Add a destination for your data (Destinations tab)"));
  EXPECT_THAT(BuildAppState(With(ScreenDashboard, 1, 1)).Suggestions,
              ElementsAre("Ready to create your first migration! Go to Migrations tab"));
  EXPECT_THAT(BuildAppState(With(ScreenDashboard, 1, 1, {MigrationState::Failed})).Suggestions,
              ElementsAre("Consider scheduling migrations for automatic execution", "Review failed jobs in the Logs tab"));
  EXPECT_THAT(BuildAppState(With(ScreenDashboard, 1, 1, {MigrationState::Completed}, 1)).Suggestions, IsEmpty());
  // Jobs whose sources were deleted since: the first stage still decides.
  EXPECT_THAT(BuildAppState(With(ScreenDashboard, 0, 0, {MigrationState::Failed})).Suggestions,
              ElementsAre("Start by adding a data source (Sources tab)", "Supported sources: PostgreSQL, MySQL, SQLite, S3"));
}

// Actions depend on both the screen and the counts. Sources adds edit and delete once a source
// exists. Schedule offers enable and timing edits when schedules exist, and otherwise offers
// adding one when there are no schedules and a job exists.
TEST(AppStateTest, AvailableActionsByScreenAndCounts) {
  EXPECT_THAT(BuildAppState(With(ScreenSources, 1, 0)).AvailableActions,
              ElementsAre("Click 'Add Source' to connect a new database or storage",
                          "Click on a source to edit or test connection", "Delete sources you no longer need"));
  EXPECT_THAT(BuildAppState(With(ScreenDestinations, 0, 0)).AvailableActions,
              ElementsAre("Click 'Add Destination' to set up a new target"));
  EXPECT_THAT(BuildAppState(With(ScreenMigrations, 1, 1, {MigrationState::Pending})).AvailableActions,
              ElementsAre("Click 'New Migration' to create a data transfer job",
                          "Click on a migration to view details or run it", "Monitor active migrations in real-time"));
  EXPECT_THAT(BuildAppState(With(ScreenSchedule, 0, 0, {}, 1)).AvailableActions,
              ElementsAre("Enable/disable schedules", "Edit schedule timing"));
  EXPECT_THAT(BuildAppState(With(ScreenSchedule, 1, 1, {MigrationState::Pending})).AvailableActions,
              ElementsAre("Click 'Add Schedule' to automate a migration", "Use cron expressions for flexible timing"));
  EXPECT_THAT(BuildAppState(With(ScreenSettings, 0, 0)).AvailableActions,
              ElementsAre("Configure application preferences", "Set up notifications",
                          "Manage API keys and connections"));
}

// AppStateInfo equals FormatForChat of the same snapshot's state. With empty ScreenData and
// UserActions, chat::Format yields exactly that text and nothing more.
TEST(UIContextTest, CarriesTheScreenAndTheSummary) {
  WindowSnapshot w = With(ScreenSchedule, 1, 1, {MigrationState::InProgress});
  auto ui = BuildUIContext(w);
  EXPECT_EQ(ui.CurrentScreen, "Schedule");
  EXPECT_EQ(ui.AppStateInfo, FormatForChat(BuildAppState(w)));
  EXPECT_THAT(ui.ScreenData, IsEmpty());
  EXPECT_THAT(ui.UserActions, IsEmpty());
  EXPECT_EQ(chat::Format(&ui), ui.AppStateInfo);
}

}  // namespace
}  // namespace orvane::gui
