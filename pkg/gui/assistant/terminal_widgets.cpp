#include "pkg/gui/assistant/terminal_widgets.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <QAbstractTextDocumentLayout>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

namespace orvane::gui {

QFont TerminalFont(int pointSize) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setStyleHint(QFont::Monospace);
  if (pointSize > 0) f.setPointSize(pointSize);
  return f;
}

// ---- DropBubble ----

DropBubble::DropBubble(std::function<void()> onTapped, QWidget* parent)
    : QWidget(parent), onTapped_(std::move(onTapped)) {
  setAttribute(Qt::WA_Hover);
  setCursor(Qt::PointingHandCursor);
  setMinimumSize(56, 56);
}

DropBubble::Shapes DropBubble::Layout(qreal width) {
  const qreal x0 = (width - 48) / 2;
  Shapes s;
  s.bubbleRect = QRectF(x0, 4, 48, 36);
  s.tail = QRectF(x0 + 32, 36, 10, 10);
  s.dot1 = QRectF(x0 + 5, 19, 6, 6);
  s.dot2 = QRectF(x0 + 21, 19, 6, 6);
  s.dot3 = QRectF(x0 + 37, 19, 6, 6);
  return s;
}

void DropBubble::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Shapes s = Layout(width());
  const QColor fill = hovered_ ? mauveDark : mauve;
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(s.tail, 3, 3);
  p.setPen(QPen(mauveDark, 1));
  p.drawRoundedRect(s.bubbleRect, 12, 12);
  p.setPen(Qt::NoPen);
  p.setBrush(dotColor);
  for (const QRectF& d : {s.dot1, s.dot2, s.dot3}) p.drawEllipse(d);
}

void DropBubble::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void DropBubble::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void DropBubble::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTapped_) onTapped_();
}

// ---- TappableCircle ----

TappableCircle::TappableCircle(QColor fill, QColor outline, int size, std::function<void()> onTapped, QWidget* parent)
    : QWidget(parent), fill_(fill), outline_(outline), size_(size), onTapped_(std::move(onTapped)) {
  setFixedSize(size, size);
  setCursor(Qt::PointingHandCursor);
}

void TappableCircle::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(outline_, 0.5));
  p.setBrush(fill_);
  p.drawEllipse(QRectF(0.5, 0.5, size_ - 1.0, size_ - 1.0));
}

void TappableCircle::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTapped_) onTapped_();
}

// ---- DoubleTappable ----

DoubleTappable::DoubleTappable(QWidget* content, std::function<void()> onDoubleTapped, QWidget* parent)
    : QWidget(parent), onDoubleTapped_(std::move(onDoubleTapped)) {
  auto* l = new QVBoxLayout(this);
  l->setContentsMargins(0, 0, 0, 0);
  l->addWidget(content);
}

void DoubleTappable::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && onDoubleTapped_) onDoubleTapped_();
}

// ---- TerminalInput ----

TerminalInput::TerminalInput(Handlers handlers, QWidget* parent) : QLineEdit(parent), handlers_(std::move(handlers)) {
  setFont(TerminalFont());
  setPlaceholderText({});
  setFrame(false);
  // The hint shows through: the box behind gives the background.
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::transparent);
  setPalette(pal);
  connect(this, &QLineEdit::returnPressed, this, [this] {
    if (handlers_.submit) handlers_.submit(text());
  });
  connect(this, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (handlers_.changed) handlers_.changed(t);
  });
}

namespace {

// Ctrl+End as the platform has it (Cmd+Down on macOS), and Ctrl+End as typed.
bool IsEndOfDocument(QKeyEvent* e) {
  return e->matches(QKeySequence::MoveToEndOfDocument) ||
         (e->key() == Qt::Key_End && (e->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier);
}

}  // namespace

void TerminalInput::keyPressEvent(QKeyEvent* e) {
  if (IsEndOfDocument(e)) {
    QLineEdit::keyPressEvent(e);
    if (handlers_.end) handlers_.end();
    return;
  }
  const std::function<void()>* h = nullptr;
  switch (e->key()) {
    case Qt::Key_Up: h = &handlers_.up; break;
    case Qt::Key_Down: h = &handlers_.down; break;
    case Qt::Key_Escape: h = &handlers_.escape; break;
    default: QLineEdit::keyPressEvent(e); return;
  }
  e->accept();
  if (*h) (*h)();
}

void TerminalInput::setHint(const QString& hint) {
  if (hint == hint_) return;
  hint_ = hint;
  update();
}

void TerminalInput::paintEvent(QPaintEvent* e) {
  if (!hint_.isEmpty()) {
    // Where the line edit puts its text: its contents less the text margins
    // and its own two-pixel inset.
    QStyleOptionFrame opt;
    initStyleOption(&opt);
    QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &opt, this).marginsRemoved(textMargins());
    r.setLeft(r.left() + 2);
    QPainter p(this);
    QFont f = font();
    f.setItalic(true);
    p.setFont(f);
    p.setPen(hintColor);
    p.drawText(r, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, hint_);
  }
  QLineEdit::paintEvent(e);
}

// ---- ReadOnlyEntry ----

ReadOnlyEntry::ReadOnlyEntry(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  setFont(TerminalFont());
  setUndoRedoEnabled(false);
  QScrollBar* bar = verticalScrollBar();
  // Whoever moves the view but this widget is the user: away from the end
  // the view stays put, back at the end it follows again. The entry moves
  // its view itself for some moves (page steps) with the scroll bar's
  // signals blocked, so the view's own scrolling is watched as well.
  auto userMoved = [this, bar] {
    if (!moving_) following_ = bar->value() >= bar->maximum();
  };
  connect(bar, &QScrollBar::valueChanged, this, userMoved);
  connect(this, &QPlainTextEdit::updateRequest, this, [userMoved](const QRect&, int dy) {
    if (dy != 0) userMoved();
  });
  // The lines of a long text are laid out a little at a time, so the end
  // moves on after the text has been set.
  auto keepAtEnd = [this] {
    if (following_) ShowEnd();
  };
  connect(bar, &QScrollBar::rangeChanged, this, keepAtEnd);
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this, keepAtEnd);
}

void ReadOnlyEntry::setMinimumRows(int rows) {
  minimumRows_ = rows;
  updateGeometry();
}

void ReadOnlyEntry::setPreferredRows(int rows) {
  preferredRows_ = rows;
  updateGeometry();
}

int ReadOnlyEntry::RowsHeight(int rows) const {
  const QMargins m = contentsMargins();  // the frame
  const QMargins v = viewportMargins();
  return rows * fontMetrics().lineSpacing() + static_cast<int>(std::ceil(2 * document()->documentMargin())) + m.top() +
         m.bottom() + v.top() + v.bottom();
}

QSize ReadOnlyEntry::minimumSizeHint() const {
  QSize s = QPlainTextEdit::minimumSizeHint();
  s.setHeight(std::max(s.height(), RowsHeight(minimumRows_)));
  return s;
}

QSize ReadOnlyEntry::sizeHint() const {
  QSize s = QPlainTextEdit::sizeHint();
  s.setHeight(std::max(s.height(), RowsHeight(std::max(minimumRows_, preferredRows_))));
  return s;
}

void ReadOnlyEntry::ShowEnd() {
  const bool was = std::exchange(moving_, true);
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  moving_ = was;
}

template <class Edit>
void ReadOnlyEntry::Editing(Edit edit) {
  QScrollBar* bar = verticalScrollBar();
  const int value = bar->value();
  const bool was = std::exchange(moving_, true);
  edit();
  ++edits_;
  if (bar->maximum() == 0) following_ = true;  // all of it in view (an emptied output, say)
  if (following_) {
    bar->setValue(bar->maximum());
  } else {
    bar->setValue(value);
  }
  moving_ = was;
}

void ReadOnlyEntry::SetText(const QString& text) {
  if (text == shown_ && document()->characterCount() - 1 == text.size()) return;
  Editing([&] {
    written_ += text.size();
    if (document()->characterCount() - 1 != shown_.size()) {
      setPlainText(text);  // not what was last set (it never happens in the terminal)
    } else {
      // An answer grows at its end, and stripping it again changes little
      // before that: rewrite from the first character that differs.
      const qsizetype n = std::min(text.size(), shown_.size());
      qsizetype same = 0;
      while (same < n && text[same] == shown_[same]) ++same;
      if (same > 0 && text[same - 1].isHighSurrogate()) --same;  // never half a character
      QTextCursor c(document());
      c.setPosition(static_cast<int>(same));
      c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
      if (same < text.size()) {
        c.insertText(text.mid(same));
      } else {
        c.removeSelectedText();
      }
      // Carriage returns and the like are stored differently from how they
      // were given: then the text is set as a whole.
      if (document()->characterCount() - 1 != text.size()) setPlainText(text);
    }
    shown_ = text;
  });
}

void ReadOnlyEntry::AppendText(const QString& text) {
  if (text.isEmpty()) return;
  ReplaceFrom(shown_.size(), text);
}

void ReadOnlyEntry::ReplaceFrom(qsizetype from, const QString& text) {
  from = std::clamp<qsizetype>(from, 0, shown_.size());
  if (text.isEmpty() && from == shown_.size()) return;
  Editing([&] {
    written_ += text.size();
    const bool inStep = document()->characterCount() - 1 == shown_.size();
    shown_.truncate(from);
    shown_ += text;
    if (!inStep) {
      setPlainText(shown_);
      return;
    }
    QTextCursor c(document());
    c.setPosition(static_cast<int>(from));
    c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    if (text.isEmpty()) {
      c.removeSelectedText();
    } else {
      c.insertText(text);
    }
    // A carriage return before a line feed is stored as one break: then the
    // text is set as a whole (the terminal gives none).
    if (document()->characterCount() - 1 != shown_.size()) setPlainText(shown_);
  });
}

void ReadOnlyEntry::PlaceCursorAtLastBlock(bool force) { PlaceCursorAtBlock(document()->blockCount() - 1, force); }

void ReadOnlyEntry::PlaceCursorAtBlock(int block, bool force) {
  if (!force && !following_) return;
  QTextBlock b = document()->findBlockByNumber(block);
  if (!b.isValid()) b = document()->lastBlock();
  const bool was = std::exchange(moving_, true);
  setTextCursor(QTextCursor(b));
  following_ = true;
  ShowEnd();
  moving_ = was;
}

namespace {

// Keys that move the cursor or the selection, with or without modifiers.
bool IsNavigation(QKeyEvent* e) {
  static constexpr QKeySequence::StandardKey kKeys[] = {
      QKeySequence::MoveToNextChar,        QKeySequence::MoveToPreviousChar,   QKeySequence::MoveToNextWord,
      QKeySequence::MoveToPreviousWord,    QKeySequence::MoveToNextLine,       QKeySequence::MoveToPreviousLine,
      QKeySequence::MoveToNextPage,        QKeySequence::MoveToPreviousPage,   QKeySequence::MoveToStartOfLine,
      QKeySequence::MoveToEndOfLine,       QKeySequence::MoveToStartOfBlock,   QKeySequence::MoveToEndOfBlock,
      QKeySequence::MoveToStartOfDocument, QKeySequence::SelectNextChar,       QKeySequence::SelectPreviousChar,
      QKeySequence::SelectNextWord,        QKeySequence::SelectPreviousWord,   QKeySequence::SelectNextLine,
      QKeySequence::SelectPreviousLine,    QKeySequence::SelectNextPage,       QKeySequence::SelectPreviousPage,
      QKeySequence::SelectStartOfLine,     QKeySequence::SelectEndOfLine,      QKeySequence::SelectStartOfBlock,
      QKeySequence::SelectEndOfBlock,      QKeySequence::SelectStartOfDocument, QKeySequence::SelectEndOfDocument,
  };
  for (auto k : kKeys) {
    if (e->matches(k)) return true;
  }
  return false;
}

}  // namespace

void ReadOnlyEntry::GoToEnd() {
  QTextCursor c = textCursor();
  c.movePosition(QTextCursor::End);
  const bool was = std::exchange(moving_, true);
  setTextCursor(c);
  following_ = true;
  ShowEnd();
  moving_ = was;
}

void ReadOnlyEntry::keyPressEvent(QKeyEvent* e) {
  if (IsEndOfDocument(e)) {
    GoToEnd();  // back to the end, which the view follows again
    e->accept();
    return;
  }
  if (e->matches(QKeySequence::Copy) || e->matches(QKeySequence::SelectAll) || IsNavigation(e)) {
    QPlainTextEdit::keyPressEvent(e);
    return;
  }
  switch (e->key()) {
    case Qt::Key_Delete:
    case Qt::Key_Return:
    case Qt::Key_Backspace:
    case Qt::Key_Enter:
      e->accept();
      return;
    default: break;
  }
  // Typed characters and every other shortcut change nothing here.
  if (!e->text().isEmpty() || (e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
    e->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(e);  // cursor movement and selection
}

void ReadOnlyEntry::inputMethodEvent(QInputMethodEvent* e) { e->accept(); }

// ---- ActivityIndicator ----

ActivityIndicator::ActivityIndicator(QWidget* parent) : QWidget(parent) {
  setFixedSize(18, 18);
  timer_.setInterval(80);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

void ActivityIndicator::Start() { timer_.start(); }
void ActivityIndicator::Stop() { timer_.stop(); }

void ActivityIndicator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(136, 161, 187), 2, Qt::SolidLine, Qt::RoundCap));
  p.drawArc(QRectF(3, 3, width() - 6, height() - 6), -angle_ * 16, 270 * 16);
}

TerminalInput* newTerminalInput(TerminalInput::Handlers handlers) { return new TerminalInput(std::move(handlers)); }

ReadOnlyEntry* newReadOnlyEntry() { return new ReadOnlyEntry(); }

}  // namespace orvane::gui
