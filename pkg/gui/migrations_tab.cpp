// Placeholder until the Migration Jobs tab is built: its title only.
#include "pkg/gui/gui.h"

namespace orvane::gui {

QWidget* GUI::createMigrationsScreen() { return NewPlaceholderScreen("Migration Jobs"); }

void GUI::refreshMigrationsContent() {}

void GUI::refreshMigrationsTable() { refreshMigrationsContent(); }

}  // namespace orvane::gui
