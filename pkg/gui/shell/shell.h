// The tabbed main screen: the tab set with one page per Screen, each page
// holding the screen its view builds (the Dashboard, Sources, Destinations,
// Migrations, Schedule, Logs and Settings tabs are views of their own), with
// the assistant's button over it. A rebuild swaps one page's screen for a new
// build. The shell shows the jobs' changes in their views.
#pragma once

#include <memory>
#include <string>

#include "pkg/gui/jobs/dashboard_tab.h"
#include "pkg/gui/jobs/logs_tab.h"
#include "pkg/gui/jobs/migrations_tab.h"
#include "pkg/gui/records/destinations_tab.h"
#include "pkg/gui/records/schedule_tab.h"
#include "pkg/gui/records/sources_tab.h"
#include "pkg/gui/shell/settings_tab.h"

class QObject;
class QWidget;

namespace orvane::gui {

class GUI;

class Shell {
 public:
  // Answers the requests of gui.mainScreen() from now on.
  explicit Shell(GUI& gui);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Makes the tab set the window's content, the Dashboard selected.
  void setupTabbedUI();
  // Replaces the content of tab `index` by a new build.
  void rebuildTab(int index);

  SettingsTab& settings() { return settings_; }
  DashboardTab& dashboard() { return dashboard_; }
  MigrationsTab& migrations() { return migrations_; }

  // On the UI thread: a running job's figures on its card, the counters and
  // its Migrations row.
  void applyJobProgress(const std::string& id);
  // On the UI thread: the job ended; its card, the counters and the table are
  // rebuilt.
  void onJobFinished(const std::string& id);
  // A tab came into view: the job views on it (the Dashboard's list and
  // counters, the Migrations table) show the job table as it is now.
  void showJobViewsAsTheyAre(int index);

 private:
  // Builds the screen of tab `index` (0 to 6) or returns nullptr.
  QWidget* buildTab(int index);
  // A job was made, started, paused, resumed or deleted.
  void afterJobChange();

  GUI& gui_;
  DashboardTab dashboard_;
  SourcesTab sources_;
  DestinationsTab destinations_;
  MigrationsTab migrations_;
  ScheduleTab schedule_;
  LogsTab logs_;
  SettingsTab settings_;
  // The requests' connections end with the shell.
  std::unique_ptr<QObject> context_;
};

}  // namespace orvane::gui
