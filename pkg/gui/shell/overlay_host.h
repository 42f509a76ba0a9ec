// Keeps an overlay at the bottom right over a base widget, sized to what it
// asks for, so that the rest of the base stays reachable by the pointer.
// The base ends above the corner the overlay always shows (the assistant's
// bubble), so that no view's text, state or scroll bar lies under it; the
// open panel lies over the views on purpose, but never over the tab strip:
// it is given at most the room below the strip, and lays itself out in that.
#pragma once

#include <QPointer>
#include <QWidget>

namespace orvane::gui {

class OverlayHost final : public QWidget {
 public:
  OverlayHost(QWidget* base, QWidget* overlay, QWidget* corner);

 protected:
  void resizeEvent(QResizeEvent*) override { Place(); }
  bool eventFilter(QObject* o, QEvent* e) override;
  QSize sizeHint() const override;
  // The views' own minimum counts too (the whole tab strip, set on the tab
  // set as its minimum width), as a layout would count it.
  QSize minimumSizeHint() const override;

 private:
  int Reserved() const;
  // Where the base's tab strip ends, in this widget.
  int StripBottom() const;
  void Place();
  QWidget* base_;
  QWidget* overlay_;
  QPointer<QWidget> corner_;
};

}  // namespace orvane::gui
