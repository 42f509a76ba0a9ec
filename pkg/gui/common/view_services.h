// What a view of the window is handed in place of the whole application
// object: the few services it uses, as references that the application
// object keeps alive for as long as the view's widgets live.
#pragma once

#include <functional>
#include <vector>

#include "pkg/base/clock.h"
#include "pkg/core/records.h"
#include "pkg/gui/common/dialogs.h"
#include "pkg/observability/logger.h"

namespace orvane::gui {

struct ViewServices {
  observability::Logger& logger;
  Dialogs& dialogs;
  const base::Clock& clock;
};

// The window's copy of the configuration's lists, which the record tabs
// edit on the UI thread, and the save that follows each change (queued: the
// file is written on a task of its own).
struct ConfigListsRef {
  std::vector<core::DataSourceConfig>& sources;
  std::vector<core::DestinationConfig>& destinations;
  std::vector<core::ScheduleConfig>& schedules;
  std::function<void()> save;
};

// Work off the UI thread and back: a task the application object owns
// (joined at its end), and a call on the UI thread that is dropped once the
// window is going.
struct TaskServices {
  std::function<void(std::function<void()>)> start;
  std::function<void(std::function<void()>)> onUi;
};

}  // namespace orvane::gui
