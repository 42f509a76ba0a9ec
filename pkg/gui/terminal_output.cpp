// The assistant terminal's output area and input aids: writing prefixed
// lines, scrolling, the welcome and help texts and the input history.
#include <algorithm>

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "pkg/gui/assistant_terminal.h"
#include "pkg/gui/terminal_widgets.h"
#include "pkg/gui/ui.h"

namespace orvane::gui {

void ChatTerminal::setOutput(std::string text) {
  outputBuffer_ = std::move(text);
  if (!outputArea_) return;
  // Replacing the text would put the view back at the top: keep the cursor
  // and the scroll position where the last scroll left them.
  const int block = outputArea_->textCursor().blockNumber();
  const int column = outputArea_->textCursor().positionInBlock();
  const int scroll = outputArea_->verticalScrollBar()->value();
  outputArea_->setPlainText(Q(outputBuffer_));
  QTextBlock b = outputArea_->document()->findBlockByNumber(block);
  if (!b.isValid()) b = outputArea_->document()->lastBlock();
  QTextCursor c(b);
  c.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, std::min(column, b.length() - 1));
  outputArea_->setTextCursor(c);
  outputArea_->verticalScrollBar()->setValue(scroll);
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
  if (outputArea_) outputArea_->setPlainText({});
}

void ChatTerminal::scrollToBottom() {
  if (!scroll_.Due()) return;
  moveCursorToEnd();
}

void ChatTerminal::moveCursorToEnd() {
  if (!outputArea_) return;
  const auto rows = std::count(outputBuffer_.begin(), outputBuffer_.end(), '\n');
  QTextBlock b = outputArea_->document()->findBlockByNumber(static_cast<int>(rows));
  if (!b.isValid()) b = outputArea_->document()->lastBlock();
  outputArea_->setTextCursor(QTextCursor(b));
  outputArea_->ensureCursorVisible();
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
  moveCursorToEnd();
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
