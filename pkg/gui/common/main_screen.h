// The tabbed main screen as the parts of the window below the shell ask for
// it: the shell, which builds the tabs, answers these requests; until it is
// there they do nothing.
#pragma once

#include <QObject>

namespace orvane::gui {

class MainScreenRequests final : public QObject {
  Q_OBJECT

 signals:
  // The tabbed main screen in place of the window's content (after sign-in).
  void setupTabbedUI();
  // A new build of tab `index` (a Screen value) in place of the one shown.
  void rebuildTab(int index);
};

}  // namespace orvane::gui
