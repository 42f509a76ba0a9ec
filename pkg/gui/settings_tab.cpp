// Placeholder until the Settings tab is built: its title only.
#include "pkg/gui/gui.h"

namespace orvane::gui {

QWidget* GUI::createSettingsScreen() { return NewPlaceholderScreen("Settings"); }

void GUI::checkForUpdates(QLabel*, QLabel*) {}

}  // namespace orvane::gui
