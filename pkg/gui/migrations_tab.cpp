// Placeholder until the Migration Jobs tab is built: its title only.
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "pkg/gui/gui.h"

namespace orvane::gui {

QWidget* GUI::createMigrationsScreen() {
  auto* page = new QWidget();
  auto* v = new QVBoxLayout(page);
  v->addWidget(NewLabel("Migration Jobs", Emphasis::Normal, {.bold = true, .centred = true}));
  v->addStretch(1);
  return page;
}

void GUI::refreshMigrationsContent() {}

void GUI::refreshMigrationsTable() { refreshMigrationsContent(); }

}  // namespace orvane::gui
