// The tray icon and its menu: the window at a chosen tab, a new job, pausing
// and resuming every job, a summary notification and quitting.
#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <fmt/format.h>

#include "pkg/gui/common/gui.h"
#include "pkg/gui/common/theme.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/gui/shell/shell.h"

namespace orvane::gui {

using models::MigrationState;

void GUI::showWindow() {
  window->show();
  window->raise();
  window->activateWindow();
}

void GUI::showWindowAtTab(int index) {
  showWindow();
  // Selecting a tab does not rebuild it.
  if (tabs) tabs->setCurrentIndex(index);
}

QMenu* GUI::buildTrayMenu() {
  auto* menu = new QMenu(QStringLiteral("orvane-sync"));
  menu->setTitle(QStringLiteral("orvane-sync"));
  auto item = [&](const char* text, std::function<void()> fn) {
    QAction* a = menu->addAction(QString::fromUtf8(text));
    QObject::connect(a, &QAction::triggered, menu, [fn = std::move(fn)] { fn(); });
  };
  item("Show Window", [this] { showWindow(); });
  menu->addSeparator();
  item("View Status", [this] { showWindowAtTab(ScreenDashboard); });
  item("Data Sources", [this] { showWindowAtTab(ScreenSources); });
  item("Destinations", [this] { showWindowAtTab(ScreenDestinations); });
  item("Schedules", [this] { showWindowAtTab(ScreenSchedule); });
  menu->addSeparator();
  item("New Migration", [this] {
    showWindow();
    jobs_->showNewJobDialog();
  });
  item("Pause All Jobs", [this] { pauseAllJobs(); });
  item("Resume All Jobs", [this] { resumeAllJobs(); });
  menu->addSeparator();
  item("Migration Summary", [this] { showSummaryNotification(); });
  item("Check for Updates", [this] { showWindowAtTab(ScreenSettings); });
  menu->addSeparator();
  // Transfers under way are neither cancelled nor awaited.
  item("Quit", [this] { quit(); });
  return menu;
}

void GUI::setupSystemTray() {
  if (!options_.system_tray || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayIcon = new QSystemTrayIcon();
  if (auto path = getSystemTrayIcon(32)) {
    QIcon icon(Q(*path));
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) trayIcon->setIcon(icon);
  }
  trayMenu = buildTrayMenu();
  trayIcon->setContextMenu(trayMenu);
  trayIcon->setToolTip(QStringLiteral("orvane-sync"));
  trayIcon->show();
  logger.Debug("System tray initialized with enhanced menu");
}

void GUI::changeAllJobs(const AllJobsStep& step) {
  int changed = 0;
  for (const auto& [id, job] : jobs_->jobs) {
    if (job->State() == step.from && ((*job).*step.op)()) ++changed;
  }
  // The selected tab is not rebuilt; the job views show the new states.
  shell_->dashboard().refreshJobsList();
  jobs_->updateStats();
  shell_->migrations().refreshMigrationsTable();
  if (changed > 0) {
    sendNotification(step.someTitle, fmt::format(fmt::runtime(step.someText), changed));
  } else {
    sendNotification(step.noneTitle, step.noneText);
  }
}

void GUI::pauseAllJobs() {
  changeAllJobs({MigrationState::InProgress, &models::MigrationJob::Pause, "Jobs Paused",
                 "Paused {} active migration job(s)", "No Active Jobs", "No jobs were running to pause"});
}

void GUI::resumeAllJobs() {
  changeAllJobs({MigrationState::Paused, &models::MigrationJob::Resume, "Jobs Resumed",
                 "Resumed {} paused migration job(s)", "No Paused Jobs", "No jobs were paused to resume"});
}

void GUI::showSummaryNotification() {
  int total = 0, completed = 0, active = 0, paused = 0, failed = 0;
  for (const auto& [id, job] : jobs_->jobs) {
    ++total;
    switch (job->State()) {
      case MigrationState::Completed: ++completed; break;
      case MigrationState::InProgress: ++active; break;
      case MigrationState::Paused: ++paused; break;
      case MigrationState::Failed: ++failed; break;
      case MigrationState::Pending: break;
    }
  }
  sendNotification("Migration Summary",
                   fmt::format("Total Jobs: {}\n\n✅ Completed: {}\n▶️ Active: {}\n⏸️ Paused: {}\n❌ Failed: {}", total,
                               completed, active, paused, failed));
}

void GUI::sendNotification(const std::string& title, const std::string& text) {
  if (notifier_) {
    notifier_->Notify(title, text);
    return;
  }
  if (trayIcon && trayIcon->isVisible()) {
    trayIcon->showMessage(Q(title), Q(text), QSystemTrayIcon::Information);
    return;
  }
  // No tray to show it: the log keeps it.
  logger.Info("Notification: " + title, {observability::String("text", text)});
}

}  // namespace orvane::gui
