#include "pkg/gui/shell/main_window.h"

#include <string>

#include <QCloseEvent>
#include <QPointer>
#include <fmt/format.h>

#include "pkg/gui/common/gui.h"
#include "pkg/gui/shell/tray.h"

namespace orvane::gui {

void MainWindow::closeEvent(QCloseEvent* e) {
  // While quitting every close is accepted: a refused close would leave
  // the event loop running with no window.
  if (!gui_.quitting_ && gui_.closeHides() && gui_.tray().trayIcon) {
    e->ignore();
    hide();
    return;
  }
  // Quitting ends the transfers under way with the process: the user says
  // so first. The window stays until the answer.
  if (!gui_.quitting_) {
    const int running = gui_.runningJobs();
    if (running > 0) {
      e->ignore();
      if (asking_) return;
      asking_ = true;
      QPointer<MainWindow> self(this);
      gui_.dialogs().ShowConfirm("Quit",
                                 running == 1 ? std::string("1 job is running; quit and stop it?")
                                              : fmt::format("{} jobs are running; quit and stop them?", running),
                                 [self](bool yes) {
                                   if (!self) return;
                                   self->asking_ = false;
                                   if (yes) self->gui_.quit();
                                 });
      return;
    }
  }
  e->accept();
  gui_.quit();
}

}  // namespace orvane::gui
