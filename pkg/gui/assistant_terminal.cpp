// Placeholder until the assistant terminal is built: no overlay.
#include "pkg/gui/assistant_terminal.h"

namespace orvane::gui {

QWidget* ChatTerminal::CreateFloatingButton() { return nullptr; }

std::shared_ptr<ChatTerminal> NewChatTerminal(GUI& gui) { return std::make_shared<ChatTerminal>(gui); }

}  // namespace orvane::gui
