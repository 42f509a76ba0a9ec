// Texts that fit the room they get instead of widening the view they sit in:
// a one-line label that ends in "…" when cut (the whole text in its
// tooltip), an entry as wide as its text within bounds, and selections whose
// width does not follow their longest option. A name of any length then
// leaves a card's buttons, a form's fields and a dialog in view.
#pragma once

#include <string_view>

#include <QLabel>

#include "pkg/gui/common/ui.h"

class QAbstractScrollArea;
class QComboBox;
class QLineEdit;

namespace orvane::gui {

// One line of plain text, shortened with a mark at the end to the width it
// is given. It asks for the whole text's width, but a layout may give it as
// little as a few characters.
//
// The two forms: a name (the cards, the tables) shows its first line and
// ends in "…" when cut, its tooltip then holds the whole text, and text() is
// always that whole line; a preview of a message (the assistant's bar) shows
// its lines joined by spaces and ends in "..." when cut, never inside a
// character, and its owner sets the tooltip.
class ShortenedLabel final : public QLabel {
 public:
  enum class Form { kName, kPreview };
  explicit ShortenedLabel(QWidget* parent = nullptr) : ShortenedLabel(Form::kName, parent) {}
  explicit ShortenedLabel(Form form, QWidget* parent = nullptr);
  void setFullText(const QString& text);
  // The text as given.
  const QString& fullText() const { return full_; }
  // The text as drawn at the current width.
  QString shownText() const;
  // Whether the text is shown shortened at the current width.
  bool elided() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void UpdateToolTip();
  // The one line a preview draws.
  QString Line() const { return full_.simplified(); }
  QSize ForWidth(int textWidth) const;
  Form form_;
  QString full_;
};

ShortenedLabel* NewShortenedLabel(std::string_view text, Emphasis e = Emphasis::Normal, TextStyle style = {});

// The longest start of `text` that fits `width` pixels with "..." after it,
// cut between characters (never inside one); the text itself when it fits.
QString ElideToWidth(const QFontMetrics& fm, const QString& text, int width);

// An entry at least `min_chars` and at most `max_chars` average characters
// wide, and as wide as its current text in between.
void FitEntryToText(QLineEdit* entry, int min_chars = 30, int max_chars = 60);

// A selection as wide as `chars` characters whatever its options; the open
// list still shows them whole where it can.
void KeepChoiceNarrow(QComboBox* choice, int chars = 24);

// The size a widget asks for as the window will show it: with the style
// applied to it and to everything in it (a label not yet polished measures
// its text in another font).
QSize PolishedSizeHint(QWidget* w);
QSize PolishedMinimumSizeHint(QWidget* w);

// Keeps at least `content` of a scrolled area's content in sight however
// small the window is made: the area asks for that much room plus its frame
// and the scroll bars it may show. A side given as 0 keeps the area's own
// minimum. The window's minimum follows from these, so every tab stays
// usable at it.
void KeepInView(QAbstractScrollArea* area, QSize content);
// The room (frame and scroll bars) an area takes around `content`.
QSize RoomAround(const QAbstractScrollArea* area, QSize content);

}  // namespace orvane::gui
