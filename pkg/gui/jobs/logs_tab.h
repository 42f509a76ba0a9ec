// The Logs tab: the last 500 lines of the window's "migrations.log" as a
// table of time, level and message, with buttons to read the file again, to
// empty it and to show where it lies.
#pragma once

#include "pkg/gui/common/view_services.h"

class QWidget;

namespace orvane::gui {

class LogsTab {
 public:
  explicit LogsTab(ViewServices services) : services_(services) {}
  LogsTab(const LogsTab&) = delete;
  LogsTab& operator=(const LogsTab&) = delete;

  // A new build of the screen; it reads the file when it comes into view and
  // every few seconds while it stays there.
  QWidget* createLogsScreen();

 private:
  ViewServices services_;
};

}  // namespace orvane::gui
