// The assistant terminal's output area and input aids: writing prefixed
// lines, scrolling, the welcome and help texts and the input history.
#include <algorithm>


#include "pkg/gui/assistant/assistant_terminal.h"
#include "pkg/gui/assistant/terminal_widgets.h"
#include "pkg/gui/common/ui.h"

namespace orvane::gui {

void ChatTerminal::setOutput(std::string text) {
  outputBuffer_ = std::move(text);
  // The area keeps the view at the end while it follows, else where the
  // user left it.
  if (outputArea_) outputArea_->SetText(Q(outputBuffer_));
}

void ChatTerminal::appendRaw(const std::string& text) {
  setOutput(outputBuffer_ + text);
}

void ChatTerminal::appendStyledMessage(int kind, const std::string& text) {
  if (!outputArea_) return;  // nothing is written before the panel is built
  appendRaw(FormatLine(kind, text));
  scrollToBottom();
}

void ChatTerminal::clearRichOutput() {
  outputBuffer_.clear();
  if (outputArea_) outputArea_->SetText({});
}

void ChatTerminal::scrollToBottom() {
  // A user reading further up is left there, and the throttle is kept for
  // when the view follows again.
  if (!outputArea_ || !outputArea_->following()) return;
  if (!scroll_.Due()) return;
  moveCursorToEnd();
}

void ChatTerminal::moveCursorToEnd(bool force) {
  if (!outputArea_) return;
  // Row N, column 0, N the line feeds written; the view goes to the very
  // end, which for a long last paragraph lies below the cursor.
  const auto rows = std::count(outputBuffer_.begin(), outputBuffer_.end(), '\n');
  outputArea_->PlaceCursorAtBlock(static_cast<int>(rows), force);
}

void ChatTerminal::showWelcome() {
  clearRichOutput();
  std::vector<chat::Message> messages;
  {
    std::lock_guard l(mu_);
    if (activeConv_) messages = activeConv_->Messages;
  }
  for (const auto& line : WelcomeLines(messages)) appendStyledMessage(line.kind, line.text);
  // The blank lines are there to push a replayed conversation out of view,
  // which the throttled scroll of single lines would not do.
  moveCursorToEnd(true);
}

void ChatTerminal::showHelp() {
  for (const auto& line : HelpLines()) appendStyledMessage(line.kind, line.text);
}

void ChatTerminal::historyUp() {
  if (auto text = history_.Up(); text && inputEntry_) inputEntry_->setText(Q(*text));
}

void ChatTerminal::historyDown() {
  if (auto text = history_.Down(); text && inputEntry_) inputEntry_->setText(Q(*text));
}

}  // namespace orvane::gui
