// The assistant terminal: a chat console laid over the main window.
#pragma once

#include <memory>

class QWidget;

namespace orvane::gui {

class GUI;

class ChatTerminal {
 public:
  explicit ChatTerminal(GUI& gui) : gui_(gui) {}
  // The floating overlay that the main screen lays over its tabs, or nullptr.
  QWidget* CreateFloatingButton();

 private:
  [[maybe_unused]] GUI& gui_;
};

std::shared_ptr<ChatTerminal> NewChatTerminal(GUI& gui);

}  // namespace orvane::gui
