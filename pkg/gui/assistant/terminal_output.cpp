// The assistant terminal's output area and input aids: writing prefixed
// lines, scrolling, the welcome and help texts and the input history.
#include <algorithm>

#include "pkg/base/text.h"
#include "pkg/gui/assistant/assistant_terminal.h"
#include "pkg/gui/assistant/terminal_widgets.h"
#include "pkg/gui/common/ui.h"

namespace orvane::gui {

void ChatTerminal::appendRaw(const std::string& raw) {
  // The area keeps one line break for a carriage return and a line feed;
  // the text it is given and its count of characters must stay alike.
  const std::string text = base::ReplaceAll(raw, "\r\n", "\n");
  outputBuffer_ += text;
  outputChars_ += Utf16Length(text);
  if (outputArea_) outputArea_->AppendText(Q(text));
}

void ChatTerminal::truncateOutput(std::size_t bytes, std::size_t chars) {
  if (bytes >= outputBuffer_.size()) return;
  outputBuffer_.resize(bytes);
  outputChars_ = chars;
  if (outputArea_) outputArea_->ReplaceFrom(static_cast<qsizetype>(chars), {});
}

void ChatTerminal::appendStyledMessage(int kind, const std::string& text) {
  if (!outputArea_) return;  // nothing is written before the panel is built
  appendRaw(FormatLine(kind, text));
  scrollToBottom();
}

void ChatTerminal::clearRichOutput() {
  outputBuffer_.clear();
  outputChars_ = 0;
  ++outputGeneration_;
  // An answer under way goes on below what is written next.
  answerShown_ = false;
  if (outputArea_) outputArea_->SetText({});
}

void ChatTerminal::beginAnswer() {
  answerView_ = StreamedAnswer();
  // The thinking line gives way to the answer.
  if (markGeneration_ == outputGeneration_) truncateOutput(markBytes_, markChars_);
  answerActive_ = true;
  answerShown_ = false;
  applyAnswer({});
}

void ChatTerminal::showAnswerPieces() {
  std::string more;
  {
    std::lock_guard l(answerFeed_->mu);
    more.swap(answerFeed_->pending);
    answerFeed_->posted = false;
  }
  if (more.empty()) return;
  applyAnswer(answerView_.Add(more));
  scrollToBottom();
}

void ChatTerminal::applyAnswer(const StreamedAnswer::Update& update) {
  if (!answerActive_) return;
  StreamedAnswer::Update u = update;
  if (!answerShown_) {
    // Its start (or, after a clear, the whole of it so far) at the end of
    // the output.
    appendRaw("→ ");
    answerBytes_ = outputBuffer_.size();
    answerChars_ = outputChars_;
    answerShownBytes_ = 0;
    answerShown_ = true;
    u = {0, 0, answerView_.shown()};
  }
  if (u.text.empty() && u.keep == answerShownBytes_) return;
  const std::size_t at = answerBytes_ + u.keep;
  const std::size_t atChars = answerChars_ + u.keepChars;
  outputBuffer_.resize(at);
  outputBuffer_ += u.text;
  outputChars_ = atChars + Utf16Length(u.text);
  answerShownBytes_ = u.keep + u.text.size();
  if (outputArea_) outputArea_->ReplaceFrom(static_cast<qsizetype>(atChars), Q(u.text));
}

void ChatTerminal::finishAnswer() {
  showAnswerPieces();  // what still waits
  if (!answerActive_) return;
  applyAnswer(answerView_.Finish());
  answerActive_ = false;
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
  // The start of the last line; the view goes to the very end, which for a
  // long last paragraph lies below the cursor.
  outputArea_->PlaceCursorAtLastBlock(force);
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
