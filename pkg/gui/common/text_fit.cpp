#include "pkg/gui/common/text_fit.h"

#include <algorithm>
#include <vector>

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QLayout>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>
#include <QTextBoundaryFinder>

namespace orvane::gui {

namespace {

// Characters a shortened label keeps at least, before its "…".
constexpr int kShortestElision = 3;

// The mark of a cut preview.
const QString kDots = QStringLiteral("...");

}  // namespace

ShortenedLabel::ShortenedLabel(Form form, QWidget* parent) : QLabel(parent), form_(form) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  // Grows to its text where there is room, shrinks where there is none; a
  // preview is one line high whatever its text.
  setSizePolicy(QSizePolicy::Preferred, form_ == Form::kPreview ? QSizePolicy::Fixed : QSizePolicy::Preferred);
}

void ShortenedLabel::setFullText(const QString& text) {
  full_ = text;
  if (form_ == Form::kPreview) {
    setText(text);
    updateGeometry();
    update();
    return;
  }
  // One line: what follows a line break is not shown.
  setText(text.section(QLatin1Char('\n'), 0, 0));
  UpdateToolTip();
}

QString ShortenedLabel::shownText() const {
  if (form_ == Form::kPreview) {
    return ElideToWidth(fontMetrics(), Line(), std::max(0, contentsRect().width() - 2 * margin()));
  }
  return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

bool ShortenedLabel::elided() const {
  if (form_ == Form::kPreview) return shownText() != Line();
  return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

QSize ShortenedLabel::ForWidth(int textWidth) const {
  const QMargins m = contentsMargins();
  const int extra = 2 * margin();
  return {textWidth + m.left() + m.right() + extra, fontMetrics().height() + m.top() + m.bottom() + extra};
}

QSize ShortenedLabel::sizeHint() const {
  if (form_ == Form::kPreview) return ForWidth(fontMetrics().horizontalAdvance(Line()));
  return QLabel::sizeHint();
}

QSize ShortenedLabel::minimumSizeHint() const {
  if (form_ == Form::kPreview) {
    return ForWidth(std::min(fontMetrics().horizontalAdvance(Line()), fontMetrics().horizontalAdvance(kDots)));
  }
  QSize s = QLabel::minimumSizeHint();
  const QString shortest = text().left(kShortestElision) + QStringLiteral("…");
  const int margins = s.width() - fontMetrics().horizontalAdvance(text());
  s.setWidth(std::min(s.width(), fontMetrics().horizontalAdvance(shortest) + std::max(0, margins)));
  return s;
}

void ShortenedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = contentsRect();
  if (form_ == Form::kPreview) r = r.adjusted(margin(), margin(), -margin(), -margin());
  style()->drawItemText(&p, r, static_cast<int>(alignment()), palette(), isEnabled(), shownText(), foregroundRole());
}

void ShortenedLabel::resizeEvent(QResizeEvent* e) {
  QLabel::resizeEvent(e);
  UpdateToolTip();
}

void ShortenedLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) {
    if (form_ == Form::kPreview) updateGeometry();
    UpdateToolTip();
  }
}

void ShortenedLabel::UpdateToolTip() {
  // A preview's tooltip is its owner's: the message it abbreviates.
  if (form_ == Form::kPreview) return;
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

QString ElideToWidth(const QFontMetrics& fm, const QString& text, int width) {
  if (fm.horizontalAdvance(text) <= width) return text;
  // Cut only where a character (a grapheme: a letter with its accents, an
  // emoji with its joiners) ends.
  std::vector<qsizetype> cuts;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  for (qsizetype at = finder.toNextBoundary(); at > 0 && at < text.size(); at = finder.toNextBoundary()) {
    cuts.push_back(at);
  }
  auto fits = [&](qsizetype n) { return fm.horizontalAdvance(text.left(n).trimmed() + kDots) <= width; };
  // The widths grow with the cut, so the last cut that fits is found by halving.
  std::size_t lo = 0, hi = cuts.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (fits(cuts[mid])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo == 0) return kDots;
  return text.left(cuts[lo - 1]).trimmed() + kDots;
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
