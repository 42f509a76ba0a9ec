/*
 * Builds the tray's context menu and icon and routes notifications. The constructor only stores
 * its inputs. setupSystemTray then creates the icon and attaches the menu from buildTrayMenu; both
 * stay null when the tray is disabled or the platform has none. Each menu item forwards to a
 * TrayActions callback, so the Tray holds no job or window state of its own. sendNotification uses
 * the first available of the notifier, the visible icon and the log.
 */
#include "pkg/gui/shell/tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>

#include "pkg/gui/common/screen.h"
#include "pkg/gui/common/theme.h"
#include "pkg/gui/common/ui.h"

namespace orvane::gui {

Tray::Tray(observability::Logger& logger, std::shared_ptr<Notifier> notifier, bool enabled, TrayActions actions)
    : logger_(logger), notifier_(std::move(notifier)), enabled_(enabled), actions_(std::move(actions)) {}

Tray::~Tray() {
  // The icon does not own its context menu, so the menu is deleted separately. trayMenu is a
  // QPointer: if the menu was already destroyed, data() is null and the delete does nothing.
  delete trayIcon;
  trayIcon = nullptr;
  delete trayMenu.data();
}

QMenu* Tray::buildTrayMenu() {
  // The menu has no parent, so whoever calls this owns it, as the tests do with a unique_ptr.
  auto* menu = new QMenu(QStringLiteral("orvane-sync"));
  menu->setTitle(QStringLiteral("orvane-sync"));
  auto item = [&](const char* text, std::function<void()> fn) {
    QAction* a = menu->addAction(QString::fromUtf8(text));
    // Using the menu as the connection's context drops the connection when the menu is destroyed.
    // The item still calls through this Tray's actions_, so the Tray must be alive whenever an
    // item is triggered.
    QObject::connect(a, &QAction::triggered, menu, [fn = std::move(fn)] { fn(); });
  };
  // Makes a separate callback for each tab with its index copied in, so each item keeps its own
  // tab.
  auto atTab = [this](int index) { return [this, index] { actions_.showWindowAtTab(index); }; };
  item("Show Window", [this] { actions_.showWindow(); });
  menu->addSeparator();
  item("View Status", atTab(ScreenDashboard));
  item("Data Sources", atTab(ScreenSources));
  item("Destinations", atTab(ScreenDestinations));
  item("Schedules", atTab(ScreenSchedule));
  menu->addSeparator();
  item("New Migration", [this] {
    actions_.showWindow();
    actions_.showNewJobDialog();
  });
  item("Pause All Jobs", [this] { actions_.pauseAllJobs(); });
  item("Resume All Jobs", [this] { actions_.resumeAllJobs(); });
  menu->addSeparator();
  item("Migration Summary", [this] { actions_.showSummaryNotification(); });
  item("Check for Updates", atTab(ScreenSettings));
  menu->addSeparator();
  // Transfers under way are neither cancelled nor awaited.
  item("Quit", [this] { actions_.quit(); });
  return menu;
}

void Tray::setupSystemTray() {
  // Returning here leaves trayIcon null, which sendNotification reads as having no icon to show
  // messages on.
  if (!enabled_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayIcon = new QSystemTrayIcon();
  if (auto path = getSystemTrayIcon(32)) {
    QIcon icon(Q(*path));
    // An icon file that fails to load, or loads with no sizes, leaves the icon unset rather than
    // setting an empty one.
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) trayIcon->setIcon(icon);
  }
  trayMenu = buildTrayMenu();
  trayIcon->setContextMenu(trayMenu);
  trayIcon->setToolTip(QStringLiteral("orvane-sync"));
  trayIcon->show();
  logger_.Debug("System tray initialized with enhanced menu");
}

void Tray::sendNotification(const std::string& title, const std::string& text) {
  if (notifier_) {
    notifier_->Notify(title, text);
    return;
  }
  // An icon that exists but is hidden does not take messages, so those go to the log instead.
  if (trayIcon && trayIcon->isVisible()) {
    trayIcon->showMessage(Q(title), Q(text), QSystemTrayIcon::Information);
    return;
  }
  // No tray to show it: the log keeps it.
  logger_.Info("Notification: " + title, {observability::String("text", text)});
}

}  // namespace orvane::gui
