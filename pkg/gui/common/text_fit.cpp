#include "pkg/gui/common/text_fit.h"

#include <algorithm>

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QLayout>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>

namespace orvane::gui {

namespace {

// Characters a shortened label keeps at least, before its "…".
constexpr int kShortestElision = 3;

}  // namespace

ShortenedLabel::ShortenedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // Grows to its text where there is room, shrinks where there is none.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ShortenedLabel::setFullText(const QString& text) {
  // One line: what follows a line break is not shown.
  setText(text.section(QLatin1Char('\n'), 0, 0));
  UpdateToolTip();
}

bool ShortenedLabel::elided() const {
  return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

QSize ShortenedLabel::minimumSizeHint() const {
  QSize s = QLabel::minimumSizeHint();
  const QString shortest = text().left(kShortestElision) + QStringLiteral("…");
  const int margins = s.width() - fontMetrics().horizontalAdvance(text());
  s.setWidth(std::min(s.width(), fontMetrics().horizontalAdvance(shortest) + std::max(0, margins)));
  return s;
}

void ShortenedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect r = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, r.width());
  style()->drawItemText(&p, r, static_cast<int>(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

void ShortenedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  UpdateToolTip();
}

void ShortenedLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) UpdateToolTip();
}

void ShortenedLabel::UpdateToolTip() {
  setToolTip(elided() ? PlainToolTip(S(text())) : QString());
}

ShortenedLabel* NewShortenedLabel(std::string_view text, Emphasis e, TextStyle style) {
  auto* l = new ShortenedLabel();
  // The look of every other label: the same font, emphasis and alignment.
  QLabel* styled = NewLabel("", e, style);
  l->setFont(styled->font());
  l->setAlignment(styled->alignment());
  delete styled;
  SetEmphasis(l, e);
  l->setFullText(Q(text));
  return l;
}

void FitEntryToText(QLineEdit* entry, int min_chars, int max_chars) {
  entry->ensurePolished();
  const QFontMetrics fm = entry->fontMetrics();
  // Characters as the entry itself counts them for its size hint (17 x's),
  // and the frame and margins that hint adds around them.
  const int ch = fm.horizontalAdvance(QLatin1Char('x'));
  const int chrome = std::max(0, entry->sizeHint().width() - 17 * ch);
  const int text = fm.horizontalAdvance(entry->text()) + ch;
  entry->setMinimumWidth(std::clamp(text, ch * min_chars, ch * max_chars) + chrome);
}

void KeepChoiceNarrow(QComboBox* choice, int chars) {
  choice->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  choice->setMinimumContentsLength(chars);
}

namespace {

void PolishAll(QWidget* w) {
  w->ensurePolished();
  for (QWidget* c : w->findChildren<QWidget*>()) c->ensurePolished();
  for (QLayout* l : w->findChildren<QLayout*>()) l->invalidate();
  if (QLayout* l = w->layout()) l->invalidate();
}

}  // namespace

QSize PolishedSizeHint(QWidget* w) {
  PolishAll(w);
  return w->sizeHint();
}

QSize PolishedMinimumSizeHint(QWidget* w) {
  PolishAll(w);
  return w->minimumSizeHint();
}

QSize RoomAround(const QAbstractScrollArea* area, QSize content) {
  const int frame = 2 * area->frameWidth();
  const int bar = area->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, area);
  const int w = content.width() + frame + (area->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff ? 0 : bar);
  const int h = content.height() + frame + (area->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff ? 0 : bar);
  return {w, h};
}

void KeepInView(QAbstractScrollArea* area, QSize content) {
  const QSize room = RoomAround(area, content);
  if (content.width() > 0) area->setMinimumWidth(std::max(area->minimumWidth(), room.width()));
  if (content.height() > 0) area->setMinimumHeight(std::max(area->minimumHeight(), room.height()));
}

}  // namespace orvane::gui
