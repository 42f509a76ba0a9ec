// The small custom widgets of the assistant terminal: the floating speech
// bubble, the coloured window lights, a double-tap wrapper, the input line
// with its keys, the read-only output area and the spinner.
#pragma once

#include <functional>
#include <string>

#include <QColor>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QList>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>

#include "pkg/gui/common/widgets.h"

namespace orvane::gui {

// The circular button at the lower right that opens and closes the terminal.
class DropBubble : public QWidget {
 public:
  static inline const QColor mauve{136, 161, 187};
  static inline const QColor mauveDark{100, 130, 160};
  static inline const QColor dotColor{29, 31, 33};

  explicit DropBubble(std::function<void()> onTapped, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override { return {56, 56}; }
  QSize sizeHint() const override { return {56, 56}; }
  bool hovered() const { return hovered_; }

  // The shapes for a width W, as drawn: x0 = (W - 48) / 2.
  struct Shapes {
    QRectF bubbleRect, tail, dot1, dot2, dot3;
  };
  static Shapes Layout(qreal width);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  std::function<void()> onTapped_;
  bool hovered_ = false;
};

// A filled circle of a fixed size that reacts to a tap.
class TappableCircle : public QWidget {
 public:
  TappableCircle(QColor fill, QColor outline, int size, std::function<void()> onTapped, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override { return {size_, size_}; }
  QSize sizeHint() const override { return {size_, size_}; }
  QColor fill() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QColor fill_, outline_;
  int size_;
  std::function<void()> onTapped_;
};

// Shows its content unchanged; a double tap calls back, single taps do not.
class DoubleTappable : public QWidget {
 public:
  DoubleTappable(QWidget* content, std::function<void()> onDoubleTapped, QWidget* parent = nullptr);

 protected:
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  std::function<void()> onDoubleTapped_;
};

// The terminal's single input line: Enter submits, Up and Down browse the
// history, Escape closes the terminal, Ctrl+End also takes the output to its
// end; other keys as in any entry. A hint
// (the ghost text) is drawn behind the typed text, aligned with it.
class TerminalInput : public QLineEdit {
 public:
  static inline const QColor hintColor{197, 200, 198};

  struct Handlers {
    std::function<void(const QString&)> submit;
    std::function<void(const QString&)> changed;
    std::function<void()> up, down, escape;
    std::function<void()> end;  // Ctrl+End: the output's end, as from the output itself
  };
  explicit TerminalInput(Handlers handlers, QWidget* parent = nullptr);

  void setHint(const QString& hint);
  const QString& hint() const { return hint_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  Handlers handlers_;
  QString hint_;
};

// Multi-line, word-wrapped, monospaced output the user can select and copy
// from but not change. Always plain text.
//
// The view follows the end of the text as it is written, unless the user has
// scrolled away from the end; scrolling back to it, or Ctrl+End, makes it
// follow again.
class ReadOnlyEntry : public QPlainTextEdit {
 public:
  explicit ReadOnlyEntry(QWidget* parent = nullptr);

  // At least this many rows of the current font are shown, and this many
  // where there is room.
  void setMinimumRows(int rows);
  void setPreferredRows(int rows);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

  // Makes the text this; only what differs from the text shown is rewritten,
  // so a selection and the view above it stay where they are.
  void SetText(const QString& text);
  // Adds text at the end, and makes the text from `from` (a position in
  // UTF-16 units) on `text`: each costs the change, not the whole text.
  void AppendText(const QString& text);
  void ReplaceFrom(qsizetype from, const QString& text);
  // Changes made to the text, and the characters they wrote (for tests that
  // count what an answer costs the view).
  int edits() const { return edits_; }
  qint64 written() const { return written_; }
  bool following() const { return following_; }
  // Puts the cursor at the start of a block (the last one when out of range)
  // and the view at the end; unless forced, only while the view follows.
  void PlaceCursorAtBlock(int block, bool force);
  void PlaceCursorAtLastBlock(bool force);
  // The cursor and the view to the very end; the view follows again.
  void GoToEnd();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  void insertFromMimeData(const QMimeData*) override {}
  bool canInsertFromMimeData(const QMimeData*) const override { return false; }

 private:
  void ShowEnd();
  int RowsHeight(int rows) const;
  // Runs an edit with the view kept at the end while it follows, else where
  // the user left it.
  template <class Edit>
  void Editing(Edit edit);

  QString shown_;
  int edits_ = 0;
  qint64 written_ = 0;
  int minimumRows_ = 0;
  int preferredRows_ = 0;
  bool following_ = true;
  bool moving_ = false;  // the view is being moved by this widget, not the user
};

// A small spinning arc for "something is under way".
class ActivityIndicator : public QWidget {
 public:
  explicit ActivityIndicator(QWidget* parent = nullptr);
  void Start();
  void Stop();
  bool Running() const { return timer_.isActive(); }
  QSize sizeHint() const override { return {18, 18}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QTimer timer_;
  int angle_ = 0;
};

// Factories under the names the terminal's layout uses.
TerminalInput* newTerminalInput(TerminalInput::Handlers handlers);
ReadOnlyEntry* newReadOnlyEntry();

// The monospaced font of the terminal at a point size.
QFont TerminalFont(int pointSize = 0);

}  // namespace orvane::gui
