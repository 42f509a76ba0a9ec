// Placeholder until the assistant's actions are built.
#include "pkg/gui/assistant_actions.h"
#include "pkg/gui/gui.h"

namespace orvane::gui {

void GUI::ExecuteAction(const ChatAction& action) {
  if (action.Destructive) {
    confirmAndExecute(action);
  } else {
    doExecuteAction(action);
  }
}

void GUI::confirmAndExecute(const ChatAction&) {}

void GUI::doExecuteAction(const ChatAction&) {}

void GUI::navigateToScreen(const std::string&) {}

}  // namespace orvane::gui
