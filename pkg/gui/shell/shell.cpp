/*
 * Builds the main window's tab set and keeps its job views in step with the jobs controller. The
 * constructor gives each view its services and config lists. It connects the main screen's setup
 * and rebuild requests through `context_`, and registers three job callbacks that the destructor
 * clears. `setupTabbedUI` must run first: it stores the tab set in `gui_.tabs`, which `rebuildTab`
 * and the job handlers check before touching any page. Each page wraps one screen in a zero-margin
 * layout, so a rebuild replaces only that screen.
 */
#include "pkg/gui/shell/shell.h"

#include <QObject>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "pkg/gui/assistant/assistant_terminal.h"
#include "pkg/gui/common/gui.h"
#include "pkg/gui/common/main_screen.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/gui/shell/overlay_host.h"

namespace orvane::gui {

namespace {

struct TabSpec {
  const char* title;
};
// Indexes are the Screen values.
constexpr TabSpec kTabs[kScreenCount] = {
    {"📊 Dashboard"}, {"📁 Sources"}, {"🎯 Destinations"}, {"🚀 Migrations"},
    {"⏰ Schedule"},  {"📋 Logs"},    {"⚙️  Settings"},
};

ViewServices ServicesOf(GUI& gui) { return {gui.logger, gui.dialogs(), gui.clock()}; }

// The record tabs get the GUI's three lists and a save callback that refers to `gui`, so the
// callback is valid only while `gui` lives.
ConfigListsRef ListsOf(GUI& gui) {
  return {gui.sources, gui.destinations, gui.schedules, [&gui] { gui.saveConfig(); }};
}

}  // namespace

Shell::Shell(GUI& gui)
    : gui_(gui),
      dashboard_(gui.jobsController()),
      sources_(ServicesOf(gui), ListsOf(gui)),
      destinations_(ServicesOf(gui), ListsOf(gui)),
      migrations_(gui.jobsController()),
      schedule_(ServicesOf(gui), ListsOf(gui)),
      logs_(ServicesOf(gui)),
      settings_(ServicesOf(gui),
                {[&gui](std::function<void()> fn) { gui.startTask(std::move(fn)); },
                 [&gui](std::function<void()> fn) { gui.runOnUi(std::move(fn)); }},
                gui.options().upgrade_settings),
      context_(std::make_unique<QObject>()) {
  MainScreenRequests* requests = &gui.mainScreen();
  // `context_` is the receiver, so both connections end when the shell and its `context_` are
  // destroyed, and a request never reaches a destroyed shell.
  QObject::connect(requests, &MainScreenRequests::setupTabbedUI, context_.get(), [this] { setupTabbedUI(); });
  QObject::connect(requests, &MainScreenRequests::rebuildTab, context_.get(), [this](int index) { rebuildTab(index); });
  // The three callbacks are, in order: any job change, one job's progress by id, and one job's end
  // by id.
  gui.jobsController().setViews({[this] { afterJobChange(); }, [this](const std::string& id) { applyJobProgress(id); },
                                 [this](const std::string& id) { onJobFinished(id); }});
}

// Empty views, so the controller no longer calls into this shell after it is gone.
Shell::~Shell() { gui_.jobsController().setViews({}); }

QWidget* Shell::buildTab(int index) {
  switch (index) {
    case ScreenDashboard: return dashboard_.createDashboardScreen();
    case ScreenSources: return sources_.createSourcesScreen();
    case ScreenDestinations: return destinations_.createDestinationsScreen();
    case ScreenMigrations: return migrations_.createMigrationsScreen();
    case ScreenSchedule: return schedule_.createScheduleScreen();
    case ScreenLogs: return logs_.createLogsScreen();
    case ScreenSettings: return settings_.createSettingsScreen();
    // An index outside the Screen values builds nothing; `rebuildTab` checks for the null.
    default: return nullptr;
  }
}

void Shell::setupTabbedUI() {
  auto* tabSet = new QTabWidget();
  tabSet->setObjectName("mainTabs");
  tabSet->setTabPosition(QTabWidget::North);
  for (int i = 0; i < kScreenCount; ++i) {
    // Each tab's page holds its screen, so a rebuild swaps the screen alone.
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(buildTab(i));
    tabSet->addTab(page, QString::fromUtf8(kTabs[i].title));
  }
  tabSet->setCurrentIndex(0);
  // From here on, `rebuildTab` and `afterJobChange` find a tab set to act on.
  gui_.tabs = tabSet;
  // Selecting a tab rebuilds nothing, but its job views show the jobs as
  // they are now.
  QObject::connect(tabSet, &QTabWidget::currentChanged, tabSet, [this](int index) { showJobViewsAsTheyAre(index); });

  // The tab set is wrapped in an `OverlayHost` only when a chat terminal exists and gives a
  // floating button.
  QWidget* overlay = gui_.chatTerminal ? gui_.chatTerminal->CreateFloatingButton() : nullptr;
  if (overlay) {
    gui_.setContent(new OverlayHost(tabSet, overlay, gui_.chatTerminal->bubble()));
  } else {
    gui_.setContent(tabSet);
  }
  gui_.closeIntercept_ = true;
  gui_.applyWindowMinimum();
}

void Shell::rebuildTab(int index) {
  QTabWidget* tabs = gui_.tabs;
  // For example, index 7, index -1, or a call before `setupTabbedUI` returns with no change.
  if (!tabs || index < 0 || index >= kScreenCount) return;
  QWidget* page = tabs->widget(index);
  if (!page || !page->layout()) return;
  QWidget* screen = buildTab(index);
  if (!screen) return;
  SetOnlyContent(page->layout(), screen);
  tabs->update();
}

// ---- The jobs' views ----

void Shell::applyJobProgress(const std::string& id) {
  auto job = gui_.jobsController().findJob(id);
  // A job deleted before its progress arrives is skipped.
  if (!job) return;
  // Both views get this one snapshot, so they show the same state.
  const models::MigrationJobData d = job->Snapshot();
  gui_.jobsController().updateStats();
  dashboard_.showJobProgress(d);
  // The job's row: its figures, or the whole table when the rows no longer
  // match the job table.
  migrations_.showJobProgress(job, d.State);
}

void Shell::onJobFinished(const std::string& id) {
  if (!gui_.jobsController().findJob(id)) return;
  dashboard_.refreshJobsList();
  gui_.jobsController().updateStats();
  migrations_.refreshMigrationsTable();
}

void Shell::afterJobChange() {
  dashboard_.refreshJobsList();
  gui_.jobsController().updateStats();
  // The Migrations table too, even when it is not in view: a tab that comes
  // into view shows the job table as it is, never as it was when last built.
  if (!gui_.tabs || gui_.tabs->currentIndex() != ScreenMigrations) migrations_.refreshMigrationsTable();
  gui_.refreshCurrentTab();
}

void Shell::showJobViewsAsTheyAre(int index) {
  // Only the Dashboard and Migrations hold job views; other tabs do nothing on selection.
  if (index == ScreenDashboard) {
    dashboard_.refreshJobsList();
    gui_.jobsController().updateStats();
  } else if (index == ScreenMigrations) {
    migrations_.refreshMigrationsTable();
  }
}

}  // namespace orvane::gui
