// Carrying out the assistant's actions in the window: navigation and
// information dialogs that name the button to press. Destructive ones are
// confirmed first; none of them creates, runs, stops or deletes anything.
#include "pkg/gui/assistant/assistant_actions.h"

#include <QTabWidget>

#include "pkg/gui/assistant/assistant_terminal.h"
#include "pkg/gui/assistant/window_assistant.h"

namespace orvane::gui {

void WindowAssistant::ExecuteAction(const ChatAction& action) {
  if (action.Destructive) {
    confirmAndExecute(action);
  } else {
    doExecuteAction(action);
  }
}

void WindowAssistant::confirmAndExecute(const ChatAction& action) {
  confirmQueue_.push_back([this, action] {
    s_.dialogs.ShowConfirm("Confirm Action", "The assistant wants to: " + action.Description + "\n\nProceed?",
                           [this, action](bool yes) {
                             confirming_ = false;
                             if (yes) doExecuteAction(action);
                             askNextConfirm();
                           });
  });
  if (!confirming_) askNextConfirm();
}

void WindowAssistant::askNextConfirm() {
  if (confirming_ || confirmQueue_.empty()) return;
  std::function<void()> ask = std::move(confirmQueue_.front());
  confirmQueue_.pop_front();
  confirming_ = true;
  ask();
}

void WindowAssistant::doExecuteAction(const ChatAction& action) {
  auto inform = [this](const std::string& text) {
    if (!s_.window) return;
    // Asked from the open panel, the word goes to its output: a dialog
    // would take the keys from the input line, and the next question typed
    // would press its button.
    const std::shared_ptr<ChatTerminal>& terminal = s_.terminal;
    if (terminal && terminal->isOpen() && terminal->outputArea()) {
      terminal->appendStyledMessage(styleSystem, text);
      return;
    }
    s_.dialogs.ShowInformation("Assistant Action", text);
  };
  const std::string& t = action.Type;
  if (t == actions::kNavigate) {
    navigateToScreen(action.Target);
  } else if (t == actions::kOpenAddSource) {
    navigateToScreen("Sources");
    inform("Navigate to Sources - click 'Add Source' to add a new source");
  } else if (t == actions::kOpenAddDestination) {
    navigateToScreen("Destinations");
    inform("Navigate to Destinations - click 'Add Destination' to add a new destination");
  } else if (t == actions::kOpenNewMigration) {
    navigateToScreen("Migrations");
    inform("Navigate to Migrations - click 'New Migration' to create one");
  } else if (t == actions::kOpenAddSchedule) {
    navigateToScreen("Schedule");
    inform("Navigate to Schedule - click 'Add Schedule' to create one");
  } else if (t == actions::kRunMigration) {
    inform("Run migration - select a migration and click 'Run'");
  } else if (t == actions::kStopMigration) {
    inform("Stop migration - select an active migration and click 'Stop'");
  } else if (t == actions::kDeleteSource || t == actions::kDeleteDestination || t == actions::kDeleteMigration) {
    inform("Delete operation - select an item and click 'Delete'");
  } else if (t == actions::kRefresh) {
    inform("Refreshing...");
  }
}

void WindowAssistant::navigateToScreen(const std::string& screen) {
  if (!s_.tabs) return;
  int index = -1;
  for (int i = 0; i < kScreenCount; ++i) {
    if (String(static_cast<Screen>(i)) == screen) index = i;
  }
  if (index < 0) return;
  // After the current UI step, so a dialog shown in it stays over the new tab.
  s_.onUi([this, index] {
    if (s_.tabs) s_.tabs->setCurrentIndex(index);
  });
}

}  // namespace orvane::gui
