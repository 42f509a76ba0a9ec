// General widgets of the window: a rounded frame behind its content and a
// layout that gives its children one size.
#pragma once

#include <QColor>
#include <QLayout>
#include <QList>
#include <QWidget>

namespace orvane::gui {

// Gives every child the same size at the container's origin: the given one,
// or more where a child wants more (a larger font or DPI makes the box bigger
// instead of cutting its content off). Where the room is short, the box is
// made smaller, down to what the children need at least.
class FixedSizeLayout : public QLayout {
 public:
  FixedSizeLayout(float width, float height, QWidget* parent = nullptr);
  ~FixedSizeLayout() override;

  void SetSize(float width, float height);
  float width() const { return width_; }
  float height() const { return height_; }

  void addItem(QLayoutItem* item) override { items_.append(item); }
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override { return items_.value(index); }
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  QSize maximumSize() const override { return sizeHint(); }
  void setGeometry(const QRect& r) override;
  Qt::Orientations expandingDirections() const override { return {}; }

 private:
  float width_, height_;
  QList<QLayoutItem*> items_;
};

// A rounded rectangle with a fill and an optional outline behind its content,
// which sits inside the given padding.
class RoundedFrame : public QWidget {
 public:
  RoundedFrame(QColor fill, QColor outline, qreal outlineWidth, qreal radius, int padding, QWidget* parent = nullptr);
  QColor fill() const { return fill_; }
  // A size below which the frame does not shrink; its content may make it
  // larger.
  void setFloor(QSize floor);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_, outline_;
  qreal outlineWidth_, radius_;
  QSize floor_;
};

}  // namespace orvane::gui
