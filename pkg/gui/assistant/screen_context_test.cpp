/*
 * Checks how the assistant describes the window to its intelligence and UI contexts, and how its
 * actions show dialogs and switch tabs. AddJob builds a job in a chosen state and writes it
 * straight into the jobs controller's map. Each test builds a TestWindow whose fake dialogs record
 * what is shown and can be answered. FlushUi runs posted work, so a test can check what happens
 * before and after that work runs.
 */
#include <QTabWidget>
#include <gtest/gtest.h>

#include "pkg/chat/provider.h"
#include "pkg/gui/assistant/assistant_actions.h"
#include "pkg/gui/assistant/assistant_context.h"
#include "pkg/gui/assistant/assistant_state.h"
#include "pkg/gui/assistant/window_assistant.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/intelligence/context.h"
#include "testing/support/gui/gui_test_support.h"

namespace orvane::gui {
namespace {

using testing::FakeDialogs;
using testing::FlushUi;
using testing::RecordedDialog;
using testing::TestWindow;

// Every state but Pending is reached through Start() first, so Running needs only that step.
// Paused, Completed and Failed each add one more transition, and each transition must report
// success.
std::shared_ptr<models::MigrationJob> AddJob(GUI& gui, models::MigrationState to) {
  auto job = models::NewMigrationJob("job", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  using S = models::MigrationState;
  if (to != S::Pending) {
    EXPECT_TRUE(job->Start());
  }
  if (to == S::Paused) {
    EXPECT_TRUE(job->Pause());
  } else if (to == S::Completed) {
    EXPECT_TRUE(job->Complete());
  } else if (to == S::Failed) {
    EXPECT_TRUE(job->Fail("boom"));
  }
  // The job goes into the map by its ID and nothing else is touched, so dashboard counters stay as
  // they were (see the second test).
  gui.jobsController().jobs[job->ID()] = job;
  return job;
}

TEST(ScreenContextTest, DescribesTheSelectedTabAndTheWindowsData) {
  TestWindow w;
  GUI& gui = w.Make();
  core::DataSourceConfig src;
  src.ID = "src-1";
  src.Name = "orders db";
  src.SourceType = "PostgreSQL";
  gui.sources.push_back(src);
  // With one paused and one failed job, the expectations below count two migrations, one of them
  // active. So the paused job is the one counted as active and running.
  AddJob(gui, models::MigrationState::Paused);
  AddJob(gui, models::MigrationState::Failed);

  // Index 3 is the migrations tab. The blocker is expected while a source exists but no
  // destination has been added.
  gui.tabs->setCurrentIndex(3);
  EXPECT_EQ(gui.assistant().GetCurrentScreen(), ScreenMigrations);
  auto ic = gui.assistant().GetIntelligenceContext();
  EXPECT_EQ(ic.Action, "migration_help");
  EXPECT_EQ(ic.Screen->Metadata.at("migration_count"), "2");
  EXPECT_EQ(ic.Screen->Metadata.at("active_migrations"), "1");
  EXPECT_EQ(ic.Screen->Metadata.at("blocker"), "no_destinations");

  // Index 1 is the Sources tab, and its selected item is the one source added above.
  gui.tabs->setCurrentIndex(1);
  ic = gui.assistant().GetIntelligenceContext();
  ASSERT_EQ(ic.Screen->SelectedItems.size(), 1u);
  EXPECT_EQ(ic.Screen->SelectedItems[0].at("name"), "orders db");
  EXPECT_EQ(ic.Screen->SelectedItems[0].at("type"), "PostgreSQL");

  auto ui = gui.assistant().GetUIContext();
  EXPECT_EQ(ui.CurrentScreen, "Sources");
  // AppStateInfo must be exactly the chat formatting of the app state, and the next check pins its
  // job lines.
  EXPECT_EQ(ui.AppStateInfo, FormatForChat(gui.assistant().GetAppState()));
  EXPECT_NE(ui.AppStateInfo.find("Active Jobs: 1 running\nFailed Jobs: 1 need attention\n"), std::string::npos);
}

// The dashboard metadata reads the counter values as last set and does not recount the jobs map.
// The total is "4" with one job, and completed is "0" although that job is completed.
TEST(ScreenContextTest, DashboardCountersAreReadAsLastSet) {
  TestWindow w;
  GUI& gui = w.Make();
  AddJob(gui, models::MigrationState::Completed);  // not yet counted
  gui.jobsController().totalJobs->Set("4");
  auto md = gui.assistant().GetIntelligenceContext().Screen->Metadata;
  EXPECT_EQ(md.at("total_jobs"), "4");
  EXPECT_EQ(md.at("completed_jobs"), "0");
  EXPECT_EQ(gui.assistant().getStatValue(nullptr), "0");
}

TEST(ScreenContextTest, WithoutATabSetTheDashboardIsDescribed) {
  TestWindow w;
  GUI& gui = w.Make();
  // Index 5 (Logs) is selected and then the tab widget is taken away. The screen must fall back to
  // Dashboard, not keep the last index.
  gui.tabs->setCurrentIndex(5);
  // The QPointer keeps the tab widget so it can be put back before teardown.
  QPointer<QTabWidget> kept = gui.tabs;
  gui.tabs = nullptr;  // as while the login screen is in view
  EXPECT_EQ(gui.assistant().GetCurrentScreen(), ScreenDashboard);
  EXPECT_EQ(gui.assistant().GetUIContext().CurrentScreen, "Dashboard");
  EXPECT_EQ(gui.assistant().GetIntelligenceContext().Screen->CurrentPage, "Dashboard");
  // With no tabs, navigation must do nothing, even once its posted work runs.
  gui.assistant().navigateToScreen("Logs");  // nothing to select
  FlushUi();
  gui.tabs = kept;
}

TEST(AssistantActionTest, NavigationIsPostedAfterTheDialog) {
  TestWindow w;
  GUI& gui = w.Make();
  // "add a source" parses to a Sources navigation. Its information dialog is shown at once, but
  // the tab changes only when posted work runs.
  gui.assistant().ExecuteAction(ParseActions("add a source")[0]);
  ASSERT_NE(w.dialogs->Last(RecordedDialog::Information), nullptr);
  EXPECT_EQ(w.dialogs->Last()->title, "Assistant Action");
  EXPECT_EQ(w.dialogs->Last()->text, "Navigate to Sources - click 'Add Source' to add a new source");
  EXPECT_EQ(gui.tabs->currentIndex(), 0);  // not yet: the dialog comes first
  FlushUi();
  EXPECT_EQ(gui.tabs->currentIndex(), 1);

  // Upper-case input still parses to the Logs navigation.
  gui.assistant().ExecuteAction(ParseActions("GO TO LOGS")[0]);
  FlushUi();
  EXPECT_EQ(gui.tabs->currentIndex(), 5);
  // navigateToScreen matches the screen name exactly. Neither lower case nor an unknown name moves
  // the tab.
  gui.assistant().navigateToScreen("logs");  // only the exact screen text counts
  gui.assistant().navigateToScreen("Unknown");
  FlushUi();
  EXPECT_EQ(gui.tabs->currentIndex(), 5);
}

TEST(AssistantActionTest, DestructiveActionsAskFirstAndOnlyInform) {
  TestWindow w;
  GUI& gui = w.Make();
  // Confirming a destructive action only shows an information dialog with instructions. Refusing
  // shows nothing more.
  const ChatAction del = ParseActions("delete the source")[0];
  gui.assistant().ExecuteAction(del);
  RecordedDialog* confirm = w.dialogs->Last(RecordedDialog::Confirm);
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->title, "Confirm Action");
  EXPECT_EQ(confirm->text, "The assistant wants to: Delete source\n\nProceed?");
  w.dialogs->Press(*confirm, false);
  EXPECT_EQ(w.dialogs->Last(RecordedDialog::Information), nullptr);

  gui.assistant().ExecuteAction(del);
  w.dialogs->Press(*w.dialogs->Last(RecordedDialog::Confirm), true);
  ASSERT_NE(w.dialogs->Last(RecordedDialog::Information), nullptr);
  EXPECT_EQ(w.dialogs->Last()->text, "Delete operation - select an item and click 'Delete'");

  struct Case {
    const char* input;
    const char* info;
  } cases[] = {
      {"stop the migration", "Stop migration - select an active migration and click 'Stop'"},
      {"run migration", "Run migration - select a migration and click 'Run'"},
  };
  for (const auto& c : cases) {
    // back() takes the last action parsed from the input.
    gui.assistant().ExecuteAction(ParseActions(c.input).back());
    w.dialogs->Press(*w.dialogs->Last(RecordedDialog::Confirm), true);
    EXPECT_EQ(w.dialogs->Last()->text, c.info);
  }
  gui.assistant().ExecuteAction(ParseActions("refresh")[0]);
  EXPECT_EQ(w.dialogs->Last()->kind, RecordedDialog::Information);
  EXPECT_EQ(w.dialogs->Last()->text, "Refreshing...");
  const auto shown = w.dialogs->shown.size();
  // An unknown action type shows no dialog and reports no error.
  gui.assistant().ExecuteAction(ChatAction{"format_disk", "", {}, false, "?"});
  EXPECT_EQ(w.dialogs->shown.size(), shown);
  EXPECT_TRUE(w.dialogs->Errors().empty());
}

// Several destructive actions confirmed at once are asked one at a time, in
// their order, each answer taking effect before the next question.
TEST(AssistantActionTest, DestructiveActionsAreAskedOneAtATime) {
  TestWindow w;
  GUI& gui = w.Make();
  const char* inputs[] = {"delete the source", "stop the migration", "run migration", "delete the source",
                          "run migration"};
  // All five actions are queued before any question is answered.
  for (const char* in : inputs) gui.assistant().ExecuteAction(ParseActions(in).back());
  auto open_confirms = [&] {
    std::vector<RecordedDialog*> open;
    for (const auto& d : w.dialogs->shown) {
      if (d->kind == RecordedDialog::Confirm && d->open) open.push_back(d.get());
    }
    return open;
  };
  // Only the accepted answers (the first, third and fifth) lead to an information dialog, which
  // gives the delete, run, run order checked below.
  const bool answers[] = {true, false, true, false, true};
  std::vector<std::string> asked, informed;
  for (bool yes : answers) {
    auto open = open_confirms();
    // Exactly one confirmation may be open at a time.
    ASSERT_EQ(open.size(), 1u);
    asked.push_back(open[0]->text);
    w.dialogs->Press(*open[0], yes);
  }
  EXPECT_TRUE(open_confirms().empty());
  for (const auto& d : w.dialogs->shown) {
    if (d->kind == RecordedDialog::Information) informed.push_back(d->text);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{
                       "The assistant wants to: Delete source\n\nProceed?",
                       "The assistant wants to: Stop running migration\n\nProceed?",
                       "The assistant wants to: Run migration\n\nProceed?",
                       "The assistant wants to: Delete source\n\nProceed?",
                       "The assistant wants to: Run migration\n\nProceed?",
                   }));
  EXPECT_EQ(informed, (std::vector<std::string>{"Delete operation - select an item and click 'Delete'",
                                                "Run migration - select a migration and click 'Run'",
                                                "Run migration - select a migration and click 'Run'"}));

  // Once all are answered, the next one is asked at once.
  gui.assistant().ExecuteAction(ParseActions("delete the source").back());
  // With the queue empty, a new destructive action is asked about at once.
  EXPECT_EQ(open_confirms().size(), 1u);
}

}  // namespace
}  // namespace orvane::gui
