// The Dashboard tab: the header, the toolbar ("New Migration", "Refresh"),
// the four counters and the list of job cards, oldest first, each with the
// actions of its job's state.
#pragma once

#include <memory>
#include <string>

#include <QPointer>

#include "internal/models/migration_job.h"
#include "pkg/gui/common/ui.h"

class QVBoxLayout;
class QWidget;

namespace orvane::gui {

class JobsController;

class DashboardTab {
 public:
  // The tab shows the jobs and counters of `jobs` and calls its actions.
  explicit DashboardTab(JobsController& jobs) : jobs_(jobs) {}
  DashboardTab(const DashboardTab&) = delete;
  DashboardTab& operator=(const DashboardTab&) = delete;

  // A new build of the screen; sets jobsList.
  QWidget* createDashboardScreen();
  QWidget* createHeader();
  QWidget* createStatsPanel();
  QWidget* createToolbar();
  QWidget* createStatCard(const std::string& title, const std::shared_ptr<StringBinding>& counter);
  // Rebuilds the job list from the job table (nothing before the first
  // build of the screen).
  void refreshJobsList();
  void showEmptyState();
  QWidget* createJobCard(const models::MigrationJob& job);
  // Writes the job's figures into a card made by createJobCard.
  void updateJobCard(QWidget* card, const models::MigrationJobData& d);
  // The figures of a running job on its card; a card whose state is stale
  // is rebuilt with the list.
  void showJobProgress(const models::MigrationJobData& d);

  // The job list of the build last made.
  QPointer<QVBoxLayout> jobsList;

 private:
  JobsController& jobs_;
};

}  // namespace orvane::gui
