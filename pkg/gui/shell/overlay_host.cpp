#include "pkg/gui/shell/overlay_host.h"

#include <algorithm>

#include <QEvent>
#include <QTabBar>
#include <QTabWidget>

namespace orvane::gui {

OverlayHost::OverlayHost(QWidget* base, QWidget* overlay, QWidget* corner)
    : base_(base), overlay_(overlay), corner_(corner) {
  base_->setParent(this);
  overlay_->setParent(this);
  overlay_->installEventFilter(this);
  overlay_->raise();
}

bool OverlayHost::eventFilter(QObject* o, QEvent* e) {
  if (o == overlay_ && (e->type() == QEvent::LayoutRequest || e->type() == QEvent::Show)) Place();
  return false;
}

QSize OverlayHost::sizeHint() const { return base_->sizeHint() + QSize(0, Reserved()); }

QSize OverlayHost::minimumSizeHint() const {
  return base_->minimumSizeHint().expandedTo(base_->minimumSize()) + QSize(0, Reserved());
}

int OverlayHost::Reserved() const { return corner_ && !corner_->isHidden() ? corner_->sizeHint().height() : 0; }

int OverlayHost::StripBottom() const {
  const auto* tabs = qobject_cast<const QTabWidget*>(base_);
  if (!tabs || !tabs->tabBar() || tabs->tabBar()->isHidden()) return 0;
  const QTabBar* bar = tabs->tabBar();
  // The strip's own height too: before the tab set first lays itself out
  // the bar has no place of its own yet.
  return std::max(bar->mapTo(this, QPoint(0, bar->height())).y(), base_->y() + bar->sizeHint().height());
}

void OverlayHost::Place() {
  base_->setGeometry(0, 0, width(), std::max(0, height() - Reserved()));
  const QSize room(width(), std::max(0, height() - StripBottom()));
  // Less than it needs at least only when the window itself is smaller
  // than that: the bottom, with the input line, stays in view then.
  QSize s = overlay_->sizeHint().boundedTo(room).expandedTo(overlay_->minimumSizeHint()).boundedTo(size());
  overlay_->setGeometry(width() - s.width(), height() - s.height(), s.width(), s.height());
  overlay_->raise();
}

}  // namespace orvane::gui
