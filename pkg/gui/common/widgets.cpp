#include "pkg/gui/common/widgets.h"

#include <QPainter>

namespace orvane::gui {

// ---- FixedSizeLayout ----

FixedSizeLayout::FixedSizeLayout(float width, float height, QWidget* parent)
    : QLayout(parent), width_(width), height_(height) {
  setContentsMargins(0, 0, 0, 0);
}

FixedSizeLayout::~FixedSizeLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FixedSizeLayout::SetSize(float width, float height) {
  width_ = width;
  height_ = height;
  invalidate();
  if (QWidget* w = parentWidget()) w->updateGeometry();
}

QLayoutItem* FixedSizeLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

QSize FixedSizeLayout::sizeHint() const {
  // The given size is a floor: what the children want comes from their
  // fonts and the DPI, which no figure here can foresee. Their texts are
  // cut or wrapped to the width, so only the width they need counts there;
  // the height is what their rows ask for.
  QSize s(static_cast<int>(width_), static_cast<int>(height_));
  for (QLayoutItem* item : items_) s = s.expandedTo(QSize(item->minimumSize().width(), item->sizeHint().height()));
  return s;
}

QSize FixedSizeLayout::minimumSize() const {
  QSize s(0, 0);
  for (QLayoutItem* item : items_) s = s.expandedTo(item->minimumSize());
  return s;
}

void FixedSizeLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  const QRect box(r.topLeft(), r.size().boundedTo(sizeHint()).expandedTo(minimumSize()));
  for (QLayoutItem* item : items_) item->setGeometry(box);
}

// ---- RoundedFrame ----

RoundedFrame::RoundedFrame(QColor fill, QColor outline, qreal outlineWidth, qreal radius, int padding, QWidget* parent)
    : QWidget(parent), fill_(fill), outline_(outline), outlineWidth_(outlineWidth), radius_(radius) {
  setContentsMargins(padding, padding, padding, padding);
}

void RoundedFrame::setFloor(QSize floor) {
  floor_ = floor;
  updateGeometry();
}

QSize RoundedFrame::minimumSizeHint() const { return QWidget::minimumSizeHint().expandedTo(floor_); }

QSize RoundedFrame::sizeHint() const { return QWidget::sizeHint().expandedTo(floor_); }

void RoundedFrame::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(outlineWidth_ > 0 ? QPen(outline_, outlineWidth_) : QPen(Qt::NoPen));
  p.setBrush(fill_);
  const qreal inset = outlineWidth_ / 2;
  p.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius_, radius_);
}

}  // namespace orvane::gui
