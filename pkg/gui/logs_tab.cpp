// Placeholder until the Migration Logs tab is built: its title only.
#include "pkg/gui/gui.h"

namespace orvane::gui {

QWidget* GUI::createLogsScreen() { return NewPlaceholderScreen("Migration Logs"); }

}  // namespace orvane::gui
