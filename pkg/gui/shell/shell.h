// The tabbed main screen: the tab set with one page per Screen, each page
// holding the screen its view builds (the Sources, Destinations, Schedule,
// Logs and Settings tabs are views of their own; the Dashboard and Migrations
// screens come from the application object), with the assistant's button
// over it. A rebuild swaps one page's screen for a new build.
#pragma once

#include <memory>

#include "pkg/gui/jobs/logs_tab.h"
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

 private:
  // Builds the screen of tab `index` (0 to 6) or returns nullptr.
  QWidget* buildTab(int index);

  GUI& gui_;
  SourcesTab sources_;
  DestinationsTab destinations_;
  ScheduleTab schedule_;
  LogsTab logs_;
  SettingsTab settings_;
  // The requests' connections end with the shell.
  std::unique_ptr<QObject> context_;
};

}  // namespace orvane::gui
