// What the assistant is told about the window: the names of its tabs, and a
// plain copy of the lists, jobs and counters from which the screen
// descriptions for the language model are built. The copy is taken on the UI
// thread, so the answer task never reads the window's own lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/migration_job.h"
#include "pkg/chat/provider.h"
#include "pkg/gui/common/screen.h"
#include "pkg/intelligence/context.h"

namespace orvane::gui {

// The screen a selected tab index stands for: Dashboard for anything that is
// not a tab index (no tab set yet, no selection).
Screen ScreenFromTabIndex(int index);

// The window's state as the assistant sees it, copied on the UI thread.
struct WindowSnapshot {
  struct Entry {
    std::string name;
    std::string kind;  // the source or destination type's text
  };

  Screen screen = ScreenDashboard;
  std::vector<Entry> sources;
  std::vector<Entry> destinations;
  std::int64_t schedules = 0;
  std::int64_t enabled_schedules = 0;
  std::vector<models::MigrationState> jobs;  // states of the job table's jobs
  // The four dashboard counters' texts as last set.
  std::string total_jobs = "0";
  std::string active_jobs = "0";
  std::string completed_jobs = "0";
  std::string failed_jobs = "0";

  std::int64_t ActiveJobs() const;  // "InProgress" or "Paused"
  std::int64_t FailedJobs() const;
};

// The screen and the entity kind in view, for prompt enrichment.
intelligence::IntelligenceContext BuildIntelligenceContext(const WindowSnapshot& w);
// The screen's name and the application-state summary, for the system prompt.
chat::UIContext BuildUIContext(const WindowSnapshot& w);

}  // namespace orvane::gui
