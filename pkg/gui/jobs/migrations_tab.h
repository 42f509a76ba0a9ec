// The Migrations tab: the window's jobs as table rows sorted by name, with
// the actions of each job's state, "New Migration" and "Refresh" above.
#pragma once

#include <memory>
#include <vector>

#include <QPointer>

#include "internal/models/migration_job.h"

class QTableWidget;
class QVBoxLayout;
class QWidget;

namespace orvane::gui {

class JobsController;

class MigrationsTab {
 public:
  // The tab shows the jobs of `jobs` and calls its actions.
  explicit MigrationsTab(JobsController& jobs) : jobs_(jobs) {}
  MigrationsTab(const MigrationsTab&) = delete;
  MigrationsTab& operator=(const MigrationsTab&) = delete;

  // A new build of the screen; sets migrationsTable and migrationsList.
  QWidget* createMigrationsScreen();
  void refreshMigrationsContent();
  void refreshMigrationsTable();
  void updateMigrationCell(int row, int column, QWidget* container);
  QWidget* createMigrationActionButtons(const models::MigrationJob& job);
  // The jobs sorted by name, taken afresh from the job table.
  std::vector<std::shared_ptr<models::MigrationJob>> getJobsSlice() const;
  // A running job's figures: its row's in place, or the whole table when
  // the rows no longer match the job table or the row shows another state.
  void showJobProgress(const std::shared_ptr<models::MigrationJob>& job, models::MigrationState state);

  // The table and its container of the build last made.
  QPointer<QVBoxLayout> migrationsList;
  QPointer<QTableWidget> migrationsTable;

 private:
  void fillMigrationCells(QTableWidget* table);
  void setMigrationColumnWidths(QTableWidget* table);

  JobsController& jobs_;
};

}  // namespace orvane::gui
