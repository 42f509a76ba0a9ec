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

// One line of plain text, shortened with "…" at the end to the width it is
// given; while shortened, its tooltip holds the whole text. It asks for the
// whole text's width, but a layout may give it as little as a few
// characters. text() is always the whole text.
class ShortenedLabel final : public QLabel {
 public:
  explicit ShortenedLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  // Whether the text is shown shortened at the current width.
  bool elided() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void UpdateToolTip();
};

ShortenedLabel* NewShortenedLabel(std::string_view text, Emphasis e = Emphasis::Normal, TextStyle style = {});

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
