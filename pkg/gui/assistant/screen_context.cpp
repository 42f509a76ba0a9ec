// What the window tells the assistant about the screen in view, and the
// assistant the application object makes over its own services.
#include <QMainWindow>
#include <QTabWidget>

#include "pkg/chat/provider.h"
#include "pkg/gui/assistant/assistant_context.h"
#include "pkg/gui/assistant/assistant_state.h"
#include "pkg/gui/assistant/window_assistant.h"
#include "pkg/gui/common/gui.h"
#include "pkg/gui/jobs/jobs_controller.h"
#include "pkg/intelligence/context.h"

namespace orvane::gui {

WindowAssistant::WindowAssistant(AssistantServices services) : s_(std::move(services)) {}

Screen WindowAssistant::GetCurrentScreen() {
  // With no tab widget wired in, the screen falls back to ScreenDashboard instead of reading a tab
  // index.
  return s_.tabs ? ScreenFromTabIndex(s_.tabs->currentIndex()) : ScreenDashboard;
}

WindowSnapshot WindowAssistant::CaptureWindowSnapshot() {
  WindowSnapshot w;
  w.screen = GetCurrentScreen();
  // Only the name and type of each source and destination go into the snapshot.
  for (const auto& s : s_.sources) w.sources.push_back({s.Name, s.SourceType});
  for (const auto& d : s_.destinations) w.destinations.push_back({d.Name, d.DestType});
  w.schedules = static_cast<std::int64_t>(s_.schedules.size());
  // Counts enabled schedules, so with three schedules of which two are enabled, schedules is 3 and
  // enabled_schedules is 2.
  for (const auto& s : s_.schedules) w.enabled_schedules += s.Enabled ? 1 : 0;
  w.jobs = s_.jobStates();
  // Job counters are copied as the strings their bindings hold, not parsed as numbers.
  w.total_jobs = getStatValue(s_.totalJobs);
  w.active_jobs = getStatValue(s_.activeJobs);
  w.completed_jobs = getStatValue(s_.completedJobs);
  w.failed_jobs = getStatValue(s_.failedJobs);
  return w;
}

// Each getter below takes a fresh snapshot, so separate calls may see different window state.
chat::UIContext WindowAssistant::GetUIContext() { return BuildUIContext(CaptureWindowSnapshot()); }

intelligence::IntelligenceContext WindowAssistant::GetIntelligenceContext() {
  return BuildIntelligenceContext(CaptureWindowSnapshot());
}

AppState WindowAssistant::GetAppState() { return BuildAppState(CaptureWindowSnapshot()); }

std::string WindowAssistant::getStatValue(const std::shared_ptr<StringBinding>& counter) {
  // A missing binding reads as "0" so the snapshot always has a value for every counter.
  return counter ? counter->Get() : "0";
}

AssistantHost WindowAssistant::host() {
  // Both callbacks capture this, so the returned host must not be used after this WindowAssistant
  // is destroyed.
  return {[this] { return CaptureWindowSnapshot(); }, [this](const ChatAction& a) { ExecuteAction(a); }, s_.window};
}

std::unique_ptr<WindowAssistant> NewWindowAssistant(GUI& gui) {
  JobsController& jobs = gui.jobsController();
  // The onUi and jobStates lambdas hold references to gui and its jobs controller, which must
  // outlive the assistant.
  return std::make_unique<WindowAssistant>(AssistantServices{
      .dialogs = gui.dialogs(),
      .onUi = [&gui](std::function<void()> fn) { gui.runOnUi(std::move(fn)); },
      .window = gui.window,
      .tabs = gui.tabs,
      .terminal = gui.chatTerminal,
      .sources = gui.sources,
      .destinations = gui.destinations,
      .schedules = gui.schedules,
      .jobStates =
          [&jobs] {
            std::vector<models::MigrationState> states;
            for (const auto& [id, job] : jobs.jobs) {
              // Null job entries are skipped, so the list can be shorter than the jobs map.
              if (job) states.push_back(job->State());
            }
            return states;
          },
      .totalJobs = jobs.totalJobs,
      .activeJobs = jobs.activeJobs,
      .completedJobs = jobs.completedJobs,
      .failedJobs = jobs.failedJobs,
  });
}

}  // namespace orvane::gui
