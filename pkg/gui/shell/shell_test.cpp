#include <filesystem>

#include <QMainWindow>
#include <QMenu>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>
#include <gmock/gmock.h>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <gtest/gtest.h>

#include "pkg/gui/common/config_store.h"
#include "testing/support/gui/gui_test_support.h"
#include "testing/support/service_env.h"

namespace orvane::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FlushUi;
using testing::TestWindow;

TEST(ShellTest, WindowSizeRule) {
  struct Case {
    float w, h;
    QSize want;
  } cases[] = {{0, 800, {1200, 800}}, {1000, 0, {1200, 800}}, {-5, -5, {1200, 800}}, {1000, 700, {1000, 700}}};
  for (const auto& c : cases) {
    TestWindow w;
    GUI& gui = w.Make(c.w, c.h);
    EXPECT_EQ(gui.window->size(), c.want) << c.w << "x" << c.h;
    EXPECT_EQ(gui.window->windowTitle().toStdString(), "orvane Sync - Client Data Migration");
    EXPECT_FALSE(gui.window->isVisible());  // shown by Run
  }
  // Before it is first shown, a size the screen cannot hold (large fonts, a
  // high DPI) is bounded by the screen's available area; one it can stays.
  const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
  TestWindow w;
  GUI& gui = w.Make(static_cast<float>(screen.width() + 600), static_cast<float>(screen.height() + 400));
  gui.fitWindowToScreen();
  EXPECT_EQ(gui.window->size(), screen);
  TestWindow small;
  GUI& fits = small.Make(static_cast<float>(screen.width() / 2), static_cast<float>(screen.height() / 2));
  fits.fitWindowToScreen();
  EXPECT_EQ(fits.window->size(), QSize(screen.width() / 2, screen.height() / 2));
}

TEST(ShellTest, TabsInOrderWithTheDashboardSelected) {
  TestWindow w;
  GUI& gui = w.Make();
  ASSERT_TRUE(gui.tabs);
  std::vector<std::string> titles;
  for (int i = 0; i < gui.tabs->count(); ++i) titles.push_back(gui.tabs->tabText(i).toStdString());
  EXPECT_THAT(titles, ElementsAre("📊 Dashboard", "📁 Sources", "🎯 Destinations", "🚀 Migrations", "⏰ Schedule",
                                  "📋 Logs", "⚙️  Settings"));
  EXPECT_EQ(gui.tabs->currentIndex(), 0);
  EXPECT_EQ(gui.tabs->tabPosition(), QTabWidget::North);
  EXPECT_EQ(gui.window->centralWidget(), gui.tabs.data());
  for (auto* c : {&gui.totalJobs, &gui.activeJobs, &gui.completedJobs, &gui.failedJobs}) EXPECT_EQ((*c)->Get(), "0");
  EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), "com.orvane.sync");
}

TEST(ShellTest, ClosingTheMainWindowHidesIt) {
  TestWindow w;
  GUI& gui = w.Make();
  // A tray icon to bring the window back (the offscreen platform has no
  // tray of its own).
  gui.trayIcon = new QSystemTrayIcon();
  gui.window->show();
  ASSERT_TRUE(gui.window->isVisible());
  EXPECT_TRUE(gui.closeHides());
  EXPECT_FALSE(gui.window->close());  // refused: hidden instead
  EXPECT_FALSE(gui.window->isVisible());
  EXPECT_FALSE(gui.quitting());
  gui.showWindowAtTab(ScreenSchedule);
  EXPECT_TRUE(gui.window->isVisible());
  EXPECT_EQ(gui.tabs->currentIndex(), ScreenSchedule);
  gui.window->hide();
}

// Runs the window's event loop until it ends, or a minute passes (a safety
// net only: the loop is expected to end on the event the test posts).
bool RunsUntilItQuits(GUI& gui, std::function<void()> then) {
  bool timedOut = false;
  QTimer safety;
  safety.setSingleShot(true);
  QObject::connect(&safety, &QTimer::timeout, [&] {
    timedOut = true;
    QCoreApplication::exit(1);
  });
  safety.start(std::chrono::minutes(1));
  QTimer::singleShot(0, gui.window, std::move(then));
  gui.Run();
  return !timedOut;
}

// Without a tray nothing could show the window again: closing it quits.
TEST(ShellTest, WithoutATrayClosingTheWindowQuits) {
  TestWindow w;
  GUI& gui = w.Make();
  ASSERT_EQ(gui.trayIcon, nullptr);
  EXPECT_TRUE(RunsUntilItQuits(gui, [&] {
    ASSERT_TRUE(gui.window->isVisible());
    gui.window->close();
  }));
  EXPECT_TRUE(gui.quitting());
  EXPECT_FALSE(gui.window->isVisible());
}

// Without a tray, quitting ends the running transfers: a close asks first,
// and the window stays until the answer. With a tray, a close only hides
// the window, as without jobs.
TEST(ShellTest, WithoutATrayClosingWithRunningJobsAsksFirst) {
  TestWindow w;
  GUI& gui = w.Make();
  ASSERT_EQ(gui.trayIcon, nullptr);
  auto job = [&](const char* name) {
    auto j = models::NewMigrationJob(name, models::MigrationMode::InitialMigration, "src-1", "dst-1");
    gui.jobs[j->ID()] = j;
    return j;
  };
  auto running = job("running");
  auto paused = job("paused");
  job("pending");
  ASSERT_TRUE(running->Start());
  ASSERT_TRUE(paused->Start());
  ASSERT_TRUE(paused->Pause());
  EXPECT_EQ(gui.runningJobs(), 2);

  EXPECT_TRUE(RunsUntilItQuits(gui, [&] {
    ASSERT_TRUE(gui.window->isVisible());
    EXPECT_FALSE(gui.window->close());
    testing::RecordedDialog* ask = w.dialogs->Last(testing::RecordedDialog::Confirm);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->text, "2 jobs are running; quit and stop them?");
    // A second close while the question is open asks nothing more.
    EXPECT_FALSE(gui.window->close());
    EXPECT_EQ(w.dialogs->shown.size(), 1u);
    w.dialogs->Press(*ask, false);
    EXPECT_TRUE(gui.window->isVisible());
    EXPECT_FALSE(gui.quitting());

    EXPECT_FALSE(gui.window->close());
    ASSERT_EQ(w.dialogs->shown.size(), 2u);
    w.dialogs->Press(*w.dialogs->Last(testing::RecordedDialog::Confirm), true);
  }));
  EXPECT_TRUE(gui.quitting());
  EXPECT_FALSE(gui.window->isVisible());

  // With a tray the close hides the window, asks nothing and keeps running.
  TestWindow withTray;
  GUI& tray = withTray.Make();
  tray.trayIcon = new QSystemTrayIcon();
  auto j = models::NewMigrationJob("running", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  ASSERT_TRUE(j->Start());
  tray.jobs[j->ID()] = j;
  tray.window->show();
  EXPECT_FALSE(tray.window->close());
  EXPECT_FALSE(tray.window->isVisible());
  EXPECT_FALSE(tray.quitting());
  EXPECT_TRUE(withTray.dialogs->shown.empty());
}

// A top-level window that will not close (as a window of the toolkit's own
// may not while it is on screen).
class StubbornWindow final : public QWidget {
 protected:
  void closeEvent(QCloseEvent* e) override { e->ignore(); }
};

// The tray's Quit ends the event loop every time: with the window shown
// (whose close the intercept would refuse), hidden, or while another
// top-level window refuses to close. A quit that is only a request to close
// every window would be turned down in the last case.
TEST(ShellTest, TheTraysQuitEndsTheEventLoop) {
  for (const char* how : {"shown", "hidden", "stubborn"}) {
    SCOPED_TRACE(how);
    TestWindow w;
    GUI& gui = w.Make();
    StubbornWindow stubborn;
    if (std::string(how) == "stubborn") stubborn.show();
    gui.trayIcon = new QSystemTrayIcon();
    QMenu* menu = gui.buildTrayMenu();
    QAction* quit = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->text() == "Quit") quit = a;
    }
    ASSERT_NE(quit, nullptr);
    EXPECT_TRUE(RunsUntilItQuits(gui, [&, how] {
      if (std::string(how) == "hidden") gui.window->hide();
      quit->trigger();
    }));
    EXPECT_TRUE(gui.quitting());
    EXPECT_FALSE(gui.window->isVisible());
    delete menu;
  }
}

TEST(ShellTest, WindowIconAndAFailedProfilerStart) {
  orvane::testing::TempDir dir;
  ::setenv("ORVANE_PROFILE", "1", 1);
  ::setenv("ORVANE_PROFILE_DIR", (dir.path() / "missing").c_str(), 1);
  {
    TestWindow w;
    GUI& gui = w.Make();
    EXPECT_FALSE(gui.window->windowIcon().isNull());
    EXPECT_TRUE(gui.tabs);
    EXPECT_THAT(w.log->Text(), HasSubstr("Failed to start profiler: failed to create CPU profile: "));
  }
  ::unsetenv("ORVANE_PROFILE");
  ::unsetenv("ORVANE_PROFILE_DIR");
}

TEST(ShellTest, BrokenConfigurationStillOpensTheWindow) {
  orvane::testing::TempDir home;
  const std::string saved = std::getenv("HOME");
  ::setenv("HOME", home.str().c_str(), 1);
  orvane::testing::WriteFile(home / ".config/orvane-sync/config.json", "{ not json");
  {
    TestWindow w;
    GUI& gui = w.Make();
    EXPECT_TRUE(gui.sources.empty());
    EXPECT_TRUE(gui.destinations.empty());
    EXPECT_TRUE(gui.tabs);
    EXPECT_THAT(w.log->Text(), HasSubstr("Failed to load config: "));
    // The unreadable file is left alone by list saves.
    gui.sources.push_back(testing::MakeSource("src-1", "new"));
    EXPECT_TRUE(gui.saveConfig());
    gui.waitForSaves();
    EXPECT_EQ(orvane::testing::ReadFile(home / ".config/orvane-sync/config.json"), "{ not json");
    EXPECT_THAT(w.log->Text(), HasSubstr("Failed to save configuration: "));
  }
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(ShellTest, WithoutALogsFolderTheDefaultLoggerIsUsed) {
  orvane::testing::TempDir home;
  const std::string saved = std::getenv("HOME");
  ::setenv("HOME", home.str().c_str(), 1);
  // A file where the configuration folder would be.
  orvane::testing::WriteFile(home / ".config/orvane-sync", "x");
  {
    TestWindow w;
    GUIOptions o = w.Options();
    o.logger.reset();
    GUI& gui = w.Make(std::move(o));
    EXPECT_TRUE(gui.tabs);
  }
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(home / ".config/orvane-sync/logs"));
}

TEST(ShellTest, DesktopLoggerWritesMigrationsLog) {
  orvane::testing::TempDir home;
  const std::string saved = std::getenv("HOME");
  ::setenv("HOME", home.str().c_str(), 1);
  {
    TestWindow w;
    GUIOptions o = w.Options();
    o.logger.reset();
    w.Make(std::move(o));
  }
  ::setenv("HOME", saved.c_str(), 1);
  const auto log = home / ".config/orvane-sync/logs/migrations.log";
  ASSERT_TRUE(std::filesystem::exists(log));
  EXPECT_THAT(orvane::testing::ReadFile(log), HasSubstr("No config file found, starting fresh"));
  EXPECT_EQ(std::filesystem::status(log.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
}

TEST(ShellTest, HeaderShowsTheLogoOrTheWord) {
  TestWindow w;
  GUI& gui = w.Make();
  const auto cwd = std::filesystem::current_path();
  {
    orvane::testing::TempDir empty;
    std::filesystem::current_path(empty.path());
    std::unique_ptr<QWidget> header(gui.createHeader());
    std::filesystem::current_path(cwd);
    EXPECT_THAT(testing::LabelTexts(header.get()), ElementsAre("orvane", "Client Data Migration Tool"));
    EXPECT_TRUE(header->findChildren<QLabel*>()[0]->font().bold());
  }
  std::filesystem::current_path(ORVANE_SOURCE_DIR);
  std::unique_ptr<QWidget> header(gui.createHeader());
  std::filesystem::current_path(cwd);
  QWidget* logo = header->findChild<QWidget*>("logo");
  ASSERT_NE(logo, nullptr);
  EXPECT_GE(logo->minimumWidth(), 120);
  EXPECT_GE(logo->minimumHeight(), 40);
  EXPECT_THAT(testing::LabelTexts(header.get()), ElementsAre("Client Data Migration Tool"));
}

TEST(ShellTest, RefreshRebuildsOnlyTheSelectedTab) {
  TestWindow w;
  GUI& gui = w.Make();
  QWidget* dashboard = gui.tabs->widget(0)->layout()->itemAt(0)->widget();
  QPointer<QVBoxLayout> oldList = gui.jobsList;
  gui.sources = {testing::MakeSource("src-1", "s")};
  gui.createJob("one", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  FlushUi();
  // createJob rebuilt the selected Dashboard: a new screen with a new list.
  QWidget* rebuilt = gui.tabs->widget(0)->layout()->itemAt(0)->widget();
  EXPECT_NE(rebuilt, dashboard);
  EXPECT_TRUE(oldList.isNull());
  EXPECT_NE(gui.jobsList->parentWidget()->findChild<QWidget*>("jobCard"), nullptr);

  gui.tabs->setCurrentIndex(ScreenSources);
  QWidget* sourcesBefore = gui.tabs->widget(ScreenSources)->layout()->itemAt(0)->widget();
  gui.refreshCurrentTab();
  FlushUi();
  EXPECT_NE(gui.tabs->widget(ScreenSources)->layout()->itemAt(0)->widget(), sourcesBefore);
  EXPECT_EQ(gui.tabs->widget(0)->layout()->itemAt(0)->widget(), rebuilt);

  // With no tab set there is nothing to rebuild.
  gui.tabs = nullptr;
  gui.refreshCurrentTab();
}

TEST(ShellTest, ToolbarRefreshRecountsOnly) {
  TestWindow w;
  GUI& gui = w.Make();
  gui.sources = {testing::MakeSource("src-1", "s")};
  gui.createJob("one", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  FlushUi();
  auto job = gui.jobs.begin()->second;
  ASSERT_TRUE(job->Fail("gone"));
  QWidget* dashboard = gui.tabs->widget(0);
  QPushButton* refresh = testing::FindButton(dashboard, "Refresh");
  ASSERT_NE(refresh, nullptr);
  refresh->click();
  FlushUi();
  EXPECT_EQ(gui.failedJobs->Get(), "1");
  // The card is the one built before.
  EXPECT_TRUE(testing::HasLabel(gui.jobsList->parentWidget(), "Pending"));
  EXPECT_NE(testing::FindButton(dashboard, "New Migration"), nullptr);
}

}  // namespace
}  // namespace orvane::gui
