// What the assistant terminal is given of the window in place of the whole
// application object: the copy of the window it describes to the model, the
// carrying out of the actions the user asks for, and the main window.
#pragma once

#include <functional>

#include <QPointer>
#include <QWidget>

#include "pkg/gui/assistant/assistant_actions.h"
#include "pkg/gui/assistant/assistant_context.h"

namespace orvane::gui {

struct AssistantHost {
  // The window's selected tab, lists, job states and counters, copied when a
  // question is asked (UI thread).
  std::function<WindowSnapshot()> snapshot;
  // Carries out an action the user asked for or said yes to (UI thread); a
  // destructive one is confirmed first.
  std::function<void(const ChatAction&)> execute;
  // The main window: the input line takes the keys only while it exists.
  QPointer<QWidget> window;
};

}  // namespace orvane::gui
