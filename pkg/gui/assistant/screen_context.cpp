// What the window tells the assistant about the screen in view.
#include <QMainWindow>
#include <QTabWidget>

#include "pkg/chat/provider.h"
#include "pkg/gui/assistant/assistant_context.h"
#include "pkg/gui/assistant/assistant_host.h"
#include "pkg/gui/assistant/assistant_state.h"
#include "pkg/gui/common/gui.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/intelligence/context.h"

namespace orvane::gui {

Screen GUI::GetCurrentScreen() { return tabs ? ScreenFromTabIndex(tabs->currentIndex()) : ScreenDashboard; }

WindowSnapshot CaptureWindowSnapshot(GUI& gui) {
  WindowSnapshot w;
  w.screen = gui.GetCurrentScreen();
  for (const auto& s : gui.sources) w.sources.push_back({s.Name, s.SourceType});
  for (const auto& d : gui.destinations) w.destinations.push_back({d.Name, d.DestType});
  w.schedules = static_cast<std::int64_t>(gui.schedules.size());
  for (const auto& s : gui.schedules) w.enabled_schedules += s.Enabled ? 1 : 0;
  for (const auto& [id, job] : gui.jobsController().jobs) {
    if (job) w.jobs.push_back(job->State());
  }
  const JobsController& jobs = gui.jobsController();
  w.total_jobs = gui.getStatValue(jobs.totalJobs);
  w.active_jobs = gui.getStatValue(jobs.activeJobs);
  w.completed_jobs = gui.getStatValue(jobs.completedJobs);
  w.failed_jobs = gui.getStatValue(jobs.failedJobs);
  return w;
}

chat::UIContext GUI::GetUIContext() { return BuildUIContext(CaptureWindowSnapshot(*this)); }

intelligence::IntelligenceContext GUI::GetIntelligenceContext() {
  return BuildIntelligenceContext(CaptureWindowSnapshot(*this));
}

AppState GUI::GetAppState() { return BuildAppState(CaptureWindowSnapshot(*this)); }

std::string GUI::getStatValue(const std::shared_ptr<StringBinding>& counter) {
  return counter ? counter->Get() : "0";
}

AssistantHost AssistantHostOf(GUI& gui) {
  return {[&gui] { return CaptureWindowSnapshot(gui); }, [&gui](const ChatAction& a) { gui.ExecuteAction(a); },
          gui.window};
}

}  // namespace orvane::gui
