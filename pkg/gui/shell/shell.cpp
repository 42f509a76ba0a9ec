#include "pkg/gui/shell/shell.h"

#include <QObject>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "pkg/gui/assistant/assistant_terminal.h"
#include "pkg/gui/common/gui.h"
#include "pkg/gui/common/main_screen.h"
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

}  // namespace

Shell::Shell(GUI& gui)
    : gui_(gui),
      context_(std::make_unique<QObject>()) {
  MainScreenRequests* requests = &gui.mainScreen();
  QObject::connect(requests, &MainScreenRequests::setupTabbedUI, context_.get(), [this] { setupTabbedUI(); });
  QObject::connect(requests, &MainScreenRequests::rebuildTab, context_.get(), [this](int index) { rebuildTab(index); });
}

Shell::~Shell() = default;

QWidget* Shell::buildTab(int index) {
  switch (index) {
    case ScreenDashboard: return gui_.createDashboardScreen();
    case ScreenSources: return gui_.createSourcesScreen();
    case ScreenDestinations: return gui_.createDestinationsScreen();
    case ScreenMigrations: return gui_.createMigrationsScreen();
    case ScreenSchedule: return gui_.createScheduleScreen();
    case ScreenLogs: return gui_.createLogsScreen();
    case ScreenSettings: return gui_.createSettingsScreen();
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
  gui_.tabs = tabSet;
  // Selecting a tab rebuilds nothing, but its job views show the jobs as
  // they are now.
  GUI* gui = &gui_;
  QObject::connect(tabSet, &QTabWidget::currentChanged, tabSet, [gui](int index) { gui->showJobViewsAsTheyAre(index); });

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
  if (!tabs || index < 0 || index >= kScreenCount) return;
  QWidget* page = tabs->widget(index);
  if (!page || !page->layout()) return;
  QWidget* screen = buildTab(index);
  if (!screen) return;
  SetOnlyContent(page->layout(), screen);
  tabs->update();
}

}  // namespace orvane::gui
