// The Settings tab: four collapsible cards. Only the update checker acts: it
// runs an update check on a task of its own, one at a time, and opens the
// update dialog when a newer release exists; the upgrade started from that
// dialog runs on a task too.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <QPointer>

#include "pkg/gui/common/view_services.h"

class QLabel;
class QPushButton;
class QWidget;

namespace orvane::upgrade {
struct Settings;
struct VersionInfo;
}  // namespace orvane::upgrade

namespace orvane::gui {

class SettingsTab {
 public:
  // `upgrade_settings` adjusts the upgrader's settings after the shared
  // defaults (see GUIOptions).
  SettingsTab(ViewServices services, TaskServices tasks, std::function<void(upgrade::Settings&)> upgrade_settings)
      : services_(services), tasks_(std::move(tasks)), upgradeSettings_(std::move(upgrade_settings)) {}
  SettingsTab(const SettingsTab&) = delete;
  SettingsTab& operator=(const SettingsTab&) = delete;

  QWidget* createSettingsScreen();
  QWidget* createCollapsibleUpdateCheckerCard();
  QWidget* createCollapsiblePreferencesCard();
  QWidget* createCollapsibleAppInfoCard();
  QWidget* createCollapsibleDangerZoneCard();
  void confirmResetConfig();
  void confirmClearLogs();
  void checkForUpdates(QLabel* statusLabel, QLabel* lastCheckLabel);
  void showUpgradeDialog(const upgrade::VersionInfo& info);
  void performUpgrade(const upgrade::VersionInfo& info);

  // The last check's outcome as the card shows it, and whether one runs.
  std::string updateInfo;
  std::string lastUpdateCheck;
  bool checkingUpdate = false;

 private:
  ViewServices services_;
  TaskServices tasks_;
  std::function<void(upgrade::Settings&)> upgradeSettings_;
  // The labels and the button of the update card built last.
  QPointer<QLabel> updateStatusLabel_;
  QPointer<QLabel> lastCheckLabel_;
  QPointer<QPushButton> updateCheckButton_;
};

}  // namespace orvane::gui
