/*
 * Builds the main window through TestWindow and checks its shell: the size rule, tab order and
 * selection, close-to-hide, icon and header. It also checks how a broken configuration or a
 * missing logs folder is survived, and which screens each refresh path rebuilds. Tests that change
 * HOME, the working directory or the profiler variables set them before Make and restore them
 * after the window's scope ends, since the window reads them while it is built and its logger and
 * saves use them until it is gone.
 */
#include <filesystem>

#include <QMainWindow>
#include <QMenu>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/gui/config_store.h"
#include "pkg/gui/gui_test_support.h"
#include "testing/support/service_env.h"

namespace orvane::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FlushUi;
using testing::TestWindow;

TEST(ShellTest, WindowSizeRule) {
  // A width or height of zero or less gives the 1200x800 default for both sizes; only a pair of
  // positive sizes, e.g. 1000x700, is taken as given.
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
  gui.window->show();
  ASSERT_TRUE(gui.window->isVisible());
  // In close-to-hide mode close() is refused and the window only hidden; showWindowAtTab shows it
  // again with the asked tab selected.
  EXPECT_TRUE(gui.closeHides());
  EXPECT_FALSE(gui.window->close());  // refused: hidden instead
  EXPECT_FALSE(gui.window->isVisible());
  gui.showWindowAtTab(ScreenSchedule);
  EXPECT_TRUE(gui.window->isVisible());
  EXPECT_EQ(gui.tabs->currentIndex(), ScreenSchedule);
  gui.window->hide();
}

TEST(ShellTest, WindowIconAndAFailedProfilerStart) {
  // The profile folder points at a path under a temporary folder that does not exist, so starting
  // the profiler fails; the window must still build, with an icon, and log the failure.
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
  // With a config file that is not JSON, loading fails, so the lists start empty and the failure
  // is logged.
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
    // saveConfig reports true, yet after waitForSaves the file still holds its unreadable text and
    // the failure appears only in the log.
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
    // With the logger reset the window makes its own; no folder can be made under a file, so it
    // goes on with the default logger and no logs folder appears.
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
    // The logger is reset again, but with a writable HOME: the window's own logger creates the
    // logs folder with mode 0755 and writes the config-load message to migrations.log.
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
    // The header looks for its logo relative to the working directory. From an empty folder it
    // shows two text labels, the first bold. The directory is restored right after createHeader,
    // before any check can fail.
    std::filesystem::current_path(empty.path());
    std::unique_ptr<QWidget> header(gui.createHeader());
    std::filesystem::current_path(cwd);
    EXPECT_THAT(testing::LabelTexts(header.get()), ElementsAre("orvane", "Client Data Migration Tool"));
    EXPECT_TRUE(header->findChildren<QLabel*>()[0]->font().bold());
  }
  // From the source tree the logo is found: a widget named logo of at least 120 by 40 takes the
  // first label's place, leaving only the tagline.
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
  // Each tab's page holds its screen as the first layout item, so comparing that pointer before
  // and after shows whether a screen was rebuilt; the QPointer to the old jobs list turning null
  // shows the old screen was deleted.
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
  // Refreshing with Sources selected replaces only that screen; the Dashboard keeps the one
  // createJob built.
  EXPECT_EQ(gui.tabs->widget(0)->layout()->itemAt(0)->widget(), rebuilt);

  // With no tab set there is nothing to rebuild.
  gui.tabs = nullptr;
  // With tabs null, refreshCurrentTab must return without touching anything.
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
  // The toolbar's Refresh only recounts: the failed counter turns to 1 while the job card built
  // before Fail still reads Pending and the toolbar stays.
  refresh->click();
  FlushUi();
  EXPECT_EQ(gui.failedJobs->Get(), "1");
  // The card is the one built before.
  EXPECT_TRUE(testing::HasLabel(gui.jobsList->parentWidget(), "Pending"));
  EXPECT_NE(testing::FindButton(dashboard, "New Migration"), nullptr);
}

}  // namespace
}  // namespace orvane::gui
