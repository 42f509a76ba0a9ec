// What the tray's items do to the window and its jobs: the window at a
// chosen tab, pausing and resuming every job, and the summary notification.
#include <QMainWindow>
#include <QTabWidget>
#include <fmt/format.h>

#include "pkg/gui/common/gui.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/gui/shell/shell.h"
#include "pkg/gui/shell/tray.h"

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
    tray_->sendNotification(step.someTitle, fmt::format(fmt::runtime(step.someText), changed));
  } else {
    tray_->sendNotification(step.noneTitle, step.noneText);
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
  tray_->sendNotification("Migration Summary",
                          fmt::format("Total Jobs: {}\n\n✅ Completed: {}\n▶️ Active: {}\n⏸️ Paused: {}\n❌ Failed: {}",
                                      total, completed, active, paused, failed));
}

}  // namespace orvane::gui
