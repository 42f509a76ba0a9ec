#include <sys/stat.h>

#include <filesystem>

#include <QMainWindow>
#include <QMenu>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <gmock/gmock.h>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <cmath>
#include <gtest/gtest.h>

#include "pkg/gui/common/config_store.h"
#include "pkg/gui/jobs/dashboard_tab.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/gui/shell/shell.h"
#include "pkg/gui/shell/tray.h"
#include "testing/support/gui/gui_test_support.h"
#include "testing/support/event.h"
#include "testing/support/fake_s3_test_util.h"
#include "testing/support/service_env.h"
#include "testing/support/transfer_fakes.h"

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
  // high DPI) is bounded by the screen's available area, to the pixel; one
  // it can hold stays.
  const QScreen* s = QGuiApplication::primaryScreen();
  const QSize screen = s->availableGeometry().size();
  const double dpr = s->devicePixelRatio();
  TestWindow w;
  GUI& gui = w.Make(static_cast<float>(screen.width() + 600), static_cast<float>(screen.height() + 400));
  gui.fitWindowToScreen();
  EXPECT_EQ(gui.window->size(), GUI::boundedByScreen(screen, screen, dpr));
  // In the screen's own pixels (the area's units times the scale, which the
  // toolkit rounds) the window is never larger than the area.
  EXPECT_LE(qRound(gui.window->width() * dpr), static_cast<int>(std::floor(screen.width() * dpr)));
  EXPECT_LE(qRound(gui.window->height() * dpr), static_cast<int>(std::floor(screen.height() * dpr)));
  TestWindow small;
  const QSize between = (gui.window->minimumSize() + screen) / 2;
  GUI& fits = small.Make(static_cast<float>(between.width()), static_cast<float>(between.height()));
  fits.fitWindowToScreen();
  EXPECT_EQ(fits.window->size(), between);
}

// At a fractional scale the toolkit rounds the screen's area to whole units;
// the bound keeps a unit less where that rounding went up.
TEST(ShellTest, BoundedByScreenKeepsToThePixel) {
  struct Case {
    QSize size, available;
    double dpr;
    QSize want;
  } cases[] = {
      {{1200, 800}, {1600, 1000}, 1.0, {1200, 800}},
      {{1800, 1200}, {1600, 1000}, 1.0, {1600, 1000}},
      {{1200, 800}, {1067, 667}, 1.5, {1066, 666}},  // 1600 x 1000 pixels at 144 dpi
      {{1200, 800}, {800, 500}, 2.0, {800, 500}},
      {{1600, 900}, {1280, 800}, 1.25, {1280, 800}},  // whole units: kept
      {{500, 400}, {1067, 667}, 1.5, {500, 400}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GUI::boundedByScreen(c.size, c.available, c.dpr), c.want) << c.available.width() << "@" << c.dpr;
  }
}

// At the window's minimum every tab stays usable: a whole job card on the
// Dashboard, a record's card and the add card on the record tabs, the header
// and three rows on the Migrations tab, five lines and the detail view on
// the Logs tab, and every Settings card opened without a text cut. The
// minimum itself fits the screen.
TEST(ShellTest, EveryTabIsUsableAtTheWindowsMinimum) {
  TestWindow w;
  GUI& gui = w.Make();
  gui.sources = {testing::MakeSource("src-1", "Files")};
  core::ScheduleConfig schedule;
  schedule.ID = "sch-1";
  schedule.Name = "Nightly";
  schedule.SourceID = "src-1";
  gui.schedules = {schedule};
  for (const char* name : {"one", "two", "three"}) {
    auto j = models::NewMigrationJob(name, models::MigrationMode::InitialMigration, "src-1", "dst-1");
    gui.jobsController().jobs[j->ID()] = j;
  }
  // A running job with its totals makes the widest card.
  auto running = models::NewMigrationJob("running", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  ASSERT_TRUE(running->Start());
  running->SetTotals(std::uint64_t{512} << 30, std::nullopt, 4096);
  ASSERT_TRUE(running->UpdateProgress(std::uint64_t{300} << 20, 0, 0.1));
  running->SetFilesTransferred(1024);
  gui.jobsController().jobs[running->ID()] = running;
  gui.window->show();
  const QSize min = gui.window->minimumSize();
  EXPECT_TRUE(QRect(QPoint(), gui.window->screen()->availableGeometry().size()).contains(QRect(QPoint(), min)));
  gui.window->resize(min);
  FlushUi();
  ASSERT_EQ(gui.window->size(), min);

  // The tab strip shows every title whole, without scroll arrows.
  QTabBar* strip = gui.tabs->tabBar();
  for (int i = 0; i < strip->count(); ++i) {
    const QRect tab(strip->mapTo(gui.window, strip->tabRect(i).topLeft()), strip->tabRect(i).size());
    EXPECT_TRUE(gui.window->rect().contains(tab)) << strip->tabText(i).toStdString();
    EXPECT_GT(strip->tabRect(i).width(), strip->fontMetrics().horizontalAdvance(strip->tabText(i)))
        << strip->tabText(i).toStdString();
  }
  for (QToolButton* arrow : strip->findChildren<QToolButton*>()) EXPECT_FALSE(arrow->isVisible());

  auto inSight = [](QWidget* w, QAbstractScrollArea* area) {
    const QRect r(w->mapTo(area->viewport(), QPoint(0, 0)), w->size());
    return area->viewport()->rect().contains(r);
  };
  for (int tab : {ScreenDashboard, ScreenSources, ScreenDestinations, ScreenMigrations, ScreenSchedule, ScreenLogs,
                  ScreenSettings}) {
    SCOPED_TRACE(tab);
    QWidget* page = testing::RebuildTab(gui, tab);
    FlushUi();
    if (tab == ScreenDashboard) {
      auto cards = page->findChildren<QFrame*>("jobCard");
      ASSERT_FALSE(cards.empty());
      auto* scroll = page->findChild<QScrollArea*>();
      EXPECT_TRUE(inSight(cards.front(), scroll));
      // No card, the running one included, reaches past the list's side.
      EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    } else if (tab == ScreenSources || tab == ScreenSchedule) {
      auto* scroll = page->findChild<QScrollArea*>();
      auto cards = page->findChildren<QFrame*>(tab == ScreenSources ? "sourceCard" : "scheduleCard");
      ASSERT_EQ(cards.size(), 1);
      EXPECT_TRUE(inSight(cards.front(), scroll));
      EXPECT_TRUE(inSight(page->findChild<QPushButton*>("unfold"), scroll));
      EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    } else if (tab == ScreenDestinations) {
      EXPECT_TRUE(inSight(page->findChild<QPushButton*>("unfold"), page->findChild<QScrollArea*>()));
    } else if (tab == ScreenMigrations) {
      QTableWidget* t = gui.shell().migrations().migrationsTable;
      ASSERT_TRUE(t);
      ASSERT_EQ(t->rowCount(), 4);
      EXPECT_LE(t->rowViewportPosition(2) + t->rowHeight(2), t->viewport()->height());
    } else if (tab == ScreenLogs) {
      auto* t = page->findChild<QTableWidget*>("logsTable");
      ASSERT_NE(t, nullptr);
      EXPECT_GE(t->viewport()->height(), 5 * t->verticalHeader()->defaultSectionSize());
      auto* detail = page->findChild<QPlainTextEdit*>("logDetail");
      EXPECT_GE(detail->viewport()->height(), 3 * detail->fontMetrics().lineSpacing());
    } else if (tab == ScreenSettings) {
      for (QPushButton* open : page->findChildren<QPushButton*>("expandCard")) open->click();
      FlushUi();
      for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisible() || (!qobject_cast<QCheckBox*>(w) && !qobject_cast<QLabel*>(w) &&
                                !qobject_cast<QPushButton*>(w) && !qobject_cast<QComboBox*>(w)))
          continue;
        if (auto* l = qobject_cast<QLabel*>(w); l && l->wordWrap()) continue;
        if (w->objectName() == "expandCard" || w->objectName() == "collapseCard") continue;
        EXPECT_GE(w->width(), w->minimumSizeHint().width()) << w->metaObject()->className() << " "
                                                            << w->objectName().toStdString();
      }
    }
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
  for (auto* c : {&gui.jobsController().totalJobs, &gui.jobsController().activeJobs, &gui.jobsController().completedJobs, &gui.jobsController().failedJobs}) EXPECT_EQ((*c)->Get(), "0");
  EXPECT_EQ(QGuiApplication::desktopFileName().toStdString(), "com.orvane.sync");
}

TEST(ShellTest, ClosingTheMainWindowHidesIt) {
  TestWindow w;
  GUI& gui = w.Make();
  // A tray icon to bring the window back (the offscreen platform has no
  // tray of its own).
  gui.tray().trayIcon = new QSystemTrayIcon();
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
  ASSERT_EQ(gui.tray().trayIcon, nullptr);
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
  ASSERT_EQ(gui.tray().trayIcon, nullptr);
  auto job = [&](const char* name) {
    auto j = models::NewMigrationJob(name, models::MigrationMode::InitialMigration, "src-1", "dst-1");
    gui.jobsController().jobs[j->ID()] = j;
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

    // One job left running is asked about as one.
    ASSERT_TRUE(paused->Fail("stopped"));
    EXPECT_FALSE(gui.window->close());
    ASSERT_EQ(w.dialogs->shown.size(), 2u);
    ask = w.dialogs->Last(testing::RecordedDialog::Confirm);
    EXPECT_EQ(ask->text, "1 job is running; quit and stop it?");
    w.dialogs->Press(*ask, true);
  }));
  EXPECT_TRUE(gui.quitting());
  EXPECT_FALSE(gui.window->isVisible());

  // With a tray the close hides the window, asks nothing and keeps running.
  TestWindow withTray;
  GUI& tray = withTray.Make();
  tray.tray().trayIcon = new QSystemTrayIcon();
  auto j = models::NewMigrationJob("running", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  ASSERT_TRUE(j->Start());
  tray.jobsController().jobs[j->ID()] = j;
  tray.window->show();
  EXPECT_FALSE(tray.window->close());
  EXPECT_FALSE(tray.window->isVisible());
  EXPECT_FALSE(tray.quitting());
  EXPECT_TRUE(withTray.dialogs->shown.empty());
}

// Quitting stops the jobs that run: the transfer is cancelled, its multipart
// upload aborted, so that the store keeps none of its parts, and the job's
// end is in the log before the event loop ends. The store here holds every
// part until the test ends: only the cancellation can end the upload.
TEST(ShellTest, QuittingStopsTheRunningJobsAndAbortsTheirUploads) {
  orvane::testing::TempDir data;
  orvane::testing::WriteFile(data / "big.bin", std::string(12 * 1024 * 1024, 'b'));
  orvane::testing::Event part_arrived, release_parts;
  platform::s3::testing::FakeS3 store;
  store.SetIntercept([&](const platform::s3::testing::Recorded& r) -> std::optional<platform::s3::testing::Reply> {
    if (r.method == "PUT" && r.Has("partNumber")) {
      part_arrived.Set();
      release_parts.Wait();
      return platform::s3::testing::Reply{503, "", {}};
    }
    return std::nullopt;
  });
  base::ScopeExit release([&] { release_parts.Set(); });

  TestWindow w;
  GUIOptions o = w.Options();
  o.quit_stop_limit = orvane::testing::kSafetyLimit;  // the job ends by itself well before
  GUI& gui = w.Make(std::move(o));
  auto src = testing::MakeSource("src-1", "Data");
  src.Path = data.str();
  auto dst = testing::MakeDestination("dst-1", "Bucket");
  dst.BucketName = "b";
  dst.Region = "us-east-1";
  dst.EndpointURL = store.Endpoint();
  dst.AccessKeyID = "AKIDTEST";
  dst.SecretAccessKey = "SECRETKEYVALUE";
  gui.sources = {src};
  gui.destinations = {dst};
  gui.jobsController().createJob("big", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  ASSERT_EQ(gui.jobsController().jobs.size(), 1u);
  auto job = gui.jobsController().jobs.begin()->second;
  gui.jobsController().startJob(job->ID());
  ASSERT_TRUE(part_arrived.Wait());
  w.log->Clear();

  EXPECT_TRUE(RunsUntilItQuits(gui, [&] {
    EXPECT_FALSE(gui.window->close());
    testing::RecordedDialog* ask = w.dialogs->Last(testing::RecordedDialog::Confirm);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->text, "1 job is running; quit and stop it?");
    w.dialogs->Press(*ask, true);
  }));
  EXPECT_EQ(store.Count("DELETE", "uploadId"), 1) << "the upload was not aborted";
  EXPECT_EQ(store.OpenUploads(), 0u);
  const auto d = job->Snapshot();
  EXPECT_EQ(d.State, models::MigrationState::Failed);
  EXPECT_THAT(d.ErrorMessage.value_or(""), HasSubstr("it was aborted, so none of its parts stay in the bucket"));
  const auto lines = w.log->Lines();
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Quitting: stopping 1 running job")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("Migration job stopped at quit: big")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("none of its parts stay in the bucket")) << "the log says what became of the upload";
  EXPECT_TRUE(has("Every running job has stopped; quitting"));
}

// A job that does not stop keeps the program no longer than the limit: the
// limit (none here) runs out, the log says so, and the event loop ends.
TEST(ShellTest, QuittingWaitsForTheJobsNoLongerThanItsLimit) {
  auto gate = std::make_shared<orvane::testing::FakeDestination>();
  gate->gated = true;
  gate->gate_ignores_context = true;
  TestWindow w;
  // Before the window goes, whose executor waits for the job.
  base::ScopeExit release([&] { gate->Release(); });
  GUIOptions o = w.Options();
  o.quit_stop_limit = std::chrono::milliseconds(0);
  o.components.source = [](const core::DataSourceConfig&) -> base::Result<std::unique_ptr<core::Source>> {
    auto s = std::make_unique<orvane::testing::FakeSource>();
    s->items = orvane::testing::MakeItems(1, 10);
    return std::unique_ptr<core::Source>(std::move(s));
  };
  o.components.destination = [gate](const core::DestinationConfig&) -> base::Result<std::unique_ptr<core::Destination>> {
    return std::unique_ptr<core::Destination>(std::make_unique<orvane::testing::SharedDestination>(gate));
  };
  GUI& gui = w.Make(std::move(o));
  gui.sources = {testing::MakeSource("src-1", "Files")};
  gui.destinations = {testing::MakeDestination("dst-1", "Bucket")};
  gui.jobsController().createJob("stuck", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  auto job = gui.jobsController().jobs.begin()->second;
  gui.jobsController().startJob(job->ID());
  gate->WaitForWaiting(1);

  EXPECT_TRUE(RunsUntilItQuits(gui, [&] { gui.quit(); }));
  EXPECT_EQ(job->State(), models::MigrationState::InProgress);
  const auto lines = w.log->Lines();
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("Migration job still running at quit: stuck")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(has("Quitting while jobs still run: they did not stop within 0s"));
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
    gui.tray().trayIcon = new QSystemTrayIcon();
    QMenu* menu = gui.tray().buildTrayMenu();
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

// A link or a pipe in the log file's place: the window says so once and
// opens; the link's target is never written, and the Logs tab never waits
// on the pipe.
TEST(ShellTest, ALogFileThatIsALinkOrAPipeIsToldAndTheWindowOpens) {
  for (bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "pipe" : "link");
    orvane::testing::TempDir home;
    const std::string saved = std::getenv("HOME");
    ::setenv("HOME", home.str().c_str(), 1);
    const auto log = home / ".config/orvane-sync/logs/migrations.log";
    const auto target = home / "elsewhere.txt";
    std::filesystem::create_directories(log.parent_path());
    if (pipe) {
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(target, log);
    }
    {
      TestWindow w;
      GUIOptions o = w.Options();
      o.logger.reset();
      GUI& gui = w.Make(std::move(o));
      FlushUi();
      EXPECT_THAT(w.dialogs->Errors(),
                  ElementsAre("The log file could not be opened: open " + log.string() +
                              (pipe ? ": not a regular file" : ": a symbolic link, which is not followed") +
                              "\n\nThe window goes on; its log is written to standard output only."));
      EXPECT_TRUE(testing::RebuildTab(gui, ScreenLogs));
    }
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

TEST(ShellTest, HeaderShowsTheLogoOrTheWord) {
  TestWindow w;
  GUI& gui = w.Make();
  const auto cwd = std::filesystem::current_path();
  {
    orvane::testing::TempDir empty;
    std::filesystem::current_path(empty.path());
    std::unique_ptr<QWidget> header(gui.shell().dashboard().createHeader());
    std::filesystem::current_path(cwd);
    EXPECT_THAT(testing::LabelTexts(header.get()), ElementsAre("orvane", "Client Data Migration Tool"));
    EXPECT_TRUE(header->findChildren<QLabel*>()[0]->font().bold());
  }
  std::filesystem::current_path(ORVANE_SOURCE_DIR);
  std::unique_ptr<QWidget> header(gui.shell().dashboard().createHeader());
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
  QPointer<QVBoxLayout> oldList = gui.shell().dashboard().jobsList;
  gui.sources = {testing::MakeSource("src-1", "s")};
  gui.jobsController().createJob("one", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  FlushUi();
  // createJob rebuilt the selected Dashboard: a new screen with a new list.
  QWidget* rebuilt = gui.tabs->widget(0)->layout()->itemAt(0)->widget();
  EXPECT_NE(rebuilt, dashboard);
  EXPECT_TRUE(oldList.isNull());
  EXPECT_NE(gui.shell().dashboard().jobsList->parentWidget()->findChild<QWidget*>("jobCard"), nullptr);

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
  gui.jobsController().createJob("one", models::MigrationMode::InitialMigration, "src-1", "dst-1");
  FlushUi();
  auto job = gui.jobsController().jobs.begin()->second;
  ASSERT_TRUE(job->Fail("gone"));
  QWidget* dashboard = gui.tabs->widget(0);
  QPushButton* refresh = testing::FindButton(dashboard, "Refresh");
  ASSERT_NE(refresh, nullptr);
  refresh->click();
  FlushUi();
  EXPECT_EQ(gui.jobsController().failedJobs->Get(), "1");
  // The card is the one built before.
  EXPECT_TRUE(testing::HasLabel(gui.shell().dashboard().jobsList->parentWidget(), "Pending"));
  EXPECT_NE(testing::FindButton(dashboard, "New Migration"), nullptr);
}

}  // namespace
}  // namespace orvane::gui
