/*
 * Tests the tray menu both inside a full test window and on its own. TrayTest builds a window
 * through TestWindow, gives it one source "src-1" and a menu from the window's tray. It then fires
 * items by their text and checks the window's tab, the job states and the notifications the fake
 * notifier captured. The standalone test gives the tray recording callbacks to check each item's
 * calls, then checks where notifications go with and without a notifier. The offscreen platform
 * has no system tray, so no icon is ever installed.
 */
#include <set>

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/gui/shell/tray.h"
#include "testing/support/gui/gui_test_support.h"

namespace orvane::gui {
namespace {

using ::testing::ElementsAre;
using models::MigrationState;
using testing::TestWindow;

// The menu's entries, separators as "-".
std::vector<std::string> Entries(QMenu* menu) {
  std::vector<std::string> out;
  // Reduces the menu to strings so that one ElementsAre checks both the item order and the
  // separator positions.
  for (QAction* a : menu->actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  return out;
}

void Trigger(QMenu* menu, const std::string& text) {
  for (QAction* a : menu->actions()) {
    if (a->text().toStdString() == text) {
      a->trigger();
      return;
    }
  }
  // An item text that matches nothing fails the test instead of passing silently.
  ADD_FAILURE() << "no item " << text;
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_ = &w_.Make();
    // Job passes "src-1" to createJob; NewMigrationWithoutSourcesShowsTheError clears this list to
    // reach the error path.
    gui_->sources = {testing::MakeSource("src-1", "s")};
    // The menu has no parent, so the fixture owns it and deletes it after each test.
    menu_.reset(gui_->tray().buildTrayMenu());
  }
  std::shared_ptr<models::MigrationJob> Job(MigrationState state) {
    // Job finds the job it made by the one id that was absent from the map before createJob.
    std::set<std::string> before;
    for (const auto& [id, job] : gui_->jobsController().jobs) before.insert(id);
    gui_->jobsController().createJob("job", models::MigrationMode::InitialMigration, "src-1", "dst-1");
    std::shared_ptr<models::MigrationJob> made;
    for (const auto& [id, job] : gui_->jobsController().jobs) {
      if (!before.contains(id)) made = job;
    }
    // Walks the new job from pending to the wanted state. Paused and Completed need Start first,
    // and Failed is reached straight from pending. EXPECT_TRUE reports any transition the job
    // refuses.
    switch (state) {
      case MigrationState::Pending: break;
      case MigrationState::InProgress: EXPECT_TRUE(made->Start()); break;
      case MigrationState::Paused: EXPECT_TRUE(made->Start() && made->Pause()); break;
      case MigrationState::Completed: EXPECT_TRUE(made->Start() && made->Complete()); break;
      case MigrationState::Failed: EXPECT_TRUE(made->Fail("x")); break;
    }
    return made;
  }
  std::vector<std::pair<std::string, std::string>> Sent() {
    std::vector<std::pair<std::string, std::string>> out;
    // Titles and texts come out in the order they were sent.
    for (const auto& s : w_.notifier->sent) out.push_back({s.title, s.text});
    return out;
  }

  TestWindow w_;
  GUI* gui_ = nullptr;
  std::unique_ptr<QMenu> menu_;
};

TEST_F(TrayTest, MenuItemsInOrder) {
  EXPECT_EQ(menu_->title().toStdString(), "orvane-sync");
  EXPECT_THAT(Entries(menu_.get()),
              ElementsAre("Show Window", "-", "View Status", "Data Sources", "Destinations", "Schedules", "-",
                          "New Migration", "Pause All Jobs", "Resume All Jobs", "-", "Migration Summary",
                          "Check for Updates", "-", "Quit"));
  // The offscreen platform has no tray: nothing is installed.
  EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
  EXPECT_EQ(gui_->tray().trayIcon, nullptr);
}

TEST_F(TrayTest, WindowItemsSelectTheirTabs) {
  struct Case {
    const char* item;
    int tab;
  } cases[] = {{"Schedules", ScreenSchedule}, {"Check for Updates", ScreenSettings},
               {"Data Sources", ScreenSources}, {"Destinations", ScreenDestinations}, {"View Status", 0}};
  for (const auto& c : cases) {
    // Hiding the window first means the visibility check proves that this item showed it.
    gui_->window->hide();
    Trigger(menu_.get(), c.item);
    EXPECT_TRUE(gui_->window->isVisible()) << c.item;
    EXPECT_EQ(gui_->tabs->currentIndex(), c.tab) << c.item;
  }
  gui_->window->hide();
  Trigger(menu_.get(), "Show Window");
  EXPECT_TRUE(gui_->window->isVisible());
  gui_->window->hide();
}

TEST_F(TrayTest, NewMigrationWithoutSourcesShowsTheError) {
  gui_->sources.clear();
  Trigger(menu_.get(), "New Migration");
  EXPECT_TRUE(gui_->window->isVisible());
  // New Migration shows the window and then runs the dialog action, which reports the empty source
  // list as this error.
  EXPECT_THAT(w_.dialogs->Errors(), ElementsAre("no data sources configured. Please add a data source first"));
  gui_->window->hide();
}

TEST_F(TrayTest, PauseAndResumeAll) {
  auto a = Job(MigrationState::InProgress);
  auto b = Job(MigrationState::InProgress);
  auto c = Job(MigrationState::Paused);
  // Trace: a and b are in progress and c is paused, so the first pause changes 2 jobs. The second
  // pause finds none in progress. The first resume finds all 3 paused, and the second finds none
  // paused. Each call sends one notification, giving the four entries in Sent.
  Trigger(menu_.get(), "Pause All Jobs");
  EXPECT_EQ(a->State(), MigrationState::Paused);
  EXPECT_EQ(b->State(), MigrationState::Paused);
  // After the pause, the controller's activeJobs stat is expected to read "3", with all three jobs
  // then paused.
  EXPECT_EQ(gui_->jobsController().activeJobs->Get(), "3");
  Trigger(menu_.get(), "Pause All Jobs");
  Trigger(menu_.get(), "Resume All Jobs");
  EXPECT_EQ(c->State(), MigrationState::InProgress);
  Trigger(menu_.get(), "Resume All Jobs");
  EXPECT_THAT(Sent(), ElementsAre(std::pair<std::string, std::string>{"Jobs Paused", "Paused 2 active migration job(s)"},
                                  std::pair<std::string, std::string>{"No Active Jobs", "No jobs were running to pause"},
                                  std::pair<std::string, std::string>{"Jobs Resumed", "Resumed 3 paused migration job(s)"},
                                  std::pair<std::string, std::string>{"No Paused Jobs", "No jobs were paused to resume"}));
}

TEST_F(TrayTest, SummaryCountsEveryState) {
  for (auto s : {MigrationState::Pending, MigrationState::InProgress, MigrationState::Paused, MigrationState::Completed,
                 MigrationState::Failed}) {
    // Makes one job per state. Pending raises only the total, giving Total Jobs: 5 and 1 in each
    // other count.
    Job(s);
  }
  Trigger(menu_.get(), "Migration Summary");
  ASSERT_EQ(w_.notifier->sent.size(), 1u);
  EXPECT_EQ(w_.notifier->sent[0].title, "Migration Summary");
  EXPECT_EQ(w_.notifier->sent[0].text,
            "Total Jobs: 5\n\n✅ Completed: 1\n▶️ Active: 1\n⏸️ Paused: 1\n❌ Failed: 1");
}

// The tray on its own, given only its actions and a logger: each item calls
// its action, and a notification with neither notifier nor icon is logged.
TEST(TrayServicesTest, ItemsCallTheirActionsAndNotificationsWithoutATrayAreLogged) {
  std::vector<std::string> calls;
  auto note = [&calls](std::string what) { return [&calls, what] { calls.push_back(what); }; };
  auto log = std::make_shared<observability::MemorySink>();
  observability::Logger logger = observability::NewLoggerWithOutputs(observability::DesktopLogConfig(), {{log}});
  // With no notifier and enabled set true, and no tray on the offscreen platform, a notification
  // can only fall through to the log.
  Tray tray(logger, nullptr, true,
            {.showWindow = note("show"),
             .showWindowAtTab = [&calls](int index) { calls.push_back("tab " + std::to_string(index)); },
             .showNewJobDialog = note("new job"),
             .pauseAllJobs = note("pause all"),
             .resumeAllJobs = note("resume all"),
             .showSummaryNotification = note("summary"),
             .quit = note("quit")});
  std::unique_ptr<QMenu> menu(tray.buildTrayMenu());
  struct Case {
    const char* item;
    std::vector<std::string> calls;
  } cases[] = {
      {"Show Window", {"show"}},
      {"View Status", {"tab 0"}},
      {"Data Sources", {"tab 1"}},
      {"Destinations", {"tab 2"}},
      {"Schedules", {"tab 4"}},
      {"New Migration", {"show", "new job"}},
      {"Pause All Jobs", {"pause all"}},
      {"Resume All Jobs", {"resume all"}},
      {"Migration Summary", {"summary"}},
      {"Check for Updates", {"tab 6"}},
      {"Quit", {"quit"}},
  };
  // Clearing calls for each case means the list holds only that item's calls, such as New
  // Migration's "show" then "new job".
  for (const auto& c : cases) {
    calls.clear();
    Trigger(menu.get(), c.item);
    EXPECT_EQ(calls, c.calls) << c.item;
  }

  tray.setupSystemTray();  // the offscreen platform has no tray
  EXPECT_EQ(tray.trayIcon, nullptr);
  tray.sendNotification("Jobs Paused", "Paused 2 active migration job(s)");
  const std::string text = log->Text();
  EXPECT_NE(text.find("Notification: Jobs Paused"), std::string::npos) << text;
  EXPECT_NE(text.find("Paused 2 active migration job(s)"), std::string::npos) << text;

  // With a notifier, notifications go there and not to the log.
  auto notifier = std::make_shared<testing::FakeNotifier>();
  // Empty actions are harmless here because no menu is built for this tray.
  Tray notifying(logger, notifier, true, {});
  log->Clear();
  // Calling through the Notifier base checks that the override forwards to sendNotification.
  static_cast<Notifier&>(notifying).Notify("Migration Summary", "Total Jobs: 0");
  ASSERT_EQ(notifier->sent.size(), 1u);
  EXPECT_EQ(notifier->sent[0].title, "Migration Summary");
  EXPECT_EQ(notifier->sent[0].text, "Total Jobs: 0");
  // An empty log shows that the notifier branch returned before reaching the log fallback.
  EXPECT_EQ(log->Text(), "");
}

}  // namespace
}  // namespace orvane::gui
