// Placeholder until the upgrade dialogs are built.
#include "pkg/gui/gui.h"
#include "pkg/upgrade/upgrader.h"

namespace orvane::gui {

void GUI::showUpgradeDialog(const upgrade::VersionInfo&) {}

void GUI::performUpgrade(const upgrade::VersionInfo&) {}

}  // namespace orvane::gui
