// The assistant's side of the window: what it is told of the screen in view
// (the selected tab and a copy of the lists, job states and counters) and
// the actions it carries out there (navigation, and words naming the button
// to press; destructive ones asked first, one question at a time). It is
// given only the services it uses, as references that the application
// object keeps alive for as long as it lives.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QTabWidget>
#include <QWidget>

#include "internal/models/migration_job.h"
#include "pkg/chat/provider.h"
#include "pkg/core/records.h"
#include "pkg/gui/assistant/assistant_actions.h"
#include "pkg/gui/assistant/assistant_context.h"
#include "pkg/gui/assistant/assistant_host.h"
#include "pkg/gui/assistant/assistant_state.h"
#include "pkg/gui/common/dialogs.h"
#include "pkg/gui/common/screen.h"
#include "pkg/gui/common/ui.h"
#include "pkg/intelligence/context.h"

namespace orvane::gui {

class ChatTerminal;
class GUI;

struct AssistantServices {
  Dialogs& dialogs;
  // Runs fn on the UI thread after the current step, unless the window is
  // gone by then.
  std::function<void(std::function<void()>)> onUi;
  // The main window: words are shown over it only while it exists.
  QPointer<QWidget> window;
  // The tab set while the main screen is in view (none on the login screen).
  const QPointer<QTabWidget>& tabs;
  // The terminal, whose open panel takes the words in place of a dialog.
  const std::shared_ptr<ChatTerminal>& terminal;
  // The window's lists, read on the UI thread.
  const std::vector<core::DataSourceConfig>& sources;
  const std::vector<core::DestinationConfig>& destinations;
  const std::vector<core::ScheduleConfig>& schedules;
  // The states of the job table's jobs, read on the UI thread.
  std::function<std::vector<models::MigrationState>()> jobStates;
  // The four dashboard counters.
  const std::shared_ptr<StringBinding>& totalJobs;
  const std::shared_ptr<StringBinding>& activeJobs;
  const std::shared_ptr<StringBinding>& completedJobs;
  const std::shared_ptr<StringBinding>& failedJobs;
};

class WindowAssistant {
 public:
  explicit WindowAssistant(AssistantServices services);
  WindowAssistant(const WindowAssistant&) = delete;
  WindowAssistant& operator=(const WindowAssistant&) = delete;

  // ---- Screen context (UI thread) ----
  // What the assistant is told, read from the window. The terminal's answer
  // task gets the same texts from a copy of the window taken when the
  // question is asked (CaptureWindowSnapshot).
  Screen GetCurrentScreen();
  chat::UIContext GetUIContext();
  intelligence::IntelligenceContext GetIntelligenceContext();
  AppState GetAppState();
  static std::string getStatValue(const std::shared_ptr<StringBinding>& counter);
  // The copy of the window's selected tab, lists, job states and counters.
  WindowSnapshot CaptureWindowSnapshot();

  // ---- Actions (UI thread) ----
  void ExecuteAction(const ChatAction& action);
  void confirmAndExecute(const ChatAction& action);
  void doExecuteAction(const ChatAction& action);
  void navigateToScreen(const std::string& screen);

  // What the terminal is given of the window: the copy above, ExecuteAction
  // and the main window.
  AssistantHost host();

 private:
  void askNextConfirm();

  AssistantServices s_;
  // Destructive actions wait here for their question: one "Confirm Action"
  // is open at a time, the next asked once it is answered.
  std::deque<std::function<void()>> confirmQueue_;  // each asks its question
  bool confirming_ = false;
};

// The assistant of `gui`, given its dialogs, tab set, lists, jobs, counters
// and terminal.
std::unique_ptr<WindowAssistant> NewWindowAssistant(GUI& gui);

}  // namespace orvane::gui
