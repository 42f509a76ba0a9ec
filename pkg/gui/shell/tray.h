// The tray icon and its menu: the window at a chosen tab, a new job, pausing
// and resuming every job, a summary notification and quitting. The menu's
// items call the window's actions it is given; it holds no state of theirs.
// It also shows the window's desktop notifications.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QPointer>

#include "pkg/gui/common/dialogs.h"
#include "pkg/observability/logger.h"

class QMenu;
class QSystemTrayIcon;

namespace orvane::gui {

// What the tray's items do, on the UI thread.
struct TrayActions {
  // Shows the main window (and brings it to the front).
  std::function<void()> showWindow;
  // Shows the window and selects a tab when the tab set exists.
  std::function<void(int index)> showWindowAtTab;
  std::function<void()> showNewJobDialog;
  std::function<void()> pauseAllJobs;
  std::function<void()> resumeAllJobs;
  std::function<void()> showSummaryNotification;
  std::function<void()> quit;
};

class Tray final : public Notifier {
 public:
  // `notifier`: where notifications go (empty: the tray icon, else the log).
  // `enabled`: whether setupSystemTray may install the icon.
  Tray(observability::Logger& logger, std::shared_ptr<Notifier> notifier, bool enabled, TrayActions actions);
  ~Tray() override;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Installs the icon and the menu where the platform has a tray.
  void setupSystemTray();
  // The tray's menu; setupSystemTray installs it where a tray exists.
  QMenu* buildTrayMenu();
  // A desktop notification: through the notifier given, else the icon while
  // it shows, else a log line.
  void sendNotification(const std::string& title, const std::string& text);
  void Notify(const std::string& title, const std::string& text) override { sendNotification(title, text); }

  // The icon and its menu once installed (owned here).
  QSystemTrayIcon* trayIcon = nullptr;
  QPointer<QMenu> trayMenu;

 private:
  observability::Logger& logger_;
  std::shared_ptr<Notifier> notifier_;
  bool enabled_;
  TrayActions actions_;
};

}  // namespace orvane::gui
