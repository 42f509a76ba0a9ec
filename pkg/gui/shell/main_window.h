// The main window: once the main screen is in place and a tray icon can
// bring it back, closing it hides it; otherwise closing quits the
// application, as the tray's Quit does, after a question while jobs run.
#pragma once

#include <QMainWindow>

class QCloseEvent;

namespace orvane::gui {

class GUI;

class MainWindow final : public QMainWindow {
 public:
  explicit MainWindow(GUI& gui) : gui_(gui) {}

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  GUI& gui_;
  bool asking_ = false;  // the quit question is on screen
};

}  // namespace orvane::gui
